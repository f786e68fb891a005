#include "core/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/MemoryManager.h"
#include "core/SaveArea.h"

namespace {

char* CopyBytes(const char* p, int n) {
    if (n < 0) n = 0;
    char* s = static_cast<char*>(KN_ALLOC(static_cast<uint64_t>(n) + 1));
    if (!s) return nullptr;
    if (n) std::memcpy(s, p, static_cast<size_t>(n));
    s[n] = '\0';
    return s;
}

char* CopyText(const char* t) { return CopyBytes(t ? t : "", t ? static_cast<int>(std::strlen(t)) : 0); }

inline bool IsWhiteClass(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == ';'; }

void FreeKey(IniKey* k) {
    KN_FREE(k->name);
    KN_FREE(k->value);
    KN_FREE(k);
}

void FreeSection(IniSection* s) {
    for (IniKey* k = s->keys; k;) {
        IniKey* next = k->next;
        FreeKey(k);
        k = next;
    }
    KN_FREE(s->name);
    KN_FREE(s);
}

// How a value is written back. Values are written between double quotes;
// one holding a double quote would be cut at it on the next load, so it goes
// between single quotes instead, or bare when that reads back the same.
enum class ValueForm { Double, Single, Bare };

ValueForm ChooseForm(const char* v) {
    if (std::strchr(v, '"') == nullptr) return ValueForm::Double;
    if (std::strchr(v, '\'') == nullptr) return ValueForm::Single;
    size_t n = std::strlen(v);
    bool bareOk = n > 0 && v[0] != '\'' && v[0] != '"' && !IsWhiteClass(v[0]) && v[n - 1] != ' ' && v[n - 1] != '\t' &&
                  std::strpbrk(v, "\r\n;#") == nullptr;
    return bareOk ? ValueForm::Bare : ValueForm::Single;
}

}  // namespace

IniFile::IniFile(const char* fileName, bool loadNow) {
    m_fileName = fileName ? CopyText(fileName) : nullptr;
    if (loadNow) Parse();
}

IniFile::~IniFile() {
    for (IniSection* s = m_sections; s;) {
        IniSection* next = s->next;
        FreeSection(s);
        s = next;
    }
    KN_FREE(m_fileName);
    FreeText();
}

void IniFile::FreeText() {
    if (m_text) KN_FREE(m_text);
    m_text = nullptr;
    m_length = 0;
}

IniFile* IniFile::OpenFromString(const char* text) {
    IniFile* ini = new IniFile();
    if (!ini) return nullptr;
    ini->m_loaded = true;
    if (text) {
        int n = static_cast<int>(std::strlen(text));
        ini->m_text = CopyBytes(text, n);
        ini->m_length = ini->m_text ? n : 0;
    }
    ini->ParseText();
    return ini;
}

bool IniFile::Parse() {
    if (!m_loaded && m_fileName) {
        m_loaded = true;
        int size = 0;
        char* bytes = SaveArea_SaveFileExists(m_fileName) ? SaveArea_ReadSaveFile(m_fileName, &size)
                                                          : SaveArea_ReadBundleFile(m_fileName, &size);
        if (bytes) {
            FreeText();
            m_text = bytes;
            m_length = size;
        }
    }
    if (m_text == nullptr) return false;
    ParseText();
    return true;
}

void IniFile::SkipWhite() {
    while (m_position < m_length) {
        char c = m_text[m_position];
        if (c == ';' || c == '#') {
            while (m_position < m_length && m_text[m_position] != '\n' && m_text[m_position] != '\r') ++m_position;
        } else if (IsWhiteClass(c)) {
            if (c == '\n') ++m_line;
            ++m_position;
        } else {
            break;
        }
    }
}

bool IniFile::ParseSectionHeader() {
    SkipWhite();
    while (m_position < m_length && m_text[m_position] != '[') {
        if (m_text[m_position] == '\n') ++m_line;
        ++m_position;
    }
    if (m_position >= m_length) return false;
    int start = m_position + 1;
    int end = start;
    while (end < m_length && m_text[end] != ']') ++end;
    if (end >= m_length) return false;
    IniSection* s = static_cast<IniSection*>(KN_CALLOC(sizeof(IniSection)));
    if (!s) return false;
    s->name = CopyBytes(m_text + start, end - start);
    s->next = m_sections;
    m_sections = s;
    m_position = end + 1;
    return true;
}

void IniFile::ParseText() {
    m_position = 0;
    m_line = 0;
    if (m_text && m_length >= 3 && static_cast<uint8_t>(m_text[0]) == 0xEF &&
        static_cast<uint8_t>(m_text[1]) == 0xBB && static_cast<uint8_t>(m_text[2]) == 0xBF)
        m_position = 3;
    bool more = m_text != nullptr && ParseSectionHeader();
    while (more) {
        IniSection* section = m_sections;
        for (;;) {
            SkipWhite();
            if (m_position >= m_length) {
                more = false;
                break;
            }
            if (m_text[m_position] == '[') {
                more = ParseSectionHeader();
                break;
            }
            // Key name up to the next '='.
            int nameStart = m_position;
            int eq = nameStart;
            while (eq < m_length && m_text[eq] != '=') ++eq;
            if (eq >= m_length) {
                more = false;
                break;
            }
            int nameEnd = eq;
            while (nameEnd > nameStart && IsWhiteClass(m_text[nameEnd - 1])) --nameEnd;
            for (int i = nameStart; i < eq; ++i)
                if (m_text[i] == '\n') ++m_line;
            m_position = eq + 1;
            int lineBefore = m_line;
            int before = m_position;
            SkipWhite();
            bool crossed = m_line != lineBefore;
            for (int i = before; i < m_position && !crossed; ++i)
                if (m_text[i] == '\r' || m_text[i] == '\n') crossed = true;
            if (crossed) continue;  // no value on its line: dropped
            int valStart = m_position, valEnd;
            char c = m_position < m_length ? m_text[m_position] : '\0';
            if (c == '\'' || c == '"') {
                valStart = ++m_position;
                while (m_position < m_length && m_text[m_position] != c && m_text[m_position] != '\r' &&
                       m_text[m_position] != '\n')
                    ++m_position;
                valEnd = m_position;
                if (m_position < m_length && m_text[m_position] == c) {
                    while (m_position < m_length && m_text[m_position] != '\r' && m_text[m_position] != '\n')
                        ++m_position;
                }
            } else {
                while (m_position < m_length) {
                    char v = m_text[m_position];
                    if (v == '\r' || v == '\n' || v == ';' || v == '#') break;
                    ++m_position;
                }
                valEnd = m_position;
                while (valEnd > valStart && (m_text[valEnd - 1] == ' ' || m_text[valEnd - 1] == '\t')) --valEnd;
            }
            IniKey* k = static_cast<IniKey*>(KN_CALLOC(sizeof(IniKey)));
            if (!k) {
                more = false;
                break;
            }
            k->name = CopyBytes(m_text + nameStart, nameEnd - nameStart);
            k->value = CopyBytes(m_text + valStart, valEnd - valStart);
            k->next = section->keys;
            section->keys = k;
        }
    }
    FreeText();
}

IniSection* IniFile::FindSection(const char* section) const {
    if (!section) return nullptr;
    for (IniSection* s = m_sections; s; s = s->next)
        if (std::strcmp(s->name, section) == 0) return s;
    return nullptr;
}

IniKey* IniFile::FindKey(const char* section, const char* key) const {
    IniSection* s = FindSection(section);
    if (!s || !key) return nullptr;
    for (IniKey* k = s->keys; k; k = k->next)
        if (std::strcmp(k->name, key) == 0) return k;
    return nullptr;
}

const char* IniFile::ReadString(const char* section, const char* key, const char* def) const {
    IniKey* k = FindKey(section, key);
    return k ? k->value : def;
}

int IniFile::ReadInt(const char* section, const char* key, int def) const {
    IniKey* k = FindKey(section, key);
    if (!k) return def;
    errno = 0;
    long v = std::strtol(k->value, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

float IniFile::ReadReal(const char* section, const char* key, float def) const {
    IniKey* k = FindKey(section, key);
    if (!k) return def;
    return static_cast<float>(std::strtod(k->value, nullptr));
}

bool IniFile::WriteString(const char* section, const char* key, const char* value) {
    m_dirty = true;
    if (section && std::strcmp(section, "SYSTEM_COMMAND") == 0) {
        if (key && value && std::strcmp(key, "INI_FILE_FLUSH") == 0 && std::strcmp(value, "NOW") == 0) {
            char* text = GetText();
            if (text) KN_FREE(text);
        }
        return true;
    }
    if (!section || !key) return false;
    IniSection* s = FindSection(section);
    if (!s) {
        s = static_cast<IniSection*>(KN_CALLOC(sizeof(IniSection)));
        if (!s) return false;
        s->name = CopyText(section);
        s->next = m_sections;
        m_sections = s;
    }
    for (IniKey* k = s->keys; k; k = k->next) {
        if (std::strcmp(k->name, key) == 0) {
            char* v = CopyText(value);
            if (!v) return false;
            KN_FREE(k->value);
            k->value = v;
            return true;
        }
    }
    IniKey* k = static_cast<IniKey*>(KN_CALLOC(sizeof(IniKey)));
    if (!k) return false;
    k->name = CopyText(key);
    k->value = CopyText(value);
    k->next = s->keys;
    s->keys = k;
    return true;
}

bool IniFile::DeleteKey(const char* section, const char* key) {
    IniSection* s = FindSection(section);
    if (!s || !key) return false;
    for (IniKey** link = &s->keys; *link; link = &(*link)->next) {
        if (std::strcmp((*link)->name, key) == 0) {
            IniKey* k = *link;
            *link = k->next;
            FreeKey(k);
            m_dirty = true;
            return true;
        }
    }
    return false;
}

bool IniFile::DeleteSection(const char* section) {
    if (!section) return false;
    for (IniSection** link = &m_sections; *link; link = &(*link)->next) {
        if (std::strcmp((*link)->name, section) == 0) {
            IniSection* s = *link;
            *link = s->next;
            FreeSection(s);
            m_dirty = true;
            return true;
        }
    }
    return false;
}

int IniFile::GetTextLength() const {
    int64_t n = 0;
    for (IniSection* s = m_sections; s; s = s->next) {
        n += static_cast<int64_t>(std::strlen(s->name)) + 4;
        for (IniKey* k = s->keys; k; k = k->next) {
            n += static_cast<int64_t>(std::strlen(k->name) + std::strlen(k->value)) + 3;
            if (ChooseForm(k->value) != ValueForm::Bare) n += 2;
        }
    }
    return static_cast<int>(n);
}

char* IniFile::GetText() {
    int n = GetTextLength();
    char* text = static_cast<char*>(KN_ALLOC(static_cast<uint64_t>(n) + 1));
    if (!text) return nullptr;
    char* o = text;
    auto put = [&o](const char* s) {
        size_t len = std::strlen(s);
        std::memcpy(o, s, len);
        o += len;
    };
    for (IniSection* s = m_sections; s; s = s->next) {
        put("[");
        put(s->name);
        put("]\r\n");
        for (IniKey* k = s->keys; k; k = k->next) {
            put(k->name);
            put("=");
            ValueForm form = ChooseForm(k->value);
            const char* q = form == ValueForm::Double ? "\"" : form == ValueForm::Single ? "'" : "";
            put(q);
            put(k->value);
            put(q);
            put("\r\n");
        }
    }
    *o = '\0';
    if (m_dirty && m_fileName) {
        SaveArea_WriteSaveFile(m_fileName, text, n);
        m_dirty = false;
    }
    return text;
}
