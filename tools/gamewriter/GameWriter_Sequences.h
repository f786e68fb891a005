// Sequences and animation curves for the game-file writer: the "ACRV" chunk
// and the "SEQN" chunk from a readable project text.
//
// Directives (taken out of the manifest before the rest is read):
//   curve NAME                       a curve of the ACRV chunk (index = order);
//       channel NAME TYPE ITERATIONS   until the next channel or "endcurve":
//       point X VALUE [INX INV OUTX OUTV]
//   endcurve
//   sequence NAME [length L] [speed S] [speedtype T] [loop M] [origin X Y] [volume V] [sprite N]
//                                    ("sprite N": the sequence sprite N is made from, written
//                                    inside the SEQN chunk but not listed, its offset put into
//                                    sprite record N of the SPRT chunk)
//       message FRAME TEXT           a message key (channel 0); texts at one frame join one key
//       moment FRAME FUNCTION        a moment key calling a script
//       event NUMBER FUNCTION        an event function (0 create ... 6 async system)
//       track KIND NAME [subtype N] [traits N] [creation] [interp N] [link ID] [invisible] [disable]
//                        [owncurve CURVE]   (KIND without its two-letter prefix, e.g. RealTrack)
//           key FRAME LENGTH [stretch] CHANNEL FIELDS...
//                 graphic/instance/particle/sequence/spriteframes/bool: one integer
//                 string: TEXT; audio: SOUND EMITTER MODE; text: FONT ALIGN WRAP TEXT
//                 real: VALUE [curve INDEX | embed CURVE]; colour: COLOUR [curve INDEX | embed CURVE]
//           track ... endtrack       sub-tracks nest
//       endtrack
//   end
// Tracks get their runner ids in file order (depth first, sub-tracks before
// their parent's keys), counted across sequences, for "link ID".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct CurvePointDef {
    float x = 0, value = 0, inX = 0, inV = 0, outX = 0, outV = 0;
};
struct CurveChannelDef {
    std::string name;
    int32_t type = 0, iterations = 16;
    std::vector<CurvePointDef> points;
};
struct CurveDef {
    std::string name;
    std::vector<CurveChannelDef> channels;
};
struct SeqKeyDef {
    float frame = 0, length = 1;
    bool stretch = false;
    int32_t channel = 0;
    std::vector<std::string> fields;
};
struct SeqTrackDef {
    std::string kind, name;
    int32_t subType = 0, traits = 0, interpolation = 1, link = -1;
    bool creation = false, invisible = false, disable = false;
    std::vector<std::string> ownedCurves;
    std::vector<SeqKeyDef> keys;
    std::vector<SeqTrackDef> tracks;
};
struct SequenceDef {
    std::string name;
    float length = 60, speed = 30, volume = 1;
    int32_t speedType = 0, loop = 0, originX = 0, originY = 0;
    int32_t sprite = -1;  // >= 0: the sequence of that sprite record
    std::vector<std::pair<float, std::vector<std::string>>> messages;
    std::vector<std::pair<float, std::string>> moments;
    std::vector<std::pair<int32_t, std::string>> events;
    std::vector<SeqTrackDef> tracks;
};
struct SequenceProject {
    std::vector<CurveDef> curves;
    std::vector<SequenceDef> sequences;
    bool Empty() const { return curves.empty() && sequences.empty(); }
};

bool ParseSequenceManifest(const std::string& text, SequenceProject* out, std::string* rest, std::string* error);
// Appends ACRV (when curves are named) and SEQN (when sequences are) to a game image.
bool AppendSequenceChunks(const SequenceProject& project, std::vector<uint8_t>* image, std::string* error);
// One sequence record placed at the end of the image (for a sprite record's
// sequence: the returned offset is the word in front of the record).
bool AppendSequenceRecord(const SequenceProject& project, const SequenceDef& seq, std::vector<uint8_t>* image,
                          uint32_t* offset, std::string* error);

}  // namespace kngw
