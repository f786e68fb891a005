// libFuzzer target of the debugger protocol: every command, batches,
// breakpoints and watches arrive through a client socket that sends nothing
// (no descriptor), so only what the packet handling reads and writes is
// exercised. The first byte picks the command; the rest is its payload,
// framed by a correct request header (or, when the second byte is odd, the
// input is taken as the whole packet as it stands).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Console.h"
#include "vm/JS_Object.h"
#include "core/MemoryManager.h"
#include "data/DS_List.h"
#include "data/DS_Manager.h"
#include "debug/DebugLink.h"
#include "net/zqSocket.h"
#include "vm/Code_Main.h"
#include "vm/VMBuffer.h"
#include "vm/VM_Exec.h"
#include "run/Variable_BuiltInRows.h"
#include "vm/Variable_Access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zqSocket* client = nullptr;
    static bool init = [] {
        MemoryManager::Init();
        Variable_BuiltIn_Init();
        VM_Init();
        JS_InitStructRuntime();
        g_pConsole = &g_DummyConsole;
        // One list and one code block for the requests to find.
        DSTable& lists = DS_Table(kDSList);
        const int32_t i = lists.Allocate();
        auto* list = new CDS_List;
        RValue v;
        RValue_InitReal(&v, 1);
        list->Add(&v);
        lists.Store(i, list);
        std::atexit([] { DS_FreeAll(); });
        auto* words = new uint32_t[4]{0x9E050000u, 0x9E050000u, 0x9E050000u, 0x9E050000u};
        new CCode("fuzz_code", new VMBuffer(words, 16, true), 0, 0, 0, nullptr, nullptr);
        client = new zqSocket(0);
        // Bytecode is the VM's to check, as game code is: the watches are
        // read, relocated and decoded here, not run.
        g_DebugRunPeerCode = false;
        return true;
    }();
    (void)init;
    if (size < 2 || size > (1u << 16)) return 0;
    std::vector<uint8_t> packet;
    if (data[1] & 1) {
        packet.assign(data + 2, data + size);
    } else {
        const uint32_t words[4] = {0xBE11C0DEu, 44, uint32_t(16 + size - 2), uint32_t(data[0] % 23)};
        packet.resize(16);
        std::memcpy(packet.data(), words, 16);
        packet.insert(packet.end(), data + 2, data + size);
    }
    ProcessDebugPacket(client, g_DebugLink.reply, packet.data(), packet.size());
    // The link's state goes back to rest between inputs.
    Debug_ResetBreakpoints();
    g_DebugLink.paused = false;
    g_DebugLink.stepKind = -1;
    g_DebugLink.quitRequested = false;
    for (uint16_t m = 0; m < g_DebugLink.messageCount; ++m) delete[] g_DebugLink.messages[m].text;
    g_DebugLink.messageCount = 0;
    return 0;
}
