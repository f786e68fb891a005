// How the sequence module joins the runner: its chunk readers (curves are
// read before sprites and sequences whatever the file order, so curve i of
// the "ACRV" chunk sits in table slot i and embedded curves come after),
// the sequences that sprite records carry, the preparation step and the
// shutdown.
#include "sequence/Sequence_Services.h"

#include <cstring>
#include <map>

#include "core/Prefault.h"
#include "core/Console.h"
#include "core/GC.h"
#include "core/GCObjects.h"
#include "linux/Dialog_X11.h"
#include "game/Kestrelon.h"
#include "room/Room_Class.h"
#include "room/Room_Layers.h"
#include "game/Runner_Form.h"
#include "sequence/AnimCurve.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Play.h"
#include "sequence/Sequence_Reader.h"
#include "sprite/Sprite_Class.h"
#include "sprite/Sprite_Main.h"

namespace {

bool s_curvesRead = false;
bool (*s_prevPrepareGame)() = nullptr;
KN_STARTUP_WRITTEN std::map<int, CSequence*> s_spriteSequences;

// Reads the image's "ACRV" chunk once, wherever it sits.
bool EnsureCurves(const uint8_t* image, uint64_t size) {
    if (s_curvesRead) return true;
    s_curvesRead = true;
    uint32_t len = 0;
    const uint8_t* acrv = SeqReader_FindChunk(image, size, "ACRV", &len);
    return !acrv || !len || CAnimCurveManager::LoadFromChunk(acrv, len, image, size);
}

bool ReadAcrv(uint8_t*, uint32_t, uint8_t* image, uint32_t imageSize) { return EnsureCurves(image, imageSize); }

// The "SEQN" payload read last: a room that lists sequences may have read
// it ahead of the chunk pass, which then passes over it. A table emptied
// since (another game) reads it again.
const uint8_t* s_seqnRead = nullptr;

bool ReadSeqn(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    if (payload == s_seqnRead && CSequenceManager::SequenceSlots() > 0) return true;
    s_seqnRead = payload;
    if (!EnsureCurves(image, imageSize)) return false;
    if (!CSequenceManager::LoadFromChunk(payload, size, image, imageSize)) {
        g_GameForm.failed = true;
        return false;
    }
    return true;
}

// A room that lists sequences may come before the "SEQN" chunk: the
// sequences are read first, once.
bool EnsureSequences() {
    if (!g_GameForm.image) return true;
    uint32_t len = 0;
    const uint8_t* seqn = SeqReader_FindChunk(g_GameForm.image, g_GameForm.size, "SEQN", &len);
    if (!seqn || !len) return true;
    return ReadSeqn(const_cast<uint8_t*>(seqn), len, g_GameForm.image, uint32_t(g_GameForm.size));
}

// The sequences a room record lists: a layer "Sequence" at depth 0 with
// one element per listed index that names a sequence, at (0, 0).
void AddRoomSequences(CRoom* room, const int32_t* indices, int32_t count) {
    if (!room || !indices || count <= 0) return;
    if (!EnsureSequences()) return;
    CLayer* layer = CLayerManager::AddLayer(room, 0, "Sequence");
    if (!layer) return;
    CLayerManager::RaiseLoadedLayerCeiling(layer->m_id);
    const int32_t slots = CSequenceManager::SequenceSlots(), loaded = CSequenceManager::SequenceCount();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t index = indices[i];
        if (index < 0 || index >= loaded || index >= slots || !CSequenceManager::GetSequence(index)) continue;
        CLayerSequenceElement* el = CLayerManager::NewSequenceElement();
        el->m_sequenceIndex = index;
        el->m_instanceIndex = -1;
        el->m_x = el->m_y = 0;
        CLayerManager::AddNewElement(room, layer, el, false);
    }
}

bool (*s_prevSpriteReader)(uint8_t*, uint32_t, uint8_t*, uint32_t) = nullptr;

// Sprites first, then the sequence each sprite record carries (the record
// starts one word after the stored offset).
bool ReadSprt(uint8_t* payload, uint32_t size, uint8_t* image, uint32_t imageSize) {
    if (!EnsureCurves(image, imageSize)) return false;
    const bool ok = s_prevSpriteReader ? s_prevSpriteReader(payload, size, image, imageSize) : true;
    for (int i = 0; i < Sprite_Count(); ++i) {
        CSprite* spr = Sprite_Data(i);
        if (!spr || !spr->HasSequence()) continue;
        CSequence* seq = new CSequence();
        GC_AddRoot(seq);
        s_spriteSequences[i] = seq;
        std::string error;
        if (!Sequence_LoadFromImage(seq, image, imageSize, uint64_t(spr->m_sequenceOffset) + 4, &error)) {
            g_pConsole->Output("SPRT: the sequence of sprite %d is damaged: %s\n", i, error.c_str());
            g_GameForm.failed = true;
            return false;
        }
    }
    return ok;
}

bool PrepareGameWithSequences() {
    if (s_prevPrepareGame && !s_prevPrepareGame()) return false;
    if (!Sequence_Prepare()) {
        ShowMessage("Failed to prepare Sequences");
        return false;
    }
    return true;
}

void Shutdown() {
    for (auto& e : s_spriteSequences) GC_RemoveRoot(e.second);
    s_spriteSequences.clear();
    Sequence_Shutdown();
    s_curvesRead = false;
    s_seqnRead = nullptr;
}

}  // namespace

bool Sequence_AnySpriteSequence() { return !s_spriteSequences.empty(); }

CSequence* Sequence_OfSprite(int sprite) {
    auto it = s_spriteSequences.find(sprite);
    return it == s_spriteSequences.end() ? nullptr : it->second;
}

void Sequence_InstallServices() {
    Chunk_SetReader("ACRV", ReadAcrv);
    Chunk_SetReader("SEQN", ReadSeqn);
    if (Chunk_GetReader("SPRT") != ReadSprt) {
        s_prevSpriteReader = Chunk_GetReader("SPRT");
        Chunk_SetReader("SPRT", ReadSprt);
    }
    if (g_RunnerHooks.prepareGame != PrepareGameWithSequences) {
        s_prevPrepareGame = g_RunnerHooks.prepareGame;
        g_RunnerHooks.prepareGame = PrepareGameWithSequences;
    }
    Sequence_InstallPlayback();
    g_RoomServices.addRoomSequences = AddRoomSequences;
    Runner_SetShutdownHook(3, Shutdown);
}
