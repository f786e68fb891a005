// The ini builtins over one open IniFile at a time, and load_csv with the
// CSV loader that fills a ds_grid.
#include "data/Ini_Builtins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/IniFile.h"
#include "core/MemoryManager.h"
#include "data/DS_Grid.h"
#include "data/DS_Manager.h"
#include "linux/Support_FileM.h"

namespace {

// Owned here and null while no ini file is open. Both open builtins pass through CloseIni before
// storing a new one, so the earlier file is neither leaked nor left unfinished.
IniFile* s_ini = nullptr;

// 2^25 cells: half a gigabyte of values.
constexpr uint64_t kMaxCsvCells = uint64_t(1) << 25;

// The open file's text (written back first when it changed), then closed.
std::string CloseIni() {
    // Stays empty when nothing is open. GetText hands over a block that is freed here once copied,
    // and it has to be called before the delete, as it needs the object.
    std::string text;
    if (!s_ini) return text;
    if (char* t = s_ini->GetText()) {
        text = t;
        KN_FREE(t);
    }
    delete s_ini;
    s_ini = nullptr;
    return text;
}

void F_IniOpenFromString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    CloseIni();
    // An argument that is not a string opens an empty ini text, and the file open before is closed
    // all the same.
    const char* text = args[0].Kind() == VALUE_STRING ? Arg_GetString(args, 0) : "";
    s_ini = IniFile::OpenFromString(text);
}

void F_IniOpen(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    // An undefined or empty name returns before CloseIni, so the file already open stays open.
    if (args[0].Kind() == VALUE_UNDEFINED) return;
    const char* name = Arg_GetString(args, 0);
    if (!name || !*name) return;
    const std::string copy = name;  // the close below may run script-visible code paths
    CloseIni();
    s_ini = new IniFile(copy.c_str(), true);
}

void F_IniClose(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
    RValue_SetString(&result, CloseIni().c_str());
}

// This and the next two helpers differ only in the message. They return null after raising when no
// file is open, so callers test the result before using it.
IniFile* ForRead() {
    if (!s_ini) Error_Raise("Trying to read from undefined INI file");
    return s_ini;
}
IniFile* ForWrite() {
    if (!s_ini) Error_Raise("Trying to write to undefined INI file");
    return s_ini;
}
IniFile* ForChange() {
    if (!s_ini) Error_Raise("Trying to change undefined INI file");
    return s_ini;
}

void F_IniReadString(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    // Set first so that the result is a string even on the path where no file is open.
    RValue_SetString(&result, "");
    IniFile* ini = ForRead();
    if (!ini) return;
    IniKey* k = ini->FindKey(Arg_GetString(args, 0), Arg_GetString(args, 1));
    // The default serves only for a missing key; a key that exists with an empty value gives that
    // empty value.
    RValue_SetString(&result, k ? k->value : Arg_GetString(args, 2));
}

void F_IniReadReal(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    IniFile* ini = ForRead();
    IniKey* k = ini ? ini->FindKey(Arg_GetString(args, 0), Arg_GetString(args, 1)) : nullptr;
    // atof reads a leading number, so a stored "12abc" gives 12 and text without one gives 0, not
    // the default. The default is used when the key or the file is missing.
    RValue_InitReal(&result, k ? std::atof(k->value) : Arg_GetReal(args, 2));
}

void F_IniWriteString(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (IniFile* ini = ForWrite())
        ini->WriteString(Arg_GetString(args, 0), Arg_GetString(args, 1), Arg_GetString(args, 2));
}

void F_IniWriteReal(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    IniFile* ini = ForWrite();
    if (!ini) return;
    // "%f" keeps six decimals, so 0.1234567 is stored as 0.123457. The largest double needs 309
    // digits before the point, about 318 bytes with sign, decimals and terminator, which fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", Arg_GetReal(args, 2));
    ini->WriteString(Arg_GetString(args, 0), Arg_GetString(args, 1), buf);
}

void F_IniKeyExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    IniFile* ini = ForRead();
    if (ini) RValue_InitReal(&result, ini->FindKey(Arg_GetString(args, 0), Arg_GetString(args, 1)) ? 1 : 0);
}

void F_IniSectionExists(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    IniFile* ini = ForRead();
    if (ini) RValue_InitReal(&result, ini->FindSection(Arg_GetString(args, 0)) ? 1 : 0);
}

void F_IniKeyDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (IniFile* ini = ForChange()) ini->DeleteKey(Arg_GetString(args, 0), Arg_GetString(args, 1));
}

void F_IniSectionDelete(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
    if (IniFile* ini = ForChange()) ini->DeleteSection(Arg_GetString(args, 0));
}

void F_LoadCsv(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
    // Stands as the answer if the argument is refused below.
    RValue_InitReal(&result, -1);
    if (args[0].Kind() != VALUE_STRING) {
        Error_Raise("load_csv - parameter should be a filename");
        return;
    }
    RValue_InitReal(&result, CSV_LoadToGrid(Arg_GetString(args, 0)));
}

const BuiltinImpl kIniBuiltinsImpls[] = {
    {"ini_open_from_string", F_IniOpenFromString},
    {"ini_open", F_IniOpen},
    {"ini_close", F_IniClose},
    {"ini_read_string", F_IniReadString},
    {"ini_read_real", F_IniReadReal},
    {"ini_write_string", F_IniWriteString},
    {"ini_write_real", F_IniWriteReal},
    {"ini_key_exists", F_IniKeyExists},
    {"ini_section_exists", F_IniSectionExists},
    {"ini_key_delete", F_IniKeyDelete},
    {"ini_section_delete", F_IniSectionDelete},
    {"load_csv", F_LoadCsv},
};

// Splits the text into rows: outside quotes any run of CR and LF ends a row
// (so empty lines make none); inside quotes breaks belong to the cell.
std::vector<std::pair<size_t, size_t>> SplitRows(const char* text, size_t length) {
    // Each pair is a half-open byte range with the quotes still in it; "a,b", two CR LF pairs and
    // "1,2" give (0,3) and (7,10).
    std::vector<std::pair<size_t, size_t>> rows;
    bool quoted = false;
    size_t start = 0;
    bool inRow = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!quoted && (c == '\r' || c == '\n')) {
            if (inRow) rows.emplace_back(start, i);
            inRow = false;
            continue;
        }
        if (!inRow) {
            inRow = true;
            start = i;
        }
        if (c == '"') {
            // A doubled quote inside quotes is a literal one, so both characters are passed and
            // the state stays quoted. SplitCells has to follow the same rule, or rows and cells
            // would disagree on where quotes end.
            if (quoted && i + 1 < length && text[i + 1] == '"') ++i;
            else quoted = !quoted;
        }
    }
    // The last row needs no line break. A quote left open makes everything up to the end part of
    // this row.
    if (inRow) rows.emplace_back(start, length);
    return rows;
}

// The cells of one row with the quoting removed.
std::vector<std::string> SplitCells(const char* text, size_t begin, size_t end) {
    // Begins with one cell and adds one for each comma outside quotes, so a row with two such
    // commas has three cells even if all are empty.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < end && text[i + 1] == '"') {
                    cells.back().push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cells.back().push_back(c);
            }
        } else if (c == '"') {
            // Quotes may also open in the middle of a cell: x"1,2"y becomes the single cell x1,2y.
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back().push_back(c);
        }
    }
    return cells;
}

}  // namespace

int32_t CSV_LoadToGrid(const char* name) {
    if (!name) return -1;
    int length = 0;
    uint8_t* bytes = nullptr;
    // A save file hides a bundle file of the same name. The bytes belong to this function and are
    // freed after parsing.
    if (LoadSave_SaveFileExists(name)) bytes = LoadSave_ReadSaveFile(name, &length);
    else if (LoadSave_BundleFileExists(name)) bytes = LoadSave_ReadBundleFile(name, &length);
    if (!bytes) return -1;
    const int32_t grid = CSV_TextToGrid(reinterpret_cast<const char*>(bytes), size_t(length));
    if (grid == -2) g_pConsole->Output("load_csv: %s has too many cells for a grid\n", name);
    KN_FREE(bytes);
    return grid < 0 ? -1 : grid;
}

// Answers the new grid's index, -1 when the text has no rows and -2 when the grid would be too
// large; CSV_LoadToGrid reports the -2 and turns both into -1.
int32_t CSV_TextToGrid(const char* text, size_t length) {
    const auto rows = SplitRows(text, length);
    if (rows.empty()) return -1;
    std::vector<std::vector<std::string>> cells;
    cells.reserve(rows.size());
    for (const auto& r : rows) cells.push_back(SplitCells(text, r.first, r.second));
    // The first row decides the width (1 + its commas outside quotes); cells
    // past it in later rows are dropped, missing ones stay as made.
    const size_t width = cells[0].size();
    // Width times height, not the text's length, decides the grid's size: a
    // long first row over many short ones must not ask for a huge block.
    if (uint64_t(width) * cells.size() > kMaxCsvCells) return -2;
    // The grid is filled before the lock is taken, since nobody else can reach it until it is
    // stored in the table.
    auto* grid = new CDS_Grid();
    grid->SetSize(int32_t(width), int32_t(cells.size()));
    for (size_t y = 0; y < cells.size(); ++y)
        for (size_t x = 0; x < cells[y].size() && x < width; ++x) {
            RValue v;
            // Cells go in as strings, even when they look like numbers.
            RValue_InitStringN(&v, cells[y][x].data(), uint32_t(cells[y][x].size()));
            grid->SetCell(int32_t(x), int32_t(y), &v);
            RValue_Free(&v);
        }
    // Held until the return, so allocating the index and storing the grid under it form one step
    // for other users of this lock.
    DSLockGuard lock;
    DSTable& t = DS_Table(kDSGrid);
    const int32_t index = t.Allocate();
    t.Store(index, grid);
    return index;
}

// The way in from other files, as CloseIni is local to this one; the returned text is dropped.
void Ini_CloseOpenFile() { CloseIni(); }

void Ini_ProvideBuiltins() { Builtin_Provide(kIniBuiltinsImpls); }
