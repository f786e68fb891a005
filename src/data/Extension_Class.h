// The records of the game's extensions: packages of files, each file's
// functions with their argument and result kinds, and each package's options.
// Every record owns its texts (memory-manager copies).
#pragma once
#include <cstdint>
#include <vector>

class CExtensionPackage;

class CExtensionFunction {
public:
    char* m_name = nullptr;      // the name scripts use
    char* m_external = nullptr;  // symbol looked up in the library
    int32_t m_kind = 0;          // 12: first calling form, else the second
    int32_t m_id = 0;            // the VM calls it as 500000 + id
    int32_t m_argCount = -1;
    int32_t m_returnType = 2;    // 1 text, otherwise real
    char* m_extra = nullptr;
    CExtensionPackage* m_package = nullptr;

    CExtensionFunction();
    virtual ~CExtensionFunction();
    CExtensionFunction(const CExtensionFunction&) = delete;
    CExtensionFunction& operator=(const CExtensionFunction&) = delete;

    void SetName(const char* text);
    void SetExternal(const char* text);
    // Argument k: 1 text, any other value (normally 2) real. Places beyond 15
    // read as 2 and ignore writes.
    int32_t GetArgType(int32_t k) const { return (k >= 0 && k < 16) ? m_argTypes[k] : 2; }
    void SetArgType(int32_t k, int32_t type) {
        if (k >= 0 && k < 16) m_argTypes[k] = type;
    }

private:
    int32_t m_argTypes[16];
};

class CExtensionFile {
public:
    char* m_fileName = nullptr;
    int32_t m_kind = 0;
    char* m_init = nullptr;
    char* m_final = nullptr;
    std::vector<CExtensionFunction*> m_functions;

    CExtensionFile() = default;
    virtual ~CExtensionFile();
    CExtensionFile(const CExtensionFile&) = delete;
    CExtensionFile& operator=(const CExtensionFile&) = delete;

    void SetFileName(const char* text);
    void SetInit(const char* text);
    void SetFinal(const char* text);
    // Deletes the surplus records, creates default ones for added places.
    void SetFunctionCount(int32_t count);
    // A file whose extension (after the last '.') begins with "knl" is
    // script code compiled into the game and is never bound.
    bool IsScriptFile() const;
};

class CExtensionOption {
public:
    char* m_name = nullptr;
    char* m_value = nullptr;  // base64 of the value as text
    int32_t m_type = 0;       // 0 bool, 1 real, 2 text

    CExtensionOption() = default;
    virtual ~CExtensionOption();
    CExtensionOption(const CExtensionOption&) = delete;
    CExtensionOption& operator=(const CExtensionOption&) = delete;
    void SetName(const char* text);
    void SetValue(const char* text);
};

class CExtensionPackage {
public:
    char* m_name = nullptr;
    char* m_version = nullptr;
    char* m_idText = nullptr;  // "temp%d" until the file names it
    char* m_extra = nullptr;
    std::vector<CExtensionFile*> m_files;
    std::vector<CExtensionOption*> m_options;

    CExtensionPackage();
    virtual ~CExtensionPackage();
    CExtensionPackage(const CExtensionPackage&) = delete;
    CExtensionPackage& operator=(const CExtensionPackage&) = delete;

    void SetName(const char* text);
    void SetVersion(const char* text);
    void SetIdText(const char* text);
    void SetExtra(const char* text);
    void SetFileCount(int32_t count);
    void SetOptionCount(int32_t count);
    // The package built into the runner, never bound.
    bool IsBuiltIn() const;
};
