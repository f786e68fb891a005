// Vector data blocks for the game-file writer: sprite records of vector
// sprites and whole ".zqs" files, from the readable text below.
//
// Vector text (one directive a line, '#' starts a comment; numbers are
// decimal, colours RRGGBBAA in hex; coordinates in twips, 1/20 pixel):
//   version N                 block version 4..8 (default 8)
//   jpegtables FILE           shared JPEG tables (bytes of FILE)
//   shape ID                  a shape item; until "end":
//       words A B C D         the four kept words (default 0)
//       group                 starts a style group (the first is implicit)
//       solid RRGGBBAA        fill records of the group, in order
//       gradient linear|radial A B TX C D TY [entry N] RATIO:RRGGBBAA...
//       bitmapfill MODE ID A B TX C D TY
//       emptyfill             a fill of an unknown kind
//       line RRGGBBAA         line colours of the group, in order
//       mesh FILL LINE        a mesh of the group; until "end":
//           points X Y ...            fill points
//           second V ...              the unused 16-bit array
//           triangles I J K ...       fill triangles
//           linepoints X Y ...        outline points
//           linetriangles I J K ...
//           fringe I J ...            fill fringe edges
//           fringevectors X Y ...
//           linefringe I J ...
//           linefringevectors X Y ...
//           rect L T R B              a filled rectangle (4 points, 2
//                                     triangles, 4 fringe edges and unit
//                                     outward fringe vectors)
//           outline L T R B W         a rectangle's frame W twips wide as
//                                     outline points and triangles
//           manypoints N              N more fill points at (0, 0)
//           manylinepoints N          N more outline points at (0, 0)
//       end
//   end
//   bitmap ID TYPE W H entry N        a bitmap naming frame entry N (version 8)
//   bitmap ID TYPE W H data F1 [F2 [F3]]   embedded runs from files (below 8)
//   item KIND ID              an item of another kind (nothing follows)
//   timeline WORD             the timeline's kept word (default 0)
//   bounds L R T B            timeline bounds
//   size W H                  timeline width and height (mask size)
//   frame [L R T B]           a frame and its bounds; until "end":
//       place ITEM DEPTH [clip N] [mult R G B A] [add R G B A]
//             [matrix A B TX C D TY] [hidden] [bounds L R T B]
//   end
//   mask                      a collision mask of W x H; rows of '#' (set)
//                             and '.' (clear) until "end"
//   maskruns HEX...           a mask stream given as its run bytes
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

// The block of a vector text; baseDir resolves file names. width and
// height (may be null) receive the sprite size the reader will compute.
bool BuildVectorBlock(const std::string& text, const std::string& baseDir, std::vector<uint8_t>* out,
                      std::string* error, int32_t* version = nullptr, int32_t* width = nullptr,
                      int32_t* height = nullptr, float bounds[4] = nullptr);

// The text of a strip of `quads` quads, each `step` twips wide and 200 tall,
// filled with the solid colour `rgba` (8 hex digits), its outline fringed
// outward: thin strips give the fringe and fill slivers drawing must handle.
std::string VectorStripText(int quads, int step, const char* rgba);

}  // namespace kngw
