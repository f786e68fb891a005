// The live-wallpaper link's connection: connect (asynchronously) and ping
// every 10 seconds, read and frame the host's messages every step, and
// recognise the four message types. Pending bytes of a message split over
// several reads stay with the connection; malformed messages print a line
// and are skipped.
#include "linux/Wallpaper_Network.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Console.h"
#include "linux/Socket_Linux.h"
#include "core/Timing.h"

namespace {
NetworkManager* s_instance = nullptr;
bool s_platformReady = false;
const char kPing[] = "{\"type\": \"ping\"}";
}  // namespace

// The host always listens on the fixed port. Tests that play the host take
// a free port from the system instead, so that two test runs on one machine
// never meet, and name it in KN_TEST_WALLPAPER_PORT.
static int32_t HostPort() {
    const char* text = std::getenv("KN_TEST_WALLPAPER_PORT");
    if (!text || !*text) return NetworkManager::kPort;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    return (*end == '\0' && port > 0 && port < 65536) ? int32_t(port) : NetworkManager::kPort;
}

void NetworkManager::Start() {
    if (s_instance) return;
    s_instance = new NetworkManager();
    s_instance->m_port = HostPort();
    s_instance->Connect();
}

NetworkManager* NetworkManager::Get() { return s_instance; }

void NetworkManager::Stop() {
    delete s_instance;
    s_instance = nullptr;
}

NetworkManager::~NetworkManager() { DropSocket(); }

int64_t NetworkManager::Now() const { return m_clock ? m_clock() : Timing_Time(); }

void NetworkManager::DropSocket() {
    delete m_socket;
    m_socket = nullptr;
    // A new connection starts a new stream.
    m_framing.Clear();
}

void NetworkManager::Connect() {
    if (m_socket) return;
    m_socket = new PlatformSocket(0);
    if (!s_platformReady) {
        Network_PlatformInit();
        s_platformReady = true;
    }
    m_readBuffer.resize(kReceiveSize);
    m_socket->CreateSocket();
    g_pConsole->Output("Connecting to %s:%i...\n", m_host.c_str(), m_port);
    const bool saved = g_NetworkAsyncConnect;
    g_NetworkAsyncConnect = true;
    const int32_t r = m_socket->Connect(m_host.c_str(), m_port);
    g_NetworkAsyncConnect = saved;
    if (r < 0) {
        g_pConsole->Output("Error connecting socket to %s:%i. Error code: %i, errno: %i!\n", m_host.c_str(), m_port, r,
                           errno);
        DropSocket();
    }
}

int64_t NetworkManager::Send(const char* text, size_t length) {
    if (!m_socket) return -1;
    std::vector<uint8_t> packet(4 + length);
    const uint32_t n = uint32_t(length);
    packet[0] = uint8_t(n);
    packet[1] = uint8_t(n >> 8);
    packet[2] = uint8_t(n >> 16);
    packet[3] = uint8_t(n >> 24);
    std::memcpy(packet.data() + 4, text, length);
    const int64_t r = m_socket->Send(packet.data(), packet.size());
    if (r < 0) g_pConsole->Output("Error sending packet. Error code: %i!\n", int(r));
    return r;
}

void NetworkManager::Process() {
    const int64_t now = Now();
    if (now - m_lastPing >= kPingInterval) {
        m_lastPing = now;
        Connect();
        if (m_socket && Send(kPing, sizeof kPing - 1) < 0) DropSocket();
    }
    if (!m_socket || m_socket->GetBytesAvailable() <= 0) return;
    int64_t got;
    do {
        got = m_socket->Recv(m_readBuffer.data(), m_readBuffer.size(), 0);
        if (got <= 0) break;
        g_pConsole->Output("NetworkManager::Process, read %i bytes.\n", int(got));
        const bool ok = m_framing.Feed(m_readBuffer.data(), size_t(got), [this](const char* text, size_t n) {
            g_pConsole->Output("NetworkManager::Process, processing message of %i bytes: %.*s.\n", int(n), int(n),
                               text);
            HandleMessage(text, n);
        });
        if (!ok) {
            // A count this large is no message of the host's: start over at the next ping turn.
            g_pConsole->Output("NetworkManager::Process, message too long: connection dropped.\n");
            DropSocket();
            return;
        }
    } while (got > 0);
}

std::string Wallpaper_ParseMessage(const char* text, size_t length) {
    std::string kind;
    if (length > size_t(INT32_MAX)) return kind;
    json_tokener* tok = json_tokener_new();
    if (!tok) return kind;
    json_object* root = json_tokener_parse_ex(tok, text, int(length));
    const bool complete = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    if (!root || !complete) {
        if (root) json_object_put(root);
        g_pConsole->Output("JSON parse error of packet.\n");
        return kind;
    }
    if (!json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        g_pConsole->Output("Unsupported structure of packet.\n");
        return kind;
    }
    json_object* type = nullptr;
    if (json_object_object_get_ex(root, "type", &type) && json_object_is_type(type, json_type_string)) {
        const std::string t = json_object_get_string(type);
        if (t == "config_update" || t == "config_reset" || t == "connected" || t == "subscription_data") kind = t;
    }
    json_object_put(root);
    return kind;
}

void NetworkManager::HandleMessage(const char* text, size_t length) {
    // The configuration and subscription objects these types would update
    // are never made on this host: the types are recognised and nothing more.
    const std::string kind = Wallpaper_ParseMessage(text, length);
    if (kind.empty()) return;
    if (m_handled.size() >= 64) m_handled.erase(m_handled.begin());
    m_handled.push_back(kind);
}
