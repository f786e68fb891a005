// Writes and reads an instance's save form inside a saved game (fixed fields,
// path and timeline state, layer, own variables by id), refusing a damaged
// one, and prints the instance's fields as a text dump.
#include "sprite/Instance_Save.h"

#include <algorithm>

#include "core/Console.h"
#include "core/Hash.h"
#include "core/RValue.h"
#include "core/ValueSerialise.h"
#include "core/Buffer_SaveIO.h"
#include "core/IBuffer.h"
#include "instance/Instance.h"
#include "sprite/Instance_Collision.h"
#include "instance/Instance_Services.h"
#include "vm/Code_Variable.h"
#include "vm/Variable_Access.h"

namespace {

using saveio::Put;
using saveio::PutS;
using saveio::PutU;
using saveio::PutF;
using saveio::PutB;
using saveio::PutText;
using saveio::Reader;

}  // namespace

// Turns an instance into a flat run of values in a buffer and back, and prints much of the same
// state as text. The order of the calls in Instance_Serialise is the format itself, so a field
// added, dropped or moved there must change at the same place in Instance_Deserialise. Path state
// and own variables vary in length, so a marker and a count tell the reader what follows. The
// reader tests for a failed read at chosen points, not after each field.
void Instance_Serialise(CInstance* i, IBuffer* b) {
    if (i->m_Instflags & INSTFLAG_BBOX_DIRTY) Compute_BoundingBox(i, true);
    PutS(b, i->i_id);
    // The parity bit stays out of the form; the reader sets the pre-step state through
    // WithPreStepDone instead.
    PutU(b, i->m_Instflags & ~INSTFLAG_PRESTEP_PARITY);
    PutS(b, i->i_objectindex);
    PutS(b, i->i_spriteindex);
    PutF(b, i->i_imageindex);
    PutF(b, i->i_imagespeed);
    PutF(b, i->i_imagescalex);
    PutF(b, i->i_imagescaley);
    PutF(b, i->i_imageangle);
    PutF(b, i->i_imagealpha);
    PutU(b, i->i_imageblend);
    PutS(b, i->i_maskindex);
    PutF(b, i->i_depth);
    PutF(b, i->i_x);
    PutF(b, i->i_y);
    PutF(b, i->i_xstart);
    PutF(b, i->i_ystart);
    PutF(b, i->i_xprevious);
    PutF(b, i->i_yprevious);
    PutF(b, i->i_direction);
    PutF(b, i->i_speed);
    PutF(b, i->i_friction);
    PutF(b, i->i_gravitydir);
    PutF(b, i->i_gravity);
    PutF(b, i->i_hspeed);
    PutF(b, i->i_vspeed);
    // The box is stored as left, right, top, bottom, not in array order, and the reader follows
    // the same order.
    PutF(b, i->i_bbox[0]);
    PutF(b, i->i_bbox[2]);
    PutF(b, i->i_bbox[1]);
    PutF(b, i->i_bbox[3]);
    PutS(b, (i->m_Instflags & INSTFLAG_PERSISTENT) ? 1 : 0);
    for (int k = 0; k < kInstanceAlarmCount; ++k) PutS(b, i->i_timer[k]);
    if (InstancePathTimeline* p = i->pPath) {
        PutS(b, 1);
        PutS(b, p->i_pathindex);
        PutF(b, p->i_pathposition);
        PutF(b, p->i_pathpositionprevious);
        PutF(b, p->i_pathspeed);
        PutF(b, p->i_pathscale);
        PutF(b, p->i_pathorientation);
        PutS(b, p->i_pathend);
        PutF(b, p->i_pathxstart);
        PutF(b, p->i_pathystart);
        PutS(b, p->i_timelineindex);
        PutF(b, p->i_timelineprevposition);
        PutF(b, p->i_timelineposition);
        PutF(b, p->i_timelinespeed);
    } else {
        // The 0 takes the place of the whole block, so the reader goes straight on to the layer.
        PutS(b, 0);
    }
    PutS(b, i->layer);
    PropertyMap* map = i->m_properties;
    if (!map) {
        PutS(b, 0);
        return;
    }
    // Count must equal the number of occupied entries in the loop below, since the reader takes
    // exactly that many id and value pairs. Size is the range of table positions, empty ones
    // included.
    PutS(b, map->Count());
    for (int k = 0; k < map->Size(); ++k) {
        auto& e = map->EntryAt(k);
        if (!e.Occupied()) continue;
        PutS(b, e.key);
        // The cell from SlotCell takes precedence over the map's own value. If neither exists,
        // undefined is written, so that each id is still followed by a value and the pairs stay in
        // step.
        RValue* cell = i->SlotCell(e.key);
        if (!cell) cell = e.value;
        RValue undef;
        RValue_InitUndefined(&undef);
        RValue_Serialise(cell ? cell : &undef, b);
    }
}

bool Instance_Deserialise(CInstance* i, IBuffer* b, bool joinObjectList) {
    Reader r{b};
    i->i_id = r.S();
    const uint32_t flags = r.U();
    // Whether the instance is on a layer is a fact of the running room, so that bit is kept from
    // the live instance and the other flags come from the form.
    i->m_Instflags = i->WithPreStepDone((flags & ~INSTFLAG_ON_LAYER) | (i->m_Instflags & INSTFLAG_ON_LAYER));
    const int32_t object = r.S();
    // Tested before the object index is used, so that a failed read does not attach the instance
    // to a wrong object.
    if (!r.ok) return false;
    // A deactivated instance does not join the object's list, even when the caller asks for it.
    // The flags must therefore be set before this call.
    i->SetObjectIndex(object, joinObjectList && !(i->m_Instflags & INSTFLAG_DEACTIVATED));
    i->i_lastImageNumber = -1;
    i->StoreSpriteIndex(r.S());
    i->i_imageindex = r.F();
    i->i_imagespeed = r.F();
    i->i_imagescalex = r.F();
    i->i_imagescaley = r.F();
    i->i_imageangle = r.F();
    i->i_imagealpha = r.F();
    i->i_imageblend = r.U();
    i->i_maskindex = r.S();
    i->i_depth = r.F();
    i->i_x = r.F();
    i->i_y = r.F();
    i->i_xstart = r.F();
    i->i_ystart = r.F();
    i->i_xprevious = r.F();
    i->i_yprevious = r.F();
    i->i_direction = r.F();
    i->i_speed = r.F();
    i->i_friction = r.F();
    i->i_gravitydir = r.F();
    i->i_gravity = r.F();
    i->i_hspeed = r.F();
    i->i_vspeed = r.F();
    // The speeds above were stored straight into the fields, without the setters, so the write is
    // reported here once for all of them.
    Instance_NoteMotionWrite();
    i->i_bbox[0] = r.F();
    i->i_bbox[2] = r.F();
    i->i_bbox[1] = r.F();
    i->i_bbox[3] = r.F();
    // The separately stored value has the last word over the persistent bit in the flags.
    if (r.S() != 0) i->m_Instflags |= INSTFLAG_PERSISTENT;
    else i->m_Instflags &= ~INSTFLAG_PERSISTENT;
    for (int k = 0; k < kInstanceAlarmCount; ++k) i->i_timer[k] = r.S();
    // Tested before the marker is read, so a buffer that has already run out does not lead into
    // the path block.
    if (!r.ok) return false;
    if (r.S() != 0) {
        InstancePathTimeline* p = i->PathTimeline();
        p->i_pathindex = r.S();
        // Path positions are fractions from 0 to 1; a stored 1.2 becomes 1.
        p->i_pathposition = std::clamp(r.F(), 0.0f, 1.0f);
        p->i_pathpositionprevious = std::clamp(r.F(), 0.0f, 1.0f);
        p->i_pathspeed = r.F();
        p->i_pathscale = r.F();
        p->i_pathorientation = r.F();
        p->i_pathend = r.S();
        p->i_pathxstart = r.F();
        p->i_pathystart = r.F();
        p->i_timelineindex = r.S();
        p->i_timelineprevposition = r.F();
        p->i_timelineposition = r.F();
        p->i_timelinespeed = r.F();
    }
    i->layer = r.S();
    // The limit is 4 bytes of id plus 4 of tag for each variable: with 40 bytes left, a count of 5
    // passes and 6 is refused.
    const int32_t n = r.S();
    // Each variable takes at least an id and a value tag: a count the rest
    // of the buffer cannot hold is damage, not a reason to loop for long.
    if (!r.ok || n < 0 || n > b->Remaining() / 8) return false;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t id = r.S();
        if (!r.ok) return false;
        // An existing cell is overwritten in place, and a new one is made only when there is none.
        // Variables the instance has but the form lacks are left as they are.
        RValue* cell = i->SlotCell(id);
        if (!cell) cell = i->FindOrAllocSlot(id);
        if (!cell) return false;
        // A bad value ends the load at once, because the start of the next id would no longer be
        // known.
        if (!RValue_Deserialise(cell, b)) return false;
    }
    return true;
}

void Instance_DebugDump(CInstance* i, tagIConsole* c) {
    const char* spriteName = g_InstanceServices.spriteName ? g_InstanceServices.spriteName(i->i_spriteindex) : nullptr;
    // The name hook may be unset or find nothing; a null pointer must not reach %s.
    if (!spriteName) spriteName = "";
    c->Output("i_id                   = %d\n", i->i_id);
    c->Output("i_spriteindex          = %d(%s)\n", i->i_spriteindex, spriteName);
    c->Output("i_imageindex           = %f\n", (double)i->i_imageindex);
    c->Output("i_imagespeed           = %f\n", (double)i->i_imagespeed);
    c->Output("i_imagescalex          = %f\n", (double)i->i_imagescalex);
    c->Output("i_imagescaley          = %f\n", (double)i->i_imagescaley);
    c->Output("i_imageangle           = %f\n", (double)i->i_imageangle);
    c->Output("i_imagealpha           = %f\n", (double)i->i_imagealpha);
    // Printed as signed, so a blend with the top bit set shows as negative: 0xFFFFFFFF prints -1.
    c->Output("i_imageblend           = %d\n", (int)i->i_imageblend);
    c->Output("i_maskindex            = %d\n", i->i_maskindex);
    c->Output("i_depth                = %f\n", (double)i->i_depth);
    c->Output("i_x                    = %f\n", (double)i->i_x);
    c->Output("i_y                    = %f\n", (double)i->i_y);
    c->Output("i_xstart               = %f\n", (double)i->i_xstart);
    c->Output("i_ystart               = %f\n", (double)i->i_ystart);
    c->Output("i_xprevious            = %f\n", (double)i->i_xprevious);
    c->Output("i_yprevious            = %f\n", (double)i->i_yprevious);
    c->Output("i_direction            = %f\n", (double)i->i_direction);
    c->Output("i_speed                = %f\n", (double)i->i_speed);
    c->Output("i_friction             = %f\n", (double)i->i_friction);
    c->Output("i_gravitydir           = %f\n", (double)i->i_gravitydir);
    c->Output("i_gravity              = %f\n", (double)i->i_gravity);
    c->Output("i_hspeed               = %f\n", (double)i->i_hspeed);
    c->Output("i_vspeed               = %f\n", (double)i->i_vspeed);
    // The cast drops the fraction towards zero, so 12.75 prints as 12 and -0.5 as 0; the dump can
    // hide a box that is off whole pixels.
    c->Output("i_bbox.left            = %d\n", (int)i->i_bbox[0]);
    c->Output("i_bbox.right           = %d\n", (int)i->i_bbox[2]);
    c->Output("i_bbox.top             = %d\n", (int)i->i_bbox[1]);
    c->Output("i_bbox.bottom          = %d\n", (int)i->i_bbox[3]);
    c->Output("i_objindex             = %d\n", i->i_objectindex);
    for (int k = 0; k < kInstanceAlarmCount; ++k) c->Output("i_timer[%d]           = %d\n", k, i->i_timer[k]);
    PropertyMap* map = i->m_properties;
    if (!map) return;
    for (int k = 0; k < map->Size(); ++k) {
        auto& e = map->EntryAt(k);
        if (!e.Occupied()) continue;
        RValue* cell = i->SlotCell(e.key);
        if (!cell) cell = e.value;
        // Variables without a value are left out here, while the save form writes an entry for
        // each occupied one.
        if (!cell || cell->Kind() == VALUE_UNSET) continue;
        const char* name = Variable_GetName(-1, e.key);
        c->Output("%s = ", name ? name : "");
        RValue_DebugPrint(c, cell);
        c->Output("\n");
    }
}
