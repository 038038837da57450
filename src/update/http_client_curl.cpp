#include "update/http_client.hpp"

#include "update/http_client_limits.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace velmora::update {
namespace {

void ensure_curl_initialised() {
    // curl_global_init is not safe to race with other threads' first use of libcurl.
    static std::once_flag once;
    std::call_once(once, [] {
        // Update requests may still be running on worker threads when the process ends; OpenSSL
        // must not free its tables under them from an exit handler.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using detail::iequals_ascii;
using detail::names_chunked;
using detail::trim_http_whitespace;

struct Transfer {
    CURL* handle = nullptr;
    const HttpOptions* options = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    HttpResponseHead head;
    // The final response's header block has ended (its blank line has arrived).
    bool head_complete = false;
    bool chunked = false;
    bool head_delivered = false;
    bool body_skipped = false;
    std::uint64_t body_received = 0;
    std::optional<Error> callback_error;

    detail::TransferLimits limits;

    explicit Transfer(const HttpOptions& given) : options(&given), limits(given) {}

    // Runs the caller's head handler once; returns whether the body is wanted.
    bool deliver_head() {
        if (head_delivered)
            return !body_skipped;
        head_delivered = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0)
            head.declared_length = static_cast<std::uint64_t>(length);
        // libcurl treats a length past 2^63 as no length and reads to the end of the connection,
        // where a cut-off body would look complete.
        if (!head.declared_length && head.content_length && !chunked) {
            callback_error = make_error("the response declared a length libcurl cannot use: " +
                                        *head.content_length);
            body_skipped = true;
            return false;
        }
        bool wanted = true;
        try {
            wanted = (*on_head)(head);
        } catch (const std::exception& error) {
            callback_error = make_error(error.what());
            wanted = false;
        } catch (...) {
            callback_error = make_error("the response could not be handled");
            wanted = false;
        }
        body_skipped = !wanted;
        return wanted;
    }

    // The body limits that hold whatever the caller does with the bytes.
    std::optional<Error> check_body_size(std::uint64_t more) const {
        return limits.check_body_size(body_received, more, head.declared_length);
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    // Redirects, interim 1xx answers and a proxy's CONNECT reply each start with a status
    // line; only the headers after the last one belong to the response the caller gets.
    if (line.starts_with("HTTP/")) {
        transfer->head.headers.clear();
        transfer->head.content_length.reset();
        transfer->head_complete = false;
        transfer->chunked = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        transfer->head_complete = true;
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    std::string name = trim_http_whitespace(line.substr(0, colon));
    std::string value = trim_http_whitespace(line.substr(colon + 1));
    if (iequals_ascii(name, "Content-Length"))
        transfer->head.content_length = value;
    if (iequals_ascii(name, "Transfer-Encoding") && names_chunked(value))
        transfer->chunked = true;
    transfer->head.headers.emplace_back(std::move(name), std::move(value));
    return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // Returning a short count makes libcurl stop the transfer with CURLE_WRITE_ERROR.
    if (!transfer->deliver_head())
        return 0;
    if (auto refused = transfer->check_body_size(length)) {
        transfer->callback_error = std::move(*refused);
        return 0;
    }
    transfer->body_received += length;
    try {
        auto result = (*transfer->on_chunk)(
            std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data), length));
        if (!result) {
            transfer->callback_error = result.take_error();
            return 0;
        }
    } catch (const std::exception& error) {
        transfer->callback_error = make_error(error.what());
        return 0;
    } catch (...) {
        transfer->callback_error = make_error("the response could not be handled");
        return 0;
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (auto stop = transfer->limits.check_pace(
            static_cast<std::uint64_t>(std::max<curl_off_t>(0, received)))) {
        transfer->callback_error = std::move(*stop);
        return 1;
    }
    return 0;
}

// Fills the store from the system's trust store, as OpenSSL finds it (SSL_CERT_FILE and
// SSL_CERT_DIR name another one, the way they do for every OpenSSL program), then adds the
// extra certificates, so the demo certificate is trusted alongside the public ones rather than
// instead of them.
CURLcode trust_system_and_extra_certificates(CURL*, void* ssl_ctx, void* user) {
    const auto* pem = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr)
        return CURLE_OUT_OF_MEMORY;
    // A missing default file or folder only means fewer trusted certificates.
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    if (pem->empty())
        return CURLE_OK;
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio == nullptr)
        return CURLE_OUT_OF_MEMORY;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // A certificate already in the store is reported as an error; it changes nothing.
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    BIO_free(bio);
    // The end-of-input "error" of the PEM reader must not be left for libcurl to find.
    ERR_clear_error();
    return CURLE_OK;
}

} // namespace

Result<long> http_get_streaming(const std::string& url, const HttpOptions& options,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return make_error("could not create an HTTP request");
    CURL* handle = easy.get();

    Transfer transfer(options);
    transfer.handle = handle;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : options.headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (extended == nullptr)
            return make_error("could not create an HTTP request");
        (void)header_list.release();
        header_list.reset(extended);
    }

    char error_text[CURL_ERROR_SIZE] = {};
    const long stall_seconds =
        std::max<long>(1, static_cast<long>((options.stall_time.count() + 999) / 1000));
    const bool secure_start = url.starts_with("https://");

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    // Worker threads must not see SIGALRM from the resolver's time-outs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A redirect must not take an https request down to plain http, where anyone on the path
    // could answer in the server's name.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure_start ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
    // The store is filled in the callback, from the system's paths, for every transfer; a
    // bundle libcurl loaded (or cached) on its own would ignore SSL_CERT_FILE and carry the
    // extra certificates into transfers that never asked for them.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, trust_system_and_extra_certificates);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &options.extra_ca_pem);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // A proxy's CONNECT answer is not the server's head.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(handle);

    // A head that arrived whole before the failure still tells the caller the server answered.
    if (code != CURLE_OK && transfer.head_complete && !transfer.head_delivered) {
        auto pending = std::move(transfer.callback_error);
        transfer.deliver_head();
        transfer.callback_error = std::move(pending);
    }
    if (transfer.callback_error)
        return std::move(*transfer.callback_error);
    if (code == CURLE_OK) {
        // An empty body never reaches the write callback; the caller still gets its head.
        transfer.deliver_head();
        if (transfer.callback_error)
            return std::move(*transfer.callback_error);
        return transfer.head.status;
    }
    if (code == CURLE_WRITE_ERROR && transfer.body_skipped)
        return transfer.head.status;
    if (error_text[0] != '\0')
        return make_error(error_text);
    return make_error(curl_easy_strerror(code));
}

} // namespace velmora::update
