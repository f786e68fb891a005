// Keeps the wanted and applied GPU states, their dirty bits and the saved-state
// stack, and hands only changed values to the device at Flush.
#include "graphics/RenderStateManager.h"

#include <cstring>

#include "core/Console.h"

// Holds the one global state manager and the helpers that set blending, lighting, filtering and
// texture repeat through it. Setters only record the wanted value and mark it dirty when it
// differs from what was last applied; nothing reaches the device until Flush sends the marked
// values and records them as applied. PushState copies the wanted values and textures, and
// PopState puts them back through the same setters, so a restore also costs device calls only
// where something really differs.
constinit RenderStateManager g_States;

void RenderStateManager::SetCurrent(uint32_t id, uint32_t value) {
    // A dirty bit means that wanted and applied differ. With 1 applied, setting 2 marks the state
    // and setting 1 again before Flush clears the mark, so no device call is made. There is no
    // range check here; callers must keep id inside the table.
    if (m_current[id] == value) return;
    const uint64_t bit = uint64_t(1) << id;
    if (m_applied[id] == value) m_renderDirty &= ~bit;
    else m_renderDirty |= bit;
    m_current[id] = value;
    UpdateAnyDirty();
}

void RenderStateManager::SetCurrentSampler(uint32_t k, uint32_t value) {
    if (m_currentSampler[k] == value) return;
    // Sampler values are numbered stage by stage in one flat table, with their bits spread over
    // two 64-bit words: k = 70 is bit 6 of word 1.
    const uint64_t bit = uint64_t(1) << (k & 63);
    if (m_appliedSampler[k] == value) m_samplerDirty[k >> 6] &= ~bit;
    else m_samplerDirty[k >> 6] |= bit;
    m_currentSampler[k] = value;
    UpdateAnyDirty();
}

void RenderStateManager::SetRenderState(uint32_t id, uint32_t value) {
    // Ids past the table are refused as the sampler setter refuses its own.
    if (id >= kRenderStateCount) return;
    SetCurrent(id, value);
}

void RenderStateManager::SetSamplerState(uint32_t stage, uint32_t id, uint32_t value) {
    if (stage >= kSamplerStageCount || id >= kSamplerStateCount) return;
    SetCurrentSampler(stage * kSamplerStateCount + id, value);
}

uint32_t RenderStateManager::GetSamplerState(uint32_t stage, uint32_t id) const {
    if (stage >= kSamplerStageCount || id >= kSamplerStateCount) return 0;
    return m_currentSampler[stage * kSamplerStateCount + id];
}

uint32_t RenderStateManager::GetAppliedSamplerState(uint32_t stage, uint32_t id) const {
    if (stage >= kSamplerStageCount || id >= kSamplerStateCount) return 0;
    return m_appliedSampler[stage * kSamplerStateCount + id];
}

void RenderStateManager::SetStageTexture(uint32_t stage, CDeviceTexture* texture) {
    // Only remembers the pointer. Textures have no dirty bit, so Flush does not bind them.
    if (stage < kSamplerStageCount) m_stageTexture[stage] = texture;
}

CDeviceTexture* RenderStateManager::GetStageTexture(uint32_t stage) const {
    return stage < kSamplerStageCount ? m_stageTexture[stage] : nullptr;
}

void RenderStateManager::ForgetTexture(CDeviceTexture* texture) {
    if (!texture) return;
    for (auto& t : m_stageTexture)
        if (t == texture) t = nullptr;
    // Saved entries are searched too, or a later PopState could rebind a texture that is gone.
    for (int e = 0; e < m_depth; ++e)
        for (auto& t : m_stack[e].textures)
            if (t == texture) t = nullptr;
}

void RenderStateManager::PushState() {
    // m_depth counts the saved entries and is also the index of the next free one: at depth 2,
    // entries 0 and 1 are held.
    SavedState& s = m_stack[m_depth];
    std::memcpy(s.render, m_current, sizeof s.render);
    std::memcpy(s.sampler, m_currentSampler, sizeof s.sampler);
    std::memcpy(s.textures, m_stageTexture, sizeof s.textures);
    if (m_depth >= kStateStackSize - 1) {
        g_pConsole->Output("GPU state stack has run out of space\n");
        return;
    }
    ++m_depth;
}

void RenderStateManager::PopState(bool rebind) {
    if (m_depth > 0) --m_depth;
    else g_pConsole->Output("Attempting to drop below bottom of GPU state stack\n");
    const SavedState& s = m_stack[m_depth];
    for (uint32_t id = 0; id < kRenderStateCount; ++id) SetCurrent(id, s.render[id]);
    for (uint32_t k = 0; k < kSamplerValueCount; ++k) SetCurrentSampler(k, s.sampler[k]);
    if (rebind) {
        // The batch callback runs before any texture is changed, so geometry already queued is not
        // left to pick up the restored textures.
        if (m_device.flushBatch) m_device.flushBatch();
        for (int stage = 0; stage < kSamplerStageCount; ++stage) {
            if (m_device.setTexture) m_device.setTexture(stage, s.textures[stage]);
            else m_stageTexture[stage] = s.textures[stage];
        }
    }
}

uint32_t RenderStateManager::PeekPrevState(uint32_t id) const {
    // Reads the newest saved entry without popping it. The 0 returned for an empty stack or a bad
    // id cannot be told from a stored 0.
    if (m_depth <= 0) {
        g_pConsole->Output("RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n");
        return 0;
    }
    return id < kRenderStateCount ? m_stack[m_depth - 1].render[id] : 0;
}

uint32_t RenderStateManager::PeekPrevSamplerState(uint32_t stage, uint32_t id) const {
    if (m_depth <= 0) {
        g_pConsole->Output(
            "RenderStateManager::PeekPrevSamplerState() - state stack is empty so nothing to read\n");
        return 0;
    }
    if (stage >= kSamplerStageCount || id >= kSamplerStateCount) return 0;
    return m_stack[m_depth - 1].sampler[stage * kSamplerStateCount + id];
}

void RenderStateManager::Flush() {
    if (m_renderDirty) {
        uint64_t mask = m_renderDirty;
        while (mask) {
            // Takes the lowest set bit, then the next line removes it: mask 10100 in binary gives
            // id 2, then id 4.
            const int id = __builtin_ctzll(mask);
            mask &= mask - 1;
            // ForceFlush sets all 64 bits. Ids come in rising order, so the first one past the
            // table ends the work.
            if (id >= kRenderStateCount) break;
            if (m_device.setRenderState) m_device.setRenderState(id, m_current[id]);
            // Recorded as applied even when no device callback is set.
            m_applied[id] = m_current[id];
        }
        m_renderDirty = 0;
    }
    if (m_samplerDirty[0] | m_samplerDirty[1]) {
        for (int word = 0; word < 2; ++word) {
            uint64_t mask = m_samplerDirty[word];
            while (mask) {
                const int k = word * 64 + __builtin_ctzll(mask);
                mask &= mask - 1;
                if (k >= kSamplerValueCount) break;
                // Division and remainder undo the flat numbering and give back the stage and the
                // state id.
                if (m_device.setSamplerState)
                    m_device.setSamplerState(k / kSamplerStateCount, k % kSamplerStateCount, m_currentSampler[k]);
                m_appliedSampler[k] = m_currentSampler[k];
            }
        }
        m_samplerDirty[0] = m_samplerDirty[1] = 0;
    }
    m_anyDirty = 0;
}

// Marks everything dirty so that each state is sent again whatever m_applied says, for when the
// device may no longer hold those values.
void RenderStateManager::ForceFlush() {
    m_anyDirty = ~uint64_t(0);
    m_renderDirty = ~uint64_t(0);
    m_samplerDirty[0] = m_samplerDirty[1] = ~uint64_t(0);
    Flush();
}

int RenderStateManager::WriteStates(uint8_t out[35 * 4]) const {
    // State 0 is left out, so id 3 lands at bytes 8 to 11, lowest byte first: 0x11223344 is
    // written as 44 33 22 11. The 140-byte buffer is enough only while kRenderStateCount is at
    // most 36.
    for (int id = 1; id < kRenderStateCount; ++id) {
        const uint32_t v = m_current[id];
        uint8_t* p = out + (id - 1) * 4;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    }
    return 35;
}

int RenderStateManager::WriteStates(RawWriteFn write, void* buffer) const {
    uint8_t words[35 * 4];
    WriteStates(words);
    // The callback gets an element size of 4 and a count of 35; the return value is 35 even
    // without a callback.
    if (write) write(buffer, words, 4, 35);
    return 35;
}

// ---------------------------------------------------------------------------

void GR_SetBlendFunc(uint32_t src, uint32_t dest) {
    g_States.SetRenderState(RS_SRCBLEND, src);
    g_States.SetRenderState(RS_SRCBLENDALPHA, src);
    g_States.SetRenderState(RS_DESTBLEND, dest);
    g_States.SetRenderState(RS_DESTBLENDALPHA, dest);
}

void GR_SetBlendMode(int mode) {
    switch (mode) {
        case 1: GR_SetBlendFunc(5, 2); break;
        case 2: GR_SetBlendFunc(5, 4); break;
        case 3: GR_SetBlendFunc(1, 4); break;
        // Mode 0 and unknown modes share this pair.
        default: GR_SetBlendFunc(5, 6); break;
    }
}

void GR_SetLighting(bool on) { g_States.SetRenderState(RS_LIGHTING, on ? 1 : 0); }

void GR_Texture_SetInterpolation(bool on) {
    // Sets all stages alike, which is why the getters below can look at stage 0 alone. They report
    // the wanted value, which may not have been flushed yet.
    for (uint32_t stage = 0; stage < kSamplerStageCount; ++stage) {
        g_States.SetSamplerState(stage, SS_MAGFILTER, on ? 1 : 0);
        g_States.SetSamplerState(stage, SS_MINFILTER, on ? 1 : 0);
    }
}

void GR_Texture_SetRepeat(bool on) {
    for (uint32_t stage = 0; stage < kSamplerStageCount; ++stage) {
        g_States.SetSamplerState(stage, SS_ADDRESSU, on ? 0 : 1);
        g_States.SetSamplerState(stage, SS_ADDRESSV, on ? 0 : 1);
    }
}

bool GR_Texture_GetInterpolation() { return g_States.GetSamplerState(0, SS_MAGFILTER) == 1; }
bool GR_Texture_GetRepeat() { return g_States.GetSamplerState(0, SS_ADDRESSU) == 0; }
