// libFuzzer target of the WebSocket client: the bytes are what the server
// sends, read in pieces the first byte sizes. With the first byte odd the
// stream answers the upgrade properly first, so the frames reach the
// decoder; otherwise the bytes are the upgrade answer itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzInit.h"
#include "net/WebSocket.h"
#include "net/zqSocket.h"

namespace {

class FuzzStream : public RawWebSocketClient::Stream {
public:
    FuzzStream(const uint8_t* data, size_t size, size_t step, bool answer)
        : m_data(data), m_size(size), m_step(step), m_answer(answer) {}
    int Connect() override { return 1; }
    int64_t Read(void* out, size_t size) override {
        if (!m_prefix.empty()) {
            const size_t n = std::min(size, m_prefix.size());
            std::memcpy(out, m_prefix.data(), n);
            m_prefix.erase(0, n);
            return int64_t(n);
        }
        const size_t n = std::min({size, m_step, m_size - m_off});
        std::memcpy(out, m_data + m_off, n);
        m_off += n;
        return int64_t(n);
    }
    bool DataAvailable() override { return true; }
    int64_t Write(const void* data, size_t length) override {
        const std::string text(static_cast<const char*>(data), length);
        const size_t at = text.find("Sec-WebSocket-Key: ");
        if (m_answer && at != std::string::npos) {
            const std::string key = text.substr(at + 19, text.find("\r\n", at) - at - 19);
            m_prefix = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + WebSocket_AcceptKey(key) +
                       "\r\n\r\n";
        }
        return int64_t(length);
    }

private:
    const uint8_t* m_data;
    size_t m_size, m_off = 0, m_step;
    bool m_answer;
    std::string m_prefix;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetFuzz_Init();
    if (size < 1) return 0;
    Network_SetPacketCap(1 << 16);
    WebSocketURL url;
    url.host = "h";
    RawWebSocketClient client(0, url, new FuzzStream(data + 1, size - 1, 1 + data[0] * 7, data[0] & 1), nullptr);
    int state = 0;
    for (int i = 0; i < 256 && state == 0; ++i) state = client.Connect();
    if (state != 1) return 0;
    const uint8_t* msg;
    size_t length;
    bool text;
    for (int i = 0; i < 4096 && !client.IsClosed(); ++i) {
        if (client.ReceiveMessage(&msg, &length, &text)) {
            volatile uint8_t sink = 0;
            for (size_t k = 0; k < length; ++k) sink = uint8_t(sink ^ msg[k]);
        }
    }
    return 0;
}
