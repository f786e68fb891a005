// Loads assembled code into the running VM: code units with ids resolved
// directly (variables by name, functions as scripts of the same source or
// builtins), the string table, scripts registered in order.
#pragma once
#include <string>
#include <vector>

#include "KnAsm.h"

struct CCode;
struct RValue;
class CInstance;

namespace knasm {

class AsmProgram {
public:
    AsmProgram() = default;
    ~AsmProgram();
    AsmProgram(const AsmProgram&) = delete;
    AsmProgram& operator=(const AsmProgram&) = delete;

    // Assembles the text and loads it. The script table is replaced by the
    // source's scripts (units marked "script", numbered in source order).
    bool Load(const std::string& text, std::string* error);
    CCode* Code(const std::string& name) const;
    // Runs a unit with self and other the global object (or the given ones).
    bool Run(const std::string& name, RValue* result, CInstance* self = nullptr, CInstance* other = nullptr);
    const AsmModule& Module() const { return m_mod; }
    // Unloads everything (the script table is emptied).
    void Clear();

private:
    AsmModule m_mod;
    std::vector<CCode*> m_codes;          // every unit, by module order
    std::vector<bool> m_owned;            // units not handed to the script table
    std::vector<std::string> m_strData;   // each: u32 length, text, NUL
    std::vector<const uint8_t*> m_strPtrs;
};

} // namespace knasm
