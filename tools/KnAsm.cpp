/*
 * Turns assembly text into units of VM instruction words, and instruction words back into text.
 * Assemble hands the text to an Assembler, which reads it line by line, appends words to the unit
 * opened by .code and collects strings and relocations in the module. Labels may be used before
 * they are defined, so branches are recorded as fixups and patched when .end closes the unit.
 * Disassemble goes the other way in two passes, first finding branch targets and then writing
 * lines. Both directions share the scope and comparison tables, and words without an exact textual
 * form come out as .word.
 */
#include "KnAsm.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "vm/Code_Disassemble.h"
#include "vm/VMBuffer.h"

namespace knasm {

namespace {

// The name may contain a dot of its own, as in "push.l"; suffixes is the number of type suffixes
// that must follow it. A sub of 0 means that the break code is read from the operands.
struct Mnemonic {
    const char* name;
    uint32_t opcode;
    int suffixes;
    uint32_t sub; // break sub-code
};

// The low five bits of the opcode are the operation number that Instruction switches on. Entries
// can share it: push 0xC0 and pushv 0x80 both give 0, so the code tells those two apart by the
// full byte.
const Mnemonic kMnemonics[] = {
    {"push", 0xC0, 1, 0}, {"pushv", 0x80, 1, 0}, {"push.l", 0xC1, 1, 0}, {"push.g", 0xC2, 1, 0},
    {"push.b", 0xC3, 1, 0}, {"push.i", 0x84, 1, 0}, {"pop", 0x45, 2, 0}, {"popv", 0x05, 2, 0},
    {"dup", 0x86, 1, 0}, {"conv", 0x07, 2, 0}, {"mul", 0x08, 2, 0}, {"div", 0x09, 2, 0},
    {"rem", 0x0A, 2, 0}, {"mod", 0x0B, 2, 0}, {"add", 0x0C, 2, 0}, {"sub", 0x0D, 2, 0},
    {"and", 0x0E, 2, 0}, {"or", 0x0F, 2, 0}, {"xor", 0x10, 2, 0}, {"neg", 0x11, 1, 0},
    {"not", 0x12, 1, 0}, {"shl", 0x13, 2, 0}, {"shr", 0x14, 2, 0}, {"set", 0x15, 2, 0},
    {"b", 0xB6, 0, 0}, {"bt", 0xB7, 0, 0}, {"bf", 0xB8, 0, 0}, {"call", 0xD9, 1, 0},
    {"pushenv", 0xBA, 0, 0}, {"popenv", 0xBB, 0, 0}, {"ret", 0x9C, 1, 0}, {"exit", 0x9D, 1, 0},
    {"popz", 0x9E, 1, 0}, {"break", 0xFF, 1, 0}, {"pushref", 0xFF, 1, eBrk_PushRef},
    {"isnullish", 0xFF, 1, eBrk_IsNullish}, {"restorearef", 0xFF, 1, eBrk_RestoreARef},
    {"savearef", 0xFF, 1, eBrk_SaveARef}, {"setstatic", 0xFF, 1, eBrk_SetStatic},
    {"isstaticok", 0xFF, 1, eBrk_IsStaticOk}, {"setowner", 0xFF, 1, eBrk_SetOwner},
    {"pushac", 0xFF, 1, eBrk_PushAC}, {"popaf", 0xFF, 1, eBrk_PopAF}, {"pushaf", 0xFF, 1, eBrk_PushAF},
    {"chkindex", 0xFF, 1, eBrk_ChkIndex},
};

// The index is the comparison kind that goes into bits 8 to 15 of a set instruction: "ge" is 5 and
// gives 0x0500. Kind 0 has no name, so searches start at 1.
const char* const kCmpNames[16] = {nullptr, "lt", "le", "eq", "ne", "ge", "gt", "slt", "sgt",
                                   "sle", "sge", "in", "leq", "lne", "seq", "sne"};

struct Scope {
    const char* name;
    int code;
};
// Searched by name when assembling and by code when disassembling, so both names and codes must
// stay unique. An instance code without a name can still be written as a number.
const Scope kScopes[] = {
    {"self", -1}, {"other", -2}, {"all", -3}, {"noone", -4}, {"global", -5}, {"builtin", -6},
    {"local", -7}, {"localfirst", -8}, {"stack", -9}, {"keyed", -10}, {"argscope", -13},
    {"arg", -15}, {"static", -16},
};

// The position in the list is the type number, so its order must not change: "i" is 2 and "v" is
// 5. Numbers without a letter are written "t10" to "t14", and an unknown suffix gives -1.
int ParseType(const std::string& s) {
    static const char* const names[] = {"d", "f", "i", "l", "b", "v", "s", "ds", "~", "u"};
    for (int i = 0; i < 10; i++)
        if (s == names[i]) return i;
    if (s == "e") return 15;
    if (s.size() > 1 && s[0] == 't') {
        char* end;
        long v = std::strtol(s.c_str() + 1, &end, 10);
        if (*end == 0 && v >= 0 && v < 16) return (int)v;
    }
    return -1;
}

// The inverse of ParseType: a name given here parses back to the same number, including "t10" to
// "t14" and "e" for 15.
const char* TypeLetter(uint32_t t) {
    static const char* const names[16] = {"d", "f", "i", "l", "b", "v", "s", "ds", "~", "u",
                                          "t10", "t11", "t12", "t13", "t14", "e"};
    return names[t & 15];
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "010" is 8 and "10" is 10. Empty text
// and trailing characters are refused, so callers can also use a failure to tell a name from a
// number.
bool ParseInt64(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    // strtoll reports overflow through errno and does not reset it on success, so an old value has
    // to be cleared first.
    errno = 0;
    char* end;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (*end != 0 || errno) {
        unsigned long long u = std::strtoull(s.c_str(), &end, 0);
        if (*end != 0 || errno) return false;
        v = (long long)u;
    }
    *out = v;
    return true;
}

// Accepts the signed and the unsigned 32-bit range, so a word can be written either way:
// 0xFFFFFFFF and -1 store the same bits. On failure the output is left untouched.
bool ParseInt(const std::string& s, int32_t* out) {
    int64_t v;
    if (!ParseInt64(s, &v) || v < -2147483648LL || v > 4294967295LL) return false;
    *out = (int32_t)(uint32_t)(uint64_t)v;
    return true;
}

// These two tests decide what can be a label. The cast matters because isalpha and isalnum are
// undefined for negative values, which bytes above 0x7F become where char is signed.
bool IsIdentStart(char c) { return std::isalpha((unsigned char)c) || c == '_' || c == '@' || c == '$'; }
bool IsIdentChar(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '@' || c == '$'; }

// Splits operands on blanks and commas; a double-quoted string is one token
// (kept with its quotes).
bool Tokenise(const std::string& s, std::vector<std::string>* out, std::string* err) {
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            i++;
            continue;
        }
        size_t st = i;
        if (c == '"') {
            i++;
            while (i < s.size() && s[i] != '"') {
                // Steps over the escaped character, so that \" does not end the string. A
                // backslash at the very end can push i past the size, which is why the check below
                // uses >= and not ==.
                if (s[i] == '\\') i++;
                i++;
            }
            if (i >= s.size()) {
                *err = "unterminated string";
                return false;
            }
            i++;
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',' && s[i] != '\r') i++;
        }
        // A token holds at least one character, since separators were skipped before st was set.
        // Code further down reads the first character of an operand without checking for empty
        // text and relies on this.
        out->push_back(s.substr(st, i - st));
    }
    return true;
}

// Strips the quotes and resolves the escapes of a token that Tokenise kept whole. An operand
// without quotes is refused here, which is how push.s rejects a bare word.
bool Unquote(const std::string& tok, std::string* out, std::string* err) {
    if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') {
        *err = "expected a string literal";
        return false;
    }
    out->clear();
    for (size_t i = 1; i + 1 < tok.size(); i++) {
        char c = tok[i];
        if (c != '\\') {
            *out += c;
            continue;
        }
        c = tok[++i];
        switch (c) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case '0': *out += '\0'; break;
        case '\\': *out += '\\'; break;
        case '"': *out += '"'; break;
        case 'x': {
            if (i + 2 >= tok.size()) {
                *err = "bad \\x escape";
                return false;
            }
            std::string h = tok.substr(i + 1, 2);
            *out += (char)std::strtol(h.c_str(), nullptr, 16);
            // Steps over the two hex digits; the loop's own increment then moves past the second
            // of them. "\x41" thus adds the single character A.
            i += 2;
            break;
        }
        default: *err = "unknown escape"; return false;
        }
    }
    return true;
}

// The inverse of Unquote: the text it returns reads back as the same bytes. Going through unsigned
// char keeps bytes from 0x80 up out of the control-character test, so UTF-8 text is copied
// unchanged.
std::string Quote(const std::string& s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '\n': r += "\\n"; break;
        case '\t': r += "\\t"; break;
        case '\r': r += "\\r"; break;
        case '\\': r += "\\\\"; break;
        case '"': r += "\\\""; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                r += b;
            } else {
                r += (char)c;
            }
        }
    }
    return r + "\"";
}

// A label use waiting for .end. Distances are measured from insnOffset, the byte offset of the
// instruction's first word, while wordIndex names the word to patch. For an absolute fixup that is
// the operand word after it.
struct Fixup {
    size_t wordIndex;
    int32_t insnOffset;
    std::string label;
    int line;
    bool absolute;  // the word receives the label's byte offset
};

// State for one pass over a text. Its parsing methods return false with m_err set, and Run stops
// at the first failure, so a failed method may leave a half-written instruction behind.
class Assembler {
public:
    Assembler(AsmModule* m, AsmResolver* r) : m_mod(m), m_res(r) {}

    bool Run(const std::string& text, std::string* error);

private:
    AsmModule* m_mod;
    AsmResolver* m_res;
    // Points to the last element of m_mod->codes, and is null between units. A new unit is refused
    // while it is set, so the list does not grow while the pointer is in use.
    AsmCode* m_cur = nullptr;
    std::map<std::string, int32_t> m_labels;
    std::vector<Fixup> m_fixups;
    std::string m_err;
    std::vector<std::string> m_unitLines; // file lines of the current unit (for its source)
    std::vector<int> m_insnLine;          // per instruction: index into m_unitLines
    // Cleared by the "noline" option; EndCode then writes neither source text nor line table for
    // the unit.
    bool m_lines = true;

    // Returns false so that a caller can set the message and leave in one statement.
    bool Fail(const std::string& msg) {
        m_err = msg;
        return false;
    }
    void Emit(uint32_t w) { m_cur->words.push_back(w); }
    // Byte offset of the next word to be emitted; labels and instruction starts both take their
    // value from it.
    int32_t Offset() const { return (int32_t)(m_cur->words.size() * 4); }

    // The table belongs to the module, so units share entries and equal text gets the same index.
    // New strings go to the end, which keeps indices already written into words valid.
    int StringIndex(const std::string& s) {
        for (size_t i = 0; i < m_mod->strings.size(); i++)
            if (m_mod->strings[i] == s) return (int)i;
        m_mod->strings.push_back(s);
        return (int)m_mod->strings.size() - 1;
    }

    bool ParseVarRef(const std::string& tok, int defaultScope, uint32_t* ref, int* instCode, int32_t insnOffset);
    bool FunctionOperand(const std::string& tok, int32_t insnOffset, bool pushRef, uint32_t* out);
    bool Instruction(const std::string& mn, const std::vector<std::string>& ops, int lineNo);
    bool BeginCode(const std::vector<std::string>& toks, int lineNo);
    bool CallDirective(const std::vector<std::string>& toks, int lineNo);
    bool EndCode();
};

// Turns text such as "global.g[]" into the reference word and the instance code, which the caller
// puts into the instruction's low 16 bits. That example gives code -5 and kVarInstImm without
// kVarNoIndex. A defaultScope of 1 means that the scope must be written out.
bool Assembler::ParseVarRef(const std::string& tok, int defaultScope, uint32_t* ref, int* instCode,
                            int32_t insnOffset) {
    std::string t = tok;
    uint32_t flags = kVarNoIndex | kVarInstImm;
    if (t.size() > 3 && t.compare(t.size() - 3, 3, "[m]") == 0) {
        flags |= kVarMultiDim; // multi-dimensional, index on the stack
        t.resize(t.size() - 3);
    } else if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) {
        flags &= ~kVarNoIndex;
        t.resize(t.size() - 2);
    } else if (t.size() > 3 && t.compare(t.size() - 3, 3, "[*]") == 0) {
        // bit 28 without bit 31
        flags = (flags & ~kVarNoIndex) | kVarMultiDim;
        t.resize(t.size() - 3);
    }
    std::string scope, name;
    // Splits at the first dot, so further dots would belong to the name.
    size_t dot = t.find('.');
    if (dot == std::string::npos) {
        if (defaultScope == 1) return Fail("variable needs a scope: " + tok);
        scope.clear();
        name = t;
    } else {
        scope = t.substr(0, dot);
        name = t.substr(dot + 1);
    }
    int code = defaultScope;
    if (!scope.empty()) {
        bool plus = false;
        // The plus sign is the last character of the scope, before the dot: "3+.x" gives code 3
        // with kVarAdd100000 set. Disassemble writes the flag in the same place.
        if (scope.back() == '+') {
            plus = true;
            scope.pop_back();
        }
        bool found = false;
        // No instance code goes into the instruction here: the flag is cleared and the immediate
        // stays 0. Disassemble sends a word with another immediate out raw, because this form
        // could not express it.
        if (scope == "stackinst") {
            flags &= ~kVarInstImm;
            code = 0;
            found = true;
        }
        for (const Scope& s : kScopes)
            if (scope == s.name) {
                code = s.code;
                found = true;
            }
        if (!found) {
            int32_t v;
            if (!ParseInt(scope, &v)) return Fail("unknown variable scope: " + scope);
            code = v;
        }
        if (plus) flags |= kVarAdd100000;
    }
    if (name.empty()) return Fail("missing variable name: " + tok);
    uint32_t id = 0;
    // An id given by number is used as it stands, without resolver or relocation. This is the form
    // Disassemble writes, since the words hold no names.
    if (name[0] == '#') {
        int32_t v;
        if (!ParseInt(name.substr(1), &v)) return Fail("bad variable id: " + name);
        id = (uint32_t)v & kVarIdMask;
    } else {
        // Without a resolver the id stays 0. The relocation is recorded in both cases, with the
        // offset of the instruction's first word and not that of the reference word, so the name
        // can still be bound later.
        if (m_res) id = (uint32_t)m_res->VariableId(name, code) & kVarIdMask;
        m_cur->relocs.push_back({kRefVariable, insnOffset, name, code, false});
    }
    *ref = flags | id;
    *instCode = code;
    return true;
}

// Numbers, with or without "#", go into the word unchanged, even for pushref, so a complete word
// from Disassemble survives. A name is looked up; without a resolver it leaves 0 and a relocation
// that also remembers whether pushref asked for it.
bool Assembler::FunctionOperand(const std::string& tok, int32_t insnOffset, bool pushRef, uint32_t* out) {
    int32_t v;
    if (!tok.empty() && tok[0] == '#') {
        if (!ParseInt(tok.substr(1), &v)) return Fail("bad function number: " + tok);
        *out = (uint32_t)v;
        return true;
    }
    if (ParseInt(tok, &v)) {
        *out = (uint32_t)v;
        return true;
    }
    int idx = 0;
    if (m_res) {
        idx = m_res->FunctionIndex(tok);
        if (idx < 0) return Fail("unknown function: " + tok);
        if (pushRef) idx |= 0x6000000;
    }
    m_cur->relocs.push_back({kRefFunction, insnOffset, tok, 0, pushRef});
    *out = (uint32_t)idx;
    return true;
}

// Appends one instruction to the current unit. The mnemonic is matched first, then the types and
// the first word are built, and the switch checks the operands and emits the words.
bool Assembler::Instruction(const std::string& mnTok, const std::vector<std::string>& ops, int lineNo) {
    // Split "add.i.v" into parts and find the mnemonic whose suffix count fits.
    std::vector<std::string> parts;
    {
        size_t st = 0;
        for (;;) {
            size_t d = mnTok.find('.', st);
            parts.push_back(mnTok.substr(st, d == std::string::npos ? std::string::npos : d - st));
            if (d == std::string::npos) break;
            st = d + 1;
        }
    }
    const Mnemonic* mn = nullptr;
    size_t used = 0;
    // Tries the two-part name first and requires the remaining parts to equal the suffix count.
    // "push.l.v" is therefore the mnemonic "push.l" with type v, while "push.l" has no part left
    // for a suffix and falls back to "push" with type l.
    for (size_t k = std::min<size_t>(2, parts.size()); k >= 1 && !mn; k--) {
        std::string cand = parts[0];
        for (size_t j = 1; j < k; j++) cand += "." + parts[j];
        for (const Mnemonic& m : kMnemonics)
            if (cand == m.name && (int)(parts.size() - k) == m.suffixes) {
                mn = &m;
                used = k;
                break;
            }
    }
    if (!mn) return Fail("unknown instruction or wrong type suffixes: " + mnTok);
    uint32_t t1 = 0, t2 = 0;
    if (mn->suffixes >= 1) {
        int t = ParseType(parts[used]);
        if (t < 0) return Fail("bad type suffix: " + parts[used]);
        t1 = (uint32_t)t;
    }
    if (mn->suffixes >= 2) {
        int t = ParseType(parts[used + 1]);
        if (t < 0) return Fail("bad type suffix: " + parts[used + 1]);
        t2 = (uint32_t)t;
    }
    const int32_t at = Offset();
    // The caller has already stored the current line in m_unitLines. All instructions made from
    // one .call line thus get the same line index.
    m_insnLine.push_back((int)m_unitLines.size() - 1);
    m_cur->insnOffsets.push_back(at);
    uint32_t op = mn->opcode & 0x1f;
    // The opcode takes the top byte, the second type bits 20 to 23 and the first type bits 16 to
    // 19; the low 16 bits are left for the immediate. For "add.i.v" that is 0x0C, 5 and 2, giving
    // 0x0C520000.
    uint32_t word = (mn->opcode << 24) | (t2 << 20) | (t1 << 16);
    auto needOps = [&](size_t lo, size_t hi) -> bool {
        if (ops.size() < lo || ops.size() > hi) {
            char b[128];
            std::snprintf(b, sizeof b, "%s takes %zu to %zu operands", mn->name, lo, hi);
            return Fail(b);
        }
        return true;
    };
    // Optional raw immediate for instructions whose immediate is not their operand.
    auto rawImm = [&](size_t from) -> bool {
        for (size_t i = from; i < ops.size(); i++) {
            const std::string& o = ops[i];
            int32_t v;
            // The "#" form comes first because it fills the whole immediate: on a set, "#5" gives
            // 0x0005, while a plain 5 is a comparison kind and gives 0x0500.
            if (o[0] == '#' && ParseInt(o.substr(1), &v)) {
                word |= (uint32_t)v & 0xffff;
            } else if (o.rfind("mode=", 0) == 0) {
                if (!ParseInt(o.substr(5), &v) || v < 0 || v > 15) return Fail("bad mode: " + o);
                word |= (uint32_t)v << 8;
            } else if (o == "unsigned") {
                word |= 0x8000;
            } else if (op == eOp_Set && ParseInt(o, &v)) {
                word |= ((uint32_t)v & 0xff) << 8;
            } else if (op == eOp_Set) {
                int kind = -1;
                for (int k = 1; k < 16; k++)
                    if (o == kCmpNames[k]) kind = k;
                if (kind < 0) return Fail("unknown comparison: " + o);
                word |= (uint32_t)kind << 8;
            } else {
                return Fail("unexpected operand: " + o);
            }
        }
        return true;
    };
    // Has to run before the instruction word is emitted, since it records the current word count
    // as the index of the word to patch.
    auto branch = [&](const std::string& label) {
        m_fixups.push_back({m_cur->words.size(), at, label, lineNo, false});
    };

    switch (op) {
    case eOp_Push:
        // This form has no operand word. The instance code sits in the immediate, given as a
        // number or scope name and 0 when left out: "global" is -5 and becomes 0xFFFB.
        if (mn->opcode == eOB_PushV) {
            if (!needOps(0, 1)) return false;
            int32_t v = 0;
            if (!ops.empty() && !ParseInt(ops[0], &v)) {
                bool f = false;
                for (const Scope& s : kScopes)
                    if (ops[0] == s.name) {
                        v = s.code;
                        f = true;
                    }
                if (!f) return Fail("bad instance code: " + ops[0]);
            }
            Emit(word | ((uint32_t)v & 0xffff));
            return true;
        }
        [[fallthrough]];
    case eOp_PushLocal:
    case eOp_PushGlobal:
    case eOp_PushBuiltin: {
        // The local, global and builtin forms supply their own scope, so "push.l.v x" needs no
        // prefix. The scope's code is still written into the immediate, as it is for push.v.
        if (op != eOp_Push) {
            if (!needOps(1, 1)) return false;
            uint32_t ref;
            int code;
            int def = op == eOp_PushLocal ? eInst_Local : op == eOp_PushGlobal ? eInst_Global : eInst_Builtin;
            if (!ParseVarRef(ops[0], def, &ref, &code, at)) return false;
            Emit(word | ((uint32_t)code & 0xffff));
            Emit(ref);
            return true;
        }
        switch (t1) {
        case eVMT_Double: {
            if (!needOps(1, 1)) return false;
            char* end;
            double d = std::strtod(ops[0].c_str(), &end);
            if (*end) return Fail("bad number: " + ops[0]);
            uint64_t b;
            // Copies the bits rather than converting the value. The low word goes first: 1.0
            // becomes 0x00000000 followed by 0x3FF00000.
            std::memcpy(&b, &d, 8);
            Emit(word);
            Emit((uint32_t)b);
            Emit((uint32_t)(b >> 32));
            return true;
        }
        case eVMT_Float: {
            if (!needOps(1, 1)) return false;
            char* end;
            float f = std::strtof(ops[0].c_str(), &end);
            if (*end) return Fail("bad number: " + ops[0]);
            uint32_t b;
            std::memcpy(&b, &f, 4);
            Emit(word);
            Emit(b);
            return true;
        }
        case eVMT_Int:
        case eVMT_DbgString: {
            if (!needOps(1, 1)) return false;
            int32_t v;
            if (t1 == eVMT_Int && ops[0].size() > 1 && ops[0][0] == '@') {
                // a label's byte offset (try handler positions)
                Emit(word);
                // Recorded after the instruction word was emitted, so the index is that of the
                // operand word. The 0 emitted next holds its place until .end writes the label's
                // byte offset there.
                m_fixups.push_back({m_cur->words.size(), at, ops[0].substr(1), lineNo, true});
                Emit(0);
                return true;
            }
            if (!ParseInt(ops[0], &v)) return Fail("bad integer: " + ops[0]);
            Emit(word);
            Emit((uint32_t)v);
            return true;
        }
        case eVMT_Long: {
            if (!needOps(1, 1)) return false;
            int64_t v;
            if (!ParseInt64(ops[0], &v)) return Fail("bad integer: " + ops[0]);
            // The low word goes first, as for a double.
            Emit(word);
            Emit((uint32_t)(uint64_t)v);
            Emit((uint32_t)((uint64_t)v >> 32));
            return true;
        }
        case eVMT_Bool: {
            if (!needOps(1, 1)) return false;
            uint32_t b;
            if (ops[0] == "true" || ops[0] == "1") b = 1;
            else if (ops[0] == "false" || ops[0] == "0") b = 0;
            else return Fail("bad bool: " + ops[0]);
            Emit(word);
            Emit(b);
            return true;
        }
        case eVMT_Var: {
            if (!needOps(1, 1)) return false;
            uint32_t ref;
            int code;
            // Scope 1 marks a missing default: push.v can address many scopes, so a bare name is
            // an error here.
            if (!ParseVarRef(ops[0], 1, &ref, &code, at)) return false;
            Emit(word | ((uint32_t)code & 0xffff));
            Emit(ref);
            return true;
        }
        case eVMT_String: {
            if (!needOps(1, 1)) return false;
            int32_t v;
            // "#3" takes table index 3 as it is, without checking that the string exists. Quoted
            // text goes through StringIndex, which adds it to the module if needed.
            if (ops[0][0] == '#') {
                if (!ParseInt(ops[0].substr(1), &v)) return Fail("bad string index: " + ops[0]);
            } else {
                std::string s;
                if (!Unquote(ops[0], &s, &m_err)) return false;
                v = StringIndex(s);
            }
            Emit(word);
            Emit((uint32_t)v);
            return true;
        }
        case eVMT_Error: {
            if (!needOps(1, 1)) return false;
            int32_t v;
            if (!ParseInt(ops[0], &v)) return Fail("bad integer: " + ops[0]);
            // Type e carries its value in the immediate and has no operand word.
            Emit(word | ((uint32_t)v & 0xffff));
            return true;
        }
        default:
            if (!needOps(0, 0)) return false;
            Emit(word);
            return true;
        }
    }
    // The value lives in the low 16 bits alone: -9 becomes 0xFFF7, and 70000 would be stored as
    // 4464. For dup the operand may be left out and counts as 0.
    case eOp_PushI:
    case eOp_Dup: {
        if (!needOps(op == eOp_Dup ? 0 : 1, 1)) return false;
        int32_t v = 0;
        if (!ops.empty() && !ParseInt(ops[0], &v)) return Fail("bad integer: " + ops[0]);
        Emit(word | ((uint32_t)v & 0xffff));
        return true;
    }
    case eOp_Pop: {
        // These two forms name no variable; they take an optional number in the immediate.
        if (mn->opcode == eOB_PopV || t1 == eVMT_Error) {
            if (!needOps(0, 1)) return false;
            int32_t v = 0;
            if (!ops.empty() && !ParseInt(ops[0], &v)) return Fail("bad integer: " + ops[0]);
            Emit(word | ((uint32_t)v & 0xffff));
            return true;
        }
        if (!needOps(1, 1)) return false;
        uint32_t ref;
        int code;
        if (!ParseVarRef(ops[0], 1, &ref, &code, at)) return false;
        Emit(word | ((uint32_t)code & 0xffff));
        // The number of words after the first follows the operand size of the first type. For an
        // eight-byte type a zero fills the second word, and for other sizes no reference is
        // emitted.
        if (g_VMOperandSize[t1] == 4) Emit(ref);
        else if (g_VMOperandSize[t1] == 8) {
            Emit(ref);
            Emit(0);
        }
        return true;
    }
    case eOp_B:
    case eOp_BT:
    case eOp_BF:
        if (!needOps(1, 1)) return false;
        branch(ops[0]);
        Emit(word);
        return true;
    case eOp_PushEnv: {
        if (!needOps(1, 2)) return false;
        size_t li = 0;
        if (ops.size() == 2) {
            if (ops[0] != "struct") return Fail("unexpected operand: " + ops[0]);
            // Bit 23 marks the struct form. A branch distance uses bits 0 to 22, so patching the
            // label later leaves the mark in place.
            word |= 1u << 23;
            li = 1;
        }
        branch(ops[li]);
        Emit(word);
        return true;
    }
    case eOp_PopEnv:
        if (!needOps(1, 1)) return false;
        if (ops[0] == "exit") {
            // Leaving a with-statement early uses a fixed pattern instead of a distance. A patched
            // distance keeps bit 23 clear, even a negative one, so it cannot be mistaken for this
            // pattern.
            Emit(word | 0x00F00000u);
            return true;
        }
        branch(ops[0]);
        Emit(word);
        return true;
    case eOp_Call: {
        // With type v no function is named: the instruction consists of the argument count alone,
        // under an opcode byte of its own.
        if (t1 == eVMT_Var) {
            if (!needOps(1, 1)) return false;
            int32_t argc;
            if (!ParseInt(ops[0], &argc)) return Fail("bad argument count: " + ops[0]);
            Emit((eOB_CallV << 24) | (t2 << 20) | (t1 << 16) | ((uint32_t)argc & 0xffff));
            return true;
        }
        if (!needOps(2, 2)) return false;
        int32_t argc;
        if (!ParseInt(ops[1], &argc)) return Fail("bad argument count: " + ops[1]);
        uint32_t f;
        if (!FunctionOperand(ops[0], at, false, &f)) return false;
        word = (eOB_Call << 24) | (t2 << 20) | (t1 << 16) | ((uint32_t)argc & 0xffff);
        Emit(word);
        // The function goes into the first operand word; further words that the type's size asks
        // for are zero.
        for (int i = 0; i < g_VMOperandSize[t1] / 4; i++) Emit(i == 0 ? f : 0);
        return true;
    }
    case eOp_Break: {
        uint32_t sub = mn->sub;
        size_t next = 0;
        // Plain "break" takes its code from the first operand and shifts the real operand by one.
        // The named forms have the code from the table, so their operand stays first.
        if (!mn->sub) {
            if (!ops.empty()) {
                int32_t v;
                if (!ParseInt(ops[0], &v)) return Fail("bad break code: " + ops[0]);
                sub = (uint32_t)v & 0xffff;
                next = 1;
            }
        }
        Emit(word | sub);
        // The type decides whether operand words follow. A type of size 0 must come without an
        // operand, and a larger one needs exactly one, padded with zeros.
        int n = g_VMOperandSize[t1] / 4;
        if (n > 0) {
            if (ops.size() != next + 1) return Fail(std::string(mn->name) + " needs an operand");
            uint32_t v;
            if (sub == eBrk_PushRef) {
                if (!FunctionOperand(ops[next], at, true, &v)) return false;
            } else {
                int32_t iv;
                if (!ParseInt(ops[next], &iv)) return Fail("bad operand: " + ops[next]);
                v = (uint32_t)iv;
            }
            Emit(v);
            for (int i = 1; i < n; i++) Emit(0);
        } else if (ops.size() != next) {
            return Fail("unexpected operand");
        }
        return true;
    }
    default:
        // conv, arithmetic, set, ret, exit, popz: no operand; optional immediate fields.
        if (!rawImm(0)) return false;
        Emit(word);
        return true;
    }
}

// Opens a unit and makes it current. The name is required; the options after it may come in any
// order, except that flags= replaces bits set before it: "flags=1 nolocals" gives 5, "nolocals
// flags=1" gives 1.
bool Assembler::BeginCode(const std::vector<std::string>& toks, int lineNo) {
    if (m_cur) return Fail(".code inside a code unit (missing .end)");
    if (toks.size() < 2) return Fail(".code needs a name");
    m_mod->codes.emplace_back();
    m_cur = &m_mod->codes.back();
    m_cur->name = toks[1];
    m_cur->sourceLine = lineNo;
    m_lines = true;
    for (size_t i = 2; i < toks.size(); i++) {
        const std::string& t = toks[i];
        int32_t v;
        if (t.rfind("args=", 0) == 0 && ParseInt(t.substr(5), &v)) m_cur->args = v;
        else if (t.rfind("locals=", 0) == 0 && ParseInt(t.substr(7), &v)) m_cur->locals = v;
        else if (t.rfind("flags=", 0) == 0 && ParseInt(t.substr(6), &v)) m_cur->flags = (uint32_t)v & 7;
        else if (t == "script") m_cur->isScript = true;
        else if (t == "ctor") m_cur->isConstructor = true;
        else if (t == "nolocals") m_cur->flags |= 4;
        else if (t == "noline") m_lines = false;
        else return Fail("unknown .code option: " + t);
    }
    // Labels belong to one unit, so the same name can be used again in the next.
    m_labels.clear();
    m_fixups.clear();
    m_unitLines.clear();
    m_insnLine.clear();
    return true;
}

// Closes the unit: patches its fixups now that the labels are known, then builds source text and
// line table unless "noline" was given.
bool Assembler::EndCode() {
    if (!m_cur) return Fail(".end without .code");
    for (const Fixup& f : m_fixups) {
        auto it = m_labels.find(f.label);
        int32_t target;
        if (it != m_labels.end()) {
            target = it->second;
        } else if (!f.label.empty() && f.label[0] == '#') {
            // A "#" target is a distance in words from the instruction itself: "#-3" means 12
            // bytes back. It cannot hide a label, since IsIdentStart does not allow "#".
            int32_t d;
            if (!ParseInt(f.label.substr(1), &d)) return Fail("bad branch distance: " + f.label);
            target = f.insnOffset + 4 * d;
        } else {
            // Puts in the line of the branch itself. Run keeps a message that already begins with
            // "line "; otherwise it would name the line of .end.
            m_err = "line " + std::to_string(f.line) + ": unknown label: " + f.label;
            return false;
        }
        if (f.absolute) {
            m_cur->words[f.wordIndex] = (uint32_t)target;
            continue;
        }
        // Distances count words from the branch instruction, not from the one after it: a branch
        // at byte 8 to a label at byte 20 gets 3. The field is signed with 23 bits, hence the
        // limits -4194304 and 4194303.
        int32_t dist = (target - f.insnOffset) / 4;
        if ((target - f.insnOffset) % 4 || dist < -(1 << 22) || dist >= (1 << 22))
            return Fail("branch target out of range: " + f.label);
        // The mask keeps a negative distance out of the opcode and bit 23: -1 is stored as
        // 0x7FFFFF. The word already holds its other bits, so the distance is added with an or.
        m_cur->words[f.wordIndex] |= (uint32_t)dist & 0x7FFFFF;
    }
    if (m_lines) {
        // The unit's source: a "#line" directive naming the unit, then its
        // lines, so that reports show the file's own line numbers.
        std::string src = "#line " + m_cur->name + " " + std::to_string(m_cur->sourceLine) + "\n";
        std::vector<uint32_t> lineStart;
        uint32_t cp = 0;
        for (unsigned char c : src)
            if ((c & 0xC0) != 0x80) cp++;
        for (const std::string& l : m_unitLines) {
            lineStart.push_back(cp);
            src += l;
            src += "\n";
            for (unsigned char c : l)
                if ((c & 0xC0) != 0x80) cp++;
            cp++;
        }
        m_cur->source = src;
        // The table holds pairs: an instruction's byte offset, then the start of its source line.
        // Instructions sharing a line repeat the same start.
        for (size_t i = 0; i < m_cur->insnOffsets.size(); i++) {
            m_cur->lineTable.push_back((uint32_t)m_cur->insnOffsets[i]);
            m_cur->lineTable.push_back(lineStart[(size_t)m_insnLine[i]]);
        }
    }
    // Marks that no unit is open; an instruction before the next .code is then an error.
    m_cur = nullptr;
    return true;
}

// ".call NAME ARG...": the typed pushes of the arguments, last first, each
// converted to a value, then "call.i NAME argc"; the result stays on the
// stack. An argument is a number (push.d), a string literal (push.s), true or
// false (an int converted to bool), undefined (the result of calling the
// test builtin "kn_test_undefined", which the test harness registers), or a
// variable reference as push.v takes it (self.x, local.a, global.g ...).
bool Assembler::CallDirective(const std::vector<std::string>& toks, int lineNo) {
    if (toks.size() < 2) return Fail(".call needs a function name");
    // Starts at the last argument and stops at 2, as the tokens before it are the directive and
    // the function name. With the call f 1 "a" the order is push.s "a", conv.s.v, push.d 1,
    // conv.d.v, call.i f 2.
    for (size_t i = toks.size() - 1; i >= 2; i--) {
        const std::string& a = toks[i];
        char* end = nullptr;
        std::strtod(a.c_str(), &end);
        bool ok;
        if (a.front() == '"') {
            ok = Instruction("push.s", {a}, lineNo) && Instruction("conv.s.v", {}, lineNo);
        } else if (a == "true" || a == "false") {
            ok = Instruction("push.i", {a == "true" ? "1" : "0"}, lineNo) && Instruction("conv.i.b", {}, lineNo) &&
                 Instruction("conv.b.v", {}, lineNo);
        } else if (a == "undefined") {
            // Tested before the variable case, because push.v would refuse the bare word for its
            // missing scope.
            ok = Instruction("call.i", {"kn_test_undefined", "0"}, lineNo);
        } else if (end && *end == '\0' && end != a.c_str()) {
            // The whole argument must have been read as a number. strtod also takes words such as
            // "inf", so those are numbers here and not variable names.
            ok = Instruction("push.d", {a}, lineNo) && Instruction("conv.d.v", {}, lineNo);
        } else {
            ok = Instruction("push.v", {a}, lineNo);
        }
        if (!ok) return false;
    }
    return Instruction("call.i", {toks[1], std::to_string(toks.size() - 2)}, lineNo);
}

bool Assembler::Run(const std::string& text, std::string* error) {
    // Lines split by hand rather than through a string stream: the first
    // stream of a process builds the C++ locale, which the empty program's
    // start-up would pay for.
    size_t next = 0;
    std::string raw;
    int lineNo = 0;
    auto fail = [&]() {
        // Adds the current line number unless the message already carries one, as the
        // unknown-label message from EndCode does.
        if (error) *error = m_err.rfind("line ", 0) == 0 ? m_err : "line " + std::to_string(lineNo) + ": " + m_err;
        return false;
    };
    while (next < text.size()) {
        size_t end = text.find('\n', next);
        // A last line without a newline is still read; next then lies past the end of the text and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        raw.assign(text, next, end - next);
        next = end + 1;
        lineNo++;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // strip the comment (outside string literals)
        std::string line;
        bool inStr = false;
        for (size_t i = 0; i < raw.size(); i++) {
            char c = raw[i];
            if (inStr) {
                // Copies the backslash and the character after it together, so that an escaped
                // quote does not end the string and a ";" later in the literal is not taken for a
                // comment.
                if (c == '\\' && i + 1 < raw.size()) {
                    line += c;
                    line += raw[++i];
                    continue;
                }
                if (c == '"') inStr = false;
            } else {
                if (c == ';') break;
                if (c == '"') inStr = true;
            }
            line += c;
        }
        size_t p = 0;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
        std::string body = line.substr(p);
        while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.pop_back();
        // ".word" is left to the instruction path because it emits into the current unit and may
        // follow a label on its line. The other directives must come first on their line.
        if (!body.empty() && body[0] == '.' && body.rfind(".word", 0) != 0) {
            std::vector<std::string> toks;
            if (!Tokenise(body, &toks, &m_err)) return fail();
            if (toks[0] == ".code") {
                if (!BeginCode(toks, lineNo)) return fail();
            } else if (toks[0] == ".call") {
                if (!m_cur) {
                    m_err = "instruction outside .code";
                    return fail();
                }
                // Stored before the call is expanded, since the instructions made from it refer to
                // the last stored line.
                m_unitLines.push_back(raw);
                if (!CallDirective(toks, lineNo)) return fail();
            } else if (toks[0] == ".end") {
                if (!EndCode()) return fail();
            } else {
                m_err = "unknown directive " + toks[0];
                return fail();
            }
            continue;
        }
        if (!m_cur) {
            // Blank and comment lines are allowed between units; other text there is an error.
            if (body.empty()) continue;
            m_err = "instruction outside .code";
            return fail();
        }
        // Blank, comment and label lines are stored too. Dropping them would shift the later lines
        // of the unit's source against the line numbers that its "#line" header starts.
        m_unitLines.push_back(raw);
        // labels
        for (;;) {
            size_t q = 0;
            if (q < body.size() && IsIdentStart(body[q])) {
                while (q < body.size() && IsIdentChar(body[q])) q++;
                if (q < body.size() && body[q] == ':') {
                    std::string label = body.substr(0, q);
                    // A second definition would silently move earlier branches, since fixups are
                    // resolved at .end against the final map.
                    if (m_labels.count(label)) {
                        m_err = "label defined twice: " + label;
                        return fail();
                    }
                    // The label stands for the next word to be emitted. Before .end that is the
                    // offset just past the unit's last word.
                    m_labels[label] = Offset();
                    body = body.substr(q + 1);
                    size_t s = 0;
                    while (s < body.size() && (body[s] == ' ' || body[s] == '\t')) s++;
                    body = body.substr(s);
                    // Goes round again, so several labels can stand before one instruction. A word
                    // without a colon ends the loop with the body untouched and is read as a
                    // mnemonic.
                    continue;
                }
            }
            break;
        }
        if (body.empty()) continue;
        size_t sp = body.find_first_of(" \t");
        std::string mn = body.substr(0, sp);
        std::vector<std::string> ops;
        if (sp != std::string::npos && !Tokenise(body.substr(sp), &ops, &m_err)) return fail();
        // Raw words get no entry in insnOffsets and therefore none in the line table.
        if (mn == ".word") {
            for (const std::string& o : ops) {
                int32_t v;
                if (!ParseInt(o, &v)) {
                    m_err = "bad word: " + o;
                    return fail();
                }
                Emit((uint32_t)v);
            }
            continue;
        }
        if (!Instruction(mn, ops, lineNo)) return fail();
    }
    // A unit still open at the end of the text has unpatched branches, so the whole text is
    // refused.
    if (m_cur) {
        m_err = "missing .end";
        return fail();
    }
    return true;
}

} // namespace

const char* ComparisonName(int kind) { return (kind > 0 && kind < 16) ? kCmpNames[kind] : nullptr; }

// Appends to the module without clearing it, and on failure leaves in it what was assembled before
// the error. The resolver may be null: names then stay 0 in the words and are kept as relocations.
// A null error pointer drops the message.
bool Assemble(const std::string& text, AsmModule* out, std::string* error, AsmResolver* resolver) {
    Assembler a(out, resolver);
    return a.Run(text, error);
}

// Walks the words by instruction length and stops before an instruction whose operands would run
// past the end. Callers can thus read the operand words of a listed instruction without a further
// size check.
std::vector<int32_t> InstructionOffsets(const uint32_t* words, int sizeBytes) {
    std::vector<int32_t> r;
    for (int o = 0; o + 4 <= sizeBytes;) {
        int len = (int)VM_InsnLength(words[o / 4]);
        if (o + len > sizeBytes) break;
        r.push_back(o);
        o += len;
    }
    return r;
}

// The first pass collects branch targets, so that the second can print a label before its
// instruction, also for forward branches. Without a string table, or for an index outside it, a
// string is written as "#" and its index.
std::string Disassemble(const uint32_t* words, int sizeBytes, const std::vector<std::string>* strings) {
    std::vector<int32_t> offs = InstructionOffsets(words, sizeBytes);
    std::map<int32_t, bool> targets;
    for (int32_t o : offs) {
        uint32_t w = words[o / 4];
        uint32_t op = VM_Op(w);
        // popenv exit is left out because its bits are a pattern and not a distance.
        bool isBranch = (w >> 24) == eOB_B || (w >> 24) == eOB_BT || (w >> 24) == eOB_BF ||
                        (w >> 24) == eOB_PushEnv || ((w >> 24) == eOB_PopEnv && (w & 0x00F00000u) != 0x00F00000u);
        (void)op;
        if (isBranch) targets[o + 4 * VM_BranchDist(w)] = true;
    }
    std::string out;
    char b[256];
    auto label = [&](int32_t t) {
        std::snprintf(b, sizeof b, "L%d", t);
        return std::string(b);
    };
    // Writes the form that ParseVarRef reads. The word holds just an id, so the name becomes "#"
    // and a number: code -5 with id 12 gives "global.#12" when kVarNoIndex is set and
    // "global.#12[]" when neither index flag is.
    auto varref = [&](uint32_t w, uint32_t ref) {
        std::string s;
        if (ref & kVarInstImm) {
            int code = VM_Imm(w);
            const char* nm = nullptr;
            for (const Scope& sc : kScopes)
                if (sc.code == code) nm = sc.name;
            s = nm ? nm : std::to_string(code);
        } else {
            s = "stackinst";
        }
        if (ref & kVarAdd100000) s += "+";
        s += ".#" + std::to_string(ref & kVarIdMask);
        bool noIdx = ref & kVarNoIndex, multi = ref & kVarMultiDim;
        if (multi && noIdx) s += "[m]";
        else if (multi) s += "[*]";
        else if (!noIdx) s += "[]";
        return s;
    };
    for (size_t i = 0; i < offs.size(); i++) {
        int32_t o = offs[i];
        if (targets.count(o)) out += label(o) + ":\n";
        uint32_t w = words[o / 4];
        const uint32_t* opnd = &words[o / 4 + 1];
        uint32_t ob = w >> 24, op = VM_Op(w), t1 = VM_Type1(w), t2 = VM_Type2(w);
        std::string mn = Code_OpcodeName(ob, w);
        // Words the assembler cannot produce canonically go out raw.
        auto raw = [&]() {
            std::string s = "    .word";
            int n = (int)VM_InsnLength(w) / 4;
            for (int k = 0; k < n; k++) {
                std::snprintf(b, sizeof b, " 0x%08x", words[o / 4 + k]);
                s += b;
            }
            out += s + "\n";
        };
        if (mn == "unknown") {
            raw();
            continue;
        }
        int ns = Code_TypeSuffixCount(w);
        std::string full = mn;
        if (ns >= 1) full += std::string(".") + TypeLetter(t1);
        if (ns >= 2) full += std::string(".") + TypeLetter(t2);
        std::string args;
        // Cleared when the textual form could not carry all bits of the instruction; the words
        // then go out through raw instead.
        bool ok = true;
        bool hasOp = (w & kOperandBit) != 0;
        uint32_t imm = w & 0xffff;
        switch (op) {
        case eOp_Push:
        case eOp_PushLocal:
        case eOp_PushGlobal:
        case eOp_PushBuiltin:
            if (ob == eOB_PushV) {
                // The mnemonic takes a single suffix, so a second type would be lost in text.
                if (t2) ok = false;
                args = std::to_string(VM_Imm(w));
                break;
            }
            if (!hasOp || t2) {
                ok = false;
                break;
            }
            if (op != eOp_Push || t1 == eVMT_Var) {
                if (t1 != eVMT_Var) {
                    ok = false;
                    break;
                }
                // the immediate must be what the scope implies
                std::string v = varref(w, *opnd);
                if (!(*opnd & kVarInstImm) && imm != 0) ok = false;
                if (op != eOp_Push) {
                    int def = op == eOp_PushLocal ? eInst_Local : op == eOp_PushGlobal ? eInst_Global : eInst_Builtin;
                    // The short forms are written as text just when the immediate is their own
                    // scope; a differing one goes out raw.
                    if (VM_Imm(w) != def || !(*opnd & kVarInstImm)) ok = false;
                }
                args = v;
                break;
            }
            // Apart from type e, these pushes are assembled with an immediate of 0, so set bits
            // there would be lost.
            if (imm && t1 != eVMT_Error) {
                ok = false;
                break;
            }
            switch (t1) {
            case eVMT_Double: {
                double d;
                std::memcpy(&d, opnd, 8);
                // 17 significant digits are enough to read back the same double, as nine are for a
                // float below. Infinities and NaNs go out raw; a NaN's payload bits would not
                // survive as text.
                std::snprintf(b, sizeof b, "%.17g", d);
                args = b;
                if (std::isnan(d) || std::isinf(d)) ok = false;
                break;
            }
            case eVMT_Float: {
                float f;
                std::memcpy(&f, opnd, 4);
                std::snprintf(b, sizeof b, "%.9g", (double)f);
                args = b;
                if (std::isnan(f) || std::isinf(f)) ok = false;
                break;
            }
            case eVMT_Int:
            case eVMT_DbgString: args = std::to_string((int32_t)*opnd); break;
            case eVMT_Long: {
                int64_t l;
                std::memcpy(&l, opnd, 8);
                args = std::to_string(l);
                break;
            }
            case eVMT_Bool:
                // Text knows just true and false, written as 1 and 0; a larger word has to stay
                // raw.
                if (*opnd > 1) ok = false;
                args = *opnd ? "true" : "false";
                break;
            case eVMT_String:
                if (strings && *opnd < strings->size()) args = Quote((*strings)[*opnd]);
                else args = "#" + std::to_string(*opnd);
                break;
            case eVMT_Error: args = std::to_string(VM_Imm(w)); break;
            default: ok = false; break;
            }
            break;
        case eOp_PushI:
        case eOp_Dup:
            if (t2) ok = false;
            args = std::to_string(VM_Imm(w));
            break;
        case eOp_Pop:
            if (ob == eOB_PopV || t1 == eVMT_Error) {
                args = std::to_string(VM_Imm(w));
                break;
            }
            // Text is used for a single reference word. The assembler would fill a second word
            // with zero, so longer operands are kept raw.
            if (g_VMOperandSize[t1] != 4) {
                ok = false;
                break;
            }
            args = varref(w, *opnd);
            if (!(*opnd & kVarInstImm) && imm != 0) ok = false;
            break;
        case eOp_B:
        case eOp_BT:
        case eOp_BF:
            args = label(o + 4 * VM_BranchDist(w));
            break;
        case eOp_PushEnv:
            if (w & (1u << 23)) args = "struct ";
            args += label(o + 4 * VM_BranchDist(w & ~(1u << 23)));
            break;
        case eOp_PopEnv:
            // The full 24 bits must match: with the pattern set but other bits beside it, the text
            // "exit" would drop those bits.
            if ((w & 0x00FFFFFFu) == 0x00F00000u) args = "exit";
            else if ((w & 0x00F00000u) == 0x00F00000u) ok = false;
            else args = label(o + 4 * VM_BranchDist(w));
            break;
        case eOp_Call:
            // The two forms the assembler writes are the call of a value, with the count alone,
            // and the int-typed call, with function number and count. Other type combinations go
            // out raw.
            if (ob == eOB_CallV && t1 == eVMT_Var && !t2) {
                args = std::to_string(imm);
            } else if (ob == eOB_Call && t1 == eVMT_Int && !t2) {
                args = "#" + std::to_string((int32_t)*opnd) + " " + std::to_string(imm);
            } else {
                ok = false;
            }
            break;
        case eOp_Break: {
            if (t2 || !hasOp) {
                ok = false;
                break;
            }
            // The named forms imply their code through the mnemonic; plain break has to spell it
            // out before its operand.
            if (mn == "break") args = std::to_string(imm);
            int n = g_VMOperandSize[t1] / 4;
            if (n == 1) {
                if (!args.empty()) args += " ";
                args += std::to_string((int32_t)*opnd);
            } else if (n > 1) {
                ok = false;
            }
            break;
        }
        default:
            if (hasOp && g_VMOperandSize[t1]) {
                ok = false;
                break;
            }
            // These mnemonics have one type suffix, so a second type could not be written.
            if ((op == eOp_Ret || op == eOp_Exit || op == eOp_PopZ || op == eOp_Neg || op == eOp_Not) && t2) {
                ok = false;
                break;
            }
            if (hasOp != ((ob & 0x40) != 0)) ok = false;
            // A comparison name is used when the low byte is empty and the kind is known: 0x0500
            // prints "ge". Other immediates keep all 16 bits in the "#" form, so 0x0105 prints
            // "#261", and 0 prints nothing.
            if (op == eOp_Set && (imm & 0xff) == 0 && ComparisonName((int)(imm >> 8))) {
                args = ComparisonName((int)(imm >> 8));
            } else if (imm) {
                args = "#" + std::to_string(imm);
            }
            break;
        }
        if (!ok) {
            raw();
            continue;
        }
        out += "    " + full;
        if (!args.empty()) out += " " + args;
        out += "\n";
    }
    // Words after a cut final instruction go out as they are.
    int32_t tail = offs.empty() ? 0 : offs.back() + (int32_t)VM_InsnLength(words[offs.back() / 4]);
    if (tail < sizeBytes) {
        out += "    .word";
        for (int32_t o = tail; o + 4 <= sizeBytes; o += 4) {
            std::snprintf(b, sizeof b, " 0x%08x", words[o / 4]);
            out += b;
        }
        out += "\n";
    }
    return out;
}

} // namespace knasm
