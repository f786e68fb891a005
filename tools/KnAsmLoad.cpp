/*
 * Assembles source text, installs it in the running VM and runs its units by name. Load clears the
 * earlier program, assembles once to learn the script names and again with a resolver, then builds
 * the code objects, the script table and the string table before it verifies the words.
 * Destruction, a reload and a verifier failure go through Clear, which also resets the VM's script
 * and string tables. Those tables belong to the VM, so two loaded programs would disturb each
 * other.
 */
#include "KnAsmLoad.h"

#include <cstring>

#include "core/Code_Function.h"
#include "vm/Code_Main.h"
#include "vm/Code_Strings.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Verify.h"

namespace knasm {

namespace {
// Scripts are tried before builtins, so a script hides a builtin of the same name. If the first
// script is "knl_Script_fib", both "fib" and the full name give 100000, and the next script gives
// 100001.
struct Resolver : AsmResolver {
    std::vector<std::string> scripts;
    int VariableId(const std::string& name, int) override { return VariableNames_FindOrAdd(name.c_str()); }
    int FunctionIndex(const std::string& name) override {
        for (size_t i = 0; i < scripts.size(); i++)
            if (scripts[i] == name || scripts[i] == "knl_Script_" + name) return 100000 + (int)i;
        int32_t f;
        if (Builtin_Find(name.c_str(), &f)) return f;
        return -1;
    }
};
} // namespace

AsmProgram::~AsmProgram() { Clear(); }

void AsmProgram::Clear() {
    // Only units kept out of the script table are deleted here; Load handed the others over to it.
    for (size_t i = 0; i < m_codes.size(); i++)
        if (m_owned[i]) delete m_codes[i];
    m_codes.clear();
    m_owned.clear();
    m_mod = AsmModule();
    Script_Init();
    Code_SetStringTable(nullptr, 0);
}

bool AsmProgram::Load(const std::string& text, std::string* error) {
    Clear();
    // First pass: which units are scripts (forward calls need their numbers).
    AsmModule probe;
    if (!Assemble(text, &probe, error, nullptr)) return false;
    Resolver res;
    for (const AsmCode& c : probe.codes)
        if (c.isScript) res.scripts.push_back(c.name);
    if (!Assemble(text, &m_mod, error, &res)) return false;
    Script_Init();
    for (const AsmCode& c : m_mod.codes) {
        auto* words = new uint32_t[c.words.size() + 1];
        if (!c.words.empty()) std::memcpy(words, c.words.data(), c.words.size() * 4);
        auto* vm = new VMBuffer(words, (int32_t)(c.words.size() * 4), true);
        VMBuffer* li = nullptr;
        if (!c.lineTable.empty()) {
            auto* lw = new uint32_t[c.lineTable.size()];
            std::memcpy(lw, c.lineTable.data(), c.lineTable.size() * 4);
            li = new VMBuffer(lw, (int32_t)(c.lineTable.size() * 4), true);
        }
        // The constructor mark travels in bit 31, clear of the unit's own flags in bits 0-2.
        uint32_t flags = c.flags | (c.isConstructor ? 0x80000000u : 0);
        auto* code = new CCode(c.name.c_str(), vm, c.args, c.locals, flags, li,
                               c.source.empty() ? nullptr : c.source.c_str());
        m_codes.push_back(code);
        if (c.isScript) {
            Script_Add(c.name.c_str(), code);
            m_owned.push_back(false);
        } else {
            m_owned.push_back(true);
        }
    }
    m_strData.clear();
    for (const std::string& s : m_mod.strings) {
        std::string e(4, '\0');
        uint32_t n = (uint32_t)s.size();
        std::memcpy(&e[0], &n, 4);
        e += s;
        e.push_back('\0');
        m_strData.push_back(e);
    }
    m_strPtrs.clear();
    // Pointers are taken only after the last push_back: growing the vector may move short strings,
    // whose bytes can live inside the string object itself.
    for (const std::string& e : m_strData) m_strPtrs.push_back(reinterpret_cast<const uint8_t*>(e.data()));
    Code_SetStringTable(m_strPtrs.data(), (int)m_strPtrs.size());
    // Units go through the same verifier as a game's code.
    const VMVerifyTables tables = VM_VerifyTablesNow();
    for (size_t i = 0; i < m_mod.codes.size(); i++) {
        const AsmCode& c = m_mod.codes[i];
        VMVerifyFailure fail;
        if (!c.words.empty() &&
            !VM_VerifyCode(c.words.data(), (int32_t)(c.words.size() * 4), 0, tables, &fail)) {
            if (error)
                *error = "code " + c.name + " is malformed at offset " + std::to_string(fail.offset) + ": " +
                         fail.reason;
            // The units are already registered by now, so one bad unit takes the whole program out
            // again.
            Clear();
            return false;
        }
    }
    return true;
}

CCode* AsmProgram::Code(const std::string& name) const {
    // m_codes runs parallel to m_mod.codes, so one index serves both; the first of two equal names
    // wins.
    for (size_t i = 0; i < m_mod.codes.size(); i++)
        if (m_mod.codes[i].name == name) return m_codes[i];
    return nullptr;
}

bool AsmProgram::Run(const std::string& name, RValue* result, CInstance* self, CInstance* other) {
    CCode* c = Code(name);
    if (!c) return false;
    CInstance* g = VM_AsInstance(VM_GlobalObject());
    // A given self also stands in for a missing other; the global object is used only when both
    // are null.
    return VM_Execute(c, self ? self : g, other ? other : (self ? self : g), result, nullptr, 0, nullptr);
}

} // namespace knasm
