// Rooms for the game-file writer: the "ROOM" chunk with room settings, views,
// legacy backgrounds, instances, legacy tiles and layers.
//
// Manifest directives (taken out of the manifest before the rest is read):
//   room NAME                 until "end":
//       size W H | speed N | colour N | caption TEXT...
//       persistent | nocolour | views | clearviews | noclear
//       code UNIT                 the room's creation code
//       sequences INDEX...        sequences the room plays on its own (the
//                                 record becomes version 3 with their list)
//       background SLOT INDEX X Y [visible] [foreground] [htile] [vtile]
//                  [stretch] [hspeed N] [vspeed N]
//       view SLOT VX VY VW VH PX PY PW PH [hidden] [follow OBJECT]
//                  [border H V] [speed H V]
//       instance OBJECT X Y [id N] [scale SX SY] [speed S] [frame N]
//                  [colour ABGR] [rotation DEG] [layer NAME]
//                  [code UNIT] [precode UNIT]   creation / pre-creation code
//       tile BACKGROUND X Y LEFT TOP W H DEPTH [id N] [scale SX SY] [colour ABGR]
//       layer NAME DEPTH KIND [id N] [offset X Y] [speed H V] [hidden]
//           KIND: instances | empty | assets | effect
//                 | background SPRITE [htile] [vtile] [stretch] [colour ABGR]
//                 | tiles SET W H     (cells follow on "cells" lines)
//           [fx TYPE]             the layer's stored effect type
//       fxparam NAME NUMBER...    number parameters of the last layer's effect
//       cells WORD...             tile words of the last tiles layer, row by row
//       sprite NAME SPRITE X Y    a sprite element on the last assets layer
//       seqelement NAME SEQUENCE X Y  a sequence element on the last assets layer
//       psystem NAME SYSTEM X Y [scale SX SY] [angle DEG] [colour ABGR]
//                                 a particle-system element (SYSTEM: the psys
//                                 asset index) on the last assets layer
//   end
// OBJECT is an object name of the manifest or an index. Instances without
// an id get 100001, 100002, ... in file order; an instance joins the named
// instances layer, or the room's first instances layer.
// The chunk is appended after everything else, so its records can name
// absolute offsets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kngw {

struct Project;

struct RoomBackgroundDef {
    int32_t slot = 0, index = -1, x = 0, y = 0, hspeed = 0, vspeed = 0;
    bool visible = false, foreground = false, htiled = false, vtiled = false, stretch = false;
};
struct RoomViewDef {
    int32_t slot = 0;
    int32_t view[4] = {0, 0, 640, 480};
    int32_t port[4] = {0, 0, 640, 480};
    int32_t hborder = 32, vborder = 32, hspeed = -1, vspeed = -1;
    bool visible = true;
    std::string follow;  // object name or index; empty: none
};
struct RoomInstanceDef {
    std::string object;
    int32_t x = 0, y = 0, id = 0;  // id 0: assigned
    float xscale = 1, yscale = 1, imageSpeed = 1, rotation = 0;
    int32_t frame = 0;
    uint32_t colour = 0xFFFFFFFF;
    std::string layer;
    std::string code, preCode;  // code unit names; empty: none
};
struct RoomTileDef {
    int32_t background = 0, x = 0, y = 0, left = 0, top = 0, width = 0, height = 0, depth = 0, id = 0;
    float xscale = 1, yscale = 1;
    uint32_t colour = 0xFFFFFFFF;
};
struct RoomSpriteElementDef {
    std::string name;
    int32_t sprite = -1, x = 0, y = 0;
};
struct RoomParticleElementDef {
    std::string name;
    int32_t system = -1, x = 0, y = 0;
    float xscale = 1, yscale = 1, angle = 0;
    uint32_t colour = 0xFFFFFFFF;
};
struct RoomLayerDef {
    std::string name;
    int32_t id = -1;  // -1: assigned
    int32_t depth = 0;
    int32_t kind = 5;  // 1 background, 2 instances, 3 assets, 4 tiles, 5 empty, 6 effect
    float xoffset = 0, yoffset = 0, hspeed = 0, vspeed = 0;
    bool visible = true;
    // background
    int32_t sprite = -1;
    bool htiled = false, vtiled = false, stretch = false;
    uint32_t colour = 0xFFFFFFFF;
    // tiles
    int32_t tileSet = -1, width = 0, height = 0;
    std::vector<uint32_t> cells;
    // assets
    std::vector<RoomSpriteElementDef> sprites;
    std::vector<RoomSpriteElementDef> sequences;  // sprite = the sequence index
    std::vector<RoomParticleElementDef> particles;
    // stored effect: type name (empty: none) and (name, value text) parameters
    // of number kind
    std::string fx;
    std::vector<std::pair<std::string, std::string>> fxParams;
};
struct RoomDef {
    std::string name, caption;
    std::string code;  // creation code unit; empty: none
    int32_t width = 640, height = 480, speed = 30;
    uint32_t colour = 0;
    bool persistent = false, showColour = true, views = false, clearViews = false, clearDisplay = true;
    // "physics [gx gy scale]": the room has a physics world.
    bool physics = false;
    float gravityX = 0, gravityY = 10, pixelsToMetres = 0.1f;
    std::vector<RoomBackgroundDef> backgrounds;
    std::vector<RoomViewDef> viewDefs;
    std::vector<RoomInstanceDef> instances;
    std::vector<RoomTileDef> tiles;
    std::vector<RoomLayerDef> layers;
    std::vector<int32_t> sequences;  // "sequences": listed in the record
};

// Reads the room directives; every other line goes to *rest unchanged (line
// numbers kept).
bool ParseRoomManifest(const std::string& text, std::vector<RoomDef>* rooms, std::string* rest, std::string* error);
// Appends the "ROOM" chunk to a finished game image. Object names are looked
// up in the project's objects.
bool AppendRoomChunk(const std::vector<RoomDef>& rooms, const Project& project, std::vector<uint8_t>* image,
                     std::string* error);
// BuildProject with sprites, backgrounds, rooms and extensions; the debug
// side file (line tables and source texts) is written beside the game.
bool BuildProjectWithRooms(const std::string& manifestPath, const std::string& outPath, std::string* error);

}  // namespace kngw
