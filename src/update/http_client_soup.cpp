#include "update/http_client.hpp"

#include "config/url.hpp"
#include "core/glib_handle.hpp"
#include "core/lazy_library.hpp"
#include "update/http_client_limits.hpp"
#include "update/http_rules.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// libsoup 3 on a private GMainContext per call: the UI process maps libsoup, GnuTLS and
// glib-networking for WebKit already, so update requests add no TLS stack of their own.
// Certificates are checked here, with a GnuTLS trust list made for the request, never with
// glib-networking's default database (which would load the whole system store into the
// process on its first use and keep it there).

namespace velmora::update {
namespace {

using detail::iequals_ascii;
using detail::Target;
using detail::target_of;
using Clock = std::chrono::steady_clock;

// Owning holders: construction adopts the reference it is given.
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::GUriPtr;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// GIO's resolver for one hop's route, none for a direct connection: a request the environment
// names no proxy for never consults the desktop's proxy settings or libproxy (nor loads them).
GObjectPtr<GProxyResolver> resolver_for(const detail::ProxyRoute& route) {
    if (route.kind != detail::ProxyRoute::Kind::proxy)
        return {};
    detail::Proxy proxy = route.proxy;
    // GIO's SOCKS5 always lets the proxy resolve the name, which is what socks5h asks for.
    if (proxy.scheme == "socks5h")
        proxy.scheme = "socks5";
    return GObjectPtr<GProxyResolver>(g_simple_proxy_resolver_new(proxy.uri().c_str(), nullptr));
}

// ---- certificates -----------------------------------------------------------------------------

// clang-format off
#define VELMORA_GNUTLS_FUNCTIONS(F) \
    F(gnutls_x509_crt_deinit) \
    F(gnutls_x509_crt_import) \
    F(gnutls_x509_crt_init) \
    F(gnutls_x509_trust_list_add_cas) \
    F(gnutls_x509_trust_list_add_system_trust) \
    F(gnutls_x509_trust_list_add_trust_file) \
    F(gnutls_x509_trust_list_deinit) \
    F(gnutls_x509_trust_list_init) \
    F(gnutls_x509_trust_list_verify_crt2)
// clang-format on

struct GnutlsFunctions {
    VELMORA_GNUTLS_FUNCTIONS(VELMORA_LAZY_DECLARE)
};

Result<GnutlsFunctions> load_libgnutls() {
    VELMORA_LAZY_LOAD(GnutlsFunctions, VELMORA_LIBGNUTLS_SONAME, VELMORA_GNUTLS_FUNCTIONS);
}

// Loaded at the first certificate check (glib-networking has it mapped by then anyway); a
// failure is kept and refuses every certificate.
const Result<GnutlsFunctions>& libgnutls_loaded() {
    static const Result<GnutlsFunctions> loaded = load_libgnutls();
    return loaded;
}

// Only where the library is known to have loaded (refusal_of, system_store_verify_chain).
const GnutlsFunctions& libgnutls() {
    return *libgnutls_loaded();
}

class TrustList {
  public:
    TrustList() { libgnutls().gnutls_x509_trust_list_init(&m_list, 0); }
    ~TrustList() {
        if (m_list != nullptr)
            libgnutls().gnutls_x509_trust_list_deinit(m_list, 1);
    }
    TrustList(const TrustList&) = delete;
    TrustList& operator=(const TrustList&) = delete;

    gnutls_x509_trust_list_t get() const { return m_list; }

    // Each certificate of `pem` that reads; one that does not is left out, not the others.
    int add_pem(const std::string& pem) {
        constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
        constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
        int added = 0;
        std::size_t at = 0;
        while ((at = pem.find(kBegin, at)) != std::string::npos) {
            const std::size_t end = pem.find(kEnd, at);
            if (end == std::string::npos)
                break;
            const std::string block = pem.substr(at, end + kEnd.size() - at) + "\n";
            at = end + kEnd.size();
            gnutls_x509_crt_t certificate = nullptr;
            if (libgnutls().gnutls_x509_crt_init(&certificate) < 0)
                continue;
            const gnutls_datum_t data{
                reinterpret_cast<unsigned char*>(const_cast<char*>(block.data())),
                static_cast<unsigned>(block.size())};
            if (libgnutls().gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) < 0 ||
                libgnutls().gnutls_x509_trust_list_add_cas(m_list, &certificate, 1, 0) != 1) {
                libgnutls().gnutls_x509_crt_deinit(certificate);
                continue;
            }
            ++added;
        }
        return added;
    }

    // The system's trust store. SSL_CERT_FILE and SSL_CERT_DIR name another one, the way they do
    // for OpenSSL programs; a folder counts by its hashed names only (<hash>.<n>, what
    // `openssl rehash` and Debian's /etc/ssl/certs have), as OpenSSL looks certificates up.
    void add_system_store() {
        const std::string file = environment("SSL_CERT_FILE");
        const std::string folders = environment("SSL_CERT_DIR");
        if (file.empty() && folders.empty()) {
            libgnutls().gnutls_x509_trust_list_add_system_trust(m_list, 0, 0);
            return;
        }
        if (!file.empty())
            libgnutls().gnutls_x509_trust_list_add_trust_file(m_list, file.c_str(), nullptr,
                                                              GNUTLS_X509_FMT_PEM, 0, 0);
        std::size_t start = 0;
        while (start <= folders.size()) {
            const std::size_t colon = std::min(folders.find(':', start), folders.size());
            const std::string folder = folders.substr(start, colon - start);
            start = colon + 1;
            if (!folder.empty())
                add_hashed_folder(folder);
        }
    }

  private:
    static bool is_hashed_name(const std::string& name) {
        const auto dot = name.find('.');
        if (dot != 8 || dot + 1 >= name.size())
            return false;
        return std::all_of(name.begin(), name.begin() + 8,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
               std::all_of(name.begin() + 9, name.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    }

    void add_hashed_folder(const std::string& folder) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (!is_hashed_name(entry.path().filename().string()))
                continue;
            libgnutls().gnutls_x509_trust_list_add_trust_file(m_list, entry.path().c_str(), nullptr,
                                                              GNUTLS_X509_FMT_PEM, 0, 0);
        }
    }

    gnutls_x509_trust_list_t m_list = nullptr;
};

class PeerChain {
  public:
    explicit PeerChain(GTlsCertificate* peer) {
        for (GTlsCertificate* link = peer; link != nullptr && m_chain.size() < 16;
             link = g_tls_certificate_get_issuer(link)) {
            GByteArray* der = nullptr;
            g_object_get(link, "certificate", &der, nullptr);
            if (der == nullptr)
                break;
            gnutls_x509_crt_t certificate = nullptr;
            const gnutls_datum_t data{der->data, der->len};
            const bool read =
                libgnutls().gnutls_x509_crt_init(&certificate) >= 0 &&
                libgnutls().gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_DER) >= 0;
            g_byte_array_unref(der);
            if (!read) {
                if (certificate != nullptr)
                    libgnutls().gnutls_x509_crt_deinit(certificate);
                break;
            }
            m_chain.push_back(certificate);
        }
    }
    ~PeerChain() {
        for (auto* certificate : m_chain)
            libgnutls().gnutls_x509_crt_deinit(certificate);
    }
    PeerChain(const PeerChain&) = delete;
    PeerChain& operator=(const PeerChain&) = delete;

    bool empty() const { return m_chain.empty(); }

    // GnuTLS's verification status against `trusted`; 0 when the chain is good.
    unsigned verify(const TrustList& trusted, const std::string* host) {
        std::array<gnutls_typed_vdata_st, 2> checks{};
        unsigned count = 0;
        checks[count++] = {
            GNUTLS_DT_KEY_PURPOSE_OID,
            reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
        // GnuTLS matches an IP address against the certificate's IP address names.
        if (host != nullptr)
            checks[count++] = {GNUTLS_DT_DNS_HOSTNAME,
                               reinterpret_cast<unsigned char*>(const_cast<char*>(host->c_str())),
                               0};
        unsigned status = 0;
        if (libgnutls().gnutls_x509_trust_list_verify_crt2(
                trusted.get(), m_chain.data(), static_cast<unsigned>(m_chain.size()), checks.data(),
                count, 0, &status, nullptr) < 0)
            status |= GNUTLS_CERT_INVALID;
        return status;
    }

  private:
    std::vector<gnutls_x509_crt_t> m_chain;
};

// What each GnuTLS verdict means, in words and as GIO's flag (none where GIO has no flag of
// its own for it).
struct Verdict {
    unsigned gnutls;
    GTlsCertificateFlags gio;
    const char* reason;
};
constexpr Verdict kVerdicts[] = {
    {GNUTLS_CERT_SIGNER_NOT_FOUND, G_TLS_CERTIFICATE_UNKNOWN_CA,
     "it is issued by an authority nobody trusts here"},
    {GNUTLS_CERT_UNEXPECTED_OWNER, G_TLS_CERTIFICATE_BAD_IDENTITY, "it is issued for another host"},
    {GNUTLS_CERT_EXPIRED, G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
    {GNUTLS_CERT_NOT_ACTIVATED, G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not yet valid"},
    {GNUTLS_CERT_REVOKED, G_TLS_CERTIFICATE_REVOKED, "it has been revoked"},
    {GNUTLS_CERT_SIGNER_NOT_CA, GTlsCertificateFlags{},
     "its issuer is not a certificate authority"},
    {GNUTLS_CERT_SIGNATURE_FAILURE, GTlsCertificateFlags{}, "its signature does not match"},
    {GNUTLS_CERT_INSECURE_ALGORITHM, G_TLS_CERTIFICATE_INSECURE,
     "it is signed with an insecure algorithm"},
    {GNUTLS_CERT_PURPOSE_MISMATCH, GTlsCertificateFlags{}, "it is not meant for a server"},
};

std::string describe_refusal(unsigned status) {
    std::string text;
    for (const auto& verdict : kVerdicts) {
        if ((status & verdict.gnutls) != 0)
            text += (text.empty() ? "" : ", ") + std::string(verdict.reason);
    }
    return text.empty() ? "it is invalid" : text;
}

GTlsCertificateFlags gio_flags_of(unsigned status) {
    unsigned flags = 0;
    for (const auto& verdict : kVerdicts) {
        if ((status & verdict.gnutls) != 0)
            flags |= verdict.gio;
    }
    if (flags == 0)
        flags = G_TLS_CERTIFICATE_GENERIC_ERROR;
    return static_cast<GTlsCertificateFlags>(flags);
}

// Why the server's certificate is refused, or nothing when it is good. The extra certificates
// are tried on their own first: a server they vouch for (the demo site, a test server) then
// never costs a load of the system store.
std::optional<std::string> refusal_of(GTlsCertificate* peer, const Target& target,
                                      const HttpOptions& options) {
    const std::string prefix = "The certificate of " + target.host_and_port() + " was refused: ";
    if (!libgnutls_loaded())
        return prefix + libgnutls_loaded().error().message;
    PeerChain chain(peer);
    if (chain.empty())
        return prefix + "it could not be read";
    const std::string* host = options.accept_invalid_hostnames ? nullptr : &target.host;
    if (!options.extra_ca_pem.empty()) {
        TrustList extra;
        if (extra.add_pem(options.extra_ca_pem) > 0) {
            const unsigned status = chain.verify(extra, host);
            if (status == 0)
                return std::nullopt;
            // Known to the extra certificates and still wrong: no other store changes that.
            if ((status & GNUTLS_CERT_SIGNER_NOT_FOUND) == 0)
                return prefix + describe_refusal(status);
        }
    }
    // Together, so a chain through an extra intermediate to a system root holds as well.
    TrustList all;
    all.add_system_store();
    all.add_pem(options.extra_ca_pem);
    const unsigned status = chain.verify(all, host);
    if (status == 0)
        return std::nullopt;
    return prefix + describe_refusal(status);
}

// The process's default TLS database: the system store, read when a certificate is to be checked
// and dropped afterwards. glib-networking reads a new connection's database while it sets the
// connection up, before libsoup gives it the session's, and builds the default database on that
// first read: glib-networking's own would parse the whole system store then and keep it for the
// life of the process, though update requests never verify with it. GIO still verifies with this
// one where nothing else is given (the TLS connection to an https proxy); web content speaks TLS in
// WebKit's network process, not here.
struct SystemStoreDatabase {
    GTlsDatabase parent;
};
struct SystemStoreDatabaseClass {
    GTlsDatabaseClass parent_class;
};
G_DEFINE_TYPE(SystemStoreDatabase, velmora_system_store_database, G_TYPE_TLS_DATABASE)

std::optional<std::string> identity_host(GSocketConnectable* identity) {
    if (G_IS_NETWORK_ADDRESS(identity))
        return std::string(g_network_address_get_hostname(G_NETWORK_ADDRESS(identity)));
    if (G_IS_NETWORK_SERVICE(identity))
        return std::string(g_network_service_get_domain(G_NETWORK_SERVICE(identity)));
    if (G_IS_INET_SOCKET_ADDRESS(identity)) {
        GInetAddress* address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(identity));
        gchar* text = g_inet_address_to_string(address);
        std::string host(text);
        g_free(text);
        return host;
    }
    return std::nullopt;
}

GTlsCertificateFlags system_store_verify_chain(GTlsDatabase*, GTlsCertificate* chain, const gchar*,
                                               GSocketConnectable* identity, GTlsInteraction*,
                                               GTlsDatabaseVerifyFlags, GCancellable*, GError**) {
    if (!libgnutls_loaded())
        return G_TLS_CERTIFICATE_GENERIC_ERROR;
    PeerChain peer(chain);
    if (peer.empty())
        return G_TLS_CERTIFICATE_GENERIC_ERROR;
    const auto host = identity != nullptr ? identity_host(identity) : std::nullopt;
    if (identity != nullptr && !host)
        return G_TLS_CERTIFICATE_BAD_IDENTITY;
    TrustList system;
    system.add_system_store();
    const unsigned status = peer.verify(system, host ? &*host : nullptr);
    return status == 0 ? GTlsCertificateFlags{} : gio_flags_of(status);
}

// Issuers are found in the system store by the chain check itself.
GTlsCertificate* no_issuer(GTlsDatabase*, GTlsCertificate*, GTlsInteraction*,
                           GTlsDatabaseLookupFlags, GCancellable*, GError**) {
    return nullptr;
}

GList* none_issued_by(GTlsDatabase*, GByteArray*, GTlsInteraction*, GTlsDatabaseLookupFlags,
                      GCancellable*, GError**) {
    return nullptr;
}

gchar* no_handle(GTlsDatabase*, GTlsCertificate*) {
    return nullptr;
}

GTlsCertificate* none_for_handle(GTlsDatabase*, const gchar*, GTlsInteraction*,
                                 GTlsDatabaseLookupFlags, GCancellable*, GError**) {
    return nullptr;
}

void velmora_system_store_database_class_init(SystemStoreDatabaseClass* klass) {
    auto* database = G_TLS_DATABASE_CLASS(klass);
    database->verify_chain = system_store_verify_chain;
    database->lookup_certificate_issuer = no_issuer;
    database->lookup_certificates_issued_by = none_issued_by;
    database->create_certificate_handle = no_handle;
    database->lookup_certificate_for_handle = none_for_handle;
}

void velmora_system_store_database_init(SystemStoreDatabase*) {}

void use_system_store_as_default_database() {
    static std::once_flag once;
    std::call_once(once, [] {
        GObjectPtr<GTlsDatabase> database(
            G_TLS_DATABASE(g_object_new(velmora_system_store_database_get_type(), nullptr)));
        g_tls_backend_set_default_database(g_tls_backend_get_default(), database.get());
    });
}

// ---- one call ---------------------------------------------------------------------------------

class Call {
  public:
    Call(const HttpOptions& options, const HeadHandler& on_head, const ChunkHandler& on_chunk)
        : m_options(options), m_on_head(on_head), m_on_chunk(on_chunk), m_limits(options),
          m_context(g_main_context_new()) {
        // Everything libsoup and GIO start from here (the session, its connections, their
        // handshakes and callbacks) belongs to this context and so to this thread.
        g_main_context_push_thread_default(m_context);
        m_cancellable.reset(g_cancellable_new());
        m_buffer.resize(64 * 1024);
    }

    ~Call() {
        finish();
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Result<long> run(const std::string& url);

  private:
    Result<long> run_hops(const std::string& url);
    Result<long> read_body(const HttpResponseHead& head);
    Result<HttpResponseHead> read_head();
    bool deliver_head(const HttpResponseHead& head, std::optional<Error>& failure);
    Error transfer_error(const GError* error) const;

    // Ends the transfer with `error` unless something else ended it first.
    void fail(Error error) {
        if (!m_failure)
            m_failure = std::move(error);
        g_cancellable_cancel(m_cancellable.get());
    }
    void wait_for(const bool& done) {
        while (!done)
            g_main_context_iteration(m_context, TRUE);
    }
    void start_ticking();
    void stop_source(GSource*& source) {
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(source);
            source = nullptr;
        }
    }
    void connected();
    void drop_body();
    void tick();
    void finish();

    static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream,
                                 Call* self);
    static gboolean on_accept_certificate(SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags,
                                          Call* self);
    static void on_wrote_headers(SoupMessage*, Call* self);
    static void on_sent(GObject* session, GAsyncResult* result, gpointer self);
    static void on_read(GObject* stream, GAsyncResult* result, gpointer self);

    const HttpOptions& m_options;
    const HeadHandler& m_on_head;
    const ChunkHandler& m_on_chunk;
    detail::TransferLimits m_limits;

    GMainContext* m_context;
    GObjectPtr<GCancellable> m_cancellable;
    GObjectPtr<SoupSession> m_session;
    GObjectPtr<GProxyResolver> m_proxy;
    GObjectPtr<SoupMessage> m_message;
    GObjectPtr<GInputStream> m_body;
    GSource* m_connect_timer = nullptr;
    GSource* m_ticker = nullptr;
    int m_pending = 0;

    // The hop under way.
    Target m_target;
    std::string m_proxy_description;
    GSocketClientEvent m_last_event = G_SOCKET_CLIENT_RESOLVING;
    bool m_seen_event = false;
    bool m_handshaked = false;
    bool m_connected = false;
    bool m_certificate_checked = false;

    // The send or read in flight, and what it gave.
    bool m_done = false;
    GErrorPtr m_error;
    gssize m_read = 0;

    std::optional<Error> m_failure;
    std::optional<std::string> m_certificate_refusal;
    std::uint64_t m_body_received = 0;
    // Every byte that arrived (heads too), for the stall check: (time, total), oldest first.
    std::uint64_t m_bytes_seen = 0;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_stall_samples;
    std::vector<unsigned char> m_buffer;
};

void Call::start_ticking() {
    // Often enough that each limit is judged within a tenth of its span.
    std::chrono::milliseconds span = m_options.stall_time;
    if (m_options.time_limit.count() > 0)
        span = std::min(span, m_options.time_limit);
    if (m_options.min_average_rate > 0 && m_options.rate_window.count() > 0)
        span = std::min(span, m_options.rate_window);
    const auto interval = std::clamp<long long>(span.count() / 10, 10, 500);
    m_ticker = g_timeout_source_new(static_cast<guint>(interval));
    g_source_set_callback(
        m_ticker,
        [](gpointer self) -> gboolean {
            static_cast<Call*>(self)->tick();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(m_ticker, m_context);
}

void Call::tick() {
    if (m_failure)
        return;
    if (auto stop = m_limits.check_pace(m_body_received)) {
        fail(std::move(*stop));
        return;
    }
    if (!m_connected || m_options.stall_time.count() <= 0)
        return;
    const auto now = Clock::now();
    const auto window_start = now - m_options.stall_time;
    while (m_stall_samples.size() > 1 && m_stall_samples[1].first <= window_start)
        m_stall_samples.pop_front();
    if (!m_stall_samples.empty() && m_stall_samples.front().first <= window_start) {
        const auto seconds =
            std::chrono::duration<double>(now - m_stall_samples.front().first).count();
        const auto moved = m_bytes_seen - m_stall_samples.front().second;
        if (static_cast<double>(moved) <
            static_cast<double>(m_options.stall_bytes_per_second) * seconds) {
            fail(make_error("Operation too slow: less than " +
                            describe_size(static_cast<std::uint64_t>(
                                std::max<long>(0, m_options.stall_bytes_per_second))) +
                            "/s arrived from " + m_target.host_and_port() + " for " +
                            describe_duration(m_options.stall_time)));
            return;
        }
    }
    // A few dozen samples per stall time are plenty, however often the check runs.
    if (m_stall_samples.empty() || now - m_stall_samples.back().first >= m_options.stall_time / 32)
        m_stall_samples.emplace_back(now, m_bytes_seen);
}

// The connection of this hop is up (TCP, proxy and TLS): from now on the stall limit counts.
void Call::connected() {
    stop_source(m_connect_timer);
    if (m_connected)
        return;
    m_connected = true;
    m_stall_samples.clear();
    m_stall_samples.emplace_back(Clock::now(), m_bytes_seen);
}

void Call::on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* stream, Call* call) {
    call->m_seen_event = true;
    call->m_last_event = event;
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED) {
        call->m_handshaked = true;
        // glib-networking resumes a TLS session of an earlier connection to the same address
        // (kept process-wide) without showing its certificate to anyone: a request trusting
        // less than the one that made the session must still check it.
        if (!call->m_certificate_checked && !call->m_options.accept_invalid_certs) {
            GTlsCertificate* peer =
                G_IS_TLS_CONNECTION(stream)
                    ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream))
                    : nullptr;
            call->m_certificate_refusal =
                peer != nullptr ? refusal_of(peer, call->m_target, call->m_options)
                                : "The certificate of " + call->m_target.host_and_port() +
                                      " was refused: the server showed none";
            if (call->m_certificate_refusal)
                call->fail(make_error(*call->m_certificate_refusal));
        }
    }
    // Through a proxy, the connection to the proxy completes before the tunnel's handshake.
    if (event == G_SOCKET_CLIENT_COMPLETE && (!call->m_target.secure || call->m_handshaked))
        call->connected();
}

void Call::on_wrote_headers(SoupMessage*, Call* self) {
    // A connection kept from an earlier hop reports no events; the request going out on it is
    // the sign that it is there.
    self->connected();
}

gboolean Call::on_accept_certificate(SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags,
                                     Call* call) {
    if (call->m_options.accept_invalid_certs)
        return TRUE;
    call->m_certificate_checked = true;
    call->m_certificate_refusal = refusal_of(peer, call->m_target, call->m_options);
    return call->m_certificate_refusal ? FALSE : TRUE;
}

void Call::on_sent(GObject* session, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<Call*>(self);
    GError* error = nullptr;
    call->m_body.reset(soup_session_send_finish(SOUP_SESSION(session), result, &error));
    call->m_error.reset(error);
    call->m_done = true;
    --call->m_pending;
}

void Call::on_read(GObject* stream, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<Call*>(self);
    GError* error = nullptr;
    call->m_read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    call->m_error.reset(error);
    call->m_done = true;
    --call->m_pending;
}

Error Call::transfer_error(const GError* error) const {
    if (m_failure)
        return *m_failure;
    const std::string text = error != nullptr ? error->message : "unknown failure";
    if (m_certificate_refusal)
        return make_error(*m_certificate_refusal);
    const bool before_proxy = !m_proxy_description.empty() &&
                              (!m_seen_event || m_last_event < G_SOCKET_CLIENT_PROXY_NEGOTIATING);
    const std::string peer = before_proxy ? m_proxy_description : m_target.host_and_port();
    if (error != nullptr && error->domain == G_RESOLVER_ERROR)
        return make_error(before_proxy
                              ? "Could not resolve " + m_proxy_description + ": " + text
                              : "Could not resolve host: " + m_target.host + " (" + text + ")");
    if (error != nullptr && error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_NOT_FOUND:
            return make_error("Failed to connect to " + peer + " (" + text + ")");
        case G_IO_ERROR_PROXY_FAILED:
        case G_IO_ERROR_PROXY_AUTH_FAILED:
        case G_IO_ERROR_PROXY_NEED_AUTH:
        case G_IO_ERROR_PROXY_NOT_ALLOWED:
            return make_error("The " + m_proxy_description + " did not open a connection to " +
                              m_target.host_and_port() + ": " + text);
        default:
            break;
        }
    }
    if (error != nullptr && error->domain == G_TLS_ERROR)
        return make_error("The TLS connection to " + m_target.host_and_port() +
                          " could not be set up: " + text);
    if (!m_connected)
        return make_error("Failed to connect to " + peer + " (" + text + ")");
    return make_error("The connection to " + m_target.host_and_port() + " was broken off: " + text);
}

Result<HttpResponseHead> Call::read_head() {
    HttpResponseHead head;
    head.status = static_cast<long>(soup_message_get_status(m_message.get()));
    SoupMessageHeaders* headers = soup_message_get_response_headers(m_message.get());
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
            static_cast<HttpResponseHead*>(out)->headers.emplace_back(name, value);
        },
        &head);
    bool chunked = false;
    std::optional<std::string> length;
    std::uint64_t head_bytes = 16;
    for (const auto& [name, value] : head.headers) {
        head_bytes += name.size() + value.size() + 4;
        if (iequals_ascii(name, "Transfer-Encoding") && detail::names_chunked(value))
            chunked = true;
        if (iequals_ascii(name, "Content-Length"))
            length = value;
    }
    m_bytes_seen += head_bytes;
    head.content_length = length;
    if (length && !chunked) {
        head.declared_length = detail::parse_content_length(*length);
        // Read to the end of the connection instead, a cut-off body would look whole.
        if (!head.declared_length)
            return make_error("the response declared a length the client cannot use: " + *length);
    }
    return head;
}

bool Call::deliver_head(const HttpResponseHead& head, std::optional<Error>& failure) {
    try {
        return m_on_head(head);
    } catch (const std::exception& error) {
        failure = make_error(error.what());
    } catch (...) {
        failure = make_error("the response could not be handled");
    }
    return false;
}

Result<long> Call::read_body(const HttpResponseHead& head) {
    for (;;) {
        std::size_t wanted = m_buffer.size();
        // Never ask for more than the declared length leaves: the rest is not this body's.
        if (head.declared_length)
            wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>(wanted, *head.declared_length - m_body_received + 1));
        m_done = false;
        ++m_pending;
        g_input_stream_read_async(m_body.get(), m_buffer.data(), wanted, G_PRIORITY_DEFAULT,
                                  m_cancellable.get(), &Call::on_read, this);
        wait_for(m_done);
        if (m_failure)
            return *m_failure;
        if (m_read < 0)
            return transfer_error(m_error.get());
        const auto got = static_cast<std::uint64_t>(m_read);
        if (got == 0)
            break;
        m_bytes_seen += got;
        if (auto stop = detail::deliver_body_piece(
                m_limits, m_body_received, head.declared_length, m_on_chunk,
                std::span<const unsigned char>(m_buffer.data(), got)))
            return std::move(*stop);
    }
    // 204 and 304 answers carry no body whatever their Content-Length says.
    const bool bodiless = head.status == 204 || head.status == 304;
    if (head.declared_length && m_body_received < *head.declared_length && !bodiless)
        return make_error("The connection to " + m_target.host_and_port() + " closed after " +
                          std::to_string(m_body_received) + " of the " +
                          std::to_string(*head.declared_length) + " bytes the server declared");
    return head.status;
}

Result<long> Call::run(const std::string& url) {
    m_session.reset(soup_session_new());
    // Bodies arrive as the server stores them (no Accept-Encoding), no credentials are sent
    // on anyone's behalf, and the limits here are the only timeouts.
    soup_session_remove_feature_by_type(m_session.get(), SOUP_TYPE_CONTENT_DECODER);
    soup_session_remove_feature_by_type(m_session.get(), SOUP_TYPE_AUTH_MANAGER);
    soup_session_set_timeout(m_session.get(), 0);
    soup_session_set_idle_timeout(m_session.get(), 0);
    use_system_store_as_default_database();
    // No database: every certificate comes to on_accept_certificate, which checks it with a
    // trust list of its own.
    soup_session_set_tls_database(m_session.get(), nullptr);

    start_ticking();
    return run_hops(url);
}

Result<long> Call::run_hops(const std::string& url) {
    VELMORA_TRY(auto first, target_of(url));
    detail::RedirectChain hops(std::move(first));
    const auto proxies = detail::ProxySettings::from_environment();

    for (;;) {
        m_target = hops.target();
        VELMORA_TRY(auto route, detail::route_for(proxies, m_target));
        // The session asks its resolver when it opens a connection; one kept from an earlier hop
        // went to the same host and port, so the same route.
        m_proxy = resolver_for(route);
        soup_session_set_proxy_resolver(m_session.get(), m_proxy.get());
        m_proxy_description = m_proxy ? route.proxy.description() : std::string();

        const GUriPtr uri(g_uri_parse(m_target.url.c_str(),
                                      static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
        if (!uri)
            return make_error("URL rejected: " + m_target.url);
        if (m_message)
            g_signal_handlers_disconnect_by_data(m_message.get(), this);
        m_message.reset(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
        if (!m_message)
            return make_error("URL rejected: " + m_target.url);
        // Redirects are followed here, so that each hop is checked for its scheme and counted.
        soup_message_add_flags(m_message.get(), SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* request = soup_message_get_request_headers(m_message.get());
        const bool caller_agent =
            std::any_of(m_options.headers.begin(), m_options.headers.end(), [](const auto& header) {
                return iequals_ascii(header.first, "User-Agent");
            });
        if (!caller_agent && !m_options.user_agent.empty())
            soup_message_headers_append(request, "User-Agent", m_options.user_agent.c_str());
        for (const auto& [name, value] : m_options.headers)
            soup_message_headers_append(request, name.c_str(), value.c_str());
        g_signal_connect(m_message.get(), "network-event", G_CALLBACK(&Call::on_network_event),
                         this);
        g_signal_connect(m_message.get(), "accept-certificate",
                         G_CALLBACK(&Call::on_accept_certificate), this);
        g_signal_connect(m_message.get(), "wrote-headers", G_CALLBACK(&Call::on_wrote_headers),
                         this);

        m_seen_event = false;
        m_handshaked = false;
        m_connected = false;
        m_certificate_refusal.reset();
        m_certificate_checked = false;
        stop_source(m_connect_timer);
        m_connect_timer = g_timeout_source_new(static_cast<guint>(
            std::clamp<long long>(m_options.connect_timeout.count(), 1, G_MAXUINT)));
        g_source_set_callback(
            m_connect_timer,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<Call*>(self);
                const bool handshaking =
                    call->m_seen_event && call->m_last_event >= G_SOCKET_CLIENT_TLS_HANDSHAKING;
                const std::string peer = call->m_proxy_description.empty()
                                             ? call->m_target.host_and_port()
                                             : call->m_proxy_description;
                call->fail(
                    make_error("Connection timeout after " +
                               describe_duration(call->m_options.connect_timeout) + ": " +
                               (handshaking ? "the TLS handshake with " +
                                                  call->m_target.host_and_port() + " did not finish"
                                            : "no connection to " + peer)));
                g_source_unref(call->m_connect_timer);
                call->m_connect_timer = nullptr;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(m_connect_timer, m_context);

        m_done = false;
        ++m_pending;
        soup_session_send_async(m_session.get(), m_message.get(), G_PRIORITY_DEFAULT,
                                m_cancellable.get(), &Call::on_sent, this);
        wait_for(m_done);
        if (!m_body)
            return transfer_error(m_error.get());
        connected();

        const long status = static_cast<long>(soup_message_get_status(m_message.get()));
        const char* location = soup_message_headers_get_one(
            soup_message_get_response_headers(m_message.get()), "Location");
        if (detail::is_redirect(status) && location != nullptr) {
            VELMORA_TRY(hops.follow(location));
            // The redirect's own body is not wanted; closing drops its connection.
            drop_body();
            if (m_failure)
                return *m_failure;
            continue;
        }

        VELMORA_TRY(auto head, read_head());
        // The head arrived whole: the caller hears of it even when a limit ran out meanwhile.
        std::optional<Error> handler_failure;
        const bool wanted = deliver_head(head, handler_failure);
        if (handler_failure)
            return std::move(*handler_failure);
        if (m_failure)
            return *m_failure;
        if (!wanted)
            return head.status;
        return read_body(head);
    }
}

void Call::drop_body() {
    if (!m_body)
        return;
    // Closed with a cancelled cancellable, a stream does not wait to skip what is left.
    GObjectPtr<GCancellable> dropped(g_cancellable_new());
    g_cancellable_cancel(dropped.get());
    g_input_stream_close(m_body.get(), dropped.get(), nullptr);
    m_body.reset();
}

void Call::finish() {
    g_cancellable_cancel(m_cancellable.get());
    stop_source(m_connect_timer);
    stop_source(m_ticker);
    drop_body();
    // A cancelled operation still reports, and its callback must find this object.
    while (m_pending > 0)
        g_main_context_iteration(m_context, TRUE);
    if (m_message)
        g_signal_handlers_disconnect_by_data(m_message.get(), this);
    m_message.reset();
    if (m_session)
        soup_session_abort(m_session.get());
    m_session.reset();
    m_proxy.reset();
    while (g_main_context_pending(m_context))
        g_main_context_iteration(m_context, FALSE);
}

} // namespace

Result<long> http_get_streaming(const std::string& url, const HttpOptions& options,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk) {
    Call call(options, on_head, on_chunk);
    return call.run(url);
}

} // namespace velmora::update
