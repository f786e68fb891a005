// Certificate name checks of the TLS stream of wss connections.
#pragma once
#include <cstddef>

struct x509_st;

// 0 the certificate names the host, 1 it does not, 3 a name holds a zero
// byte, 4 missing input or no usable name. Alternative DNS names, when the
// certificate has any, are the only names that count; otherwise the common
// name. Wildcard names never match.
int Cert_ValidateHostname(const char* host, const x509_st* certificate);
// Equal ignoring ASCII case, after dropping one trailing "." from each;
// names with "*" never match.
bool Cert_HostMatch(const char* name, size_t nameLength, const char* host, size_t hostLength);
