// libFuzzer target of a WebSocket server's client: the first part of the
// bytes is the upgrade request, the rest arrives as frames in reads of a
// size the first byte chooses.
#include <cstdint>

#include "FuzzInit.h"
#include "net/zqSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetFuzz_Init();
    if (size < 3) return 0;
    Network_SetPacketCap(1 << 16);
    zqServer server(false);
    server.m_kind = 6;
    zqSocket client(6);
    client.m_server = &server;
    client.m_state = 4;
    const size_t split = 3 + size_t(data[1]) * 4 < size ? 3 + size_t(data[1]) * 4 : size;
    server.ProcessClientData(&client, data + 2, split - 2, nullptr);
    // Without a real connection the answer cannot be sent; go on with the
    // frames as a connected client.
    client.m_state = 2;
    const size_t step = 1 + data[0] % 97;
    for (size_t off = split; off < size; off += step) {
        const size_t n = off + step <= size ? step : size - off;
        const uint8_t* cursor = data + off;
        const uint8_t* end = cursor + n;
        const uint8_t* msg;
        size_t length;
        bool text;
        while (client.UnpackWebSocket(&cursor, &end, &msg, &length, &text)) {
            volatile uint8_t sink = 0;
            for (size_t i = 0; i < length; ++i) sink = uint8_t(sink ^ msg[i]);
        }
    }
    if (client.m_pendingFrame.size() > (1u << 16) + 14 || client.m_assembly.size() > (1u << 16)) __builtin_trap();
    return 0;
}
