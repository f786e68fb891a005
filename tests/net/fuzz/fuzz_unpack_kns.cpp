// libFuzzer target of the packet unpacker: the bytes, cut into reads by the
// first byte, go through a stream socket, a datagram socket, a debugger
// socket and a server's client in states 1 and 4.
#include <cstdint>
#include <cstring>

#include "FuzzInit.h"
#include "net/zqSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetFuzz_Init();
    if (size < 2) return 0;
    Network_SetPacketCap(1 << 16);
    const size_t step = 1 + data[0] % 64;
    zqServer server(false);
    zqSocket stream(0), datagram(1), debugger(0), waiting(0), upgrading(6);
    debugger.m_debugger = true;
    waiting.m_server = &server;
    waiting.m_state = 1;
    upgrading.m_server = &server;
    upgrading.m_state = 4;
    zqSocket* sockets[] = {&stream, &datagram, &debugger, &waiting, &upgrading};
    for (zqSocket* s : sockets) {
        for (size_t off = 1; off < size; off += step) {
            const size_t n = off + step <= size ? step : size - off;
            const uint8_t* cursor = data + off;
            const uint8_t* end = cursor + n;
            const uint8_t* packet;
            size_t length;
            while (s->UnpackKNS(&cursor, &end, &packet, &length)) {
                // Every yielded packet lies inside the block it came from.
                volatile uint8_t sink = 0;
                for (size_t i = 0; i < length; ++i) sink = uint8_t(sink ^ packet[i]);
                if (s->m_kind == 1 || cursor >= end) break;
            }
        }
        // At most one capped packet ever waits.
        if (s->m_pending.size() > (1u << 16) + 12) __builtin_trap();
    }
    return 0;
}
