// Reliable UDP (see ReliableUDP.h). Peer records are bounded (the longest
// idle one with nothing pending makes room); acknowledgements cancel only
// packets sent to their sender on that socket.
#include "net/ReliableUDP.h"

#include <strings.h>

#include <cstdlib>
#include <iterator>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Prefault.h"
#include "core/Checksum.h"
#include "core/Console.h"
#include "core/Timing.h"
#include "net/zqSocket.h"

namespace {

constexpr size_t kRing = 255;
// Reaching this count makes NewPeer evict a record before it adds one.
constexpr size_t kMaxPeers = 1024;
// Byte 4 of a datagram holds one of these. A plain packet has an 8-byte header and no id; the
// other two carry an id at offset 8 and their payload from offset 12.
constexpr uint8_t kPlain = 0, kReliable = 1, kAck = 2;

// The ring keeps the ids received from one address, port and socket. Those from head up to tail
// still await acknowledgement; acknowledged ones stay in their slots until overwritten, so they
// keep serving the duplicate check. Because head == tail means empty, at most 254 of the 255 slots
// can be pending.
struct Peer {
    std::string address;
    int32_t port = 0;
    int32_t socket = -1;
    uint32_t ring[kRing] = {};
    uint8_t head = 0, tail = 0;
    int64_t lastAck = 0;
    bool Pending() const { return head != tail; }
};

struct Resend {
    uint32_t id;
    std::vector<uint8_t> datagram;
    std::string address;
    int32_t port;
    int32_t socket;
    int64_t sentTime;
};

// Starts at 1 because unused ring slots hold 0, which the duplicate scan would match. Reliable
// packets and acknowledgements draw from the same counter.
uint32_t s_nextId = 1;
float s_ackSendTime = 1.0f;
float s_resendTime = 3.0f;
KN_STARTUP_WRITTEN std::list<Peer> s_peers;
std::list<Resend> s_resends;
// Each resend entry by its id (ids are unique in the process).
std::unordered_map<uint32_t, std::list<Resend>::iterator> s_resendById;

void AddResend(Resend&& e)
{
    s_resends.push_back(std::move(e));
    s_resendById[s_resends.back().id] = std::prev(s_resends.end());
}

uint32_t Crc(const uint8_t* data, size_t length)
{
    // Skips the first four bytes, where the checksum itself is stored, so sender and receiver
    // compute it over the same range.
    return length > 4 ? CRC32_HashBuffer(data + 4, int(length - 4)) : 0xFFFFFFFFu;
}

std::vector<uint8_t> MakeDatagram(uint8_t type, uint32_t id, const void* payload, size_t length)
{
    std::vector<uint8_t> d(12 + length, 0);
    d[4] = type;
    std::memcpy(d.data() + 8, &id, 4);
    if (length) std::memcpy(d.data() + 12, payload, length);
    // Computed last, once type, id and payload are in place. The zero bytes after the type are
    // covered too.
    const uint32_t crc = Crc(d.data(), d.size());
    std::memcpy(d.data(), &crc, 4);
    return d;
}

bool Reached(int64_t since, float seconds)
{
    // Timing_Time counts microseconds, hence the division: 3,500,000 elapsed gives 3.5, which
    // passes a limit of 3.
    return float(Timing_Time() - since) / 1000000.0f > seconds;
}

Peer* FindPeer(const char* address, int32_t port, int32_t socket)
{
    for (Peer& p : s_peers)
        if (p.port == port && p.socket == socket && p.address == address) return &p;
    return nullptr;
}

Peer* NewPeer(const char* address, int32_t port, int32_t socket)
{
    if (s_peers.size() >= kMaxPeers) {
        // Room for a new peer: the one idle longest with nothing pending.
        auto victim = s_peers.end();
        for (auto it = s_peers.begin(); it != s_peers.end(); ++it)
            if (!it->Pending() && (victim == s_peers.end() || it->lastAck < victim->lastAck)) victim = it;
        // Records with pending ids are not sacrificed, since their acknowledgements would be lost;
        // RecordId copes with the null.
        if (victim == s_peers.end()) return nullptr;
        s_peers.erase(victim);
    }
    s_peers.emplace_back();
    Peer& p = s_peers.back();
    p.address = address;
    p.port = port;
    p.socket = socket;
    // Starting at the current time makes the first acknowledgement wait the full s_ackSendTime, so
    // ids arriving meanwhile share one packet.
    p.lastAck = Timing_Time();
    return &p;
}

// False for a duplicate.
bool RecordId(int32_t socket, const char* address, int32_t port, uint32_t id)
{
    Peer* p = FindPeer(address, port, socket);
    if (p) {
        // Scans the whole ring, acknowledged slots included: a sender that missed the
        // acknowledgement repeats an id that is no longer pending here.
        for (uint32_t seen : p->ring)
            if (seen == id) {
                g_pConsole->Output("Already received packet %d from %s:%d\n", int32_t(id), address, port);
                return false;
            }
    } else {
        p = NewPeer(address, port, socket);
        if (!p) return true;  // every record has pending ids: accept without recording
    }
    p->ring[p->tail] = id;
    p->tail = uint8_t((p->tail + 1) % kRing);
    // A full ring drops its oldest unacknowledged id rather than the new one.
    if (p->tail == p->head) p->head = uint8_t((p->head + 1) % kRing);
    return true;
}

int64_t SendDatagram(int32_t socket, const std::string& host, int32_t port, const std::vector<uint8_t>& d)
{
    return Network_SendUDPRaw(socket, host.c_str(), port, d.data(), d.size());
}

// Packs the pending ids into one packet as consecutive 4-byte values, at most 254 of them, so
// 1,028 bytes with the header. The packet has an id of its own and joins the resend list, so the
// other side has to acknowledge it in turn.
void SendAcks(Peer& p)
{
    std::vector<uint8_t> ids;
    for (uint8_t i = p.head; i != p.tail; i = uint8_t((i + 1) % kRing)) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&p.ring[i]);
        ids.insert(ids.end(), b, b + 4);
    }
    const uint32_t id = s_nextId++;
    std::vector<uint8_t> d = MakeDatagram(kAck, id, ids.data(), ids.size());
    SendDatagram(p.socket, p.address, p.port, d);
    AddResend(Resend{id, std::move(d), p.address, p.port, p.socket, Timing_Time()});
    // Empties the pending range but leaves the ids in their slots for the duplicate check.
    p.head = p.tail;
    p.lastAck = Timing_Time();
}

}  // namespace

// The datagram is queued whatever the first send returned, so after a negative result it can still
// go out from ReliableUDP_Tick. The 12 header bytes are taken off the result: 112 bytes sent are
// reported as 100.
int64_t ReliableUDP_SendReliable(int32_t socket, const char* host, int32_t port, const void* data, size_t length)
{
    const uint32_t id = s_nextId++;
    std::vector<uint8_t> d = MakeDatagram(kReliable, id, data, length);
    const int64_t r = SendDatagram(socket, host ? host : "", port, d);
    AddResend(Resend{id, std::move(d), host ? host : "", port, socket, Timing_Time()});
    if (r > 12) return r - 12;
    if (r < 0) return r;
    return -4;
}

const uint8_t* ReliableUDP_Receive(int32_t socket, const uint8_t* data, size_t length, const char* sender,
                                   int32_t senderPort, size_t* payloadLength)
{
    if (!sender) sender = "";
    auto malformed = [&]() -> const uint8_t* {
        g_pConsole->Output("RELY: malformed packet from %s:%d (unknown type).  discarding!\n", sender, senderPort);
        return nullptr;
    };
    if (length < 8) return malformed();
    uint32_t crc;
    std::memcpy(&crc, data, 4);
    if (crc != Crc(data, length)) {
        g_pConsole->Output("RELY: crc on incoming packet from %s:%d does not match, discarding!\n", sender,
                           senderPort);
        return nullptr;
    }
    const uint8_t type = data[4];
    if (type == kPlain) {
        *payloadLength = length - 8;
        return data + 8;
    }
    if (type != kReliable && type != kAck) return malformed();
    if (length < 12) return malformed();
    uint32_t id;
    std::memcpy(&id, data + 8, 4);
    if (type == kReliable) {
        if (!RecordId(socket, sender, senderPort, id)) return nullptr;
        *payloadLength = length - 12;
        return data + 12;
    }
    // The result is ignored: a repeated acknowledgement finds its ids already gone from the map.
    // Recording the id lets the next SendAcks confirm it, which ends the peer's resending.
    RecordId(socket, sender, senderPort, id);
    for (size_t off = 12; off + 4 <= length; off += 4) {
        uint32_t acked;
        std::memcpy(&acked, data + off, 4);
        const auto found = s_resendById.find(acked);
        if (found == s_resendById.end()) continue;
        const auto it = found->second;
        if (it->socket != socket || it->port != senderPort || it->address != sender) continue;
        s_resends.erase(it);
        s_resendById.erase(found);
    }
    return nullptr;
}

void ReliableUDP_Tick()
{
    for (Peer& p : s_peers)
        if (p.Pending() && Reached(p.lastAck, s_ackSendTime)) SendAcks(p);
    // Entries go to the tail when resent, so the walk stops at the first
    // one not due (the list stays in sent order).
    size_t count = s_resends.size();
    // The count limits the pass to entries present at its start; with a resend time of zero or
    // less, an entry just moved to the tail could be due again at once.
    while (count-- > 0 && !s_resends.empty() && Reached(s_resends.front().sentTime, s_resendTime)) {
        const auto it = s_resends.begin();
        // A failed resend gives the packet up. The map entry goes first because its key is read
        // from the list node.
        if (SendDatagram(it->socket, it->address, it->port, it->datagram) < 0) {
            s_resendById.erase(it->id);
            s_resends.erase(it);
            continue;
        }
        it->sentTime = Timing_Time();
        s_resends.splice(s_resends.end(), s_resends, it);  // iterators stay valid
    }
}

void ReliableUDP_SetConfig(const char* name, const char* value)
{
    if (!name || !value) return;
    const float v = std::strtof(value, nullptr);
    // A value above the cap is ignored and the old setting stays.
    if (strcasecmp(name, "resend_time") == 0 && v <= 30.0f) s_resendTime = v;
    if (strcasecmp(name, "ack_send_time") == 0 && v <= 10.0f) s_ackSendTime = v;
}
