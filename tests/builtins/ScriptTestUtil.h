// Builtin tests run script statements compiled to bytecode by a small
// expression compiler: calls name(args), numbers, 'strings', [arrays],
// true/false/undefined, g.name globals, g.name = expr, struct members
// (g.s.m, g.s.m[2], g.s.m = expr, g.s.m[2] = expr), and print(expr),
// which writes the value's text and a "|". Statements are separated by ';'.
// Scripts for callbacks are added as assembler units; a script's function
// number is 100000 + its position among them.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "../vm/VmTestUtil.h"
#include "../common/BuiltinHarness.h"
#include "core/Code_Function.h"
#include "core/ScriptArray.h"
#include "game/Run_Functions.h"

namespace kntest {

class ExprCompiler {
public:
    explicit ExprCompiler(const std::string& text) : m_s(text) {}

    // Assembler text of the statements; throws std::runtime_error on a syntax error.
    std::string Compile() {
        std::string out;
        Skip();
        while (m_i < m_s.size()) {
            out += Statement();
            Skip();
            if (m_i < m_s.size() && m_s[m_i] == ';') ++m_i;
            Skip();
        }
        return out;
    }

private:
    std::string m_s;
    size_t m_i = 0;

    [[noreturn]] void Fail(const std::string& what) {
        throw std::runtime_error(what + " at " + std::to_string(m_i) + " in: " + m_s);
    }
    void Skip() {
        while (m_i < m_s.size() && std::isspace((unsigned char)m_s[m_i])) ++m_i;
    }
    bool Eat(char c) {
        Skip();
        if (m_i < m_s.size() && m_s[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }
    std::string Ident() {
        Skip();
        size_t b = m_i;
        while (m_i < m_s.size() && (std::isalnum((unsigned char)m_s[m_i]) || m_s[m_i] == '_' || m_s[m_i] == '@' ||
                                    m_s[m_i] == '$'))
            ++m_i;
        if (b == m_i) Fail("name expected");
        return m_s.substr(b, m_i - b);
    }

    std::string Statement() {
        Skip();
        size_t save = m_i;
        if (m_s.compare(m_i, 2, "g.") == 0) {
            m_i += 2;
            std::string name = Ident();
            if (Eat('=')) return Expr() + "    pop.v.v global." + name + "\n";
            // g.name.member... = expr and g.name.member...[i] = expr
            std::string target = "    push.v global." + name + "\n", member, index;
            while (m_i < m_s.size() && m_s[m_i] == '.') {
                ++m_i;
                if (!member.empty()) target += "    push.v stack." + member + "\n";
                member = Ident();
            }
            if (!member.empty()) {
                index = Index();
                if (Eat('=')) {
                    if (index.empty()) return Expr() + target + "    pop.v.v stack." + member + "\n";
                    return Expr() + target + index + "    pop.v.v stack." + member + "[]\n";
                }
            }
            m_i = save;
        }
        if (m_s.compare(m_i, 6, "print(") == 0) {
            m_i += 6;
            std::string e = Expr();
            if (!Eat(')')) Fail(") expected");
            return e + "    call.i $PRINT 1\n    popz.v\n    push.s \"|\"\n    conv.s.v\n    call.i $PRINT 1\n"
                       "    popz.v\n";
        }
        return Expr() + "    popz.v\n";
    }

    std::string Expr() {
        Skip();
        if (m_i >= m_s.size()) Fail("value expected");
        char c = m_s[m_i];
        if (c == '\'') {
            size_t b = ++m_i;
            while (m_i < m_s.size() && m_s[m_i] != '\'') ++m_i;
            std::string t = m_s.substr(b, m_i - b);
            ++m_i;
            return "    push.s \"" + t + "\"\n    conv.s.v\n";
        }
        if (std::isdigit((unsigned char)c) || c == '-' || c == '.') {
            size_t b = m_i++;
            while (m_i < m_s.size() && (std::isalnum((unsigned char)m_s[m_i]) || m_s[m_i] == '.' ||
                                        ((m_s[m_i] == '-' || m_s[m_i] == '+') && (m_s[m_i - 1] == 'e'))))
                ++m_i;
            return "    push.d " + m_s.substr(b, m_i - b) + "\n    conv.d.v\n";
        }
        if (c == '[') {
            ++m_i;
            std::vector<std::string> items;
            if (!Eat(']')) {
                do items.push_back(Expr());
                while (Eat(','));
                if (!Eat(']')) Fail("] expected");
            }
            return Call("@@NewKNLArray@@", items);
        }
        std::string name = Ident();
        if (name == "g" && m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            std::string out = "    push.v global." + Ident() + "\n";
            // Members of structs: .name and .name[i] (i an integer literal).
            while (m_i < m_s.size() && m_s[m_i] == '.') {
                ++m_i;
                std::string member = Ident();
                std::string index = Index();
                out += index.empty() ? "    push.v stack." + member + "\n" : index + "    push.v stack." + member + "[]\n";
            }
            return out;
        }
        if (name == "true") return "    push.b 1\n    conv.b.v\n";
        if (name == "false") return "    push.b 0\n    conv.b.v\n";
        if (name == "undefined") return Call("t_undefined", {});
        if (!Eat('(')) Fail("( expected after " + name);
        std::vector<std::string> args;
        if (!Eat(')')) {
            do args.push_back(Expr());
            while (Eat(','));
            if (!Eat(')')) Fail(") expected");
        }
        return Call(name, args);
    }

    // "[N]" after a member: the index pushed, or "" when there is none.
    std::string Index() {
        if (m_i >= m_s.size() || m_s[m_i] != '[') return "";
        ++m_i;
        Skip();
        size_t b = m_i;
        if (m_i < m_s.size() && m_s[m_i] == '-') ++m_i;
        while (m_i < m_s.size() && std::isdigit((unsigned char)m_s[m_i])) ++m_i;
        std::string n = m_s.substr(b, m_i - b);
        if (n.empty() || !Eat(']')) Fail("integer index expected");
        return "    push.i.e " + n + "\n";
    }

    static std::string Call(const std::string& name, const std::vector<std::string>& args) {
        std::string out;
        for (size_t k = args.size(); k-- > 0;) out += args[k];
        return out + "    call.i " + name + " " + std::to_string(args.size()) + "\n";
    }
};

inline void T_Undefined(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitUndefined(&r); }

// The builtin table as the runner builds it (every family's rows with the
// handlers the modules provide) and the helpers the test scripts call. Run
// before every test: other tests rebuild the table.
inline void ScriptTestInit() {
    VmTestInitOnce();
    BuiltinHarness_Init();
    int32_t f;
    if (!Builtin_Find("@@NewKNLArray@@", &f)) Builtin_Register("@@NewKNLArray@@", F_NewKNLArray, -1, 0);
    Builtin_Register("t_undefined", T_Undefined, 0, 0);
    Builtin_Register("test_struct", T_Struct, -1, 0);
}

}  // namespace kntest

// A VmTest that runs statements: Run("print(array_length([1,2]))") gives "2|".
class ScriptTest : public VmTest {
protected:
    std::string m_scripts;  // assembler units of callback scripts

    void Scripts(const std::string& units) { m_scripts = units; }

    // Runs the statements; a script error that escapes gives "E:" and its message.
    std::string Run(const std::string& statements) {
        std::string body;
        try {
            body = kntest::ExprCompiler(statements).Compile();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return "";
        }
        return RunAsm(body);
    }

    // Runs assembler lines as the body of main, beside the callback
    // scripts; what it printed, and "E:" and the message of a script error.
    std::string RunAsm(const std::string& body) {
        std::string src = m_scripts + ".code main\n" + body + ".end\n";
        std::string err;
        prog.Clear();
        if (!prog.Load(src, &err)) {
            ADD_FAILURE() << err << "\n" << src;
            return "";
        }
        out.text.clear();
        RValue r;
        RValue_InitUndefined(&r);
        try {
            prog.Run("main", &r);
        } catch (const ZQKNLException& e) {
            RValue_Free(&r);
            return out.text + "E:" + VmTest_ErrorMessage(e);
        }
        RValue_Free(&r);
        return out.text;
    }
};

class BuiltinScriptTest : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        kntest::ScriptTestInit();
    }
};
