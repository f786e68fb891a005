// Reliable UDP on sockets that turned it on: a small header with a CRC, a
// type and a packet id; damaged and duplicate datagrams are dropped,
// received ids are acknowledged by a timer, and every reliable packet (and
// every acknowledgement) is resent until its id is acknowledged.
#pragma once
#include <cstddef>
#include <cstdint>

// Payload bytes sent, or a negative error.
int64_t ReliableUDP_SendReliable(int32_t socket, const char* host, int32_t port, const void* data, size_t length);
// The payload's start within data, or null when the datagram is consumed
// (acknowledgements) or refused.
const uint8_t* ReliableUDP_Receive(int32_t socket, const uint8_t* data, size_t length, const char* sender,
                                   int32_t senderPort, size_t* payloadLength);
void ReliableUDP_Tick();
// "resend_time" (at most 30) or "ack_send_time" (at most 10), in seconds.
void ReliableUDP_SetConfig(const char* name, const char* value);
