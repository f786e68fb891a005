// Writes animation curves and sequences. See GameWriter_Sequences.h.
#include "GameWriter_Sequences.h"

#include <cstring>
#include <map>
#include <sstream>

namespace kngw {
namespace {

// Stores the message when the caller passed a place for it and returns false, so a failing step
// can be written as one return statement.
bool Fail(std::string* e, const std::string& m) {
    if (e) *e = m;
    return false;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream is(line);
    std::vector<std::string> w;
    std::string s;
    while (is >> s) w.push_back(s);
    return w;
}

// The rest of a line after n words.
std::string After(const std::string& line, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n; ++k) {
        while (i < line.size() && std::isspace((unsigned char)line[i])) ++i;
        while (i < line.size() && !std::isspace((unsigned char)line[i])) ++i;
    }
    while (i < line.size() && std::isspace((unsigned char)line[i])) ++i;
    return line.substr(i);
}

// Throws when the text does not start with a number; ParseSequenceManifest catches that and
// reports the line.
float F(const std::string& s) { return std::stof(s); }
// Base 0 lets the prefix choose the radix, so 0x10 reads as 16 and 010 as 8. Going through a
// 64-bit value lets unsigned words such as 0xFFFFFFFF be given, which become -1.
int32_t I(const std::string& s) { return int32_t(std::stoll(s, nullptr, 0)); }

// Writes into the image; strings come from a pool placed before the records
// (records have no gaps for texts).
struct Emit {
    std::vector<uint8_t>& b;
    // With a pool, Str writes real offsets. Without one it notes the text in wanted, so one of the
    // two must be set before Str is called.
    std::map<std::string, uint32_t>* pool;  // null: collecting
    std::vector<std::string>* wanted;
    uint32_t Pos() const { return uint32_t(b.size()); }
    void U32(uint32_t v) {
        // Lowest byte first, whatever the byte order of the host.
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void F32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        U32(u);
    }
    void Str(const std::string& s) {
        if (!pool) {
            wanted->push_back(s);
            // The placeholder is as wide as the offset written in the second run, so a record has
            // the same length in both.
            U32(0);
            return;
        }
        // Throws if the text was not asked for in the collecting run, so a writer must request the
        // same texts both times.
        U32(pool->at(s));
    }
    void Align() {
        while (b.size() % 4) b.push_back(0);
    }
};

// Writes a curve without its name. The callers differ in what comes before it: the curve's name in
// the curve chunk, a class name for a track's own curve, nothing for a curve embedded in a key.
void EmitCurveBody(Emit& o, const CurveDef& c) {
    o.U32(0);  // not used
    o.I32(int32_t(c.channels.size()));
    for (const CurveChannelDef& ch : c.channels) {
        o.Str(ch.name);
        o.I32(ch.type);
        o.I32(ch.iterations);
        o.I32(int32_t(ch.points.size()));
        for (const CurvePointDef& p : ch.points)
            for (float f : {p.x, p.value, p.inX, p.inV, p.outX, p.outV}) o.F32(f);
    }
}

// Returns the first curve of that name, so a later duplicate is not reachable by name; null when
// there is none.
const CurveDef* FindCurve(const SequenceProject& p, const std::string& name) {
    for (const CurveDef& c : p.curves)
        if (c.name == name) return &c;
    return nullptr;
}

// The five words in front of a keyframe's channel entries; keys is the number of entries the
// caller must write next.
bool EmitKeyframeHeader(Emit& o, const SeqKeyDef& k, int32_t keys) {
    o.F32(k.frame);
    o.F32(k.length);
    o.I32(k.stretch);
    o.I32(0);
    o.I32(keys);
    return true;
}

// Writes one track and, by recursion, its sub-tracks. The reader finds the parts by order alone:
// fixed words with three counts, then tags, owned curves, sub-tracks and last the keys, so the
// counts must agree with what follows.
bool EmitTrack(Emit& o, const SequenceProject& p, const SeqTrackDef& t, std::string* error) {
    o.Str("GM" + t.kind);
    o.Str(t.name);
    o.I32(t.subType);
    o.I32(t.traits);
    o.I32(t.creation);
    // Counts tags, not words: the link tag takes two words and the others one. A track with link 5
    // and disable gives a count of 2, followed by the words 0, 5 and 2. Link 0 is a valid link; a
    // negative one means none.
    const int32_t tags = (t.link >= 0) + t.invisible + t.disable;
    o.I32(tags);
    o.I32(int32_t(t.ownedCurves.size()));
    o.I32(int32_t(t.tracks.size()));
    if (t.link >= 0) o.I32(0), o.I32(t.link);
    if (t.invisible) o.I32(1);
    if (t.disable) o.I32(2);
    for (const std::string& cn : t.ownedCurves) {
        const CurveDef* c = FindCurve(p, cn);
        if (!c) return Fail(error, "no curve " + cn);
        o.Str("KNAnimCurve");
        EmitCurveBody(o, *c);
    }
    for (const SeqTrackDef& sub : t.tracks)
        if (!EmitTrack(o, p, sub, error)) return false;
    // Tracks of these kinds end after their sub-tracks, without even a key count.
    static const char* const kNoKeys[] = {"ClipMaskTrack", "ClipMask_Mask", "ClipMask_Subject", "GroupTrack"};
    for (const char* k : kNoKeys)
        if (t.kind == k) return true;
    // All that is written before this is whole words, so padding appears only if the record itself
    // began off a four-byte boundary.
    o.Align();
    const bool param = t.kind == "RealTrack" || t.kind == "ColourTrack";
    if (param) o.I32(t.interpolation);
    // Keys at one frame on different channels share a keyframe; a key on a
    // channel the keyframe already has starts another (at the same frame).
    std::vector<std::pair<float, std::vector<const SeqKeyDef*>>> frames;
    for (const SeqKeyDef& k : t.keys) {
        // Only the last group is compared, so the grouping follows manifest order. Keys at frame 0
        // on channels 0, 1 and 0 give two keyframes, the first with channels 0 and 1; frames 0, 5,
        // 0 give three.
        bool fresh = frames.empty() || frames.back().first != k.frame;
        if (!fresh)
            for (const SeqKeyDef* o : frames.back().second) fresh = fresh || o->channel == k.channel;
        if (fresh) frames.push_back({k.frame, {}});
        frames.back().second.push_back(&k);
    }
    o.I32(int32_t(frames.size()));
    for (auto& fr : frames) {
        // Frame, length and stretch come from the group's first key; those of the keys that joined
        // it are not written.
        EmitKeyframeHeader(o, *fr.second.front(), int32_t(fr.second.size()));
        for (const SeqKeyDef* k : fr.second) {
            const auto& f = k->fields;
            // The fields stay text until here because their number and meaning depend on the
            // track's kind.
            auto need = [&](size_t n) { return f.size() >= n || Fail(error, "key of " + t.name + ": too few fields"); };
            o.I32(k->channel);
            if (t.kind == "AudioTrack") {
                if (!need(3)) return false;
                o.I32(I(f[0])), o.I32(I(f[1])), o.I32(I(f[2]));
            } else if (t.kind == "TextTrack") {
                if (!need(4)) return false;
                std::string text = f[3];
                // The text was split into words while parsing and is joined again with single
                // spaces, so longer runs of spaces shrink to one.
                for (size_t i = 4; i < f.size(); ++i) text += " " + f[i];
                // The record holds the fields in reverse of the manifest: fields 1 2 3 Hello world
                // are written as the text Hello world, then 3, 2, 1.
                o.Str(text), o.I32(I(f[2])), o.I32(I(f[1])), o.I32(I(f[0]));
            } else if (t.kind == "StringTrack") {
                if (!need(1)) return false;
                o.Str(f[0]);
            } else if (param) {
                if (!need(1)) return false;
                if (t.kind == "RealTrack") o.F32(F(f[0]));
                else o.I32(I(f[0]));
                // A value may be followed by "curve INDEX" or "embed NAME". On a RealTrack, 2.5
                // curve 3 writes 2.5, 0, 3, while 2.5 embed c writes 2.5, 1, -1 and then the body
                // of curve c. With neither, the words are 0 and -1.
                const CurveDef* embed = nullptr;
                int32_t index = -1;
                if (f.size() >= 3 && f[1] == "curve") index = I(f[2]);
                if (f.size() >= 3 && f[1] == "embed" && !(embed = FindCurve(p, f[2])))
                    return Fail(error, "no curve " + f[2]);
                o.I32(embed ? 1 : 0);
                o.I32(index);
                if (embed) EmitCurveBody(o, *embed);
            } else {
                if (!need(1)) return false;
                // Other kinds, including ones not known here, are written as a single integer per
                // key.
                o.I32(I(f[0]));
            }
        }
    }
    return true;
}

bool EmitSequence(Emit& o, const SequenceProject& p, const SequenceDef& s, std::string* error) {
    o.Str(s.name);
    o.I32(s.loop);
    o.F32(s.speed);
    o.I32(s.speedType);
    o.F32(s.length);
    o.I32(s.originX);
    o.I32(s.originY);
    o.F32(s.volume);
    o.I32(int32_t(s.messages.size()));
    // Each message group becomes a keyframe of length 0 with one entry on channel 0, holding a
    // counted list of texts.
    for (auto& m : s.messages) {
        SeqKeyDef k;
        k.frame = m.first;
        k.length = 0;
        EmitKeyframeHeader(o, k, 1);
        o.I32(0);
        o.I32(int32_t(m.second.size()));
        for (const std::string& t : m.second) o.Str(t);
    }
    o.I32(int32_t(s.tracks.size()));
    for (const SeqTrackDef& t : s.tracks)
        if (!EmitTrack(o, p, t, error)) return false;
    o.I32(int32_t(s.events.size()));
    for (auto& e : s.events) o.I32(e.first), o.Str(e.second);
    o.I32(int32_t(s.moments.size()));
    // Same layout as the messages, but the text list has a fixed count of one.
    for (auto& m : s.moments) {
        SeqKeyDef k;
        k.frame = m.first;
        k.length = 0;
        EmitKeyframeHeader(o, k, 1);
        o.I32(0);
        o.I32(1);
        o.Str(m.second);
    }
    return true;
}

// Runs a writer twice: first to learn the texts, which are then written,
// then for real.
template <class F>
bool WithPool(std::vector<uint8_t>& image, F&& body, std::string* error) {
    // The collecting run writes into a copy, so its output is thrown away and a failure in it
    // leaves the image as it was. Offsets seen in that run are too low by the size of the pool and
    // must not be kept.
    std::vector<uint8_t> scratch = image;
    std::vector<std::string> wanted;
    Emit collect{scratch, nullptr, &wanted};
    if (!body(collect, error)) return false;
    std::map<std::string, uint32_t> pool;
    Emit o{image, &pool, nullptr};
    for (const std::string& s : wanted) {
        // A text used several times in one record is stored once. The pool lasts for one call, so
        // two records with the same text each get their own copy.
        if (pool.count(s)) continue;
        // The offset is that of the first character, counted from the start of the image.
        pool[s] = o.Pos();
        image.insert(image.end(), s.begin(), s.end());
        image.push_back(0);
        o.Align();
    }
    return body(o, error);
}

}  // namespace

// Takes curve and sequence blocks out of the text and passes the other lines on in *rest. At most
// one block is open at a time; curve or seq points to it. *rest is set only on success, while *out
// may already hold part of the entries when an error is returned.
bool ParseSequenceManifest(const std::string& text, SequenceProject* out, std::string* rest, std::string* error) {
    std::istringstream in(text);
    std::string line;
    std::ostringstream keep;
    CurveDef* curve = nullptr;
    SequenceDef* seq = nullptr;
    // The open tracks, outermost first. A new track goes into the list of the innermost one, so a
    // vector that holds an open track does not grow while it is open and these pointers stay
    // valid.
    std::vector<SeqTrackDef*> stack;
    int n = 0;
    try {
        while (std::getline(in, line)) {
            ++n;
            const std::vector<std::string> w = Words(line);
            auto bad = [&](const std::string& m) { return Fail(error, "line " + std::to_string(n) + ": " + m); };
            if (curve) {
                if (w.empty() || w[0][0] == '#') continue;
                if (w[0] == "endcurve") curve = nullptr;
                else if (w[0] == "channel" && w.size() >= 4)
                    curve->channels.push_back({w[1], I(w[2]), I(w[3]), {}});
                else if (w[0] == "point" && w.size() >= 3 && !curve->channels.empty()) {
                    CurvePointDef pt{F(w[1]), F(w[2])};
                    // The four tangent numbers are taken together or not at all; with fewer, the
                    // point keeps its defaults.
                    if (w.size() >= 7) pt.inX = F(w[3]), pt.inV = F(w[4]), pt.outX = F(w[5]), pt.outV = F(w[6]);
                    curve->channels.back().points.push_back(pt);
                } else
                    return bad("unknown curve line: " + line);
                continue;
            }
            if (seq) {
                if (w.empty() || w[0][0] == '#') continue;
                // With a track still open, "end" falls through to the unknown-line error, which
                // catches a missing endtrack.
                if (w[0] == "end" && stack.empty()) {
                    seq = nullptr;
                } else if (w[0] == "endtrack" && !stack.empty()) {
                    stack.pop_back();
                } else if (w[0] == "message" && w.size() >= 3) {
                    const float f = F(w[1]);
                    // Consecutive messages at the same frame share one keyframe, as the record
                    // holds a list of texts for each.
                    if (seq->messages.empty() || seq->messages.back().first != f) seq->messages.push_back({f, {}});
                    // Taken from the raw line rather than the words, so spaces inside the message
                    // are kept.
                    seq->messages.back().second.push_back(After(line, 2));
                } else if (w[0] == "moment" && w.size() >= 3) {
                    seq->moments.push_back({F(w[1]), w[2]});
                } else if (w[0] == "event" && w.size() >= 3) {
                    seq->events.push_back({I(w[1]), w[2]});
                } else if (w[0] == "track" && w.size() >= 3) {
                    std::vector<SeqTrackDef>& list = stack.empty() ? seq->tracks : stack.back()->tracks;
                    list.push_back({});
                    SeqTrackDef& t = list.back();
                    t.kind = w[1];
                    t.name = w[2];
                    for (size_t i = 3; i < w.size(); ++i) {
                        if (w[i] == "creation") t.creation = true;
                        else if (w[i] == "invisible") t.invisible = true;
                        else if (w[i] == "disable") t.disable = true;
                        else if (i + 1 < w.size() && w[i] == "subtype") t.subType = I(w[++i]);
                        else if (i + 1 < w.size() && w[i] == "traits") t.traits = I(w[++i]);
                        else if (i + 1 < w.size() && w[i] == "interp") t.interpolation = I(w[++i]);
                        else if (i + 1 < w.size() && w[i] == "link") t.link = I(w[++i]);
                        else if (i + 1 < w.size() && w[i] == "owncurve") t.ownedCurves.push_back(w[++i]);
                        else return bad("unknown track option " + w[i]);
                    }
                    stack.push_back(&t);
                } else if (w[0] == "key" && w.size() >= 4 && !stack.empty()) {
                    SeqKeyDef k;
                    k.frame = F(w[1]);
                    k.length = F(w[2]);
                    size_t i = 3;
                    // The optional word shifts the rest by one: key 0 10 stretch 2 1.5 gives frame
                    // 0, length 10, channel 2 and the single field 1.5, and without it the channel
                    // is the fourth word.
                    if (w[i] == "stretch") k.stretch = true, ++i;
                    if (i >= w.size()) return bad("key without channel");
                    k.channel = I(w[i++]);
                    k.fields.assign(w.begin() + long(i), w.end());
                    stack.back()->keys.push_back(k);
                } else {
                    return bad("unknown sequence line: " + line);
                }
                continue;
            }
            if (!w.empty() && w[0] == "curve" && w.size() >= 2) {
                out->curves.push_back({w[1], {}});
                curve = &out->curves.back();
            } else if (!w.empty() && w[0] == "sequence" && w.size() >= 2) {
                out->sequences.push_back({});
                seq = &out->sequences.back();
                seq->name = w[1];
                for (size_t i = 2; i + 1 < w.size(); ++i) {
                    if (w[i] == "length") seq->length = F(w[++i]);
                    else if (w[i] == "speed") seq->speed = F(w[++i]);
                    else if (w[i] == "speedtype") seq->speedType = I(w[++i]);
                    else if (w[i] == "loop") seq->loop = I(w[++i]);
                    else if (w[i] == "volume") seq->volume = F(w[++i]);
                    else if (w[i] == "origin" && i + 2 < w.size()) seq->originX = I(w[++i]), seq->originY = I(w[++i]);
                    else if (w[i] == "sprite") seq->sprite = I(w[++i]);
                    else return bad("unknown sequence option " + w[i]);
                }
            } else {
                // Blank lines and comments outside the blocks are kept too; lines inside a block
                // are dropped.
                keep << line << "\n";
            }
        }
    } catch (const std::exception&) {
        // The number conversions throw on text without digits or on values out of range; n is
        // still the line being read.
        return Fail(error, "line " + std::to_string(n) + ": bad number");
    }
    if (curve || seq) return Fail(error, "curve or sequence without its end");
    *rest = keep.str();
    return true;
}

bool AppendSequenceChunks(const SequenceProject& p, std::vector<uint8_t>* image, std::string* error) {
    if (p.Empty()) return true;
    if (image->size() < 8 || std::memcmp(image->data(), "FORM", 4) != 0) return Fail(error, "not a game image");
    // Appends one chunk: id, size, a version word of 1, the count, a table of absolute record
    // offsets, then the records. Size and table are written as zeros and filled in once known.
    auto chunk = [&](const char* id, size_t count, auto&& record, auto&& extra) {
        std::vector<uint8_t>& b = *image;
        b.insert(b.end(), id, id + 4);
        // Positions are kept as indices because the appends below can move the vector's storage.
        const size_t sizeAt = b.size();
        b.insert(b.end(), 4, 0);
        const size_t start = b.size();
        Emit head{b, nullptr, nullptr};
        head.U32(1);
        head.I32(int32_t(count));
        const size_t table = b.size();
        b.insert(b.end(), 4 * count, 0);
        for (size_t i = 0; i < count; ++i) {
            // Texts first, then the record they serve.
            size_t recordAt = 0;
            if (!WithPool(b, [&](Emit& o, std::string* err) {
                    // Set in both runs; the second one overwrites the first, leaving the offset
                    // behind the record's texts.
                    recordAt = o.Pos();
                    return record(o, i, err);
                }, error))
                return false;
            const uint32_t at = uint32_t(recordAt);
            std::memcpy(&b[table + 4 * i], &at, 4);
        }
        // Runs before the size is taken, so whatever it appends counts as part of this chunk.
        if (!extra(error)) return false;
        const uint32_t size = uint32_t(b.size() - start);
        std::memcpy(&b[sizeAt], &size, 4);
        return true;
    };
    auto none = [](std::string*) { return true; };
    if (!p.curves.empty() && !chunk("ACRV", p.curves.size(), [&](Emit& o, size_t i, std::string*) {
            o.Str(p.curves[i].name);
            EmitCurveBody(o, p.curves[i]);
            return true;
        }, none))
        return false;
    std::vector<const SequenceDef*> listed, ofSprites;
    // Sequences with a sprite are left out of the table and its count. If all have one, the chunk
    // is still written with a count of 0 to hold them.
    for (const SequenceDef& s : p.sequences) (s.sprite >= 0 ? ofSprites : listed).push_back(&s);
    // Sprite sequences sit inside the chunk after the listed records; each
    // sprite record's sequence word (version 2 and later records) gets the
    // offset of the word in front of its sequence.
    auto spriteSequences = [&](std::string* err) {
        for (const SequenceDef* s : ofSprites) {
            uint32_t at = 0;
            if (!AppendSequenceRecord(p, *s, image, &at, err)) return false;
            uint32_t len = 0;
            size_t sprt = 0;
            // Steps over an 8-byte header plus the contents: a chunk at 8 with 100 bytes is
            // followed by one at 116. It has to stop at SEQN, whose size word is still zero at
            // this point, so a further step would land inside its contents.
            for (size_t c = 8; c + 8 <= image->size(); c += 8 + len) {
                std::memcpy(&len, image->data() + c + 4, 4);
                if (std::memcmp(image->data() + c, "SPRT", 4) == 0) sprt = c + 8;
                if (std::memcmp(image->data() + c, "SEQN", 4) == 0) break;
            }
            uint32_t count = 0, rec = 0, version = 0;
            if (sprt) std::memcpy(&count, image->data() + sprt, 4);
            if (!sprt || uint32_t(s->sprite) >= count) return Fail(err, "sequence " + s->name + ": no such sprite");
            // The table follows the count word, so sprite 3 has its entry at sprt + 16. The entry
            // is an offset from the start of the image and is used without adding the chunk's
            // position.
            std::memcpy(&rec, image->data() + sprt + 4 + 4 * size_t(s->sprite), 4);
            std::memcpy(&version, image->data() + rec + 0x3C, 4);
            if (version < 2) return Fail(err, "sequence " + s->name + ": the sprite record has no sequence word");
            std::memcpy(image->data() + rec + 0x4C, &at, 4);
        }
        return true;
    };
    if (!p.sequences.empty() && !chunk("SEQN", listed.size(), [&](Emit& o, size_t i, std::string* err) {
            return EmitSequence(o, p, *listed[i], err);
        }, spriteSequences))
        return false;
    // The outer size covers all but the first 8 bytes, so it is set last, after both chunks are in
    // place.
    const uint32_t form = uint32_t(image->size() - 8);
    std::memcpy(image->data() + 4, &form, 4);
    return true;
}

// Appends one sequence outside any table and returns the offset of the zero word before it, set
// only on success. It updates no chunk or file size, so the caller must do that afterwards, as
// AppendSequenceChunks does.
bool AppendSequenceRecord(const SequenceProject& p, const SequenceDef& seq, std::vector<uint8_t>* image,
                          uint32_t* offset, std::string* error) {
    uint32_t at = 0;
    return WithPool(*image, [&](Emit& o, std::string* err) {
        o.Align();
        at = o.Pos();
        o.U32(0);  // the word in front of the record
        return EmitSequence(o, p, seq, err);
    }, error) && (*offset = at, true);
}

}  // namespace kngw
