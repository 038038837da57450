#include "core/handle.hpp"
#include "core/win32_support.hpp"
#include "update/http_client.hpp"

#include "config/url.hpp"
#include "update/http_client_limits.hpp"
#include "update/http_rules.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <vector>

// WinHTTP and schannel do the transfer and TLS; certificates are checked against the Windows
// trust store. Where a demo or test certificate is configured, WinHTTP is told to let an unknown
// root and a host-name mismatch through, and the chain and the name are then checked here before
// a single header of the answer is read: against the system store or, failing that, against
// exactly the configured certificates. Chain engines with an exclusive root would say the same
// more directly, but Wine does not implement them, and its name check ignores IP addresses in
// the subject alternative names, so both checks are done by hand from the certificate.

namespace velmora::update {
namespace {

using velmora::win32::to_utf8;
using velmora::win32::to_wide;

using detail::iequals_ascii;
using detail::Target;
using detail::target_of;
using detail::trim_http_whitespace;

using InternetHandle = Handle<HINTERNET, WinHttpCloseHandle>;
using CertificateHandle = Handle<PCCERT_CONTEXT, CertFreeCertificateContext>;
using ChainHandle = Handle<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

void close_store(HCERTSTORE store) {
    CertCloseStore(store, 0);
}
using StoreHandle = Handle<HCERTSTORE, close_store>;

// ---- proxies --------------------------------------------------------------------------------

struct ProxyChoice {
    DWORD access_type = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    std::wstring name;       // host:port, for a named proxy
    std::string description; // for messages: "proxy 127.0.0.1 port 8080"
};

// WinHTTP speaks to plain http proxies only; a request the environment names no proxy for goes
// by the system's proxy settings.
Result<ProxyChoice> choose_proxy(const detail::ProxySettings& settings, const Target& target) {
    VELMORA_TRY(auto route, detail::route_for(settings, target));
    ProxyChoice choice;
    switch (route.kind) {
    case detail::ProxyRoute::Kind::unset:
        break;
    case detail::ProxyRoute::Kind::direct:
        choice.access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;
        break;
    case detail::ProxyRoute::Kind::proxy:
        if (route.proxy.scheme != "http")
            return make_error("Unsupported proxy scheme for '" + route.proxy.written + "'");
        choice.access_type = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        choice.name = to_wide(route.proxy.authority());
        choice.description = route.proxy.description();
        break;
    }
    return choice;
}

// ---- errors ---------------------------------------------------------------------------------

// WinHTTP's own texts for the failures an update request meets; winhttp.dll carries them on
// Windows, but not every WinHTTP (Wine's has none), and the same failure should read the same.
const char* winhttp_text(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "the connection was refused or could not be made";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "the connection was reset or ended";
    case ERROR_WINHTTP_TIMEOUT:
        return "the operation timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "the TLS handshake or the certificate check failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return "the certificate is issued by an authority nobody trusts here";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "the certificate is issued for another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "the certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "the certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return "the certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return "the certificate is not meant for a server";
    default:
        return nullptr;
    }
}

std::string system_text(DWORD code) {
    if (const char* text = winhttp_text(code))
        return std::string(text) + ", WinHTTP error " + std::to_string(code);
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
    const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr)
        text = trim_http_whitespace(to_utf8(std::wstring_view(buffer, length)));
    if (buffer != nullptr)
        LocalFree(buffer);
    if (text.empty())
        text = "WinHTTP error " + std::to_string(code);
    return text;
}

// Where in a hop a failure happened, for the text that names it.
enum class Stage { connecting, answering, reading };

std::string transfer_error_text(DWORD code, Stage stage, const Target& target,
                                const ProxyChoice& proxy, const HttpOptions& options) {
    const std::string peer = proxy.description.empty() ? target.host_and_port() : proxy.description;
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return (proxy.description.empty() ? "Could not resolve host: " + target.host
                                          : "Could not resolve " + proxy.description);
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "Failed to connect to " + peer + " (" + system_text(code) + ")";
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: // what Wine's WinHttpReadData passes on
        if (stage == Stage::connecting)
            return "Failed to connect to " + peer + " within " +
                   describe_duration(options.connect_timeout) + " (" + system_text(code) + ")";
        return "The server sent nothing for " + describe_duration(options.stall_time) +
               ": the transfer stalled";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "The connection to " + target.host_and_port() +
               " was broken off: " + system_text(code);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return "The TLS connection to " + target.host_and_port() +
               " could not be set up or its certificate was refused: " + system_text(code);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "The answer of " + target.host_and_port() + " is not valid HTTP";
    default:
        return "The request to " + target.host_and_port() + " failed: " + system_text(code);
    }
}

// ---- certificates -----------------------------------------------------------------------------

// The PEM certificates in `pem`, in a memory store; none when no certificate could be read.
StoreHandle load_certificates(const std::string& pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store)
        return nullptr;
    bool any = false;
    size_t position = 0;
    while ((position = pem.find(kBegin, position)) != std::string::npos) {
        const size_t end = pem.find(kEnd, position);
        if (end == std::string::npos)
            break;
        const std::string block = pem.substr(position, end + kEnd.size() - position);
        position = end + kEnd.size();
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
            any = true;
    }
    return any ? std::move(store) : nullptr;
}

bool matches_dns_name(std::string_view pattern, std::string_view host) {
    if (pattern.starts_with("*.")) {
        // A wildcard stands for exactly one whole label, and never for an IP address's part.
        const size_t dot = host.find('.');
        if (dot == std::string_view::npos || dot == 0)
            return false;
        return iequals_ascii(pattern.substr(1), host.substr(dot));
    }
    return iequals_ascii(pattern, host);
}

// The host's address bytes when it is an IP literal.
std::vector<BYTE> ip_literal(const std::string& host) {
    in_addr v4{};
    if (InetPtonA(AF_INET, host.c_str(), &v4) == 1) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
        return {bytes, bytes + sizeof v4};
    }
    in6_addr v6{};
    if (InetPtonA(AF_INET6, host.c_str(), &v6) == 1) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
        return {bytes, bytes + sizeof v6};
    }
    return {};
}

// The subject alternative names decide; a certificate without them names no host.
bool certificate_names_host(PCCERT_CONTEXT certificate, const std::string& host) {
    const CERT_INFO* info = certificate->pCertInfo;
    PCERT_EXTENSION extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr)
        return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size))
        return false;
    const Handle<CERT_ALT_NAME_INFO*, LocalFree> owned(names);
    const std::vector<BYTE> address = ip_literal(host);
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (!address.empty()) {
            if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == address.size() &&
                std::equal(address.begin(), address.end(), entry.IPAddress.pbData))
                return true;
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME &&
                   matches_dns_name(to_utf8(entry.pwszDNSName), host)) {
            return true;
        }
    }
    return false;
}

bool store_holds(HCERTSTORE store, PCCERT_CONTEXT certificate) {
    PCCERT_CONTEXT candidate = nullptr;
    while ((candidate = CertEnumCertificatesInStore(store, candidate)) != nullptr) {
        if (candidate->cbCertEncoded == certificate->cbCertEncoded &&
            std::equal(candidate->pbCertEncoded,
                       candidate->pbCertEncoded + candidate->cbCertEncoded,
                       certificate->pbCertEncoded)) {
            CertFreeCertificateContext(candidate);
            return true;
        }
    }
    return false;
}

std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
    return text;
}

// The server certificate of a request whose TLS handshake WinHTTP ran with name mismatches (and,
// for `check_chain`, unknown roots) let through: when `check_chain`, trusted by the system or
// issued under one of `extra`; when `check_host`, issued for the host.
Result<void> verify_server_certificate(HINTERNET request, const Target& target, HCERTSTORE extra,
                                       bool check_chain, bool check_host) {
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof raw;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) ||
        raw == nullptr)
        return make_error("The certificate of " + target.host_and_port() +
                          " could not be read: " + system_text(GetLastError()));
    const CertificateHandle certificate(raw);
    if (check_host && !certificate_names_host(certificate.get(), target.host))
        return make_error("The certificate of " + target.host_and_port() + " is not issued for " +
                          target.host);
    if (!check_chain)
        return success();

    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, extra, &parameters, 0,
                                 nullptr, &raw_chain))
        return make_error("The certificate chain of " + target.host_and_port() +
                          " could not be built: " + system_text(GetLastError()));
    const ChainHandle chain(raw_chain);

    // Revocation is not asked for, so its "unknown" bits say nothing about this chain.
    const DWORD ignored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const DWORD errors = chain->TrustStatus.dwErrorStatus & ~ignored;
    bool trusted = errors == 0;
    if (!trusted && extra != nullptr && errors == CERT_TRUST_IS_UNTRUSTED_ROOT &&
        chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        if (simple->cElement > 0)
            trusted = store_holds(extra, simple->rgpElement[simple->cElement - 1]->pCertContext);
    }
    if (!trusted)
        return make_error("The certificate of " + target.host_and_port() +
                          " is not trusted (chain status 0x" + hex(errors) + ")");
    return success();
}

// ---- one transfer -----------------------------------------------------------------------------

struct RawHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    const std::string* find(std::string_view name) const {
        const std::string* found = nullptr;
        for (const auto& [key, value] : headers) {
            if (iequals_ascii(key, name))
                found = &value;
        }
        return found;
    }
};

RawHead read_head(HINTERNET request) {
    RawHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        head.status = static_cast<long>(status);
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0)
        return head;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return head;
    raw.resize(size / sizeof(wchar_t));
    const std::string text = to_utf8(raw);
    size_t start = text.find("\r\n"); // past the status line
    while (start != std::string::npos && start + 2 < text.size()) {
        start += 2;
        const size_t end = std::min(text.find("\r\n", start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            head.headers.emplace_back(trim_http_whitespace(line.substr(0, colon)),
                                      trim_http_whitespace(line.substr(colon + 1)));
        }
        start = end;
    }
    return head;
}

DWORD to_timeout(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms <= 0)
        return 0;
    return static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff));
}

Result<void> set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
    if (!WinHttpSetOption(handle, option, &value, sizeof value))
        return make_error("could not set up the HTTP request: " + system_text(GetLastError()));
    return success();
}

Result<InternetHandle> open_session(const HttpOptions& options, const ProxyChoice& proxy) {
    const std::wstring agent = to_wide(options.user_agent);
    const wchar_t* proxy_name = proxy.name.empty() ? WINHTTP_NO_PROXY_NAME : proxy.name.c_str();
    HINTERNET session =
        WinHttpOpen(agent.c_str(), proxy.access_type, proxy_name, WINHTTP_NO_PROXY_BYPASS, 0);
    // Windows before 8.1 knows no automatic proxy; its default is the WinHTTP proxy setting.
    if (session == nullptr && proxy.access_type == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)
        session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr)
        return make_error("could not create an HTTP request: " + system_text(GetLastError()));
    return InternetHandle(session);
}

std::wstring header_block(const HttpOptions& options) {
    std::wstring block;
    for (const auto& [name, value] : options.headers)
        block += to_wide(name) + L": " + to_wide(value) + L"\r\n";
    return block;
}

} // namespace

Result<long> http_get_streaming(const std::string& url, const HttpOptions& options,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk) {
    detail::TransferLimits limits(options);
    const StoreHandle extra =
        options.extra_ca_pem.empty() ? StoreHandle() : load_certificates(options.extra_ca_pem);
    const std::wstring headers = header_block(options);

    VELMORA_TRY(auto first, target_of(url));
    detail::RedirectChain hops(std::move(first));
    const auto proxies = detail::ProxySettings::from_environment();

    for (;;) {
        const Target& target = hops.target();
        VELMORA_TRY(auto proxy, choose_proxy(proxies, target));
        VELMORA_TRY(auto session, open_session(options, proxy));
        // A blocked read is the only moment nothing is judged, so it waits no longer than the
        // stall time, the time limit or one rate window, whichever comes first; the timeout is
        // then put down to the limit it reached, if any.
        std::chrono::milliseconds wait = options.stall_time;
        if (options.time_limit.count() > 0)
            wait = std::min(wait, options.time_limit);
        if (options.min_average_rate > 0 && options.rate_window.count() > 0)
            wait = std::min(wait, options.rate_window);
        if (!WinHttpSetTimeouts(
                session.get(), static_cast<int>(to_timeout(options.connect_timeout)),
                static_cast<int>(to_timeout(options.connect_timeout)),
                static_cast<int>(to_timeout(wait)), static_cast<int>(to_timeout(wait))))
            return make_error("could not set up the HTTP request: " + system_text(GetLastError()));
        InternetHandle connection(WinHttpConnect(session.get(), to_wide(target.host).c_str(),
                                                 static_cast<INTERNET_PORT>(target.port), 0));
        if (!connection)
            return make_error(
                transfer_error_text(GetLastError(), Stage::connecting, target, proxy, options));
        InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET",
                                                  to_wide(target.path_and_query).c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  target.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request)
            return make_error("could not create an HTTP request: " + system_text(GetLastError()));

        // Redirects are followed here, so every hop's certificate is checked the same way.
        VELMORA_TRY(set_dword_option(request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
                                     WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                                         WINHTTP_DISABLE_AUTHENTICATION));
        // Whenever WinHTTP is told to let something through, the rest is checked here, so the
        // host name check does not depend on which of schannel's checks were switched off.
        // The wait for the answer's head has a timeout of its own, 90 seconds unless set.
        VELMORA_TRY(set_dword_option(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                     to_timeout(wait)));
        const bool own_chain_check = target.secure && extra && !options.accept_invalid_certs;
        const bool own_host_check = target.secure &&
                                    (own_chain_check || options.accept_invalid_certs) &&
                                    !options.accept_invalid_hostnames;
        DWORD security = 0;
        if (options.accept_invalid_certs)
            security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                        SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        if (options.accept_invalid_hostnames || own_chain_check || own_host_check)
            security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        if (own_chain_check)
            security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (target.secure && security != 0) {
            VELMORA_TRY(set_dword_option(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, security));
        }

        if (!WinHttpSendRequest(
                request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            return make_error(
                transfer_error_text(GetLastError(), Stage::connecting, target, proxy, options));
        if (own_chain_check || own_host_check) {
            VELMORA_TRY(verify_server_certificate(request.get(), target, extra.get(),
                                                  own_chain_check, own_host_check));
        }
        if (!WinHttpReceiveResponse(request.get(), nullptr)) {
            const DWORD code = GetLastError();
            // A limit that ran out is the cause, whatever the read reported (Wine reports a
            // timed-out head as an invalid answer).
            if (auto limit = limits.check_pace(0))
                return std::move(*limit);
            return make_error(transfer_error_text(code, Stage::answering, target, proxy, options));
        }

        RawHead raw = read_head(request.get());
        if (detail::is_redirect(raw.status)) {
            if (const std::string* location = raw.find("Location"); location != nullptr) {
                VELMORA_TRY(hops.follow(*location));
                if (auto stop = limits.check_pace(0))
                    return std::move(*stop);
                continue;
            }
        }

        HttpResponseHead head;
        head.status = raw.status;
        const std::string* encoding = raw.find("Transfer-Encoding");
        const bool chunked = encoding != nullptr && detail::names_chunked(*encoding);
        if (const std::string* length = raw.find("Content-Length")) {
            head.content_length = *length;
            if (!chunked) {
                head.declared_length = detail::parse_content_length(*length);
                // Read to the end of the connection instead, a cut-off body would look whole.
                if (!head.declared_length)
                    return make_error("the response declared a length WinHTTP cannot use: " +
                                      *length);
            }
        }
        head.headers = std::move(raw.headers);

        bool wanted = false;
        try {
            wanted = on_head(head);
        } catch (const std::exception& error) {
            return make_error(error.what());
        } catch (...) {
            return make_error("the response could not be handled");
        }
        if (!wanted)
            return head.status;

        std::uint64_t received = 0;
        std::vector<unsigned char> buffer(64 * 1024);
        for (;;) {
            // Asking first keeps a read from waiting for a whole buffer (Wine's WinHttpReadData
            // does), so a slow body is seen, and judged, as it trickles in.
            DWORD available = 0;
            DWORD got = 0;
            const bool read =
                WinHttpQueryDataAvailable(request.get(), &available) &&
                (available == 0 ||
                 WinHttpReadData(request.get(), buffer.data(),
                                 std::min(available, static_cast<DWORD>(buffer.size())), &got));
            if (!read) {
                const DWORD code = GetLastError();
                if (auto limit = limits.check_pace(received))
                    return std::move(*limit);
                return make_error(
                    transfer_error_text(code, Stage::reading, target, proxy, options));
            }
            if (got == 0)
                break;
            if (auto stop =
                    detail::deliver_body_piece(limits, received, head.declared_length, on_chunk,
                                               std::span<const unsigned char>(buffer.data(), got)))
                return std::move(*stop);
        }
        if (head.declared_length && received < *head.declared_length)
            return make_error("The connection closed after " + std::to_string(received) +
                              " of the " + std::to_string(*head.declared_length) +
                              " bytes the server declared");
        return head.status;
    }
}

} // namespace velmora::update
