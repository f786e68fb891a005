// The extension records' construction and release (each owns its texts)
// and which of a package's files hold scripts.
#include "data/Extension_Class.h"

#include <cstdio>
#include <cstring>

#include "core/MemoryManager.h"
#include "core/Random.h"

namespace {
// Manages the memory behind extension packages, which own files and options, and files, which own
// functions. The text setters go through SetText, which frees the old text before it copies the
// new one, so text must not point into the field being set; null, or a failed allocation, leaves
// the field null. The count setters go through Resize, and the destructors set those counts to 0,
// so deleting a package also deletes its files and their functions.
void SetText(char** field, const char* text) {
    KN_FREE(*field);
    *field = nullptr;
    if (!text) return;
    const size_t n = std::strlen(text) + 1;
    *field = static_cast<char*>(KN_ALLOC(n));
    if (*field) std::memcpy(*field, text, n);
}

// Entries that stay keep their addresses, as the vector holds pointers. Going from 5 to 3 deletes
// entry 4, then entry 3; a negative count empties the vector.
template <typename T>
void Resize(std::vector<T*>& v, int32_t count) {
    if (count < 0) count = 0;
    while ((int32_t)v.size() > count) {
        delete v.back();
        v.pop_back();
    }
    while ((int32_t)v.size() < count) v.push_back(new T());
}
}  // namespace

CExtensionFunction::CExtensionFunction() {
    for (int32_t& t : m_argTypes) t = 2;
}
CExtensionFunction::~CExtensionFunction() {
    KN_FREE(m_name);
    KN_FREE(m_external);
    KN_FREE(m_extra);
}
void CExtensionFunction::SetName(const char* text) { SetText(&m_name, text); }
void CExtensionFunction::SetExternal(const char* text) { SetText(&m_external, text); }

CExtensionFile::~CExtensionFile() {
    // The vector holds raw pointers and would not delete the functions by itself.
    SetFunctionCount(0);
    KN_FREE(m_fileName);
    KN_FREE(m_init);
    KN_FREE(m_final);
}
void CExtensionFile::SetFileName(const char* text) { SetText(&m_fileName, text); }
void CExtensionFile::SetInit(const char* text) { SetText(&m_init, text); }
void CExtensionFile::SetFinal(const char* text) { SetText(&m_final, text); }
void CExtensionFile::SetFunctionCount(int32_t count) { Resize(m_functions, count); }
bool CExtensionFile::IsScriptFile() const {
    if (!m_fileName) return false;
    // Looks at the three characters after the last dot, with case: "a.knl" and "a.knlx" match,
    // "a.KNL" and "a.knl.txt" do not.
    const char* dot = std::strrchr(m_fileName, '.');
    return dot && std::strncmp(dot + 1, "knl", 3) == 0;
}

CExtensionOption::~CExtensionOption() {
    KN_FREE(m_name);
    KN_FREE(m_value);
}
void CExtensionOption::SetName(const char* text) { SetText(&m_name, text); }
void CExtensionOption::SetValue(const char* text) { SetText(&m_value, text); }

CExtensionPackage::CExtensionPackage() {
    char id[32];
    // The remainder runs from 0 to 998, so two packages can draw the same temporary id.
    std::snprintf(id, sizeof id, "temp%d", (int)(Random_Next() % 999u));
    SetIdText(id);
}
CExtensionPackage::~CExtensionPackage() {
    SetFileCount(0);
    SetOptionCount(0);
    KN_FREE(m_name);
    KN_FREE(m_version);
    KN_FREE(m_idText);
    KN_FREE(m_extra);
}
void CExtensionPackage::SetName(const char* text) { SetText(&m_name, text); }
void CExtensionPackage::SetVersion(const char* text) { SetText(&m_version, text); }
void CExtensionPackage::SetIdText(const char* text) { SetText(&m_idText, text); }
void CExtensionPackage::SetExtra(const char* text) { SetText(&m_extra, text); }
void CExtensionPackage::SetFileCount(int32_t count) { Resize(m_files, count); }
void CExtensionPackage::SetOptionCount(int32_t count) { Resize(m_options, count); }
// Compares the whole id, with case; a new package still has its "temp" id and gives false.
bool CExtensionPackage::IsBuiltIn() const { return m_idText && std::strcmp(m_idText, "VemoGames") == 0; }
