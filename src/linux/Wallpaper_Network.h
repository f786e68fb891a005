// The live-wallpaper link ("-wallpaper"): one TCP connection to the wallpaper
// host on localhost:38183, a ping every 10 seconds, and length-prefixed JSON
// messages read every step. This host creates no wallpaper configuration or
// subscription objects, so recognised messages change nothing further.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PlatformSocket;

// Splits a byte stream into messages: a 32-bit little-endian byte count,
// then that many bytes. Bytes of an unfinished message wait for the next
// Feed; a count above the limit makes the stream unusable.
class WallpaperFraming {
public:
    static constexpr uint32_t kMaxMessage = 16u << 20;

    // Appends bytes and calls `onMessage` for every whole message, in order.
    // False when a count above kMaxMessage arrived (the connection must go).
    template <class F>
    bool Feed(const uint8_t* bytes, size_t count, F&& onMessage) {
        m_pending.insert(m_pending.end(), bytes, bytes + count);
        size_t at = 0;
        bool ok = true;
        while (m_pending.size() - at >= 4) {
            const uint32_t n = uint32_t(m_pending[at]) | uint32_t(m_pending[at + 1]) << 8 |
                               uint32_t(m_pending[at + 2]) << 16 | uint32_t(m_pending[at + 3]) << 24;
            if (n > kMaxMessage) {
                ok = false;
                break;
            }
            if (m_pending.size() - at - 4 < n) break;
            onMessage(reinterpret_cast<const char*>(m_pending.data() + at + 4), size_t(n));
            at += 4 + size_t(n);
        }
        if (!ok) m_pending.clear();
        else m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(at));
        return ok;
    }
    void Clear() { m_pending.clear(); }
    size_t PendingBytes() const { return m_pending.size(); }

private:
    std::vector<uint8_t> m_pending;
};

// Parses one message and answers its recognised type ("config_update",
// "config_reset", "connected" or "subscription_data"), or an empty text for
// any other type. Malformed JSON or a value that is not an object prints
// its console line and answers an empty text.
std::string Wallpaper_ParseMessage(const char* text, size_t length);

class NetworkManager {
public:
    static constexpr int32_t kPort = 38183;
    static constexpr int64_t kPingInterval = 10000000;  // microseconds
    static constexpr size_t kReceiveSize = 65536;

    // Makes the instance once and connects (wallpaper mode start-up).
    static void Start();
    static NetworkManager* Get();
    // Tests: ends the instance (closing its connection).
    static void Stop();

    void Connect();
    int64_t Send(const char* text, size_t length);
    void Process();
    // Parses one message and dispatches on its "type"; bad messages print a line.
    void HandleMessage(const char* text, size_t length);

    // Tests: the clock in microseconds (null: the runner's clock).
    void SetClock(int64_t (*clock)()) { m_clock = clock; }
    bool Connected() const { return m_socket != nullptr; }
    // Types recognised so far, in order (what a platform with wallpaper
    // objects would apply).
    const std::vector<std::string>& Handled() const { return m_handled; }

private:
    NetworkManager() = default;
    ~NetworkManager();
    void DropSocket();
    int64_t Now() const;

    PlatformSocket* m_socket = nullptr;
    int64_t m_lastPing = 0;
    std::string m_host = "localhost";
    int32_t m_port = kPort;
    int64_t (*m_clock)() = nullptr;
    WallpaperFraming m_framing;
    std::vector<uint8_t> m_readBuffer;
    std::vector<std::string> m_handled;
};
