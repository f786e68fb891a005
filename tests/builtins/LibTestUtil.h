// Calls the script library's builtins from bytecode: a case builds a call
// from argument snippets, the VM runs it, and the result comes back as a
// short description ("s:text", a number in %.17g, "b:1", "[...]" for
// arrays, "error:<message>" for a script error), so a table of cases reads
// like the calls it makes.
#pragma once
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "../common/BuiltinHarness.h"
#include "core/ScriptArray.h"

namespace libtest {

// Every name these builtins register, with its argument count.
struct Row {
    const char* name;
    int32_t argc;
};
const std::vector<Row>& LibraryRows();

// After the harness has built the builtin table as the runner does: rows for
// library names no family carries yet, and the tests' own helpers.
void RegisterLibraryRows();

// The message of a script error that reached the test, "?" when it has none.
inline std::string ErrorMessage(const ZQKNLException& e)
{
    RValue* m = e.m_value.Kind() == VALUE_OBJECT && e.m_value.pObj ? e.m_value.pObj->FindMember("message") : nullptr;
    const char* t = m && m->Kind() == VALUE_STRING ? RValue_StringText(m) : nullptr;
    return t ? t : "?";
}

inline std::string Quote(const std::string& s)
{
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else {
            r += char(c);
        }
    }
    return r + "\"";
}

// Argument snippets: each pushes one value.
inline std::string S(const std::string& s) { return "push.s " + Quote(s) + "\nconv.s.v\n"; }
inline std::string D(double d)
{
    char b[64];
    if (std::isnan(d)) return "push.d nan\nconv.d.v\n";
    if (std::isinf(d)) return d > 0 ? "push.d inf\nconv.d.v\n" : "push.d -inf\nconv.d.v\n";
    std::snprintf(b, sizeof b, "push.d %.17g\nconv.d.v\n", d);
    return b;
}
inline std::string Call(const std::string& name, std::initializer_list<std::string> args)
{
    std::vector<std::string> a(args);
    std::string out;
    for (size_t i = a.size(); i-- > 0;) out += a[i];
    return out + "call.i " + name + " " + std::to_string(a.size()) + "\n";
}
inline std::string Arr(std::initializer_list<std::string> items) { return Call("@@NewKNLArray@@", items); }

std::string Describe(const RValue& v);

// A number as Describe writes it.
inline std::string Num(double d)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", d);
    return b;
}

}  // namespace libtest

class LibTest : public ::testing::Test {
protected:
    kntest::CaptureConsole out;
    tagIConsole* saved = nullptr;
    void SetUp() override
    {
        kntest::BuiltinHarness_Init();
        libtest::RegisterLibraryRows();
        saved = g_pConsole;
        g_pConsole = &out;
    }
    void TearDown() override { g_pConsole = saved; }

public:
    // Runs the snippet (which leaves one value) and describes the value.
    std::string Eval(const std::string& snippet)
    {
        std::string src = ".code main\n" + snippet + "ret.v\n.end\n";
        std::string err;
        knasm::AsmProgram p;
        if (!p.Load(src, &err)) return "asm:" + err;
        RValue r;
        RValue_InitUndefined(&r);
        std::string d;
        try {
            if (!p.Run("main", &r)) d = "run failed";
            else d = libtest::Describe(r);
        } catch (ZQKNLException& e) {
            d = "error:" + libtest::ErrorMessage(e);
        }
        RValue_Free(&r);
        return d;
    }
    // Evaluates many snippets in one program (faster than one program each);
    // answers each value's description, or the error for all of them.
    std::vector<std::string> EvalMany(const std::vector<std::string>& snippets)
    {
        std::string body;
        for (size_t i = snippets.size(); i-- > 0;) body += snippets[i];
        body += "call.i @@NewKNLArray@@ " + std::to_string(snippets.size()) + "\n";
        std::vector<std::string> out;
        RValue r;
        RValue_InitUndefined(&r);
        std::string src = ".code main\n" + body + "ret.v\n.end\n";
        std::string err;
        knasm::AsmProgram p;
        if (!p.Load(src, &err) || !p.Run("main", &r) || r.Kind() != VALUE_ARRAY) {
            RValue_Free(&r);
            return std::vector<std::string>(snippets.size(), Eval(body));
        }
        for (int32_t i = 0; i < r.pArray->length; i++) out.push_back(libtest::Describe(r.pArray->items[i]));
        RValue_Free(&r);
        return out;
    }
};

struct EvalCase {
    std::string snippet;
    std::string expect;
};

// Runs every case and reports each mismatch with its row.
#define EXPECT_EVAL_TABLE(cases)                                                  \
    for (size_t row_ = 0; row_ < (cases).size(); row_++)                          \
        EXPECT_EQ(Eval((cases)[row_].snippet), (cases)[row_].expect) << "row " << row_ << ":\n" << (cases)[row_].snippet
