// The "ROOM" chunk of the game-file writer. See GameWriter_Rooms.h.
#include "GameWriter_Rooms.h"
#include "GameWriter_Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "GameWriter.h"
#include "GameWriter_Extensions.h"
#include "GameWriter_Shaders.h"
#include "GameWriter_Sprites.h"
#include "GameWriter_Particles.h"
#include "GameWriter_Sequences.h"
#include "GameWriter_Sounds.h"

namespace kngw {
namespace {

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The whole word must
// be consumed, so "16px" fails.
bool Num(const std::string& s, long long* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtoll(s.c_str(), &end, 0);
    return end && *end == 0;
}
bool Flt(const std::string& s, float* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtof(s.c_str(), &end);
    return end && *end == 0;
}

// Options after the fixed words: a word, possibly with numeric arguments.
struct Opts {
    // A cursor over the words of one line, which must outlive it as t is a reference. ok is
    // sticky: nothing sets it back to true, so a caller can read several values in a row and test
    // it once at the end.
    const std::vector<std::string>& t;
    size_t i;
    bool ok = true;
    bool More() const { return i < t.size(); }
    // Has no bounds check of its own; the callers below ask More() first.
    const std::string& Word() { return t[i++]; }
    long long Int() {
        long long v = 0;
        // Reading past the end gives 0 and clears ok without touching t. The cursor moves on
        // either way.
        if (i >= t.size() || !Num(t[i], &v)) ok = false;
        ++i;
        return v;
    }
    float Float() {
        float v = 0;
        if (i >= t.size() || !Flt(t[i], &v)) ok = false;
        ++i;
        return v;
    }
    std::string Text() {
        if (i >= t.size()) {
            ok = false;
            return "";
        }
        return t[i++];
    }
};

// Picks a case by the first word, and several cases also test the word count or parse numbers in
// their condition. A line such as "size 640" therefore fails its own case and ends in the "unknown
// room line" error. Lines that belong to a layer attach to the last one added, so their order in
// the manifest matters.
bool ParseRoomLine(RoomDef* r, const std::vector<std::string>& t, const std::string& body, std::string* why) {
    const std::string& d = t[0];
    long long a = 0, b = 0;
    // The count includes the directive itself: need(5) asks for four arguments.
    auto need = [&](size_t n) { return t.size() >= n; };
    if (d == "size" && t.size() == 3 && Num(t[1], &a) && Num(t[2], &b)) {
        r->width = int32_t(a);
        r->height = int32_t(b);
    } else if (d == "speed" && t.size() == 2 && Num(t[1], &a)) r->speed = int32_t(a);
    else if (d == "colour" && t.size() == 2 && Num(t[1], &a)) r->colour = uint32_t(a);
    else if (d == "caption" && t.size() >= 2) r->caption = After(body, 1);
    else if (d == "persistent") r->persistent = true;
    else if (d == "code" && t.size() == 2) r->code = t[1];
    else if (d == "nocolour") r->showColour = false;
    else if (d == "physics" && (t.size() == 1 || t.size() == 4)) {
        r->physics = true;
        // A bare "physics" switches physics on and leaves gravity and scale as RoomDef has them.
        if (t.size() == 4) {
            r->gravityX = std::stof(t[1]);
            r->gravityY = std::stof(t[2]);
            r->pixelsToMetres = std::stof(t[3]);
        }
    }
    else if (d == "views") r->views = true;
    else if (d == "sequences" && t.size() >= 2) {
        for (size_t k = 1; k < t.size(); ++k) {
            // The comma expression stores the message and then returns false, a pattern used for
            // the errors throughout this function.
            if (!Num(t[k], &a)) return *why = "bad sequence index: " + t[k], false;
            r->sequences.push_back(int32_t(a));
        }
    }
    else if (d == "clearviews") r->clearViews = true;
    else if (d == "noclear") r->clearDisplay = false;
    else if (d == "background" && need(5)) {
        RoomBackgroundDef bg;
        Opts o{t, 1};
        // The fixed values must be read in the order of the line, since every call moves the
        // cursor. Missing or malformed ones show up in the test after the options.
        bg.slot = int32_t(o.Int());
        bg.index = int32_t(o.Int());
        bg.x = int32_t(o.Int());
        bg.y = int32_t(o.Int());
        while (o.ok && o.More()) {
            const std::string w = o.Word();
            if (w == "visible") bg.visible = true;
            else if (w == "foreground") bg.foreground = true;
            else if (w == "htile") bg.htiled = true;
            else if (w == "vtile") bg.vtiled = true;
            else if (w == "stretch") bg.stretch = true;
            else if (w == "hspeed") bg.hspeed = int32_t(o.Int());
            else if (w == "vspeed") bg.vspeed = int32_t(o.Int());
            else o.ok = false;
        }
        // The writer emits slots 0 to 7 and looks definitions up by slot, so one with another
        // number would be dropped without a word.
        if (!o.ok || bg.slot < 0 || bg.slot > 7) return *why = "bad background line", false;
        r->backgrounds.push_back(bg);
    } else if (d == "view" && need(10)) {
        // Ten words: the directive, the slot, four numbers of the view and four of the port.
        RoomViewDef v;
        Opts o{t, 1};
        v.slot = int32_t(o.Int());
        for (int32_t& x : v.view) x = int32_t(o.Int());
        for (int32_t& x : v.port) x = int32_t(o.Int());
        while (o.ok && o.More()) {
            const std::string w = o.Word();
            if (w == "hidden") v.visible = false;
            else if (w == "follow") v.follow = o.Text();
            else if (w == "border") v.hborder = int32_t(o.Int()), v.vborder = int32_t(o.Int());
            else if (w == "speed") v.hspeed = int32_t(o.Int()), v.vspeed = int32_t(o.Int());
            else o.ok = false;
        }
        if (!o.ok || v.slot < 0 || v.slot > 7) return *why = "bad view line", false;
        r->viewDefs.push_back(v);
    } else if (d == "instance" && need(4)) {
        RoomInstanceDef in;
        Opts o{t, 1};
        // The object stays as text here because the project's objects are parsed after the rooms;
        // AppendRoomChunk resolves it to an index.
        in.object = o.Text();
        in.x = int32_t(o.Int());
        in.y = int32_t(o.Int());
        while (o.ok && o.More()) {
            const std::string w = o.Word();
            if (w == "id") in.id = int32_t(o.Int());
            else if (w == "scale") in.xscale = o.Float(), in.yscale = o.Float();
            else if (w == "speed") in.imageSpeed = o.Float();
            else if (w == "frame") in.frame = int32_t(o.Int());
            else if (w == "colour") in.colour = uint32_t(o.Int());
            else if (w == "rotation") in.rotation = o.Float();
            else if (w == "layer") in.layer = o.Text();
            else if (w == "code") in.code = o.Text();
            else if (w == "precode") in.preCode = o.Text();
            else o.ok = false;
        }
        if (!o.ok) return *why = "bad instance line", false;
        r->instances.push_back(in);
    } else if (d == "tile" && need(9)) {
        RoomTileDef tl;
        Opts o{t, 1};
        // The line gives the background first, then x and y. The stored record has x and y in
        // front, so the two orders must not be mixed up.
        tl.background = int32_t(o.Int());
        tl.x = int32_t(o.Int());
        tl.y = int32_t(o.Int());
        tl.left = int32_t(o.Int());
        tl.top = int32_t(o.Int());
        tl.width = int32_t(o.Int());
        tl.height = int32_t(o.Int());
        tl.depth = int32_t(o.Int());
        while (o.ok && o.More()) {
            const std::string w = o.Word();
            if (w == "id") tl.id = int32_t(o.Int());
            else if (w == "scale") tl.xscale = o.Float(), tl.yscale = o.Float();
            else if (w == "colour") tl.colour = uint32_t(o.Int());
            else o.ok = false;
        }
        if (!o.ok) return *why = "bad tile line", false;
        r->tiles.push_back(tl);
    } else if (d == "layer" && need(4)) {
        RoomLayerDef l;
        Opts o{t, 1};
        l.name = o.Text();
        l.depth = int32_t(o.Int());
        const std::string kind = o.Text();
        // These numbers go into the file as they are, and the rest of the code tests them
        // directly: 1 background, 2 instances, 3 assets, 4 tiles, 5 empty, 6 effect.
        if (kind == "instances") l.kind = 2;
        else if (kind == "empty") l.kind = 5;
        else if (kind == "assets") l.kind = 3;
        else if (kind == "effect") l.kind = 6;
        else if (kind == "background") {
            l.kind = 1;
            l.sprite = int32_t(o.Int());
        } else if (kind == "tiles") {
            l.kind = 4;
            l.tileSet = int32_t(o.Int());
            l.width = int32_t(o.Int());
            l.height = int32_t(o.Int());
            // The writer multiplies the two as size_t, where a negative value would turn into a
            // huge cell count.
            if (l.width < 0 || l.height < 0) o.ok = false;
        } else {
            return *why = "unknown layer kind: " + kind, false;
        }
        // The tiling, stretch and colour words count only on a background layer; on another kind
        // they fall through to the last branch and make the line fail.
        while (o.ok && o.More()) {
            const std::string w = o.Word();
            if (w == "id") l.id = int32_t(o.Int());
            else if (w == "offset") l.xoffset = o.Float(), l.yoffset = o.Float();
            else if (w == "speed") l.hspeed = o.Float(), l.vspeed = o.Float();
            else if (w == "hidden") l.visible = false;
            else if (w == "fx") l.fx = o.Text();
            else if (w == "htile" && l.kind == 1) l.htiled = true;
            else if (w == "vtile" && l.kind == 1) l.vtiled = true;
            else if (w == "stretch" && l.kind == 1) l.stretch = true;
            else if (w == "colour" && l.kind == 1) l.colour = uint32_t(o.Int());
            else o.ok = false;
        }
        if (!o.ok) return *why = "bad layer line", false;
        r->layers.push_back(l);
    } else if (d == "cells") {
        // Cells are appended, so a grid may be spread over several lines: a 4 × 2 layer can take
        // two lines of four words. The total is compared with the layer's size when the chunk is
        // written.
        if (r->layers.empty() || r->layers.back().kind != 4) return *why = "cells without a tiles layer", false;
        for (size_t i = 1; i < t.size(); ++i) {
            if (!Num(t[i], &a)) return *why = "bad tile word: " + t[i], false;
            r->layers.back().cells.push_back(uint32_t(a));
        }
    } else if (d == "fxparam" && t.size() >= 3) {
        // The effect has to be set on the layer line first. Each value becomes a pair of its own
        // under the same name: "fxparam tint 1 0" adds (tint, 1) and (tint, 0).
        if (r->layers.empty() || r->layers.back().fx.empty()) return *why = "fxparam without a layer effect", false;
        for (size_t k = 2; k < t.size(); ++k) r->layers.back().fxParams.push_back({t[1], t[k]});
    } else if (d == "sprite" && t.size() == 5) {
        if (r->layers.empty() || r->layers.back().kind != 3) return *why = "sprite without an assets layer", false;
        RoomSpriteElementDef s;
        long long sp, x, y;
        if (!Num(t[2], &sp) || !Num(t[3], &x) || !Num(t[4], &y)) return *why = "bad sprite line", false;
        s.name = t[1];
        s.sprite = int32_t(sp);
        s.x = int32_t(x);
        s.y = int32_t(y);
        r->layers.back().sprites.push_back(s);
    } else if (d == "seqelement" && t.size() == 5) {
        if (r->layers.empty() || r->layers.back().kind != 3) return *why = "seqelement without an assets layer", false;
        // Sequence elements reuse the sprite element type, with the sequence index in its sprite
        // field, so that one function can write both.
        RoomSpriteElementDef s;
        long long sq, x, y;
        if (!Num(t[2], &sq) || !Num(t[3], &x) || !Num(t[4], &y)) return *why = "bad seqelement line", false;
        s.name = t[1];
        s.sprite = int32_t(sq);
        s.x = int32_t(x);
        s.y = int32_t(y);
        r->layers.back().sequences.push_back(s);
    } else if (d == "psystem" && t.size() >= 5) {
        if (r->layers.empty() || r->layers.back().kind != 3) return *why = "psystem without an assets layer", false;
        RoomParticleElementDef p;
        long long ps, x, y;
        if (!Num(t[2], &ps) || !Num(t[3], &x) || !Num(t[4], &y)) return *why = "bad psystem line", false;
        p.name = t[1];
        p.system = int32_t(ps);
        p.x = int32_t(x);
        p.y = int32_t(y);
        // Options start after the five fixed words. A branch moves k over the values it used, and
        // the loop's ++k then steps to the next option. A number that fails to parse leads to the
        // error branch, where p is thrown away.
        for (size_t k = 5; k < t.size(); ++k) {
            const std::string& w = t[k];
            long long c;
            if (w == "scale" && k + 2 < t.size() && Flt(t[k + 1], &p.xscale) && Flt(t[k + 2], &p.yscale)) {
                k += 2;
            } else if (w == "angle" && k + 1 < t.size() && Flt(t[k + 1], &p.angle)) {
                ++k;
            } else if (w == "colour" && k + 1 < t.size() && Num(t[k + 1], &c)) {
                p.colour = uint32_t(c);
                ++k;
            } else {
                return *why = "bad psystem word: " + w, false;
            }
        }
        r->layers.back().particles.push_back(p);
    } else {
        return *why = "unknown room line: " + d, false;
    }
    return true;
}

// The chunk under construction: positions are absolute file offsets.
struct Out {
    // b is the game image itself, so the current size is the absolute offset of the next byte.
    // Offsets are kept as numbers and not as pointers because each append may move the storage.
    std::vector<uint8_t>& b;
    uint32_t Pos() const { return uint32_t(b.size()); }
    // Returns where the word was put, so a placeholder can be filled in later with Set.
    uint32_t U32(uint32_t v) {
        const uint32_t at = Pos();
        b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
        return at;
    }
    uint32_t F32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return U32(v);
    }
    void Set(uint32_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
    // Writes the text and its NUL with no length word in front. The padding keeps the next word on
    // a multiple of four: "room" takes 5 bytes and fills 8.
    uint32_t Str(const std::string& s) {
        const uint32_t at = Pos();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        while (b.size() % 4) b.push_back(0);
        return at;
    }
    // A list whose entries are filled in later; returns the list offset.
    uint32_t List(size_t n) {
        // The count comes first, so entry i sits at the returned offset + 4 + 4 * i, the sum the
        // callers use with Set.
        const uint32_t at = U32(uint32_t(n));
        for (size_t i = 0; i < n; ++i) U32(0);
        return at;
    }
};

// A word that reads as a number is taken as the index itself, with no lookup. Otherwise the first
// object with that name wins; on failure *index is left as it was.
bool Resolve(const std::string& name, const Project& p, int32_t* index) {
    long long v;
    if (Num(name, &v)) {
        *index = int32_t(v);
        return true;
    }
    for (size_t i = 0; i < p.objects.size(); ++i)
        if (p.objects[i].name == name) {
            *index = int32_t(i);
            return true;
        }
    return false;
}

}  // namespace

bool ParseRoomManifest(const std::string& text, std::vector<RoomDef>* rooms, std::string* rest, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Points into *rooms while a room is open. That is sound because no room is added before
    // "end": a nested "room" line goes to ParseRoomLine, which rejects it as unknown.
    RoomDef* room = nullptr;
    rest->clear();
    while (std::getline(in, line)) {
        lineNo++;
        const size_t hash = line.find('#');
        // Comments are cut before the line is split, inside rooms as well. A line that is passed
        // on keeps its original text, comment included.
        const std::string body = hash == std::string::npos ? line : line.substr(0, hash);
        std::vector<std::string> t = Split(body);
        if (room) {
            rest->push_back('\n');  // keep the line numbers of the rest
            if (t.empty()) continue;
            if (t[0] == "end") {
                room = nullptr;
                continue;
            }
            std::string why;
            if (!ParseRoomLine(room, t, body, &why)) return Fail(error, "line " + std::to_string(lineNo) + ": " + why);
            continue;
        }
        // Other lines outside a room, also a "room" line without exactly one name, go to the rest
        // for the parsers that follow.
        if (t.size() == 2 && t[0] == "room") {
            rooms->push_back(RoomDef());
            room = &rooms->back();
            room->name = t[1];
            rest->push_back('\n');
            continue;
        }
        *rest += line;
        rest->push_back('\n');
    }
    if (room) return Fail(error, "room " + room->name + " has no end");
    return true;
}

// Lays out each room bottom-up: texts, records and lists first, then the room record that names
// their offsets. It appends straight to the image, so after a failure the image holds a partial
// chunk and has to be discarded.
bool AppendRoomChunk(const std::vector<RoomDef>& rooms, const Project& project, std::vector<uint8_t>* image,
                     std::string* error) {
    if (rooms.empty()) return true;
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    while (image->size() % 4) image->push_back(0);
    // The image was just padded to a multiple of four, and the writes below keep that alignment,
    // as Str pads and the rest are whole words.
    Out o{*image};
    o.b.insert(o.b.end(), {'R', 'O', 'O', 'M'});
    const uint32_t sizeAt = o.U32(0);
    const uint32_t payload = o.Pos();
    // One slot per room, filled at the end of that room's pass, when the position of its record is
    // known.
    const uint32_t table = o.List(rooms.size());
    // Instance ids count on across all rooms and are not reset per room; the final value also
    // feeds the header update at the end.
    int32_t nextId = 100001;
    int32_t nextLayerId = 1;
    // Creation code names a code unit of the sources.
    auto CodeOf = [&](const std::string& unit, int32_t* index) {
        *index = -1;
        // An empty unit name is valid and leaves the index at -1. Otherwise the lookup decides,
        // with the same error pointer, so callers simply return false.
        return unit.empty() || FindCodeUnit(project, unit, index, error);
    };
    // Looks at the layers of all rooms before any id is handed out, so an automatic id cannot
    // equal one given in the manifest. With a largest given id of 7, automatic ones start at 8.
    for (const RoomDef& r : rooms)
        for (const RoomLayerDef& l : r.layers) nextLayerId = std::max(nextLayerId, l.id + 1);
    for (size_t ri = 0; ri < rooms.size(); ++ri) {
        const RoomDef& r = rooms[ri];
        const uint32_t name = o.Str(r.name);
        const uint32_t caption = r.caption.empty() ? 0 : o.Str(r.caption);
        // Backgrounds and views: eight slots each, as the editor writes them.
        uint32_t bgRec[8], viewRec[8];
        for (int s = 0; s < 8; ++s) {
            // A slot without a definition is written with the defaults of RoomBackgroundDef. When
            // several lines name the same slot, the last one wins.
            RoomBackgroundDef bg;
            bg.slot = s;
            for (const auto& d : r.backgrounds)
                if (d.slot == s) bg = d;
            bgRec[s] = o.Pos();
            for (uint32_t w : {uint32_t(bg.visible), uint32_t(bg.foreground), uint32_t(bg.index), uint32_t(bg.x),
                               uint32_t(bg.y), uint32_t(bg.htiled), uint32_t(bg.vtiled), uint32_t(bg.hspeed),
                               uint32_t(bg.vspeed), uint32_t(bg.stretch)})
                o.U32(w);
        }
        for (int s = 0; s < 8; ++s) {
            RoomViewDef v;
            v.slot = s;
            // Hides the slots that no line defines. A matching definition replaces the whole
            // struct, its visibility included.
            v.visible = false;
            for (const auto& d : r.viewDefs)
                if (d.slot == s) v = d;
            // -1 is stored when the view follows nothing. A name that matches no object stops the
            // build.
            int32_t follow = -1;
            if (!v.follow.empty() && !Resolve(v.follow, project, &follow))
                return Fail(error, "room " + r.name + ": unknown object " + v.follow);
            viewRec[s] = o.Pos();
            o.U32(uint32_t(v.visible));
            for (int32_t x : v.view) o.U32(uint32_t(x));
            for (int32_t x : v.port) o.U32(uint32_t(x));
            for (int32_t x : {v.hborder, v.vborder, v.hspeed, v.vspeed, follow}) o.U32(uint32_t(x));
        }
        // The lists come after all sixteen records because their entries are the record offsets
        // gathered above.
        const uint32_t bgList = o.List(8);
        for (int s = 0; s < 8; ++s) o.Set(bgList + 4 + 4 * uint32_t(s), bgRec[s]);
        const uint32_t viewList = o.List(8);
        for (int s = 0; s < 8; ++s) o.Set(viewList + 4 + 4 * uint32_t(s), viewRec[s]);
        // Instances.
        std::vector<int32_t> ids;
        std::vector<uint32_t> instRecs;
        for (const RoomInstanceDef& in : r.instances) {
            int32_t obj;
            if (!Resolve(in.object, project, &obj)) return Fail(error, "room " + r.name + ": unknown object " + in.object);
            // An id of 0 asks for an automatic one. Any id at or above the counter pushes it on:
            // after a given id of 100050 the next automatic one is 100051, while a given id of 500
            // leaves it alone.
            const int32_t id = in.id ? in.id : nextId;
            nextId = std::max(nextId, id + 1);
            // ids runs parallel to r.instances; the instance layers below use the same index to
            // find the id of a member.
            ids.push_back(id);
            instRecs.push_back(o.Pos());
            o.U32(uint32_t(in.x));
            o.U32(uint32_t(in.y));
            o.U32(uint32_t(obj));
            o.U32(uint32_t(id));
            int32_t code = -1, preCode = -1;
            if (!CodeOf(in.code, &code) || !CodeOf(in.preCode, &preCode)) return false;
            o.U32(uint32_t(code));
            o.F32(in.xscale);
            o.F32(in.yscale);
            o.F32(in.imageSpeed);
            o.U32(uint32_t(in.frame));
            o.U32(in.colour);
            o.F32(in.rotation);
            o.U32(uint32_t(preCode));
        }
        const uint32_t instList = o.List(instRecs.size());
        for (size_t i = 0; i < instRecs.size(); ++i) o.Set(instList + 4 + 4 * uint32_t(i), instRecs[i]);
        std::vector<uint32_t> tileRecs;
        // Belongs to this room alone, and is used just for tiles whose id is 0.
        int32_t nextTile = 10000001;
        for (const RoomTileDef& tl : r.tiles) {
            tileRecs.push_back(o.Pos());
            for (int32_t w : {tl.x, tl.y, tl.background, tl.left, tl.top, tl.width, tl.height, tl.depth})
                o.U32(uint32_t(w));
            o.U32(uint32_t(tl.id ? tl.id : nextTile++));
            o.F32(tl.xscale);
            o.F32(tl.yscale);
            o.U32(tl.colour);
        }
        const uint32_t tileList = o.List(tileRecs.size());
        for (size_t i = 0; i < tileRecs.size(); ++i) o.Set(tileList + 4 + 4 * uint32_t(i), tileRecs[i]);
        // Layers.
        std::vector<uint32_t> layerRecs;
        // The layer count serves as "none found". The loop then stops at the first instances
        // layer, which takes in the instances that name no layer.
        size_t firstInstances = r.layers.size();
        for (size_t li = 0; li < r.layers.size(); ++li)
            if (r.layers[li].kind == 2 && firstInstances == r.layers.size()) firstInstances = li;
        for (size_t li = 0; li < r.layers.size(); ++li) {
            const RoomLayerDef& l = r.layers[li];
            // The cells follow the layer's width and height with no count of their own, so their
            // number must match exactly: 20 × 15 needs 300. The product is formed in size_t so
            // that two large int32_t values do not overflow.
            if (l.kind == 4 && l.cells.size() != size_t(l.width) * size_t(l.height))
                return Fail(error, "room " + r.name + ": layer " + l.name + " needs " +
                                       std::to_string(size_t(l.width) * size_t(l.height)) + " cells");
            const uint32_t lname = o.Str(l.name);
            // Texts of the stored effect go before the record.
            const uint32_t fxName = l.fx.empty() ? 0 : o.Str(l.fx);
            // Offsets are stored in pairs, name at 2 * k and value at 2 * k + 1, and the layer
            // record reads them back that way.
            std::vector<uint32_t> fxTexts;
            for (const auto& p : l.fxParams) {
                fxTexts.push_back(o.Str(p.first));
                fxTexts.push_back(o.Str(p.second));
            }
            // Sprite and sequence elements share one record shape: name,
            // asset, x, y, scale 1 × 1, white, speed 1, then zeros (the
            // sprite's frame and image speed, the sequence's head and angle).
            auto writeElements = [&](const std::vector<RoomSpriteElementDef>& elems, std::vector<uint32_t>* recs) {
                std::vector<uint32_t> names;
                // All names go out before the first record, so that no text lands between the
                // records.
                for (const auto& e : elems) names.push_back(o.Str(e.name));
                for (size_t si = 0; si < elems.size(); ++si) {
                    const auto& e = elems[si];
                    recs->push_back(o.Pos());
                    o.U32(names[si]);
                    o.U32(uint32_t(e.sprite));
                    o.U32(uint32_t(e.x));
                    o.U32(uint32_t(e.y));
                    o.F32(1);
                    o.F32(1);
                    o.U32(0xFFFFFFFF);
                    o.F32(1);
                    o.U32(0);
                    o.F32(0);
                    o.F32(0);
                }
            };
            std::vector<uint32_t> spriteRecs, seqRecs, partRecs;
            // Not limited to assets layers, but the parser adds elements to no other kind, so for
            // the rest of its layers these calls write nothing.
            writeElements(l.sprites, &spriteRecs);
            writeElements(l.sequences, &seqRecs);
            // Particle-system elements: name, asset, x, y, scale, colour
            // (alpha in the top byte), angle.
            std::vector<uint32_t> partNames;
            for (const auto& e : l.particles) partNames.push_back(o.Str(e.name));
            for (size_t pi = 0; pi < l.particles.size(); ++pi) {
                const auto& e = l.particles[pi];
                partRecs.push_back(o.Pos());
                o.U32(partNames[pi]);
                o.U32(uint32_t(e.system));
                o.U32(uint32_t(e.x));
                o.U32(uint32_t(e.y));
                o.F32(e.xscale);
                o.F32(e.yscale);
                o.U32(e.colour);
                o.F32(e.angle);
            }
            uint32_t spriteList = 0, seqList = 0, partList = 0;
            if (l.kind == 3) {
                // An assets layer gets its sprite list even when that is empty, as a count of 0.
                // The sequence and particle lists are left out when empty and their offsets stay
                // 0.
                spriteList = o.List(spriteRecs.size());
                for (size_t i = 0; i < spriteRecs.size(); ++i) o.Set(spriteList + 4 + 4 * uint32_t(i), spriteRecs[i]);
                if (!seqRecs.empty()) {
                    seqList = o.List(seqRecs.size());
                    for (size_t i = 0; i < seqRecs.size(); ++i) o.Set(seqList + 4 + 4 * uint32_t(i), seqRecs[i]);
                }
                if (!partRecs.empty()) {
                    partList = o.List(partRecs.size());
                    for (size_t i = 0; i < partRecs.size(); ++i) o.Set(partList + 4 + 4 * uint32_t(i), partRecs[i]);
                }
            }
            // From here to the end of the switch the words must follow one another without a gap.
            // That is why the texts, elements and lists of the layer were written beforehand.
            layerRecs.push_back(o.Pos());
            o.U32(lname);
            // Here 0 is a valid given id and a negative one asks for the next automatic id, unlike
            // instances, where 0 does.
            o.U32(uint32_t(l.id >= 0 ? l.id : nextLayerId++));
            o.U32(uint32_t(l.kind));
            o.U32(uint32_t(l.depth));
            o.F32(l.xoffset);
            o.F32(l.yoffset);
            o.F32(l.hspeed);
            o.F32(l.vspeed);
            o.U32(uint32_t(l.visible));
            o.U32(1);  // effect enabled
            o.U32(fxName);
            o.U32(uint32_t(l.fxParams.size()));
            for (size_t k = 0; k < l.fxParams.size(); ++k) {
                o.U32(0);  // a number parameter
                o.U32(fxTexts[2 * k]);
                o.U32(fxTexts[2 * k + 1]);
            }
            // The words after the common part depend on the kind. Kinds 5 and 6 add none, so their
            // record ends with the effect parameters.
            switch (l.kind) {
            case 1:
                for (uint32_t w : {1u, 0u, uint32_t(l.sprite), uint32_t(l.htiled), uint32_t(l.vtiled),
                                   uint32_t(l.stretch), l.colour})
                    o.U32(w);
                o.F32(0);
                o.F32(1);
                o.U32(0);
                break;
            case 2: {
                std::vector<int32_t> mine;
                for (size_t i = 0; i < r.instances.size(); ++i) {
                    const std::string& want = r.instances[i].layer;
                    // An instance belongs here when it names this layer, or when it names none and
                    // this is the first instances layer. Members keep the order of the manifest.
                    if (want == l.name || (want.empty() && li == firstInstances)) mine.push_back(ids[i]);
                }
                o.U32(uint32_t(mine.size()));
                for (int32_t id : mine) o.U32(uint32_t(id));
                break;
            }
            case 3:
                o.U32(0);
                o.U32(spriteList);
                o.U32(seqList);
                o.U32(partList);
                break;
            case 4:
                o.U32(uint32_t(l.tileSet));
                o.U32(uint32_t(l.width));
                o.U32(uint32_t(l.height));
                for (uint32_t c : l.cells) o.U32(c);
                break;
            default: break;
            }
        }
        const uint32_t layerList = o.List(layerRecs.size());
        for (size_t i = 0; i < layerRecs.size(); ++i) o.Set(layerList + 4 + 4 * uint32_t(i), layerRecs[i]);
        // An instance whose layer is missing, or is not an instances layer, would have been listed
        // in no layer at all, so the name is checked here.
        for (const auto& in : r.instances)
            if (!in.layer.empty()) {
                bool found = false;
                for (const auto& l : r.layers) found = found || (l.kind == 2 && l.name == in.layer);
                if (!found) return Fail(error, "room " + r.name + ": no instances layer " + in.layer);
            }
        // Rooms that list sequences have version-3 records.
        const uint32_t version = r.sequences.empty() ? 2u : 3u;
        // The version fills the upper half and the switches the low bits. A room with views and
        // "noclear" but no sequences gives 0x20000 + 1 + 4 = 0x20005.
        const uint32_t flags =
            (version << 16) | (r.views ? 1u : 0u) | (r.clearViews ? 2u : 0u) | (r.clearDisplay ? 0u : 4u);
        uint32_t seqList = 0;
        if (!r.sequences.empty()) {
            // This list holds the sequence indices themselves after the count, not offsets, so it
            // can be written in one go without List.
            seqList = o.U32(uint32_t(r.sequences.size()));
            for (int32_t q : r.sequences) o.U32(uint32_t(q));
        }
        int32_t roomCode = -1;
        if (!CodeOf(r.code, &roomCode)) return false;
        // Taken once nothing but the record is left to write, as the table entry must name its
        // first word.
        const uint32_t rec = o.Pos();
        // The record is 24 words, 96 bytes: 19 here, three floats and two list offsets. A
        // version-2 room has the sequence word too, with the value 0.
        for (uint32_t w : {name, caption, uint32_t(r.width), uint32_t(r.height), uint32_t(r.speed),
                           uint32_t(r.persistent), r.colour, uint32_t(r.showColour), uint32_t(roomCode), flags, bgList,
                           viewList, instList, tileList, uint32_t(r.physics), 0u, 0u, 0u, 0u})
            o.U32(w);
        o.F32(r.gravityX);
        o.F32(r.gravityY);
        o.F32(r.pixelsToMetres);
        o.U32(layerList);
        o.U32(seqList);
        o.Set(table + 4 + 4 * uint32_t(ri), rec);
    }
    // The chunk size starts counting at the payload, so tag and size word are left out; the FORM
    // length at offset 4 likewise omits its own 8 bytes.
    o.Set(sizeAt, o.Pos() - payload);
    o.Set(4, uint32_t(image->size() - 8));
    // The header's last instance id (word 3 of GEN8, the first chunk) is where
    // new instance ids start: past every id the rooms hand out.
    constexpr uint32_t kLastInstanceIdAt = 8 + 8 + 12;
    // The word lies at 28: 8 bytes of FORM header, 8 of chunk header and three words. It is raised
    // when needed but never lowered. Three automatic instances take 100001 to 100003, so a smaller
    // value becomes 100003.
    if (image->size() >= kLastInstanceIdAt + 4 && std::memcmp(image->data() + 8, "GEN8", 4) == 0) {
        uint32_t last;
        std::memcpy(&last, image->data() + kLastInstanceIdAt, 4);
        if (int32_t(last) < nextId - 1) o.Set(kLastInstanceIdAt, uint32_t(nextId - 1));
    }
    return true;
}

// Runs the manifest through a chain of parsers, builds the image in memory chunk by chunk, and
// then writes the files. The first step that fails ends the build, and the partial image is
// dropped with the local vector.
bool BuildProjectWithRooms(const std::string& manifestPath, const std::string& outPath, std::string* error) {
    std::ifstream f(manifestPath, std::ios::binary);
    if (!f) return Fail(error, "cannot read " + manifestPath);
    std::stringstream ss;
    ss << f.rdbuf();
    const size_t slash = manifestPath.find_last_of('/');
    const std::string baseDir = slash == std::string::npos ? "." : manifestPath.substr(0, slash);
    std::vector<ExtPackageDef> extensions;
    std::vector<ShaderDef> shaders;
    std::vector<RoomDef> rooms;
    std::string afterSounds, afterShaders, afterExtensions, afterRooms, rest;
    SoundProject sounds;
    SequenceProject sequences;
    std::string afterSequences;
    ParticleProject particles;
    std::string afterParticles;
    // Each parser takes out its own lines and hands the remainder to the next, so the input of a
    // call must be the output of the one before. Mind the names: afterShaders is what the effect
    // parser leaves, while the shader parser's remainder is afterEffects.
    if (!ParseParticleManifest(ss.str(), &particles, &afterParticles, error)) return false;
    if (!ParseSequenceManifest(afterParticles, &sequences, &afterSequences, error)) return false;
    if (!ParseSoundManifest(afterSequences, baseDir, &sounds, &afterSounds, error)) return false;
    std::vector<EffectDef> effects;
    std::string afterEffects;
    if (!ParseShaderManifest(afterSounds, baseDir, &shaders, &afterEffects, error)) return false;
    if (!ParseEffectManifest(afterEffects, baseDir, &effects, &afterShaders, error)) return false;
    if (!ParseExtensionManifest(afterShaders, &extensions, &afterExtensions, error)) return false;
    if (!ParseRoomManifest(afterExtensions, &rooms, &afterRooms, error)) return false;
    GraphicsProject graphics;
    if (!ParseGraphicsManifest(afterRooms, baseDir, &graphics, &rest, error)) return false;
    Project project;
    // Must come last of the parsers, as it reads what all the others have left over.
    if (!ParseManifest(rest, baseDir, &project, error)) return false;
    std::vector<uint8_t> image;
    // Produces the image that the calls below extend, so it has to run first. Their order is the
    // order of the chunks in the file, and offsets are absolute, so a later step may append but
    // not insert in front.
    if (!WriteGame(project, &image, error)) return false;
    std::vector<PageFile> pageFiles;
    if (!AppendGraphicsChunks(graphics, &image, error, &pageFiles)) return false;
    // Needs the parsed project, to turn object names and code unit names into indices.
    if (!AppendRoomChunk(rooms, project, &image, error)) return false;
    // The test keeps a chunk with no packages out of the file, since AppendExtensionChunk would
    // write one. The room and particle writers make that check themselves.
    if (!extensions.empty() && !AppendExtensionChunk(extensions, &image, error)) return false;
    if (!AppendSoundChunks(sounds, &image, error)) return false;
    if (!AppendSequenceChunks(sequences, &image, error)) return false;
    if (!AppendParticleChunks(particles, &image, error)) return false;
    if (!shaders.empty() && !AppendShaderChunk(shaders, &image, error)) return false;
    if (!effects.empty() && !AppendEffectChunk(effects, &image, error)) return false;
    {
        // The side files go to the folder of the game file, or to the current one when the path
        // has no slash.
        const size_t outSlash = outPath.find_last_of('/');
        const std::string outDir = outSlash == std::string::npos ? "." : outPath.substr(0, outSlash);
        if (!WriteSoundSideFiles(sounds, outDir, error)) return false;
        if (!WritePageFiles(pageFiles, outDir, error)) return false;
    }
    // The debug side file beside the game: line tables and source texts.
    std::vector<uint8_t> debug;
    if (!WriteDebugFile(project, &debug, error)) return false;
    {
        const std::string debugPath = DebugFilePath(outPath);
        std::ofstream side(debugPath, std::ios::binary);
        side.write(reinterpret_cast<const char*>(debug.data()), std::streamsize(debug.size()));
        // Covers a file that could not be opened as well as a failed write. The block closes the
        // side file before the game file is opened.
        if (!side.good()) return Fail(error, "cannot write " + debugPath);
    }
    // The game file is opened last, so an error in any earlier step returns before an existing
    // file at outPath is truncated.
    std::ofstream out(outPath, std::ios::binary);
    if (!out) return Fail(error, "cannot write " + outPath);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out.good() ? true : Fail(error, "cannot write " + outPath);
}

}  // namespace kngw
