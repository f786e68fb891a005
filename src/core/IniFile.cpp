// Ini texts held in memory: parsing, section and key indexes, edits and
// the write-back in file order.
#include "core/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/MemoryManager.h"
#include "core/SaveArea.h"

namespace {

// Turns ini text into linked lists of sections and keys in file order, with name indexes beside
// them for lookups, and turns the lists back into text. Parse or OpenFromString supplies the text
// and ParseText consumes and frees it; later reads go through the indexes, and edits change lists
// and indexes together and mark the file dirty. Nothing reaches the disk until GetText runs, which
// also saves when there are pending changes. Repeated names all stay in the lists, while an index
// entry points at the newest one, so the last one wins.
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
// between single quotes instead, or bare when that reads back the same. A
// value that none of these gives back whole cannot be written.
enum class ValueForm { Double, Single, Bare, None };

ValueForm ChooseForm(const char* v) {
    // The parser ends a value at a line break even inside quotes, so no form can carry one.
    if (std::strpbrk(v, "\r\n")) return ValueForm::None;
    if (std::strchr(v, '"') == nullptr) return ValueForm::Double;
    if (std::strchr(v, '\'') == nullptr) return ValueForm::Single;
    size_t n = std::strlen(v);
    // Bare works because the parser gives quotes a meaning at the start of a value and treats
    // later ones as text. The value it's "x" holds both kinds and passes; with a ';' in it, it
    // would be cut there on loading and is refused.
    bool bareOk = n > 0 && v[0] != '\'' && v[0] != '"' && !IsWhiteClass(v[0]) && v[n - 1] != ' ' && v[n - 1] != '\t' &&
                  std::strpbrk(v, ";#") == nullptr;
    return bareOk ? ValueForm::Bare : ValueForm::None;
}

}  // namespace

IniFile::IniFile(const char* fileName, bool loadNow) {
    m_fileName = fileName ? CopyText(fileName) : nullptr;
    if (loadNow) Parse();
}

// Pending changes are not saved here; GetText has to run before.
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
        // Set before the read, so a file that is missing or unreadable is not tried again.
        m_loaded = true;
        int size = 0;
        // A file in the save area hides the bundle file of the same name.
        char* bytes = SaveArea_SaveFileExists(m_fileName) ? SaveArea_ReadSaveFile(m_fileName, &size)
                                                          : SaveArea_ReadBundleFile(m_fileName, &size);
        if (bytes) {
            FreeText();
            m_text = bytes;
            m_length = size;
        }
    }
    // Also the result of a second call, since ParseText frees the text when it is done.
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
    // Anything before the first '[' is passed over, so keys ahead of a section header are dropped.
    while (m_position < m_length && m_text[m_position] != '[') {
        if (m_text[m_position] == '\n') ++m_line;
        ++m_position;
    }
    if (m_position >= m_length) return false;
    int start = m_position + 1;
    int end = start;
    while (end < m_length && m_text[end] != ']') ++end;
    if (end >= m_length) return false;
    if (!AddSection(m_text + start, end - start)) return false;
    m_position = end + 1;
    return true;
}

IniSection* IniFile::AddSection(const char* name, int length) {
    IniSection* s = static_cast<IniSection*>(KN_CALLOC(sizeof(IniSection)));
    if (!s) return nullptr;
    s->name = CopyBytes(name, length);
    if (!s->name) {
        KN_FREE(s);
        return nullptr;
    }
    if (m_lastSection) m_lastSection->next = s;
    else m_sections = s;
    m_lastSection = s;
    m_sectionIndex[s->name] = s;
    return s;
}

void IniFile::AddKey(IniSection* s, IniKey* k) {
    if (s->lastKey) s->lastKey->next = k;
    else s->keys = k;
    s->lastKey = k;
    m_keyIndex[s][k->name] = k;
}

// Points a key name of a section at its last key of that name, or drops it.
void IniFile::IndexKeyName(IniSection* s, const char* name) {
    // Walks the whole list so that an older duplicate comes back into view: with a=1 and a=2,
    // deleting the second makes lookups answer 1.
    IniKey* last = nullptr;
    for (IniKey* k = s->keys; k; k = k->next)
        if (std::strcmp(k->name, name) == 0) last = k;
    KeyIndex& keys = m_keyIndex[s];
    if (last) keys[name] = last;
    else keys.erase(name);
}

void IniFile::ParseText() {
    m_position = 0;
    m_line = 0;
    if (m_text && m_length >= 3 && static_cast<uint8_t>(m_text[0]) == 0xEF &&
        static_cast<uint8_t>(m_text[1]) == 0xBB && static_cast<uint8_t>(m_text[2]) == 0xBF)
        m_position = 3;
    bool more = m_text != nullptr && ParseSectionHeader();
    while (more) {
        IniSection* section = m_lastSection;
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
            // SkipWhite may have run onto the next line. For a= followed by a line b=2, the
            // position already stands on b, so a is dropped and the loop goes on with b.
            bool crossed = m_line != lineBefore;
            // m_line counts '\n' alone, so files with bare '\r' line ends need this look at the
            // skipped bytes.
            for (int i = before; i < m_position && !crossed; ++i)
                if (m_text[i] == '\r' || m_text[i] == '\n') crossed = true;
            if (crossed) continue;  // no value on its line: dropped
            int valStart = m_position, valEnd;
            // At the end of the text there is no line to cross, so a final a= is kept with an
            // empty value.
            char c = m_position < m_length ? m_text[m_position] : '\0';
            // A quoted value ends at the same quote or at the line end. It keeps ';', '#' and
            // outer blanks, and the rest of the line after the closing quote is ignored.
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
                // An unquoted value stops at a comment: speed = 5 ; max gives 5, the blank before
                // ';' being trimmed.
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
            if (!k->name || !k->value) {
                FreeKey(k);
                more = false;
                break;
            }
            AddKey(section, k);
        }
    }
    FreeText();
}

IniSection* IniFile::FindSection(const char* section) const {
    if (!section) return nullptr;
    auto it = m_sectionIndex.find(section);
    return it == m_sectionIndex.end() ? nullptr : it->second;
}

// Looks in the newest section of that name alone: with x=1 in a first [a] and y=2 in a second, x
// is not found.
IniKey* IniFile::FindKey(const char* section, const char* key) const {
    IniSection* s = FindSection(section);
    if (!s || !key) return nullptr;
    auto keys = m_keyIndex.find(s);
    if (keys == m_keyIndex.end()) return nullptr;
    auto it = keys->second.find(key);
    return it == keys->second.end() ? nullptr : it->second;
}

// The result is the key's own storage, or def; it dies when the key is rewritten or deleted.
const char* IniFile::ReadString(const char* section, const char* key, const char* def) const {
    IniKey* k = FindKey(section, key);
    return k ? k->value : def;
}

// def stands for a missing key, not for bad text: strtol takes the leading number, so 12px reads
// as 12 and abc as 0.
int IniFile::ReadInt(const char* section, const char* key, int def) const {
    IniKey* k = FindKey(section, key);
    if (!k) return def;
    errno = 0;
    long v = std::strtol(k->value, nullptr, 10);
    // long can be wider than int, so large values are clamped rather than cut.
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
    // A command, not data: nothing is stored. A flush calls GetText for its saving side and
    // discards the text; m_dirty was set above, so a named file is written even without an edit.
    if (section && std::strcmp(section, "SYSTEM_COMMAND") == 0) {
        if (key && value && std::strcmp(key, "INI_FILE_FLUSH") == 0 && std::strcmp(value, "NOW") == 0) {
            char* text = GetText();
            if (text) KN_FREE(text);
        }
        return true;
    }
    if (!section || !key) return false;
    // Checked before the section is created, so a refused value leaves the lists as they were.
    if (ChooseForm(value ? value : "") == ValueForm::None) {
        Error_Raise("ini_write: the value of key \"%s\" in section \"%s\" cannot be stored: it holds a line break, "
                    "or both quote kinds with ';', '#' or blanks at its ends",
                    key, section);
        return false;
    }
    IniSection* s = FindSection(section);
    if (!s && !(s = AddSection(section, static_cast<int>(std::strlen(section))))) return false;
    if (IniKey* k = FindKey(section, key)) {
        // The copy is made before the old value is freed. A failed allocation keeps the old value,
        // and value may itself be a pointer that ReadString returned.
        char* v = CopyText(value);
        if (!v) return false;
        KN_FREE(k->value);
        k->value = v;
        return true;
    }
    IniKey* k = static_cast<IniKey*>(KN_CALLOC(sizeof(IniKey)));
    if (!k) return false;
    k->name = CopyText(key);
    k->value = CopyText(value);
    if (!k->name || !k->value) {
        FreeKey(k);
        return false;
    }
    AddKey(s, k);
    return true;
}

bool IniFile::DeleteKey(const char* section, const char* key) {
    IniSection* s = FindSection(section);
    IniKey* target = FindKey(section, key);
    if (!s || !target) return false;
    IniKey* prev = nullptr;
    for (IniKey* k = s->keys; k; prev = k, k = k->next) {
        if (k != target) continue;
        if (prev) prev->next = k->next;
        else s->keys = k->next;
        if (s->lastKey == k) s->lastKey = prev;
        // Copied because FreeKey releases the name that IndexKeyName still needs.
        std::string name = k->name;
        FreeKey(k);
        IndexKeyName(s, name.c_str());
        m_dirty = true;
        return true;
    }
    return false;
}

// Removes the newest section of that name; an older one, if present, becomes the one lookups find.
bool IniFile::DeleteSection(const char* section) {
    IniSection* target = FindSection(section);
    if (!target) return false;
    IniSection* prev = nullptr;
    IniSection* sameName = nullptr;  // an earlier section of that name
    for (IniSection* s = m_sections; s; prev = s, s = s->next) {
        if (s != target) {
            if (std::strcmp(s->name, section) == 0) sameName = s;
            continue;
        }
        if (prev) prev->next = s->next;
        else m_sections = s->next;
        if (m_lastSection == s) m_lastSection = prev;
        // The index is keyed by the section's address, so a stale entry could be picked up by a
        // later section allocated at the same place.
        m_keyIndex.erase(s);
        if (sameName) m_sectionIndex[section] = sameName;
        else m_sectionIndex.erase(section);
        FreeSection(s);
        m_dirty = true;
        return true;
    }
    return false;
}

// Must agree byte for byte with GetText, which copies without a bounds check. Section a with b=1
// takes 1 + 4 for [a] and its line end, then 1 + 1 + 3 for b=1 and its line end, plus 2 quotes:
// 12.
int IniFile::GetTextLength() const {
    int64_t n = 0;
    for (IniSection* s = m_sections; s; s = s->next) {
        n += static_cast<int64_t>(std::strlen(s->name)) + 4;
        for (IniKey* k = s->keys; k; k = k->next) {
            n += static_cast<int64_t>(std::strlen(k->name) + std::strlen(k->value)) + 3;
            const ValueForm form = ChooseForm(k->value);
            if (form == ValueForm::Double || form == ValueForm::Single) n += 2;
        }
    }
    return static_cast<int>(n);
}

// The caller frees the result with KN_FREE. It is returned even when the save fails, and is null
// when memory runs out, in which case nothing is saved.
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
            // Values parsed from a file never hold a line break, and written
            // ones are checked, so every value has a form that reads back.
            const ValueForm form = ChooseForm(k->value);
            const char* q = form == ValueForm::Double ? "\"" : form == ValueForm::Single ? "'" : "";
            put(q);
            put(k->value);
            put(q);
            put("\r\n");
        }
    }
    *o = '\0';
    if (m_dirty && m_fileName) {
        // A failed write keeps the changes pending, so a later close tries again.
        // (the failure is reported by the write itself)
        if (SaveArea_WriteSaveFile(m_fileName, text, n)) m_dirty = false;
    }
    return text;
}
