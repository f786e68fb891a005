// libFuzzer target of the WebSocket URL parser.
#include <cstdint>
#include <string>

#include "FuzzInit.h"
#include "net/WebSocket.h"

// Gives all the bytes to the parser as text, with the first byte's low bit as its flag, and traps
// if an accepted URL lacks a host or a path starting with a slash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetFuzz_Init();
    const std::string text(reinterpret_cast<const char*>(data), size);
    WebSocketURL url;
    std::string error;
    if (url.Parse(text.c_str(), size > 0 && (data[0] & 1), &error)) {
        if (url.host.empty() || url.path.empty() || url.path[0] != '/') __builtin_trap();
    }
    return 0;
}
