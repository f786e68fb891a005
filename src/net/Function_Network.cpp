// The "Networking.." family: sockets, servers, sending and configuration.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "core/Code_Function.h"
#include "game/Run_Functions.h"

void Network_RegisterBuiltins() {
    static const BuiltinRow kRows[] = {
        {"network_create_socket", 1}, {"network_create_socket_ext", 2}, {"network_create_server", 3},
        {"network_create_server_raw", 3}, {"network_connect", 3}, {"network_connect_raw", 3},
        {"network_connect_async", 3}, {"network_connect_raw_async", 3}, {"network_send_packet", 3},
        {"network_send_raw", 3}, {"network_send_broadcast", 3}, {"network_send_udp", 5},
        {"network_send_udp_raw", 5}, {"network_resolve", 1}, {"network_destroy", 1}, {"network_set_timeout", 3},
        {"network_set_config", -1},
    };
    Builtin_RegisterRows(kRows);
}
