// libFuzzer target of reliable-UDP receiving: the bytes are cut into
// datagrams by length bytes and received from a few senders; every
// yielded payload lies inside its datagram.
#include <cstdint>

#include "FuzzInit.h"
#include "net/ReliableUDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetFuzz_Init();
    size_t off = 0;
    while (off < size) {
        const size_t n = data[off] < size - off - 1 ? data[off] : size - off - 1;
        const uint8_t* d = data + off + 1;
        const char* senders[] = {"10.0.0.1", "10.0.0.2", "::1"};
        size_t payload = 0;
        const uint8_t* p = ReliableUDP_Receive(data[off] & 1, d, n, senders[data[off] % 3], 4000 + data[off] % 5,
                                               &payload);
        if (p && (p < d || p + payload > d + n)) __builtin_trap();
        off += n + 1;
    }
    ReliableUDP_Tick();
    return 0;
}
