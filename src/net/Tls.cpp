// TLS for wss connections.
#include "net/WebSocket.h"
#include "core/Console.h"

RawWebSocketClient::Stream* WebSocket_CreateTlsStream(zqSocket*, const char*)
{
    g_pConsole->Output("Unable to create SSL_CTX.\n");
    return nullptr;
}
