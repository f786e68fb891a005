/*
 * Collects extension packages from a manifest and serialises them as one chunk at the end of a
 * game image. The parser returns the lines outside a package to the caller, so another parser can
 * read the remainder. The writer builds the body apart from the image, in a Body that knows the
 * absolute position its first byte will get. Children are laid out before the records that point
 * at them, so an offset is known when its word is filled in. The image is changed only once the
 * body is complete, and bytes inserted ahead of the chunk afterwards would make its offsets wrong.
 */
#include "GameWriter_Extensions.h"
#include "GameWriter_Text.h"

#include <cstring>
#include <sstream>

namespace kngw {
namespace {

// Encodes whole groups of three bytes, then a tail of one or two bytes padded with '='. The
// one-byte text "1" (49) gives indices 12 and 16, hence "MQ=="; an empty text gives an empty
// result.
std::string Base64(const std::string& s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // The uint8_t casts stop a signed char of 0x80 or more from spreading ones into the upper
        // bits. With them v stays below 2^24, so v >> 18 is at most 63 and needs no mask.
        const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    if (i < s.size()) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The chunk body laid out at a known absolute offset.
struct Body {
    uint64_t base;
    std::vector<uint8_t> bytes;
    uint32_t Here() const { return uint32_t(base + bytes.size()); }
    // Returns an index into bytes and not a pointer, because later appends may move the storage.
    // The new words are zero until Put fills them.
    size_t Reserve(size_t words) {
        const size_t at = bytes.size();
        bytes.resize(at + 4 * words, 0);
        return at;
    }
    void Put(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    // A text laid out as a string-table entry (its length word, the text,
    // its NUL), named by its first byte.
    uint32_t Text(const std::string& s, bool noneWhenEmpty = false) {
        // Offset 0 stands for "no text" where the caller allows it; otherwise an empty text still
        // gets an entry with length 0 and its NUL.
        if (noneWhenEmpty && s.empty()) return 0;
        Put(Reserve(1), uint32_t(s.size()));
        const uint32_t off = Here();
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        while (bytes.size() % 4) bytes.push_back(0);
        return off;
    }
};

}  // namespace

bool ParseExtensionManifest(const std::string& text, std::vector<ExtPackageDef>* out, std::string* rest,
                            std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Points into *out, and doubles as the state: null means outside a package. Growing *out may
    // move the packages, so it is set again after each push_back.
    ExtPackageDef* pkg = nullptr;
    rest->clear();
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream ls(line);
        std::string d;
        ls >> d;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (!pkg && d != "extension") {
            *rest += line + "\n";
            continue;
        }
        *rest += "\n";  // keep line numbers of the rest
        if (d == "extension") {
            out->push_back({});
            pkg = &out->back();
            if (!(ls >> pkg->name >> pkg->version)) return Fail(error, where + "extension NAME VERSION");
        } else if (d == "end") {
            pkg = nullptr;
        } else if (d == "id") {
            ls >> pkg->idText;
        } else if (d == "file") {
            pkg->files.push_back({});
            ExtFileDef& f = pkg->files.back();
            if (!(ls >> f.name)) return Fail(error, where + "file NAME");
            std::string key, value;
            while (ls >> key >> value) {
                if (key == "init") f.init = value;
                else if (key == "final") f.final_ = value;
                else return Fail(error, where + "unknown file setting " + key);
            }
        } else if (d == "function") {
            // Functions attach to the latest file of the package, so back() needs at least one
            // file.
            if (pkg->files.empty()) return Fail(error, where + "function before any file");
            ExtFunctionDef fn;
            if (!(ls >> fn.name >> fn.external >> fn.id >> fn.kind >> fn.result))
                return Fail(error, where + "function NAME EXTERNAL ID KIND RESULT [ARGTYPE...]");
            int32_t t;
            while (ls >> t) fn.argTypes.push_back(t);
            pkg->files.back().functions.push_back(fn);
        } else if (d == "option") {
            ExtOptionDef o;
            if (!(ls >> o.name >> o.type)) return Fail(error, where + "option NAME TYPE VALUE");
            // Skips the blanks after TYPE and takes the rest of the line, inner spaces included:
            // "option title 2 My Game" stores "My Game". With nothing left the value stays empty.
            std::getline(ls >> std::ws, o.value);
            pkg->options.push_back(o);
        } else if (!d.empty() && d[0] != '#') {
            return Fail(error, where + "unknown extension directive " + d);
        }
    }
    if (pkg) return Fail(error, "extension " + pkg->name + " has no end");
    return true;
}

bool AppendExtensionChunk(const std::vector<ExtPackageDef>& packages, std::vector<uint8_t>* image,
                          std::string* error) {
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    // The 8 covers the chunk's tag and size word. For an image of 1000 bytes the body starts at
    // 1008, which is where the package count lands.
    Body b{image->size() + 8, {}};
    const size_t head = b.Reserve(1 + packages.size());
    b.Put(head, uint32_t(packages.size()));
    for (size_t p = 0; p < packages.size(); ++p) {
        const ExtPackageDef& pk = packages[p];
        const uint32_t id = b.Text(pk.idText, true), name = b.Text(pk.name), version = b.Text(pk.version);
        // File list and file records.
        std::vector<uint32_t> fileOffsets;
        for (const ExtFileDef& f : pk.files) {
            std::vector<uint32_t> fnOffsets;
            for (const ExtFunctionDef& fn : f.functions) {
                const uint32_t n = b.Text(fn.name), ext = b.Text(fn.external);
                // Here() is the record's file offset and r its index in bytes; both name the same
                // place, so Here() must be read before Reserve grows the body.
                const uint32_t at = b.Here();
                const size_t r = b.Reserve(6 + fn.argTypes.size());
                b.Put(r, n);
                b.Put(r + 4, uint32_t(fn.id));
                b.Put(r + 8, uint32_t(fn.kind));
                b.Put(r + 12, uint32_t(fn.result));
                b.Put(r + 16, ext);
                b.Put(r + 20, uint32_t(fn.argTypes.size()));
                for (size_t k = 0; k < fn.argTypes.size(); ++k) b.Put(r + 24 + 4 * k, uint32_t(fn.argTypes[k]));
                fnOffsets.push_back(at);
            }
            const uint32_t fname = b.Text(f.name), fin = b.Text(f.final_, true), init = b.Text(f.init, true);
            const uint32_t at = b.Here();
            const size_t r = b.Reserve(5 + fnOffsets.size());
            b.Put(r, fname);
            b.Put(r + 4, fin);
            b.Put(r + 8, init);
            b.Put(r + 12, 1);
            b.Put(r + 16, uint32_t(fnOffsets.size()));
            for (size_t k = 0; k < fnOffsets.size(); ++k) b.Put(r + 20 + 4 * k, fnOffsets[k]);
            fileOffsets.push_back(at);
        }
        const uint32_t fileList = b.Here();
        size_t r = b.Reserve(1 + fileOffsets.size());
        b.Put(r, uint32_t(fileOffsets.size()));
        for (size_t k = 0; k < fileOffsets.size(); ++k) b.Put(r + 4 + 4 * k, fileOffsets[k]);
        // Options.
        std::vector<uint32_t> optOffsets;
        for (const ExtOptionDef& o : pk.options) {
            const uint32_t n = b.Text(o.name), v = b.Text(Base64(o.value));
            const uint32_t at = b.Here();
            const size_t q = b.Reserve(3);
            b.Put(q, n);
            b.Put(q + 4, v);
            b.Put(q + 8, uint32_t(o.type));
            optOffsets.push_back(at);
        }
        const uint32_t optList = b.Here();
        r = b.Reserve(1 + optOffsets.size());
        b.Put(r, uint32_t(optOffsets.size()));
        for (size_t k = 0; k < optOffsets.size(); ++k) b.Put(r + 4 + 4 * k, optOffsets[k]);
        // The package record.
        const uint32_t at = b.Here();
        r = b.Reserve(6);
        b.Put(r, id);
        b.Put(r + 4, name);
        b.Put(r + 8, version);
        b.Put(r + 12, 0);
        b.Put(r + 16, fileList);
        b.Put(r + 20, optList);
        b.Put(head + 4 + 4 * p, at);
    }
    // Here() cuts offsets to 32 bits; this check rejects a result where that could lose anything,
    // before the image is changed.
    if (image->size() + 8 + b.bytes.size() > 0xFFFFFFFFull) return Fail(error, "game image too large");
    const uint32_t size = uint32_t(b.bytes.size());
    image->insert(image->end(), {'E', 'X', 'T', 'N'});
    uint8_t sz[4];
    std::memcpy(sz, &size, 4);
    image->insert(image->end(), sz, sz + 4);
    image->insert(image->end(), b.bytes.begin(), b.bytes.end());
    // The FORM length leaves out its own 8-byte header and must be taken after the last insert.
    const uint32_t form = uint32_t(image->size() - 8);
    std::memcpy(image->data() + 4, &form, 4);
    return true;
}

}  // namespace kngw
