// Input recording and playback (see InputRecorder.h).
#include "input/InputRecorder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/Random.h"
#include "core/SaveArea.h"
#include "data/Async_Request.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "core/IBuffer.h"
#include "input/IO_Main.h"

namespace {

// Captures the live input state frame by frame and later writes it back over the live state, so
// that a game runs again from the same random state. StartRecording writes a header into a buffer,
// RecordFrame appends blocks to s_frames, and SaveRecording joins and compresses the two.
// LoadPlayback restores the header and leaves the cursor at the first block, StartPlayback
// switches playing on, and PlaybackFrame decodes one block per Update. All of it shares s_rec,
// where recording and playing exclude each other. The raw legacy file is a separate path with its
// own file handle, hooked into the input update.
struct RecorderState {
    char* label = nullptr;
    int32_t reserved = 0;
    int32_t recordBuffer = -1;
    int32_t playbackBuffer = -1;
    // While recording, this rises together with frameIndex. After a load it holds the count from
    // the header, and frameIndex alone counts the frames played.
    int32_t frameCount = 0;
    // Cursor of the frame count in the header. The count is written as 0 at the start and patched
    // here when saving, since it is not known earlier.
    int32_t countPosition = 0;
    // Inflated size in bytes, header included, because it is compared with a cursor that counts
    // from the start of the buffer.
    int32_t playbackLength = 0;
    // Bit 1 selects device 0, bit 2 all devices and bit 4 the keyboard. The value decides the size
    // and layout of a frame block, so encoding and decoding must use the same one.
    int32_t flags = 0;
    int32_t frameIndex = 0;
    bool playing = false;
    bool recording = false;
};
RecorderState s_rec;

// The frame blocks of the recording in progress. A recording grows by
// about 4 KB a frame for as long as the game runs (140 MB in ten minutes),
// and fresh memory is what a frame cannot afford: clearing and faulting in
// the pages costs far more than the input itself. Consecutive frames differ
// in a few words (the pointer, a key's flags), so each frame is kept as the
// words that changed since the one before; saving rebuilds the blocks in
// order and deflates the header and the blocks as one stream, which gives
// the same bytes as deflating the whole recording in one piece.
static_assert(kRecordDeviceBytes % 4 == 0 && kRecordKeyboardBytes % 4 == 0, "frame blocks are whole words");
// FrameLog stores word indexes and counts as u16, so a block of more than 65,535 words would wrap
// them and rebuild wrongly.
static_assert((IO_DEVICE_COUNT * kRecordDeviceBytes + kRecordKeyboardBytes) / 4 <= 65535, "word index fits 16 bits");
class FrameLog {
public:
    void Clear()
    {
        // Swapping with an empty vector gives the memory back, whereas clear() would keep the
        // capacity of a long recording. The emptied m_last makes the next first frame compare
        // against zeros, which is where Replay starts too.
        std::vector<uint8_t>().swap(m_log);
        m_last.clear();
        m_frames = 0;
        m_bytes = 0;
    }
    // Size of the rebuilt blocks, not of the log in memory. RecordFrame checks its limit against
    // this number.
    int64_t Bytes() const { return m_bytes; }
    // A block of n bytes (a multiple of 4), its words in memory order. The
    // size follows the recording's flags, which a playback loaded during
    // the recording replaces, so each frame keeps its own.
    void Append(const uint32_t* block, int32_t n)
    {
        const size_t words = size_t(n) / 4;
        // A change of block size restarts the comparison from zeros. Replay does the same when
        // head[0] differs from its current size, and the two must stay in step or the rebuilt
        // words would be wrong.
        if (m_last.size() != words) m_last.assign(words, 0);
        // Kept as an offset, not a pointer, because the inserts below may move the vector's
        // storage. The header's place is reserved now and filled once the changes are counted.
        const size_t countAt = m_log.size();
        uint16_t head[2] = {uint16_t(words), 0};  // words in the block, words changed
        m_log.resize(countAt + sizeof head);
        uint32_t* last = m_last.data();
        for (size_t w = 0; w < words;) {
            // Whole runs of unchanged words are skipped eight at a time.
            if (w + 8 <= words) {
                // The XORs are gathered with OR, so diff is zero only when all eight words match.
                // In a block of 773 words this covers 96 groups, and the last 5 words are compared
                // singly below.
                uint32_t diff = 0;
                for (size_t k = 0; k < 8; ++k) diff |= block[w + k] ^ last[w + k];
                if (diff == 0) {
                    w += 8;
                    continue;
                }
            }
            const size_t end = std::min(w + 8, words);
            for (; w < end; ++w) {
                if (block[w] == last[w]) continue;
                last[w] = block[w];
                // Six bytes per changed word: index, then value. If only a pointer's x and y
                // moved, the frame takes 4 + 2 * 6 = 16 bytes, and an unchanged frame takes just
                // the 4-byte header. Entries are not aligned, hence the memcpy here and in Replay.
                uint8_t entry[6];
                const uint16_t index = uint16_t(w);
                std::memcpy(entry, &index, 2);
                std::memcpy(entry + 2, &block[w], 4);
                m_log.insert(m_log.end(), entry, entry + 6);
                ++head[1];
            }
        }
        std::memcpy(m_log.data() + countAt, head, sizeof head);
        ++m_frames;
        m_bytes += n;
    }
    // Rebuilds the blocks in order, handing them over some at a time.
    template <class Sink>
    bool Replay(Sink&& sink) const
    {
        constexpr size_t kBatch = size_t(1) << 18;  // bytes rebuilt per hand-over
        std::vector<uint8_t> blocks;
        // A block is added only while fewer than kBatch bytes are waiting, so one largest block of
        // headroom is already enough to keep the vector from reallocating.
        blocks.reserve(kBatch + 4 * size_t(IO_DEVICE_COUNT * kRecordDeviceBytes + kRecordKeyboardBytes));
        std::vector<uint32_t> current;
        const uint8_t* p = m_log.data();
        for (int64_t f = 0; f < m_frames; ++f) {
            uint16_t head[2];
            std::memcpy(head, p, sizeof head);
            p += sizeof head;
            // Mirrors the reset in Append. Otherwise current carries over from frame to frame and
            // only the listed words are overwritten, so frames can be rebuilt only from the first
            // one onwards.
            if (current.size() != head[0]) current.assign(head[0], 0);
            for (uint16_t c = 0; c < head[1]; ++c, p += 6) {
                uint16_t index;
                std::memcpy(&index, p, 2);
                std::memcpy(&current[index], p + 2, 4);
            }
            const uint8_t* words = reinterpret_cast<const uint8_t*>(current.data());
            blocks.insert(blocks.end(), words, words + current.size() * 4);
            // The last frame hands over whatever has gathered, even below a full batch. With no
            // frames the sink is not called and the result is true.
            if (blocks.size() >= kBatch || f + 1 == m_frames) {
                if (!sink(blocks.data(), blocks.size())) return false;
                blocks.clear();
            }
        }
        return true;
    }

private:
    // Per frame: u16 words in the block, u16 count, then (u16 word index,
    // u32 word) pairs.
    std::vector<uint8_t> m_log;
    std::vector<uint32_t> m_last;  // the previous frame's block
    int64_t m_frames = 0, m_bytes = 0;
};
FrameLog s_frames;

// Deflates a piece of the stream into out; Z_FINISH ends the stream.
bool DeflatePiece(z_stream* zs, const uint8_t* data, size_t n, int flush, std::vector<uint8_t>* out)
{
    // zlib declares next_in without const by default, but deflate only reads from it.
    zs->next_in = const_cast<uint8_t*>(data);
    zs->avail_in = uInt(n);
    for (;;) {
        uint8_t room[1 << 16];
        zs->next_out = room;
        zs->avail_out = sizeof room;
        const int status = deflate(zs, flush);
        // Only a stream error is a failure. Z_BUF_ERROR merely says that no progress was possible,
        // for example when there was no input, and the test below then ends the loop normally.
        if (status == Z_STREAM_ERROR) return false;
        out->insert(out->end(), room, room + (sizeof room - zs->avail_out));
        // When finishing, the loop runs until zlib reports the end of the stream. Otherwise the
        // piece is done when the input is used up and the output room was not filled, since a full
        // room may mean more output is pending.
        if (flush == Z_FINISH ? status == Z_STREAM_END : zs->avail_in == 0 && zs->avail_out != 0) return true;
    }
}

// Bit 2 wins over bit 1, so flags 3 gives all devices and not one more. Flags 4 gives no device at
// all.
int32_t DeviceCount(int32_t flags) { return (flags & 2) ? IO_DEVICE_COUNT : (flags & 1) ? 1 : 0; }

// Little-endian s32 writer and reader over a byte block.
struct Out {
    // Advanced by each write with no bounds check, so the caller must supply a block large enough
    // for everything it encodes.
    uint8_t* p;
    void S32(int32_t v)
    {
        const uint32_t u = uint32_t(v);
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        p[2] = uint8_t(u >> 16);
        p[3] = uint8_t(u >> 24);
        p += 4;
    }
    void Bytes(const void* b, size_t n)
    {
        std::memcpy(p, b, n);
        p += n;
    }
};
struct In {
    const uint8_t* p;
    int32_t S32()
    {
        const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
        return int32_t(u);
    }
    bool Flag() { return S32() > 0; }  // stored 0 or 1; anything above 0.5 counts
    void Bytes(void* b, size_t n)
    {
        std::memcpy(b, p, n);
        p += n;
    }
};

// Writes each field as a 32-bit word, flags included, which lets FrameLog compare whole words. A
// device takes 4 + 3 * 5 + 2 = 21 words, or 84 bytes, and the keyboard 2 + 3 * 256 + 3 = 773
// words, or 3,092 bytes. A field added here must also be added to DecodeBlock and to the size
// constants.
void EncodeBlock(const InputState& s, int32_t flags, uint8_t* block)
{
    Out o{block};
    const int32_t devices = DeviceCount(flags);
    for (int d = 0; d < devices; ++d) {
        o.S32(s.deviceX[d]);
        o.S32(s.deviceY[d]);
        o.S32(s.lastButton[d]);
        o.S32(s.currentButton[d]);
        for (int b = 0; b < IO_BUTTON_COUNT; ++b) {
            o.S32(s.buttonDown[d][b] ? 1 : 0);
            o.S32(s.buttonReleased[d][b] ? 1 : 0);
            o.S32(s.buttonPressed[d][b] ? 1 : 0);
        }
        o.S32(s.wheelUp[d] ? 1 : 0);
        o.S32(s.wheelDown[d] ? 1 : 0);
    }
    if (flags & 4) {
        o.S32(s.lastKey);
        o.S32(s.currentKey);
        for (int k = 0; k < IO_KEY_COUNT; ++k) {
            o.S32(s.keyDown[k] ? 1 : 0);
            o.S32(s.keyReleased[k] ? 1 : 0);
            o.S32(s.keyPressed[k] ? 1 : 0);
        }
        o.S32(s.anyKeyPressed ? 1 : 0);
        o.S32(s.anyKeyReleased ? 1 : 0);
        o.S32(s.anyKeyDown ? 1 : 0);
    }
}

// Reads the fields in exactly the order EncodeBlock wrote them. Parts the flags leave out are not
// touched, so a keyboard-only recording still lets the live mouse through.
void DecodeBlock(const uint8_t* block, int32_t flags, InputState* s)
{
    In in{block};
    const int32_t devices = DeviceCount(flags);
    for (int d = 0; d < devices; ++d) {
        s->deviceX[d] = in.S32();
        s->deviceY[d] = in.S32();
        s->lastButton[d] = in.S32();
        s->currentButton[d] = in.S32();
        for (int b = 0; b < IO_BUTTON_COUNT; ++b) {
            s->buttonDown[d][b] = in.Flag();
            s->buttonReleased[d][b] = in.Flag();
            s->buttonPressed[d][b] = in.Flag();
        }
        s->wheelUp[d] = in.Flag();
        s->wheelDown[d] = in.Flag();
    }
    // Device 0 is also the window pointer.
    if (devices > 0) {
        s->windowMouseX = s->deviceX[0];
        s->windowMouseY = s->deviceY[0];
    }
    if (flags & 4) {
        s->lastKey = in.S32();
        s->currentKey = in.S32();
        for (int k = 0; k < IO_KEY_COUNT; ++k) {
            s->keyDown[k] = in.Flag();
            s->keyReleased[k] = in.Flag();
            s->keyPressed[k] = in.Flag();
        }
        s->anyKeyPressed = in.Flag();
        s->anyKeyReleased = in.Flag();
        s->anyKeyDown = in.Flag();
    }
}

int32_t WriteU32(IBuffer* b, uint32_t v)
{
    uint8_t bytes[4];
    Out{bytes}.S32(int32_t(v));
    return b->WriteRaw(bytes, 4, 1);
}

bool ReadS32(IBuffer* b, int32_t* v)
{
    uint8_t bytes[4];
    if (b->Remaining() < 4 || b->ReadRaw(bytes, 4, 1) != 4) return false;
    *v = In{bytes}.S32();
    return true;
}

// Clears playing before posting the event, so Update stops calling PlaybackFrame. The buffer and
// its cursor stay at the end, and a recording must be loaded again to be played again.
void EndPlayback()
{
    g_pConsole->Output("Ending playback as we have reached the end of the buffer %d\n", s_rec.playbackLength);
    s_rec.playing = false;
    const int32_t map = DS_CreateMapFromPairs(1, "type", 0.0, "ReplayPlaybackStopped");
    AsyncEvent_PostMap(map, 75);
}

void RecorderHook() { CInputRecorder::Update(); }

}  // namespace

// For example, flags 5 gives 84 + 3,092 = 3,176 bytes. Flags with none of the three bits give 0,
// which RecordFrame and PlaybackFrame both treat as nothing to do.
int32_t CInputRecorder::FrameBytes(int32_t flags)
{
    return DeviceCount(flags) * kRecordDeviceBytes + ((flags & 4) ? kRecordKeyboardBytes : 0);
}

void CInputRecorder::StartRecording(int32_t flags)
{
    if (s_rec.playing) {
        g_pConsole->Output("Input already playing back, can't record\n");
        return;
    }
    if (s_rec.recording) {
        g_pConsole->Output("Input already recording, can't record\n");
        return;
    }
    // SaveRecording keeps the buffer when compression fails. Refusing here protects that unsaved
    // recording until it is saved or Reset drops it.
    if (s_rec.recordBuffer != -1) {
        g_pConsole->Output("Record buffer already set, can't record\n");
        return;
    }
    s_frames.Clear();
    s_rec.recordBuffer = Buffer_Create(1024, BUFFER_GROW, 1);
    IBuffer* b = Buffer_Get(s_rec.recordBuffer);
    if (!b) {
        s_rec.recordBuffer = -1;
        return;
    }
    s_rec.recording = true;
    s_rec.flags = flags;
    s_rec.frameCount = 0;
    s_rec.frameIndex = 0;
    RandomState rs;
    // Taken before any frame is recorded, so a playback that restores it starts from the same
    // point in the random sequence.
    Random_SaveState(&rs);
    WriteU32(b, uint32_t(kInputRecordVersion));
    WriteU32(b, rs.seed);
    WriteU32(b, rs.index);
    for (uint32_t w : rs.state) WriteU32(b, w);
    WriteU32(b, uint32_t(s_rec.reserved));
    // Version, seed, index, 16 state words and the reserved word come first, which puts the count
    // at 20 * 4 = 80 in a new buffer. LoadPlaybackBytes reads the fields in this same order.
    s_rec.countPosition = b->m_cursor;
    WriteU32(b, 0);
    WriteU32(b, uint32_t(flags));
    // Only LoadPlaybackBytes sets the label, so a new recording carries on the one from the last
    // playback loaded.
    b->WriteString(s_rec.label);
}

void CInputRecorder::SaveRecording(const char* fileName)
{
    // Recording stops even if the save fails. The buffer and the frame log are released only after
    // a successful compression, so after a failure the call can be repeated.
    s_rec.recording = false;
    IBuffer* b = s_rec.recordBuffer != -1 ? Buffer_Get(s_rec.recordBuffer) : nullptr;
    if (!b) {
        g_pConsole->Output("Unable to find RecordBuffer, can't save recording\n");
        return;
    }
    b->Seek(0, s_rec.countPosition);
    WriteU32(b, uint32_t(s_rec.frameCount));
    // The header in the buffer, then the frame blocks: one zlib stream at
    // the default level, as the whole recording in one block would give.
    std::vector<uint8_t> packed;
    z_stream zs;
    // Zeroed allocator fields tell zlib to use its own memory functions, so this must come before
    // deflateInit.
    std::memset(&zs, 0, sizeof zs);
    bool ok = deflateInit(&zs, Z_DEFAULT_COMPRESSION) == Z_OK;
    if (ok) {
        // The order is the format: header, frame blocks, then an empty finishing piece that
        // flushes the rest. The first failure skips the remaining steps, and deflateEnd still runs
        // to release zlib's memory.
        ok = DeflatePiece(&zs, b->m_data, size_t(std::max(b->m_usedSize, 0)), Z_NO_FLUSH, &packed) &&
             s_frames.Replay([&](const uint8_t* blocks, size_t n) {
                 return DeflatePiece(&zs, blocks, n, Z_NO_FLUSH, &packed);
             }) &&
             DeflatePiece(&zs, nullptr, 0, Z_FINISH, &packed);
        deflateEnd(&zs);
    }
    // The save function takes its length as an int, so a larger result is turned down instead of
    // being cut.
    if (!ok || packed.empty() || packed.size() > size_t(INT32_MAX)) {
        g_pConsole->Output("Unable to Compress buffer\n");
        return;
    }
    SaveArea_WriteSaveFile(fileName ? fileName : "", packed.data(), int(packed.size()));
    Buffer_Free(s_rec.recordBuffer);
    s_rec.recordBuffer = -1;
    s_frames.Clear();
}

void CInputRecorder::LoadPlayback(const char* fileName)
{
    const char* name = fileName ? fileName : "";
    int size = 0;
    char* data = nullptr;
    if (SaveArea_BundleFileExists(name)) data = SaveArea_ReadBundleFile(name, &size);
    // The save area is also tried when the file exists in the bundle but could not be read there.
    if (!data && SaveArea_SaveFileExists(name)) data = SaveArea_ReadSaveFile(name, &size);
    if (!data) {
        g_pConsole->Output("Unable to load file unable to playback input %s\n", name);
        return;
    }
    LoadPlaybackBytes(reinterpret_cast<const uint8_t*>(data), size);
    KN_FREE(data);
}

void CInputRecorder::LoadPlaybackBytes(const uint8_t* bytes, int32_t length)
{
    if (!bytes || length <= 0) return;
    // Inflate through a buffer over the file's bytes.
    IBuffer packed(const_cast<uint8_t*>(bytes), length, BUFFER_FIXED, 1, false);
    packed.m_usedSize = length;
    int32_t inflatedLength = 0;
    uint8_t* inflated = packed.Decompress(&inflatedLength);
    if (!inflated) {
        g_pConsole->Output("Unable to load file unable to playback input %s\n", "(not a recording)");
        return;
    }
    // The earlier playback is dropped only once the new data has inflated, so bytes that are not a
    // zlib recording leave it in place.
    if (s_rec.playbackBuffer != -1) Buffer_Free(s_rec.playbackBuffer);
    s_rec.playbackBuffer = Buffer_CreateFromMemory(inflated, inflatedLength, true, BUFFER_FIXED, 1);
    IBuffer* b = Buffer_Get(s_rec.playbackBuffer);
    if (!b) {
        s_rec.playbackBuffer = -1;
        return;
    }
    b->m_usedSize = inflatedLength;
    b->Seek(0, 0);
    int32_t version = 0;
    if (!ReadS32(b, &version) || version != kInputRecordVersion) {
        g_pConsole->Output("Version mismatch in input playback %d to %d \n", version, kInputRecordVersion);
        return;
    }
    // The whole fixed header must be there before anything is taken from it.
    constexpr int32_t kFixedHeader = 4 * (2 + 16 + 3);
    if (b->Remaining() < kFixedHeader) {
        g_pConsole->Output("Version mismatch in input playback %d to %d \n", version, kInputRecordVersion);
        return;
    }
    RandomState rs;
    int32_t v = 0;
    ReadS32(b, &v);
    rs.seed = uint32_t(v);
    ReadS32(b, &v);
    // The state has 16 words, so the mask keeps an index from the file between 0 and 15. A stored
    // 17 becomes 1.
    rs.index = uint32_t(v) & 15u;
    for (uint32_t& w : rs.state) {
        ReadS32(b, &v);
        w = uint32_t(v);
    }
    int32_t reserved = 0, frames = 0, flags = 0;
    ReadS32(b, &reserved);
    ReadS32(b, &frames);
    ReadS32(b, &flags);
    Random_RestoreState(&rs);
    // The count is only reported. Playback ends by the bytes left in the buffer, so a wrong count
    // in the file cannot make it read too far.
    s_rec.frameCount = frames;
    s_rec.flags = flags;
    KN_FREE(s_rec.label);
    // s_rec owns this string, and it is freed on the next load or Reset. Reading it also moves the
    // cursor to the first frame block.
    s_rec.label = b->Remaining() > 0 ? b->ReadString() : nullptr;
    s_rec.playbackLength = inflatedLength;
    s_rec.frameIndex = 0;
    g_pConsole->Output("Found input playback of %d frames \n", frames);
}

// Does not rewind: playback goes on from the buffer's cursor, which LoadPlaybackBytes has left
// just behind the label.
void CInputRecorder::StartPlayback()
{
    if (s_rec.playing) {
        g_pConsole->Output("Input already playing back\n");
        return;
    }
    if (s_rec.recording) {
        g_pConsole->Output("Input already recording, can't playback\n");
        return;
    }
    s_rec.playing = true;
}

void CInputRecorder::RecordFrame()
{
    if (!s_rec.recording) {
        g_pConsole->Output("Not recording, can't record frame\n");
        return;
    }
    IBuffer* b = s_rec.recordBuffer != -1 ? Buffer_Get(s_rec.recordBuffer) : nullptr;
    if (!b) {
        g_pConsole->Output("Unable to find RecordBuffer, can't record frame\n");
        return;
    }
    ++s_rec.frameCount;
    ++s_rec.frameIndex;
    const int32_t n = FrameBytes(s_rec.flags);
    if (n <= 0) return;
    // A recording holds at most what one buffer could (2 GB, some 150
    // hours): frames past that are counted but not kept.
    if (b->m_usedSize + s_frames.Bytes() + n > INT32_MAX - 1024) return;
    // Declared as words so that it is aligned for Append, though filled byte by byte. It has room
    // for the largest block, and only the first n bytes are set and read.
    uint32_t block[(IO_DEVICE_COUNT * kRecordDeviceBytes + kRecordKeyboardBytes) / 4];
    EncodeBlock(g_InputState, s_rec.flags, reinterpret_cast<uint8_t*>(block));
    s_frames.Append(block, n);
}

void CInputRecorder::PlaybackFrame()
{
    if (s_rec.recording) {
        g_pConsole->Output("Recording, can't playback frame\n");
        return;
    }
    IBuffer* b = s_rec.playbackBuffer != -1 ? Buffer_Get(s_rec.playbackBuffer) : nullptr;
    if (!b) {
        g_pConsole->Output("Unable to find PlayBuffer, can't playback frame\n");
        return;
    }
    const int32_t n = FrameBytes(s_rec.flags);
    // The end: 16 bytes or fewer left, or fewer than one whole frame block
    // (a cut or edited recording), or a length the buffer does not hold.
    const int32_t length = s_rec.playbackLength < b->m_usedSize ? s_rec.playbackLength : b->m_usedSize;
    // The smallest block is 84 bytes, so the 16-byte margin never costs a whole frame. After the
    // last block the cursor equals the length, and the end is therefore reported on the update
    // after the last frame played.
    if (b->m_cursor >= length - 16 || b->Remaining() < n || n <= 0) {
        EndPlayback();
        return;
    }
    ++s_rec.frameIndex;
    // The flags may come from a file, but FrameBytes looks at three bits only, so n never exceeds
    // this array.
    uint8_t block[IO_DEVICE_COUNT * kRecordDeviceBytes + kRecordKeyboardBytes];
    if (b->ReadRaw(block, 1, n) != n) {
        EndPlayback();
        return;
    }
    DecodeBlock(block, s_rec.flags, &g_InputState);
}

void CInputRecorder::Update()
{
    if (s_rec.recording) RecordFrame();
    else if (s_rec.playing) PlaybackFrame();
}

void CInputRecorder::Reset()
{
    // The buffers and the label must be released before s_rec is overwritten, because it holds the
    // only handles to them.
    if (s_rec.recordBuffer != -1) Buffer_Free(s_rec.recordBuffer);
    if (s_rec.playbackBuffer != -1) Buffer_Free(s_rec.playbackBuffer);
    KN_FREE(s_rec.label);
    s_rec = RecorderState{};
    s_frames.Clear();
}

bool CInputRecorder::IsRecording() { return s_rec.recording; }
bool CInputRecorder::IsPlaying() { return s_rec.playing; }
int32_t CInputRecorder::FrameCount() { return s_rec.frameCount; }
int32_t CInputRecorder::FrameIndex() { return s_rec.frameIndex; }

// ---- the legacy file ---------------------------------------------------------------

namespace {

FILE* s_legacyFile = nullptr;
// Tells which way s_legacyFile is used. It stays true after the file has run out and been closed,
// until InputLegacy_Close.
bool s_legacyPlayback = false;

// Returns true for as long as playback mode is on, even when the file has ended. From then on the
// state passed in is left as it is.
bool LegacyPlayback(InputState* s)
{
    if (!s_legacyPlayback) return false;
    if (s_legacyFile) {
        uint8_t record[kLegacyFrameBytes];
        const size_t got = std::fread(record, 1, sizeof record, s_legacyFile);
        // A short last record is the end: nothing of it is taken.
        if (got == sizeof record) InputLegacy_DecodeFrame(record, int32_t(got), s);
        else {
            std::fclose(s_legacyFile);
            s_legacyFile = nullptr;
        }
    }
    return true;
}

void LegacyRecord(const InputState* s)
{
    if (!s_legacyFile || s_legacyPlayback) return;
    uint8_t record[kLegacyFrameBytes];
    InputLegacy_EncodeFrame(*s, record);
    std::fwrite(record, 1, sizeof record, s_legacyFile);
    std::fflush(s_legacyFile);
}

}  // namespace

// Fills exactly kLegacyFrameBytes, with the key, button and wheel tables as raw bytes. With 10
// devices, 5 buttons and 1,025 text words the parts are 4 + 4,100 + 8 + 768 + 80 + 150 + 20 + 16 =
// 5,146. Any change in these table sizes changes the file format.
void InputLegacy_EncodeFrame(const InputState& s, uint8_t* out)
{
    Out o{out};
    o.S32(int32_t(s.lastChar));
    for (uint32_t c : s.text) o.S32(int32_t(c));
    o.S32(s.lastKey);
    o.S32(s.currentKey);
    o.Bytes(s.keyDown, IO_KEY_COUNT);
    o.Bytes(s.keyReleased, IO_KEY_COUNT);
    o.Bytes(s.keyPressed, IO_KEY_COUNT);
    for (int32_t v : s.lastButton) o.S32(v);
    for (int32_t v : s.currentButton) o.S32(v);
    o.Bytes(s.buttonDown, sizeof s.buttonDown);
    o.Bytes(s.buttonReleased, sizeof s.buttonReleased);
    o.Bytes(s.buttonPressed, sizeof s.buttonPressed);
    o.Bytes(s.wheelUp, IO_DEVICE_COUNT);
    o.Bytes(s.wheelDown, IO_DEVICE_COUNT);
    // Two filler words. The decoder reads past them, so they must stay to keep the pointer
    // position at its offset.
    o.S32(0);
    o.S32(0);
    o.S32(s.windowMouseX);
    o.S32(s.windowMouseY);
}

// Null or short input is refused before anything is written, so the state is never half filled.
// The any-key flags and the positions of devices above 0 are not in the record and keep their
// values.
bool InputLegacy_DecodeFrame(const uint8_t* in, int32_t length, InputState* s)
{
    if (!in || length < kLegacyFrameBytes) return false;
    In i{in};
    s->lastChar = uint32_t(i.S32());
    for (uint32_t& c : s->text) c = uint32_t(i.S32());
    s->text[IO_TEXT_SIZE - 1] = 0;  // the text always ends
    s->lastKey = i.S32();
    s->currentKey = i.S32();
    i.Bytes(s->keyDown, IO_KEY_COUNT);
    i.Bytes(s->keyReleased, IO_KEY_COUNT);
    i.Bytes(s->keyPressed, IO_KEY_COUNT);
    for (int32_t& v : s->lastButton) v = i.S32();
    for (int32_t& v : s->currentButton) v = i.S32();
    i.Bytes(s->buttonDown, sizeof s->buttonDown);
    i.Bytes(s->buttonReleased, sizeof s->buttonReleased);
    i.Bytes(s->buttonPressed, sizeof s->buttonPressed);
    i.Bytes(s->wheelUp, IO_DEVICE_COUNT);
    i.Bytes(s->wheelDown, IO_DEVICE_COUNT);
    (void)i.S32();
    (void)i.S32();
    s->windowMouseX = i.S32();
    s->windowMouseY = i.S32();
    // The window pointer is device 0's position, which mouse_x reads.
    s->deviceX[0] = s->windowMouseX;
    s->deviceY[0] = s->windowMouseY;
    return true;
}

void InputLegacy_Open(const std::string& recordFile, const std::string& playbackFile)
{
    // Closing first keeps a second call from leaking the open file and resets the playback flag,
    // which is set only on the playback branch.
    InputLegacy_Close();
    // Playback wins when both names are given. If its file cannot be opened, no recording is
    // started in its place.
    if (!playbackFile.empty()) {
        s_legacyFile = std::fopen(playbackFile.c_str(), "rb");
        s_legacyPlayback = s_legacyFile != nullptr;
    } else if (!recordFile.empty()) {
        s_legacyFile = std::fopen(recordFile.c_str(), "w+b");
    }
    // Must come before the first read or write on the stream. Without buffering, each record goes
    // out in the frame that made it.
    if (s_legacyFile) setvbuf(s_legacyFile, nullptr, _IONBF, 0);
    g_IOLegacyPlaybackHook = s_legacyPlayback ? LegacyPlayback : nullptr;
    g_IOLegacyRecordHook = s_legacyFile && !s_legacyPlayback ? LegacyRecord : nullptr;
    // Set whether or not a legacy file is open, and left in place by InputLegacy_Close, because
    // the buffer recorder does not depend on that file.
    g_IORecorderHook = RecorderHook;
}

void InputLegacy_Close()
{
    if (s_legacyFile) std::fclose(s_legacyFile);
    s_legacyFile = nullptr;
    s_legacyPlayback = false;
    g_IOLegacyPlaybackHook = nullptr;
    g_IOLegacyRecordHook = nullptr;
}

// ---- builtins ----------------------------------------------------------------------

namespace {

void F_WlvRecordInputPlayback(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    CInputRecorder::StartRecording(Arg_GetInt32(args, 0));
}

void F_WlvSaveInputPlayback(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string name = Arg_GetString(args, 0);
    CInputRecorder::SaveRecording(name.c_str());
}

// Loading must come first: it places the cursor and restores the random state that the first
// played frame relies on.
void F_WlvInputPlayback(RValue&, CInstance*, CInstance*, int32_t, RValue* args)
{
    const std::string name = Arg_GetString(args, 0);
    CInputRecorder::LoadPlayback(name.c_str());
    CInputRecorder::StartPlayback();
}

const BuiltinImpl kInputRecorderImpls[] = {
    {"wlv_record_input_playback", F_WlvRecordInputPlayback},
    {"wlv_save_input_playback", F_WlvSaveInputPlayback},
    {"wlv_input_playback", F_WlvInputPlayback},
};

}  // namespace

void InputRecorder_ProvideBuiltins()
{
    g_IORecorderHook = RecorderHook;
    Builtin_Provide(kInputRecorderImpls);
}
