// IniFile: one ini text held in memory as sections of keys. Both lists are
// in file order (new ones at the end) and are written back in that order;
// lookups go through indexes of section and key names and answer the last
// match, so of two equal keys in a section the later one in the file wins,
// before and after a write-back.
//
// Parse rules: bytes before the first '[' are skipped; tab, LF, CR, space,
// '#' and ';' separate items, '#' and ';' starting comments to the end of the
// line; a key name runs to the next '=' (line breaks included); a key whose
// '=' is followed by a line break has no value and is dropped; a value in
// single or double quotes runs to the same quote or the end of its line,
// otherwise to CR, LF, ';', '#' or the end, trailing blanks dropped.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

struct IniKey {
    IniKey* next;
    char* name;
    char* value;
};

struct IniSection {
    IniSection* next;
    IniKey* keys;
    char* name;
    IniKey* lastKey;  // tail of keys
};

class IniFile {
public:
    // Copies the name; with loadNow the text is read (save area first, then
    // the bundle) and parsed at once, else by Parse().
    IniFile(const char* fileName, bool loadNow);
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // An ini without a file name (never written) parsed from a copy of text.
    static IniFile* OpenFromString(const char* text);

    // Reads the file when not yet read, then parses; false when there was no
    // text to parse.
    bool Parse();

    IniSection* FindSection(const char* section) const;
    IniKey* FindKey(const char* section, const char* key) const;
    const char* ReadString(const char* section, const char* key, const char* def) const;
    int ReadInt(const char* section, const char* key, int def) const;
    float ReadReal(const char* section, const char* key, float def) const;

    // Section "SYSTEM_COMMAND" with key "INI_FILE_FLUSH" and value "NOW"
    // writes the file at once and stores nothing. A value that no form of
    // the file can give back whole (a line break, or both quote kinds with a
    // comment character or blanks at its ends) is refused with a script
    // error and nothing changes.
    bool WriteString(const char* section, const char* key, const char* value);
    bool DeleteKey(const char* section, const char* key);
    bool DeleteSection(const char* section);

    // A new text (memory manager; the caller frees it) of the whole file;
    // writes the file first when dirty and named.
    char* GetText();
    int GetTextLength() const;

    bool IsDirty() const { return m_dirty; }
    const char* GetFileName() const { return m_fileName; }
    IniSection* GetSections() const { return m_sections; }

private:
    IniFile() = default;
    void ParseText();
    void SkipWhite();
    bool ParseSectionHeader();
    void FreeText();
    IniSection* AddSection(const char* name, int length);
    void AddKey(IniSection* s, IniKey* k);
    void IndexKeyName(IniSection* s, const char* name);

    using KeyIndex = std::unordered_map<std::string, IniKey*>;
    std::unordered_map<std::string, IniSection*> m_sectionIndex;  // the last section of each name
    std::unordered_map<IniSection*, KeyIndex> m_keyIndex;
    IniSection* m_lastSection = nullptr;

    char* m_fileName = nullptr;
    int32_t m_length = 0;
    IniSection* m_sections = nullptr;
    int32_t m_position = 0;
    char* m_text = nullptr;
    int32_t m_line = 0;
    bool m_dirty = false;
    bool m_loaded = false;
};
