// Sound chunks and audio-group side files of the game-file writer.
#include "GameWriter_Sounds.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kngw {
namespace {

// Reads sound and audiogroup lines into a project, then writes it out in two steps: chunks added
// to the game image, and files placed beside it. Both steps serialise through Out, which writes
// straight into a byte vector and patches offsets and sizes once they are known. GroupMembers
// fixes the order of the audio data, and AudioId derives the number stored in each sound record
// from that same order, so records and data tables agree. Group 0 data goes into the image, and
// higher groups go into numbered side files.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool ReadBytes(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// Cuts at the last '/', so "music/a.ogg" gives "a.ogg"; a path without a slash comes back whole.
std::string BaseName(const std::string& p) {
    const size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

struct Out {
    // A reference to the caller's vector, so positions count from the start of that vector and
    // serve directly as file offsets.
    std::vector<uint8_t>& b;
    uint32_t Pos() const { return uint32_t(b.size()); }
    uint32_t U32(uint32_t v) {
        const uint32_t at = Pos();
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return at;
    }
    // Overwrites four bytes that must already exist, normally a zero placed earlier by U32, Begin
    // or Table.
    void Set(uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
    uint32_t Str(const std::string& s) {
        const uint32_t at = Pos();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        while (b.size() % 4) b.push_back(0);
        return at;
    }
    // Returns the position of the size word, which must be passed to End once the chunk's content
    // is complete.
    uint32_t Begin(const char* id) {
        b.insert(b.end(), id, id + 4);
        return U32(0);
    }
    // The size excludes the id and the size word itself: with the size word at 100 and the end at
    // 120, it is 16.
    void End(uint32_t sizeAt) { Set(sizeAt, Pos() - sizeAt - 4); }
    // Writes the count and n zero slots, and returns the position of the first slot, so slot i
    // lies at the result plus 4 * i.
    uint32_t Table(size_t n) {
        const uint32_t at = U32(uint32_t(n));
        for (size_t i = 0; i < n; ++i) U32(0);
        return at + 4;
    }
    // The length word holds the true size without the padding that follows: 5 bytes are stored as
    // length 5, the data and 3 zeros.
    void Data(const std::vector<uint8_t>& d) {
        U32(uint32_t(d.size()));
        b.insert(b.end(), d.begin(), d.end());
        while (b.size() % 4) b.push_back(0);
    }
};

// The sounds of one group that carry data, in the order of their audio ids.
std::vector<size_t> GroupMembers(const SoundProject& p, int group) {
    std::vector<size_t> out;
    for (size_t i = 0; i < p.sounds.size(); ++i)
        if (p.sounds[i].group == group && p.sounds[i].kind != 100) out.push_back(i);
    return out;
}

// The id is the sound's place within its own group, not in the whole list. Three sounds in groups
// 0, 1 and 0 get ids 0, 0 and 1. A sound of kind 100 is in no member list and gets -1.
int32_t AudioId(const SoundProject& p, size_t sound) {
    const std::vector<size_t> m = GroupMembers(p, p.sounds[sound].group);
    for (size_t k = 0; k < m.size(); ++k)
        if (m[k] == sound) return int32_t(k);
    return -1;
}

}  // namespace

bool ParseSoundManifest(const std::string& text, const std::string& baseDir, SoundProject* out, std::string* rest,
                        std::string* error) {
    std::istringstream in(text);
    std::string line;
    int no = 0;
    rest->clear();
    while (std::getline(in, line)) {
        ++no;
        std::istringstream ls(line);
        std::vector<std::string> t;
        for (std::string w; ls >> w;) {
            // A word starting with '#' ends the line, so a comment may follow a directive.
            if (w[0] == '#') break;
            t.push_back(w);
        }
        if (t.empty() || (t[0] != "sound" && t[0] != "audiogroup")) {
            *rest += line + "\n";
            continue;
        }
        *rest += "\n";
        const std::string where = "line " + std::to_string(no) + ": ";
        if (t[0] == "audiogroup") {
            if (t.size() != 2) return Fail(error, where + "audiogroup NAME");
            out->groups.push_back(t[1]);
            continue;
        }
        // The three leading words plus name and value pairs always make an odd count, so an even
        // one means a property lacks its value.
        if (t.size() < 3 || t.size() % 2 == 0) return Fail(error, where + "sound NAME FILE [kind K] [volume V] [group G]");
        SoundDef s;
        s.name = t[1];
        s.path = t[2][0] == '/' ? t[2] : baseDir + "/" + t[2];
        const bool ogg = s.path.size() > 4 && s.path.compare(s.path.size() - 4, 4, ".ogg") == 0;
        // Only a default, taken from the file extension; a kind property on the line replaces it.
        s.kind = ogg ? 103 : 0;
        for (size_t i = 3; i + 1 < t.size(); i += 2) {
            try {
                if (t[i] == "kind") s.kind = std::stoi(t[i + 1]);
                else if (t[i] == "volume") s.volume = std::stof(t[i + 1]);
                else if (t[i] == "group") s.group = std::stoi(t[i + 1]);
                else return Fail(error, where + "unknown sound property " + t[i]);
            } catch (...) {
                return Fail(error, where + "bad number " + t[i + 1]);
            }
        }
        out->sounds.push_back(s);
    }
    // Checked after the whole text is read, so a sound may name a group declared further down.
    // Group 0 is accepted even when no audiogroup line exists.
    for (const SoundDef& s : out->sounds)
        if (s.group < 0 || (s.group > 0 && size_t(s.group) >= out->groups.size()))
            return Fail(error, "sound " + s.name + " names group " + std::to_string(s.group) + ", which does not exist");
    return true;
}

bool AppendSoundChunks(const SoundProject& p, std::vector<uint8_t>* image, std::string* error) {
    if (p.Empty()) return true;
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    Out o{*image};
    {
        const uint32_t c = o.Begin("SOND");
        const uint32_t table = o.Table(p.sounds.size());
        // Strings go in ahead of the records, so their positions are known when the records are
        // written.
        std::vector<uint32_t> names, files;
        for (const SoundDef& s : p.sounds) {
            names.push_back(o.Str(s.name));
            files.push_back(o.Str(BaseName(s.path)));
        }
        for (size_t i = 0; i < p.sounds.size(); ++i) {
            const SoundDef& s = p.sounds[i];
            o.Set(table + uint32_t(i) * 4, o.Pos());
            uint32_t vol;
            // Copies the float's bit pattern, as the record stores words: a volume of 1.0 becomes
            // 0x3F800000.
            std::memcpy(&vol, &s.volume, 4);
            // Nine words, 36 bytes per record. An audio id of -1 is stored as 0xFFFFFFFF.
            for (uint32_t w : {names[i], uint32_t(s.kind), 0u, files[i], 0u, vol, 0u, uint32_t(s.group),
                               uint32_t(AudioId(p, i))})
                o.U32(w);
        }
        o.End(c);
    }
    if (!p.groups.empty()) {
        const uint32_t c = o.Begin("AGRP");
        const uint32_t table = o.Table(p.groups.size());
        std::vector<uint32_t> names;
        for (const std::string& g : p.groups) names.push_back(o.Str(g));
        for (size_t i = 0; i < p.groups.size(); ++i) {
            o.Set(table + uint32_t(i) * 4, o.Pos());
            o.U32(names[i]);
        }
        o.End(c);
    }
    {
        // Slot k of this table must match the audio id k in the SOND records, which holds because
        // both come from GroupMembers.
        const std::vector<size_t> members = GroupMembers(p, 0);
        const uint32_t c = o.Begin("AUDO");
        const uint32_t table = o.Table(members.size());
        for (size_t k = 0; k < members.size(); ++k) {
            std::vector<uint8_t> bytes;
            if (!ReadBytes(p.sounds[members[k]].path, &bytes)) return Fail(error, "cannot read " + p.sounds[members[k]].path);
            // The slot points at the length word that Data writes in front of the bytes.
            o.Set(table + uint32_t(k) * 4, o.Pos());
            o.Data(bytes);
        }
        o.End(c);
    }
    // Done last, when all chunks are in place, so that the size covers them.
    o.Set(4, uint32_t(image->size() - 8));
    return true;
}

bool WriteSoundSideFiles(const SoundProject& p, const std::string& outDir, std::string* error) {
    // Starts at 1 because the data of group 0 is already in the game image.
    for (size_t g = 1; g < p.groups.size(); ++g) {
        std::vector<uint8_t> file;
        // Each side file has its own vector, so its offsets count from the start of that file.
        Out o{file};
        file.insert(file.end(), {'F', 'O', 'R', 'M'});
        const uint32_t formSize = o.U32(0);
        const uint32_t c = o.Begin("AUDO");
        const std::vector<size_t> members = GroupMembers(p, int(g));
        const uint32_t table = o.Table(members.size());
        for (size_t k = 0; k < members.size(); ++k) {
            std::vector<uint8_t> bytes;
            if (!ReadBytes(p.sounds[members[k]].path, &bytes)) return Fail(error, "cannot read " + p.sounds[members[k]].path);
            o.Set(table + uint32_t(k) * 4, o.Pos());
            o.Data(bytes);
        }
        o.End(c);
        // The FORM size leaves out the 8 header bytes, as in the game image.
        o.Set(formSize, uint32_t(file.size() - 8));
        const std::string path = outDir + "/audiogroup" + std::to_string(g) + ".dat";
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        if (!f.good()) return Fail(error, "cannot write " + path);
    }
    for (const SoundDef& s : p.sounds) {
        if (s.kind != 100) continue;
        std::vector<uint8_t> bytes;
        if (!ReadBytes(s.path, &bytes)) return Fail(error, "cannot read " + s.path);
        // Uses the same base name that the SOND record stores, so the record's file name matches
        // the copy.
        const std::string path = outDir + "/" + BaseName(s.path);
        // The source already lies in the output directory under this exact path, so there is
        // nothing to copy.
        if (path == s.path) continue;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!f.good()) return Fail(error, "cannot write " + path);
    }
    return true;
}

}  // namespace kngw
