// Drawing sequence elements in the room's layer walk.
#pragma once
#include <cstdint>

class CRoom;
class CLayer;
class CSequenceInstance;
class CSequenceBaseTrack;
struct CLayerSequenceElement;

// Re-evaluates a changed element without advancing it, then draws its
// tracks under the element's transform.
void Layer_DrawSequenceElement(CRoom* room, CLayer* layer, CLayerSequenceElement* el);
// Particle tracks: the particle module makes the system of the key at the
// head (a sequence of the given length) and draws it; until it installs
// this, particle tracks draw nothing.
extern void (*g_pfnSequenceDrawParticleTrack)(CSequenceInstance* inst, CSequenceBaseTrack* track, uint32_t colour,
                                              float alpha, float head, float length);
