// The sequence table, sequence instances (one playing copy of a sequence
// with its head, direction, speed and per-key run-time state) and the
// evaluation nodes that an instance's update builds for the room to draw.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Matrix44.h"
#include "sprite/Font_Class.h"
#include "sequence/Sequence_Model.h"

class CSequenceInstance;

// The model pointers leading from the played sequence to one key data.
using TrackPath = std::vector<const void*>;

// The walk's current path (pushed and popped as the walks go down and up).
extern TrackPath g_SequenceTrackPath;
struct PathPush {
    explicit PathPush(const void* p) { g_SequenceTrackPath.push_back(p); }
    ~PathPush() { g_SequenceTrackPath.pop_back(); }
    PathPush(const PathPush&) = delete;
    PathPush& operator=(const PathPush&) = delete;
};

struct AudioKeyState {
    int32_t voice = -1;
    int32_t startDirection = 1;
    int32_t emitter = -1;
};
struct InstanceKeyState {
    CInstanceTrackKey* keyData = nullptr;
    int32_t objectOverride = -1;
    int32_t instanceID = -1;
    bool createdBySequence = false;
};

class TrackEvalNode : public CSequenceBaseClass {
public:
    CSequenceBaseTrack* track = nullptr;
    Matrix44 matrix{};
    float lastEvalTime = -1;
    uint8_t paramFlags = 0;
    uint64_t creationMask = 0, evaluatedMask = 0;
    float posx = 0, posy = 0, rotation = 0, scalex = 1, scaley = 1;
    float colormultiply[4] = {1, 1, 1, 1};
    float coloradd[4] = {0, 0, 0, 0};
    float xorigin = 0, yorigin = 0;
    float gain = 1, pitch = 1, falloff = 0;
    float imageindex = 0, imagespeed = 1, imageTime = 0;
    FontEffectParams textEffects;  // "enabled" is the effects-enabled flag
    // Per-kind results.
    int32_t spriteIndex = 0;   // graphic
    int32_t emitterIndex = 0;  // audio
    int32_t soundIndex = 0;    // audio (the voice)
    int32_t instanceID = 0;    // instance
    CSequence* sequence = nullptr;  // sequence track
    int32_t sequenceID = 0;
    float frameSizeX = 0, frameSizeY = 0, characterSpacing = 0;
    float lineSpacing = 0, paragraphSpacing = 0;
    Matrix44 world{};  // the world transform of the last visit
    // Graphic tracks: where the head last was inside the sprite's own
    // sequence (the sprite and the keyframe start it belonged to), so that
    // its message keys are reported once as the position passes them.
    int32_t spriteEventSprite = -1;
    float spriteEventKeyFrame = 0, spriteEventPos = 0;
    TrackEvalNode* next = nullptr;
    TrackEvalNode* parent = nullptr;
    TrackEvalNode* firstChild = nullptr;

    TrackEvalNode();
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
};

class CSequenceInstance : public CSequenceBaseClass {
public:
    int32_t index = -1;
    TrackEvalNode* evalRoot = nullptr;
    int32_t sequenceIndex = -1;
    float headPosition = 0, lastHeadPosition = 0, headDirection = 1;
    float speedScale = 1, volume = 1;
    bool paused = false, finished = false, tracksPrepared = false, wrapped = false;
    int32_t elementID = -1;
    std::map<TrackPath, AudioKeyState> audioKeys;
    std::map<TrackPath, InstanceKeyState> instanceKeys;
    std::map<int32_t, int32_t> particleSystems;
    // The key each particle track's system was made for (track id -> key).
    std::map<int32_t, const void*> particleKeys;

    CSequenceInstance();
    bool Mark(uint32_t* bitmap, uint32_t bitCount) override;
    void DetachWeakRefs() override;  // FreeAudio

    void Pause();
    void Resume();
    void ReleaseInstanceControl();
    void ReleaseInstances();
    void ReleaseAudio();
    void StopAudio();
    void FreeAudio();
    void ReleaseParticleSystems();
    void PrepareInstanceKeys(CSequenceBaseTrack* first, int32_t objectFilter, int32_t override, int32_t layerID);
    void PrepareAudioKeys(CSequenceBaseTrack* first);
};

// Destroys a particle system a particle track made (installed by the
// particle module; without it the systems are only forgotten).
extern void (*g_pfnSequenceDestroyParticleSystem)(int32_t system);

namespace CSequenceManager {
CSequence* GetSequence(int32_t index);
int32_t SequenceSlots();
int32_t SequenceCount();
CSequence* CreateSequence();
void DestroySequence(CSequence* seq);
bool ContainsSequence(const CSequence* seq);
CSequence* FindSequenceByName(const char* name);
void CollectSequenceIds(std::vector<int32_t>* out);
CSequenceInstance* GetInstance(int32_t index);
int32_t InstanceSlots();
CSequenceInstance* CreateInstance();
void DestroyInstance(CSequenceInstance* inst);
void Clear();
// Reads the "SEQN" chunk; false with a console line naming the chunk when a
// record is damaged.
bool LoadFromChunk(const uint8_t* payload, uint32_t size, const uint8_t* image, uint64_t imageSize);
}  // namespace CSequenceManager

bool Sequence_Exists(int32_t index);
const char* Sequence_GetName(int32_t index);
int32_t Sequence_Find(const char* name);

// Reads one sequence record at a file offset into a constructed sequence;
// false (with the reader's message in *error) when it is damaged.
bool Sequence_LoadFromImage(CSequence* seq, const uint8_t* image, uint64_t imageSize, uint64_t offset,
                            std::string* error);
// The game-preparation step: event functions and moment functions become
// methods.
bool Sequence_Prepare();
void Sequence_Shutdown();
