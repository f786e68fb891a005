// Sequence playback on room layers: element instances, the per-step update
// with its evaluation tree, the event queues and their dispatch, and the
// sequence hooks of the game step.
#pragma once
#include <cstdint>

#include "core/Matrix44.h"

class CInstance;
class CRoom;
class CSequence;
class CSequenceInstance;
class CSequenceBaseTrack;
struct CLayerSequenceElement;
struct CLayerSpriteElement;

// The map of the broadcast being dispatched (-1 when none): the sequence
// instance's "event_data".
extern int32_t g_SequenceEventData;
// Particle tracks: the particle module installs the work of placing and
// stepping a track's system (the key at the head of a sequence of the given
// length); until then particle tracks do nothing.
extern void (*g_pfnSequenceParticleTrack)(CSequenceInstance* inst, CSequenceBaseTrack* track, const Matrix44* world,
                                          float head, float length);

// The game's frame rate as sequences count it (frames per second).
double Sequence_FrameRate();

bool Sequence_CreateElementInstance(CRoom* room, CLayerSequenceElement* el);
void Sequence_DestroyElementInstance(CRoom* room, CLayerSequenceElement* el);
// One element's update: advance (unless noAdvance), wrap, evaluate, collect
// events. A changed element is re-evaluated even when it does not advance.
void Sequence_UpdateElement(CLayerSequenceElement* el, bool noAdvance);
// The step hook: every sequence element of the room, then the queued
// message and moment events.
void Sequence_UpdateAll(CRoom* room);
// Queues the message keys of a sprite's own sequence passed between two
// positions ("sprite event" broadcasts after the Step events).
void Sequence_CollectSpriteEvents(CSequence* seq, int32_t value, double fps, float factor, float direction, float from,
                                  float to);
void Sequence_DispatchSpriteMessageEvents();
// Calls the named event method of every playing sequence element of the room.
void Sequence_PerformEvent(CRoom* room, int32_t type, int32_t subtype);
void Sequence_PerformInstanceEvent(CSequenceInstance* inst, int32_t type, int32_t subtype);
// Room sprite elements whose sprite is made from a sequence: one step along
// it (frame from its frames track, message keys queued with the element's
// id), and the head position an image index names.
bool Sequence_StepSpriteElement(CLayerSpriteElement* el, double fps);
bool Sequence_SpriteIndexToHead(int32_t sprite, float* index, float* head);
// The animation step of an instance whose sprite is made from a sequence:
// the head follows image_index when a script moved it, advances by the
// sequence's speed, wraps by its play mode (Animation End when it passes an
// end), gives the frame and queues the message keys passed.
bool Sequence_AnimateInstance(CInstance* inst);
// Marks a game instance as placed and driven by a sequence instance, which
// becomes its owner.
void Sequence_BindInstance(CInstance* i, CSequenceInstance* owner);
// Installs the element hooks and the step hooks.
void Sequence_InstallPlayback();
