// The network layer as games see it: the 64-entry socket table whose
// indices are the handles scripts hold, the network builtins, the per-step
// network stage, and the asynchronous network events (Other, subtype 68).
// "SocketMutex" guards the table and every socket and server; "DsMutex" is
// taken inside it while an event map is built.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "core/Error_Raise.h"
#include "core/Mutex.h"
#include "core/RValue.h"
#include "data/Async_Request.h"
#include "data/Buffer_Manager.h"
#include "data/DS_AsyncMap.h"
#include "data/DS_Manager.h"
#include "data/DS_Map.h"
#include "core/IBuffer.h"
#include "linux/Socket_Linux.h"
#include "net/ReliableUDP.h"
#include "net/zqSocket.h"
#include "game/Kestrelon.h"
#include "game/Run_Main.h"

namespace {

constexpr int32_t kSocketSlots = 64;
constexpr int32_t kNetworkEvent = 68;
// CreateServer accepts from 1 up to and including this many clients.
constexpr int32_t kMaxServerClients = 1014;

// One entry of the table. An entry in use holds either a socket or a server, or neither for the
// short time between being reserved and being filled.
struct SocketSlot {
    bool inUse = false;
    // Set for sockets that belong to a server. Such an entry cannot be used to connect, and
    // Network_ProcessSockets neither connects nor receives on it.
    bool serverClient = false;
    zqSocket* socket = nullptr;
    zqServer* server = nullptr;
};

SocketSlot s_slots[kSocketSlots];

// Created on first use and never destroyed, so it still works during shutdown. It is taken again
// by nested calls on one thread, such as CreateServer calling Network_AllocSocketSlot, so it must
// remain a recursive mutex.
Mutex* SocketLock()
{
    static Mutex* lock = new Mutex("SocketMutex");
    return lock;
}

struct NetLock {
    NetLock() { Network_Lock(); }
    ~NetLock() { Network_Unlock(); }
    NetLock(const NetLock&) = delete;
    NetLock& operator=(const NetLock&) = delete;
};

// The socket of a slot, or the listening socket of a server slot.
zqSocket* SlotSocket(int32_t index)
{
    if (index < 0 || index >= kSocketSlots || !s_slots[index].inUse) return nullptr;
    if (s_slots[index].socket) return s_slots[index].socket;
    return s_slots[index].server ? s_slots[index].server->m_listen : nullptr;
}

IBuffer* BufferArg(RValue* args, int32_t i)
{
    return Buffer_Get(Arg_GetRef(args, i, REFTYPE_BUFFER, 0, nullptr, true, false));
}

// The bytes of a send: the first size bytes of the buffer, never past its end.
size_t SendSize(const IBuffer* b, int32_t size)
{
    if (size <= 0) return 0;
    return size_t(size) < size_t(b->m_size) ? size_t(size) : size_t(b->m_size);
}

int32_t NewMap() { return DS_CreateMapFromPairs(0); }

void MapReal(int32_t map, const char* key, double v) { DS_MapAddReal(map, key, v); }

}  // namespace

void Network_Lock() { SocketLock()->Lock(); }
void Network_Unlock() { SocketLock()->Unlock(); }

// Hands out the lowest free index, or -1 when all are taken. The entry is marked in use before the
// lock is released, so no other caller can get it, but it holds no socket or server until the
// caller stores one. A freed index is soon handed out again, so an old handle may come to name a
// different socket.
int32_t Network_AllocSocketSlot()
{
    NetLock lock;
    for (int32_t i = 0; i < kSocketSlots; ++i)
        if (!s_slots[i].inUse) {
            s_slots[i] = SocketSlot{};
            s_slots[i].inUse = true;
            return i;
        }
    return -1;
}

// Attaches a server's client socket to an entry. It does not set inUse, so the index must come
// from Network_AllocSocketSlot.
void Network_SetSlotServerClient(int32_t index, zqSocket* socket)
{
    NetLock lock;
    if (index < 0 || index >= kSocketSlots) return;
    s_slots[index].serverClient = true;
    s_slots[index].socket = socket;
}

// Releases whatever an entry holds and empties it. A server takes its clients' sockets and entries
// with it, while a socket is first struck from the servers. An index out of range is reported on
// the console; an entry that is already free is passed over silently.
void FreeSocket(int32_t index)
{
    if (index < 0 || index >= kSocketSlots) {
        g_pConsole->Output("FreeSocket: Specified socket %d invalid\n", index);
        return;
    }
    NetLock lock;
    SocketSlot& slot = s_slots[index];
    if (!slot.inUse) return;
    // Cleared before anything is deleted, so that the scans below skip this entry and a nested
    // FreeSocket on it returns at once.
    slot.inUse = false;
    slot.serverClient = false;
    if (zqServer* server = slot.server) {
        // The clients go before the server because HasClient needs the server alive. Emptying
        // their entries keeps scripts from reaching deleted sockets through old handles.
        for (SocketSlot& other : s_slots)
            if (other.inUse && other.socket && server->HasClient(other.socket)) {
                server->RemoveClient(other.socket);
                delete other.socket;
                other = SocketSlot{};
            }
        delete server;
    }
    if (zqSocket* socket = slot.socket) {
        // The entry does not record which server a socket belongs to, so each server is told to
        // forget it. Otherwise one could keep a pointer to a deleted socket.
        for (SocketSlot& other : s_slots)
            if (other.inUse && other.server) other.server->RemoveClient(socket);
        socket->CloseHandle();
        socket->m_state = 3;
        delete socket;
    }
    slot = SocketSlot{};
}

// Finds the entry by socket pointer and frees it. It returns the index that was freed, or -1 if
// the table does not hold the socket; after a match the caller's pointer is no longer valid.
int32_t Network_FreeSocketOf(zqSocket* socket)
{
    NetLock lock;
    for (int32_t i = 0; i < kSocketSlots; ++i)
        if (s_slots[i].inUse && s_slots[i].socket == socket) {
            FreeSocket(i);
            return i;
        }
    return -1;
}

void Network_FreeAllSockets()
{
    // Any order works: a client's entry is either freed before its server or emptied along with
    // it, and a free entry is skipped. The platform layer is shut down last because closing the
    // sockets still needs it.
    for (int32_t i = 0; i < kSocketSlots; ++i) FreeSocket(i);
    Network_PlatformShutdown();
}

// Differs from Network_SendUDPPacket only in the last argument of SendPacketTo, which SendUdp
// below passes as withHeader. Both answer -1 when the handle names no socket.
int64_t Network_SendUDPRaw(int32_t handle, const char* host, int32_t port, const void* data, size_t length)
{
    NetLock lock;
    zqSocket* s = SlotSocket(handle);
    if (!s) return -1;
    return s->SendPacketTo(host, port, data, length, false);
}

int32_t Network_CreateDatagramSocket()
{
    Network_PlatformInit();
    const int32_t index = Network_AllocSocketSlot();
    if (index < 0) return -1;
    auto* s = new zqSocket(eSocketType_udp);
    s->m_id = uint32_t(index);
    s->AllocRecvBuffer(65536);
    s->CreateSocket();
    // The entry was reserved with a null socket, which Network_ProcessSockets skips. The socket
    // becomes visible only here, after its id, receive buffer and handle have been set up.
    NetLock lock;
    s_slots[index].socket = s;
    return index;
}

int64_t Network_SendUDPPacket(int32_t handle, const char* host, int32_t port, const void* data, size_t length)
{
    NetLock lock;
    zqSocket* s = SlotSocket(handle);
    if (!s) return -1;
    return s->SendPacketTo(host, port, data, length, true);
}

void Network_ProcessServers()
{
    NetLock lock;
    for (SocketSlot& slot : s_slots)
        if (slot.inUse && slot.server) slot.server->Process();
}

// Posts a type 1 event when a client connects and type 2 when it disconnects. As in the other
// event functions, "SocketMutex" is taken before the DS lock; taking them in the opposite order
// elsewhere could deadlock.
void Network_PostConnectEvent(int32_t server, int32_t socket, int32_t port, int32_t otherPort, const char* ip,
                              bool connected)
{
    NetLock lock;
    DSLockGuard ds;
    const int32_t map = NewMap();
    MapReal(map, "type", connected ? 1 : 2);
    MapReal(map, "id", server);
    MapReal(map, "socket", socket);
    MapReal(map, "port", port);
    MapReal(map, "other_port", otherPort);
    DS_MapAddString(map, "ip", ip ? ip : "");
    AsyncEvent_PostMap(map, kNetworkEvent);
}

// Posts the type 4 event with the outcome of a connection attempt. The handle is given under both
// "socket" and "id". If its entry is empty by now, the address is "" and the port 0.
void Network_PostConnectResult(int32_t handle, bool succeeded)
{
    NetLock lock;
    const zqSocket* s = SlotSocket(handle);
    DSLockGuard ds;
    const int32_t map = NewMap();
    MapReal(map, "type", 4);
    MapReal(map, "socket", handle);
    MapReal(map, "id", handle);
    MapReal(map, "succeeded", succeeded ? 1 : 0);
    DS_MapAddString(map, "ip", s ? s->m_ipText : "");
    MapReal(map, "port", s ? s->m_port : 0);
    AsyncEvent_PostMap(map, kNetworkEvent);
}

namespace {

// The keys of the data event's map, made once: every data event shares them
// instead of making and freeing strings of its own (a busy peer posts one
// event per message).
struct DataEventKeys {
    RValue type, id, size, buffer, ip, port, messageType;
};

const DataEventKeys& EventKeys()
{
    // The initialiser runs once, on the first call, and the keys are never freed, so maps can go
    // on sharing them for the whole run.
    static const DataEventKeys* keys = [] {
        auto* k = new DataEventKeys;
        RValue_InitString(&k->type, "type");
        RValue_InitString(&k->id, "id");
        RValue_InitString(&k->size, "size");
        RValue_InitString(&k->buffer, "buffer");
        RValue_InitString(&k->ip, "ip");
        RValue_InitString(&k->port, "port");
        RValue_InitString(&k->messageType, "message_type");
        return k;
    }();
    return *keys;
}

// The address text of the last data event as a shared string, remade only
// when the text changes (one peer's messages all carry the same). Under
// "SocketMutex".
const RValue& IpValue(const char* text)
{
    // As large as m_ipText, so the bounded comparison below covers a whole address. Both the
    // cached text and the value start empty, so they agree before the first address arrives.
    static char last[sizeof(PlatformSocket::m_ipText)] = {};
    static RValue value = [] {
        RValue v;
        RValue_InitString(&v, "");
        return v;
    }();
    if (std::strncmp(last, text, sizeof last) != 0) {
        std::snprintf(last, sizeof last, "%s", text);
        RValue fresh;
        RValue_InitString(&fresh, text);
        // The shared value takes on the new text before the temporary is freed. The reference
        // returned below therefore shows the new address from now on, so callers must use it
        // before the next call.
        RValue_Assign(&value, &fresh);
        RValue_Free(&fresh);
    }
    return value;
}

void AddReal(CDS_Map* m, const RValue& key, double v)
{
    RValue value;
    RValue_InitReal(&value, v);
    m->Add(&key, &value);
}

}  // namespace

// Posts the type 3 event for received data, with the buffer that holds it. messageType may be
// null, and the map then has no "message_type" key, so a script can tell its absence from a value
// of 0.
void Network_PostDataEvent(int32_t handle, int32_t buffer, size_t size, const int32_t* messageType)
{
    NetLock lock;
    const zqSocket* s = SlotSocket(handle);
    const DataEventKeys& keys = EventKeys();
    DSLockGuard ds;
    const int32_t map = NewMap();
    if (CDS_Map* m = DS_GetMap(map)) {
        AddReal(m, keys.type, 3);
        AddReal(m, keys.id, handle);
        AddReal(m, keys.size, double(size));
        RValue value;
        // Stored as a typed buffer reference, not as a plain number.
        RValue_InitRef(&value, REFTYPE_BUFFER, buffer);
        m->Add(&keys.buffer, &value);
        m->Add(&keys.ip, &IpValue(s ? s->m_ipText : ""));
        AddReal(m, keys.port, s ? s->m_port : 0);
        if (messageType) AddReal(m, keys.messageType, *messageType);
    }
    AsyncEvent_PostMapWithBuffer(map, buffer, kNetworkEvent);
}

// The per-step pass over the table. Servers process their own traffic; a plain socket first
// advances its connection and then receives if it is ready. The lock is held for the whole pass,
// so calls made from here that lock again rely on the mutex being recursive.
void Network_ProcessSockets()
{
    // Asked once per step, before the lock is taken; the answer then applies to each multicast
    // socket met in this pass.
    const bool rebuilt = Network_PollAddressChanges();
    NetLock lock;
    for (int32_t i = 0; i < kSocketSlots; ++i) {
        SocketSlot& slot = s_slots[i];
        if (!slot.inUse) continue;
        if (zqServer* server = slot.server) {
            // The groups are updated before Process, so the server already works with the new
            // interfaces in this step.
            if (rebuilt && server->m_listen && server->m_listen->m_multicast)
                server->m_listen->UpdateMulticastGroups(Network_MulticastInterfaces());
            server->Process();
            continue;
        }
        zqSocket* s = slot.socket;
        if (!s) continue;
        if (rebuilt && s->m_multicast) s->UpdateMulticastGroups(Network_MulticastInterfaces());
        if (!slot.serverClient) s->ProcessConnect();
        // ProcessConnect may post events but never frees entries.
        if (!slot.inUse || slot.socket != s) continue;
        // Nothing is read while a connection or handshake is still pending, from a socket without
        // a receive buffer, or from a server's client.
        if (!s->m_hasRecvBuffer || slot.serverClient || s->m_asyncConnectPending || s->m_wsConnecting ||
            s->m_handshakePending)
            continue;
        // The socket has no open handle, as with a stream socket that was created but never
        // connected.
        if (s->m_handle < 0) continue;
        if (SocketKind_IsStream(s->m_kind))
            s->ReceiveStream(nullptr);
        else
            s->ReceiveDatagrams();
    }
    // Runs after all sockets have received, so it works on this step's arrivals, and still under
    // the lock.
    ReliableUDP_Tick();
}

namespace {

void StartPlatform() { Network_PlatformInit(); }

// Makes a socket of the given type in a new entry. The type is checked before an entry is
// reserved, so a rejected type uses none up. A type outside 0 to 7 returns null and leaves *index
// alone, while a full table raises a script error; the lines after that rely on Error_Raise not
// returning.
zqSocket* NewSocketInSlot(int32_t type, int32_t* index)
{
    StartPlatform();
    if (type == eSocketType_bluetooth) Error_Raise("Error: Bluetooth not yet implemented");
    if (type < 0 || type > 7) return nullptr;
    *index = Network_AllocSocketSlot();
    if (*index < 0) Error_Raise("Cannot allocate any more sockets");
    auto* s = new zqSocket(type);
    s->m_id = uint32_t(*index);
    s->AllocRecvBuffer(65536);
    // The socket is stored last, once its id and receive buffer are set, so the network stage
    // never sees it half made.
    NetLock lock;
    s_slots[*index].socket = s;
    return s;
}

void F_NetworkCreateSocket(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const int32_t type = Arg_GetInt32(args, 0);
    int32_t index = -1;
    zqSocket* s = NewSocketInSlot(type, &index);
    if (!s) return;
    // Only datagram kinds get CreateSocket here. The result stays -1 for an unknown type, and
    // otherwise becomes the index.
    if (SocketKind_IsDatagram(type)) s->CreateSocket();
    result.val = index;
}

void F_NetworkCreateSocketExt(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    const int32_t type = Arg_GetInt32(args, 0);
    const int32_t port = Arg_GetInt32(args, 1);
    int32_t index = -1;
    zqSocket* s = NewSocketInSlot(type, &index);
    if (!s) return;
    s->CreateSocket();
    // Type 3 skips the bind, so the port has no effect for it. For the other types a failed
    // creation or bind gives the entry back, and the script gets -1.
    if (type != 3) {
        if (s->m_handle < 0 || s->BindAny(port) < 0) {
            FreeSocket(index);
            return;
        }
    }
    result.val = index;
}

// Shared by both server builtins, which differ only in the raw flag given to the server. Its
// arguments are checked before an entry is reserved, so a script error there leaves the table
// unchanged.
void CreateServer(RValue& result, RValue* args, bool raw)
{
    RValue_InitReal(&result, -1);
    StartPlatform();
    const int32_t type = Arg_GetInt32(args, 0);
    const int32_t port = Arg_GetInt32(args, 1);
    const int32_t maxClients = Arg_GetInt32(args, 2);
    if (maxClients > kMaxServerClients)
        Error_Raise("Maximum number of clients for server must be less than %d on this platform", kMaxServerClients);
    if (maxClients < 1) Error_Raise("Maximum number of clients for server cannot be less than 1");
    if (type == eSocketType_wss) Error_Raise("Error: WSS not yet implemented");
    if (type == eSocketType_bluetooth) Error_Raise("Error: Bluetooth not yet implemented");
    // Held from reserving the entry until the server has its id, so the network stage cannot
    // process a server that is still starting.
    NetLock lock;
    const int32_t index = Network_AllocSocketSlot();
    if (index < 0) Error_Raise("Cannot allocate anymore sockets");
    auto* server = new zqServer(raw);
    // Stored before Init so that, if Init fails, FreeSocket finds the server in the entry and
    // deletes it.
    s_slots[index].server = server;
    if (server->Init(type, port, maxClients, false) < 0) {
        FreeSocket(index);
        return;
    }
    server->SetId(index);
    result.val = index;
}

void F_NetworkCreateServer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    CreateServer(result, args, false);
}

void F_NetworkCreateServerRaw(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    CreateServer(result, args, true);
}

// The socket a connect builtin names; anything else is a script error.
zqSocket* ConnectSocket(RValue* args)
{
    const int32_t index = Arg_GetInt32(args, 0);
    if (index < 0 || index >= kSocketSlots || !s_slots[index].inUse || !s_slots[index].socket ||
        s_slots[index].serverClient)
        Error_Raise("Illegal socket index");
    return s_slots[index].socket;
}

// Sets the global connect mode for one scope. The member initialiser saves the old value before
// the constructor body overwrites it, and the destructor restores it even when an error leaves the
// scope early.
struct AsyncModeScope {
    bool saved = g_NetworkAsyncConnect;
    explicit AsyncModeScope(bool on) { g_NetworkAsyncConnect = on; }
    ~AsyncModeScope() { g_NetworkAsyncConnect = saved; }
};

// Serves the four connect builtins. A synchronous call answers the connect result itself. An
// asynchronous one answers the socket's id once the attempt is under way, or -1 if it could not
// begin.
void Connect(RValue& result, RValue* args, int32_t argc, bool raw, bool async)
{
    RValue_InitReal(&result, -1);
    StartPlatform();
    if (!raw && argc != 3) Error_Raise("Illegal argument count");
    NetLock lock;
    zqSocket* s = ConnectSocket(args);
    const std::string url = Arg_GetString(args, 1) ? Arg_GetString(args, 1) : "";
    const int32_t port = Arg_GetInt32(args, 2);
    // Set before connecting and kept afterwards: the send builtins compare it with the call used
    // and warn when raw and non-raw are mixed.
    s->m_raw = raw;
    int32_t r;
    if (async) {
        // Covers just this branch, so an asynchronous connect does not change the mode a script
        // chose with network_set_config.
        AsyncModeScope mode(true);
        r = s->ConnectWrap(url.c_str(), port, !raw);
        result.val = r >= 0 ? double(s->m_id) : -1.0;
        return;
    }
    // Only raw connects on kinds other than WebSocket use the plain Connect. A raw WebSocket still
    // goes through ConnectWrap, with its last argument false.
    if (raw && s->m_kind != eSocketType_ws && s->m_kind != eSocketType_wss) {
        r = s->Connect(url.c_str(), port);
    } else {
        r = s->ConnectWrap(url.c_str(), port, !raw);
    }
    result.val = r;
}

void F_NetworkConnect(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Connect(result, args, argc, false, false);
}
void F_NetworkConnectRaw(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Connect(result, args, argc, true, false);
}
void F_NetworkConnectAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Connect(result, args, argc, false, true);
}
void F_NetworkConnectRawAsync(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Connect(result, args, argc, true, true);
}

// Sends a buffer in the packet form. Using it on a raw stream socket only prints a warning, and
// the send still goes ahead. The result stays -1 if the socket or the buffer does not exist.
void F_NetworkSendPacket(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, -1);
    NetLock lock;
    zqSocket* s = SlotSocket(Arg_GetInt32(args, 0));
    if (!s) return;
    if (SocketKind_IsStream(s->m_kind) && s->m_raw)
        g_pConsole->Output(
            "WARNING: network_send_packet() called on RAW socket - you appear to be mixing raw/non-raw APIs.\n");
    IBuffer* b = BufferArg(args, 1);
    if (!b) return;
    const size_t size = SendSize(b, Arg_GetInt32(args, 2));
    if (s->m_kind == eSocketType_ws || s->m_kind == eSocketType_wss)
        result.val = double(s->SendWebSocket(b->m_data, size, true, false));
    else
        result.val = double(s->SendPacket(b->m_data, size));
}

void F_NetworkSendRaw(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_InitReal(&result, -1);
    const int32_t options = argc > 3 ? Arg_GetInt32(args, 3) : 0;
    // Bit 1 asks for binary and bit 2 for text, so the valid values are 0, 1 and 2. This test
    // comes first and looks only at the low bits, so 3, 7 and -1 all get the message about
    // combined use; 4 passes it and fails the range check below.
    if ((options & 3) == 3)
        Error_Raise("network_send_raw() - Invalid combined use of network_send_binary and network_send_text");
    if (options > 3 || options < 0) Error_Raise("network_send_raw() - Invalid 'options' parameter");
    NetLock lock;
    zqSocket* s = SlotSocket(Arg_GetInt32(args, 0));
    if (!s) return;
    if (SocketKind_IsStream(s->m_kind) && !s->m_raw)
        g_pConsole->Output(
            "WARNING: network_send_raw() called on NON-RAW socket - you appear to be mixing raw/non-raw APIs.\n");
    IBuffer* b = BufferArg(args, 1);
    if (!b) return;
    const size_t size = SendSize(b, Arg_GetInt32(args, 2));
    // The binary and text options mean something only for WebSocket kinds, so they are errors
    // here. For a WebSocket, bit 2 alone selects text; 0 and 1 are sent alike.
    if (s->m_kind != eSocketType_ws && s->m_kind != eSocketType_wss) {
        if (options & 1)
            Error_Raise("network_send_raw() - Invalid use of network_send_binary option with non-WebSocket socket");
        if (options & 2)
            Error_Raise("network_send_raw() - Invalid use of network_send_text option with non-WebSocket socket");
        if (s->m_handle < 0) return;
        result.val = double(s->Send(b->m_data, size));
    } else {
        result.val = double(s->SendWebSocket(b->m_data, size, false, (options & 2) != 0));
    }
}

void F_NetworkSendBroadcast(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_InitReal(&result, -1);
    StartPlatform();
    // Tested against argc before reading, so a call with too few arguments gets the buffer error
    // too.
    IBuffer* b = argc > 2 ? BufferArg(args, 2) : nullptr;
    if (!b) Error_Raise("Illegal Buffer ID");
    NetLock lock;
    const int32_t index = Arg_GetInt32(args, 0);
    zqSocket* s = SlotSocket(index);
    if (!s) {
        g_pConsole->Output("network_send_broadcast - invalid socket ID specified (%d)\n", index);
        return;
    }
    if (SocketKind_IsStream(s->m_kind)) {
        g_pConsole->Output("network_send_broadcast - can only send broadcast on UDP sockets\n");
        return;
    }
    // Without a size argument the used part of the buffer is sent, not its full capacity.
    const size_t size = SendSize(b, argc > 3 ? Arg_GetInt32(args, 3) : b->m_usedSize);
    if (s->m_handle < 0) return;
    const int32_t r = s->SendBroadcast(Arg_GetInt32(args, 1), b->m_data, size);
    // A successful broadcast answers the number of bytes asked to be sent, and a failure passes on
    // the negative code.
    result.val = r < 0 ? r : double(size);
}

// Shared by the two UDP send builtins. It answers -1 when either the socket or the buffer is
// missing. A null host argument becomes an empty string.
void SendUdp(RValue& result, RValue* args, bool withHeader)
{
    RValue_InitReal(&result, -1);
    NetLock lock;
    const int32_t index = Arg_GetInt32(args, 0);
    zqSocket* s = SlotSocket(index);
    IBuffer* b = BufferArg(args, 3);
    if (!s || !b) return;
    const std::string host = Arg_GetString(args, 1) ? Arg_GetString(args, 1) : "";
    const size_t size = SendSize(b, Arg_GetInt32(args, 4));
    const int32_t port = Arg_GetInt32(args, 2);
    // Reliable delivery needs the packet form, the socket's own option and an entry that holds a
    // socket; a server's listening socket always takes the plain path. Indexing the table is valid
    // here because SlotSocket found something at this index.
    if (withHeader && s_slots[index].socket && s->m_reliableUdp)
        result.val = double(ReliableUDP_SendReliable(index, host.c_str(), port, b->m_data, size));
    else
        result.val = double(s->SendPacketTo(host.c_str(), port, b->m_data, size, withHeader));
}

void F_NetworkSendUdp(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) { SendUdp(result, args, true); }
void F_NetworkSendUdpRaw(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    SendUdp(result, args, false);
}

void F_NetworkResolve(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    {
        // The inner scope releases the lock before the lookup, so this function does not hold up
        // the network stage while a name server answers slowly.
        NetLock lock;
        StartPlatform();
    }
    char text[64] = {};
    // A failed lookup answers an empty string and raises no error.
    if (!Network_ResolveToText(Arg_GetString(args, 0), text, sizeof text)) text[0] = 0;
    RValue_InitString(&result, text);
}

void F_NetworkDestroy(RValue&, CInstance*, CInstance*, int32_t, RValue* args) { FreeSocket(Arg_GetInt32(args, 0)); }

void F_NetworkSetTimeout(RValue& result, CInstance*, CInstance*, int32_t, RValue* args)
{
    RValue_InitReal(&result, 0);
    const int32_t index = Arg_GetInt32(args, 0);
    if (index < 0 || index >= kSocketSlots || !s_slots[index].inUse) return;
    NetLock lock;
    if (zqSocket* s = SlotSocket(index))
        result.val = s->SetTimeouts(Arg_GetUInt32(args, 1), Arg_GetUInt32(args, 2));
}

// Options 0 and 1 change global settings and take their value as the second argument. Options 2 to
// 7 name a socket there instead: 2 and 3 turn reliable UDP on and off, 4 disables linger, 5 sets
// the WebSocket protocol, 6 and 7 turn multicast on and off. Any other option is a script error.
void F_NetworkSetConfig(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_InitReal(&result, 0);
    const int32_t option = argc > 0 ? Arg_GetInt32(args, 0) : -1;
    if (option == 0) {
        // Without a value the timeout stays as it was, whereas option 1 without a value turns
        // asynchronous connecting off.
        g_NetworkConnectTimeoutMs = argc > 1 ? Arg_GetInt32(args, 1) : g_NetworkConnectTimeoutMs;
        return;
    }
    if (option == 1) {
        g_NetworkAsyncConnect = argc > 1 && Arg_GetBool(args, 1);
        return;
    }
    if (option < 2 || option > 7) {
        result.val = -1;
        Error_Raise("network_set_config : unknown parameter");
    }
    NetLock lock;
    const int32_t index = argc > 1 ? Arg_GetInt32(args, 1) : -1;
    // A bad or free index is ignored and answers 0, unlike an unknown option.
    if (index < 0 || index >= kSocketSlots || !s_slots[index].inUse) return;
    SocketSlot& slot = s_slots[index];
    switch (option) {
    case 2:
    case 3:
        if (slot.server)
            Error_Raise(option == 2 ? "unable to enable reliable UDP on a server it must be a socket"
                                    : "unable to disable reliable UDP on a server it must be a socket");
        // Both cases share this line: option 2 stores true and option 3 false.
        if (slot.socket) slot.socket->m_reliableUdp = option == 2;
        break;
    case 4:
        // SlotSocket also finds a server's listening socket, so this option and the multicast ones
        // work on servers, unlike 2, 3 and 5.
        if (zqSocket* s = SlotSocket(index)) result.val = s->DisableLinger();
        break;
    case 5:
        if (slot.server) Error_Raise("unable to set WS Protocol on a server it must be a socket");
        if (slot.socket) {
            const char* text = argc > 2 ? Arg_GetString(args, 2) : nullptr;
            slot.socket->m_wsProtocol = text ? text : "";
            // Keeps "no protocol given" apart from an empty protocol text, which the string alone
            // could not show.
            slot.socket->m_hasWsProtocol = text != nullptr;
        }
        break;
    case 6:
    case 7:
        if (zqSocket* s = SlotSocket(index)) s->SetMulticast(option == 6);
        break;
    }
}

// Handlers are matched by name, so the order is free, but each name must be spelled as in the
// registered rows.
const BuiltinImpl kNetworkBuiltinsImpls[] = {
    {"network_create_socket", F_NetworkCreateSocket},
    {"network_create_socket_ext", F_NetworkCreateSocketExt},
    {"network_create_server", F_NetworkCreateServer},
    {"network_create_server_raw", F_NetworkCreateServerRaw},
    {"network_connect", F_NetworkConnect},
    {"network_connect_raw", F_NetworkConnectRaw},
    {"network_connect_async", F_NetworkConnectAsync},
    {"network_connect_raw_async", F_NetworkConnectRawAsync},
    {"network_send_packet", F_NetworkSendPacket},
    {"network_send_raw", F_NetworkSendRaw},
    {"network_send_broadcast", F_NetworkSendBroadcast},
    {"network_send_udp", F_NetworkSendUdp},
    {"network_send_udp_raw", F_NetworkSendUdpRaw},
    {"network_resolve", F_NetworkResolve},
    {"network_destroy", F_NetworkDestroy},
    {"network_set_timeout", F_NetworkSetTimeout},
    {"network_set_config", F_NetworkSetConfig},
};

}  // namespace

void Network_ProvideBuiltins()
{
    (void)SocketLock();
    // From here on the network stage runs once per step. The lock was created just above, before
    // anything could need it.
    g_pfnNetworkStage = Network_ProcessSockets;
    Runner_SetShutdownHook(2, Network_FreeAllSockets);
    Builtin_Provide(kNetworkBuiltinsImpls);
}
