// libFuzzer target: any bytes as a saved input recording, loaded and played
// back for up to 64 frames.
#include <cstddef>
#include <cstdint>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "data/Async_Request.h"
#include "input/IO_Main.h"
#include "input/InputRecorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        started = true;
        MemoryManager::Init();
        g_pConsole = &g_DummyConsole;
        IO_Init();
    }
    if (size > (1u << 20)) return 0;
    CInputRecorder::Reset();
    CInputRecorder::LoadPlaybackBytes(data, int32_t(size));
    CInputRecorder::StartPlayback();
    for (int i = 0; i < 64 && CInputRecorder::IsPlaying(); ++i) CInputRecorder::PlaybackFrame();
    CInputRecorder::Reset();
    AsyncRequests_Shutdown();
    return 0;
}
