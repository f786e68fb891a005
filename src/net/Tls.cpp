// TLS for wss connections: an OpenSSL client over a memory BIO pair, so the
// library never touches the socket and the handshake advances in the
// per-frame steps; the peer's chain is verified against the default trust
// store and its name against the URL's host (no wildcards).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Console.h"
#include "linux/Socket_Linux.h"
#include "core/Timing.h"
#include "net/Tls.h"
#include "net/WebSocket.h"
#include "net/zqSocket.h"

namespace {

constexpr size_t kStageSize = 65536;

// Shared by the live streams: WebSocket_CreateTlsStream makes it on demand, s_users counts the
// streams, and the last destructor frees it.
SSL_CTX* s_context = nullptr;
int s_users = 0;

// Incoming bytes go from the socket through m_in and m_network to m_ssl; outgoing ones from m_ssl
// through m_network and m_out to the socket. OpenSSL sees just its own end of the BIO pair, so
// nothing moves unless one of the public methods pumps. The socket is borrowed and not freed here.
class RawWebSocketClientSSLStream : public RawWebSocketClient::Stream {
public:
    RawWebSocketClientSSLStream(zqSocket* socket, const char* host) : m_socket(socket), m_host(host) { ++s_users; }
    ~RawWebSocketClientSSLStream() override
    {
        if (m_ssl) SSL_free(m_ssl);  // frees the inner BIO with it
        // The network half belongs to this object, not to m_ssl, and Fail leaves it for this
        // point.
        if (m_network) BIO_free(m_network);
        if (--s_users == 0 && s_context) {
            SSL_CTX_free(s_context);
            s_context = nullptr;
        }
    }

    // Returns 0 while in progress, 1 when ready and 2 on failure. The first call only builds the
    // TLS objects and starts the clock; later calls advance the handshake. m_failed makes a
    // failure final, since Fail also clears m_ssl and the next call would otherwise set up again.
    int Connect() override
    {
        if (!m_ssl && !m_failed) return SetUp();
        if (m_failed) return 2;
        const int64_t now = Timing_Time();
        // The limit is in milliseconds and the clock in microseconds: 5,000 ms becomes 5,000,000.
        if (now - m_start >= int64_t(g_NetworkConnectTimeoutMs) * 1000) {
            g_pConsole->Output("Socket(%d): SSL handshake expired (start=%lld, now=%lld).\n", m_socket->m_id,
                               (long long)m_start, (long long)now);
            return Fail();
        }
        PumpIn();
        // SSL_get_error also looks at the thread's error queue, so a leftover from another
        // connection could be mistaken for a failure of this one.
        ERR_clear_error();
        const int r = SSL_connect(m_ssl);
        if (r == 1) {
            // The chain was verified during the handshake; the name is checked separately here.
            // The call adds a reference, which the X509_free below releases and which accepts
            // null.
            X509* cert = SSL_get1_peer_certificate(m_ssl);
            int result = 1;
            if (!cert) {
                g_pConsole->Output("Socket(%d): No SSL certificate provided by server.\n", m_socket->m_id);
                result = 2;
            } else if (Cert_ValidateHostname(m_host.c_str(), cert) != 0) {
                g_pConsole->Output("Socket(%d): Server certificate did not match hostname.\n", m_socket->m_id);
                result = 2;
            }
            X509_free(cert);
            if (result == 2) return Fail();
            // The client's last handshake bytes may still sit in the BIO pair and have to reach
            // the server.
            PumpOut();
            return 1;
        }
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Handshake output must leave before returning, or each side could end up waiting for
            // the other.
            PumpOut();
            return 0;
        }
        g_pConsole->Output("Socket(%d): SSL handshake failed.\n", m_socket->m_id);
        SSL_PrintErrors();
        return Fail();
    }

    // Gives -1 when nothing can be decrypted yet and 0 when the connection has ended or failed.
    // Decrypted data comes before a close, so bytes that arrived ahead of the peer's close are
    // still delivered.
    int64_t Read(void* out, size_t size) override
    {
        if (!m_ssl) {
            g_pConsole->Output("RawWebSocketClientSSLStream::Read() called with null m_ssl - connection not ready?\n");
            return -1;
        }
        const bool closed = PumpIn();
        const int n = SSL_read(m_ssl, out, int(std::min<size_t>(size, 1 << 30)));
        PumpOut();
        if (n > 0) return n;
        const int e = SSL_get_error(m_ssl, n);
        if (e == SSL_ERROR_WANT_READ && !closed) return -1;
        return 0;
    }

    bool DataAvailable() override
    {
        if (!m_ssl) return false;
        const bool closed = PumpIn();
        if (SSL_pending(m_ssl) > 0) return true;
        char peek[4];
        // SSL_pending counts just bytes of records already decrypted. Peeking makes OpenSSL
        // process the next record without consuming it, so the count below can see it. A close
        // also counts as available, which lets the caller's next Read report it.
        SSL_peek(m_ssl, peek, sizeof peek);
        return SSL_pending(m_ssl) > 0 || closed;
    }

    int64_t Write(const void* data, size_t length) override
    {
        if (!m_ssl) return -1;
        // Makes room in the BIO pair for new records; the pump after SSL_write moves them on. What
        // the socket refuses waits in m_out.
        PumpOut();
        const int n = SSL_write(m_ssl, data, int(length));
        if (n > 0) {
            PumpOut();
            return n;
        }
        const int e = SSL_get_error(m_ssl, n);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

private:
    zqSocket* m_socket;
    std::string m_host;
    SSL* m_ssl = nullptr;
    BIO* m_network = nullptr;
    std::vector<uint8_t> m_in, m_out;
    int64_t m_start = 0;
    bool m_failed = false;

    // Returns 2 so that Connect and SetUp can pass it straight on. With m_ssl null, Read,
    // DataAvailable and Write refuse to work.
    int Fail()
    {
        if (m_ssl) SSL_free(m_ssl);
        m_ssl = nullptr;
        m_failed = true;
        return 2;
    }

    int SetUp()
    {
        m_start = Timing_Time();
        const uint32_t id = m_socket->m_id;
        m_ssl = SSL_new(s_context);
        if (!m_ssl) {
            g_pConsole->Output("Socket(%d): Unable to create SSL instance.\n", id);
            return Fail();
        }
        // Sends the host name in the handshake (SNI) so the server can choose a certificate. It
        // checks nothing; Cert_ValidateHostname does that.
        if (SSL_set_tlsext_host_name(m_ssl, m_host.c_str()) != 1) {
            g_pConsole->Output("Socket(%d): Unable to set SSL connection hostname.\n", id);
            return Fail();
        }
        // With this mode a chain that does not verify makes SSL_connect fail.
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        BIO* inner = nullptr;
        if (BIO_new_bio_pair(&inner, kStageSize, &m_network, kStageSize) != 1) {
            g_pConsole->Output("Socket(%d): Unable to create BIO pair for SSL connection.\n", id);
            return Fail();
        }
        // One BIO serves both directions and m_ssl takes over its single reference.
        SSL_set_bio(m_ssl, inner, inner);
        SSL_set_connect_state(m_ssl);
        m_in.reserve(kStageSize);
        m_out.reserve(kStageSize);
        return 0;
    }

    // Socket to TLS; true when the peer has closed its side.
    bool PumpIn()
    {
        bool closed = false;
        // Repeats until neither step moves bytes, since emptying m_in makes room for another
        // receive.
        while (true) {
            bool progress = false;
            if (!m_in.empty()) {
                const int n = BIO_write(m_network, m_in.data(), int(m_in.size()));
                if (n > 0) {
                    m_in.erase(m_in.begin(), m_in.begin() + n);
                    progress = true;
                }
            }
            if (m_socket->m_handle < 0) return true;
            // With a full stage the receive would ask for zero bytes, and a result of 0 would be
            // taken for a close.
            if (m_in.size() < kStageSize) {
                pollfd p{m_socket->m_handle, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    const size_t old = m_in.size();
                    m_in.resize(kStageSize);
                    const int64_t n = m_socket->Recv(m_in.data() + old, kStageSize - old, MSG_DONTWAIT);
                    m_in.resize(old + size_t(n > 0 ? n : 0));
                    if (n == 0) closed = true;
                    if (n > 0) progress = true;
                }
            }
            if (!progress) return closed;
        }
    }

    // TLS to socket.
    void PumpOut()
    {
        // New output is appended behind unsent bytes, which keeps the TLS records in order. When
        // the socket accepts nothing, the BIO pair still drains until m_out holds 65,536 bytes.
        while (true) {
            bool progress = false;
            if (!m_out.empty() && m_socket->m_handle >= 0) {
                const int64_t n = m_socket->Send(m_out.data(), m_out.size());
                if (n > 0) {
                    m_out.erase(m_out.begin(), m_out.begin() + std::ptrdiff_t(n));
                    progress = true;
                }
            }
            if (m_out.size() < kStageSize) {
                const size_t old = m_out.size();
                m_out.resize(kStageSize);
                const int n = BIO_read(m_network, m_out.data() + old, int(kStageSize - old));
                m_out.resize(old + size_t(n > 0 ? n : 0));
                if (n > 0) progress = true;
            }
            if (!progress) return;
        }
    }
};

}  // namespace

bool Cert_HostMatch(const char* name, size_t nameLength, const char* host, size_t hostLength)
{
    if (!name || !host || nameLength == 0 || hostLength == 0) return false;
    // Only the local lengths shrink: "Example.com." goes from 12 to 11 and then equals
    // "example.com".
    if (name[nameLength - 1] == '.') --nameLength;
    if (host[hostLength - 1] == '.') --hostLength;
    if (std::memchr(name, '*', nameLength)) return false;
    if (nameLength != hostLength) return false;
    for (size_t i = 0; i < nameLength; ++i) {
        const unsigned char a = (unsigned char)name[i], b = (unsigned char)host[i];
        const unsigned char la = a >= 'A' && a <= 'Z' ? a + 32 : a;
        const unsigned char lb = b >= 'A' && b <= 'Z' ? b + 32 : b;
        if (la != lb) return false;
    }
    return true;
}

int Cert_ValidateHostname(const char* host, const x509_st* certificate)
{
    if (!host || !certificate) return 4;
    X509* cert = const_cast<X509*>(certificate);
    const size_t hostLength = std::strlen(host);
    auto* names = static_cast<STACK_OF(GENERAL_NAME)*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        int result = 1;
        // Ends at the first match (0) or the first name with a zero byte (3). Entries of other
        // types are passed over; if no DNS name matches, the result stays 1 and the common name is
        // not consulted.
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && result == 1; ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
            if (n->type != GEN_DNS) continue;
            const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName));
            const int length = ASN1_STRING_length(n->d.dNSName);
            if (!text || length < 0) continue;
            // strlen stops at an embedded zero: a 12-byte name "a.com", zero, ".b.com" measures 5,
            // so it is refused instead of being read as "a.com".
            if (std::strlen(text) != size_t(length)) result = 3;
            else if (Cert_HostMatch(text, size_t(length), host, hostLength)) result = 0;
        }
        sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
        return result;
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    // Starting at -1 includes entry 0 in the search, so the subject's first common name is used.
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) return 4;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (!data) return 4;
    const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    const int length = ASN1_STRING_length(data);
    if (!text || length < 0) return 4;
    if (std::strlen(text) != size_t(length)) return 3;
    return Cert_HostMatch(text, size_t(length), host, hostLength) ? 0 : 1;
}

RawWebSocketClient::Stream* WebSocket_CreateTlsStream(zqSocket* socket, const char* host)
{
    // Without a context this connection fails; the process goes on.
    if (!s_context) s_context = reinterpret_cast<SSL_CTX*>(Network_CreateSSLContext());
    if (!s_context) return nullptr;
    // The constructor raises s_users, which keeps the context alive until the stream is deleted.
    // The caller owns the stream; RawWebSocketClient deletes the one it is given.
    return new RawWebSocketClientSSLStream(socket, host);
}
