#include "update/http_client.hpp"

#include "config/app_config.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <deque>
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

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool names_chunked(std::string_view value) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("chunked") != std::string::npos;
}

using Clock = std::chrono::steady_clock;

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

    Clock::time_point started = Clock::now();
    // (time, body bytes so far), oldest first, reaching back one rate window.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;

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
        const std::uint64_t total = body_received + more;
        if (head.declared_length) {
            if (total > *head.declared_length)
                return make_error(longer_than_declared_message(*head.declared_length));
            return std::nullopt;
        }
        if (options->undeclared_body_ceiling > 0 && total > options->undeclared_body_ceiling)
            return make_error(body_ceiling_message(options->undeclared_body_ceiling));
        return std::nullopt;
    }

    // The time limit and the rate floor; an error ends the transfer.
    std::optional<Error> check_pace(std::uint64_t received_now) {
        const auto now = Clock::now();
        if (options->time_limit.count() > 0 && now - started >= options->time_limit)
            return make_error(time_limit_message(options->time_limit));
        if (options->min_average_rate == 0 || options->rate_window.count() <= 0)
            return std::nullopt;
        if (samples.empty())
            samples.emplace_back(started, 0);
        const auto window_start = now - options->rate_window;
        // Keep the newest sample at or before the window's start: the rate is measured from it.
        while (samples.size() > 1 && samples[1].first <= window_start)
            samples.pop_front();
        if (samples.front().first <= window_start) {
            const auto seconds = std::chrono::duration<double>(now - samples.front().first).count();
            const auto moved = received_now - samples.front().second;
            if (static_cast<double>(moved) <
                static_cast<double>(options->min_average_rate) * seconds)
                return make_error(
                    slow_transfer_message(options->min_average_rate, options->rate_window));
        }
        // A few dozen samples per window are plenty, however often libcurl calls.
        if (now - samples.back().first >= options->rate_window / 32)
            samples.emplace_back(now, received_now);
        return std::nullopt;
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
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length"))
        transfer->head.content_length = value;
    if (iequals(name, "Transfer-Encoding") && names_chunked(value))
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
    if (auto stop =
            transfer->check_pace(static_cast<std::uint64_t>(std::max<curl_off_t>(0, received)))) {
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

    Transfer transfer;
    transfer.handle = handle;
    transfer.options = &options;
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

std::string describe_size(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
        {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
    for (const auto& [unit, name] : kUnits) {
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + " " + name;
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 != 0)
        return std::to_string(ms) + " ms";
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::string time_limit_message(std::chrono::milliseconds limit) {
    return "The update server did not finish its answer within " + describe_duration(limit);
}

std::string slow_transfer_message(std::uint64_t bytes_per_second,
                                  std::chrono::milliseconds window) {
    return "The download was slower than " + describe_size(bytes_per_second) + "/s for " +
           describe_duration(window);
}

std::string body_ceiling_message(std::uint64_t ceiling) {
    return "The download did not declare its length and grew past " + describe_size(ceiling);
}

std::string longer_than_declared_message(std::uint64_t declared) {
    return "The server sent more than the " + describe_size(declared) + " it declared";
}

HttpOptions http_options_from(const UpdaterSettings& settings,
                              const config::DeploymentSettings& deployment) {
    HttpOptions options;
    options.user_agent = deployment.updater_user_agent;
    options.extra_ca_pem = deployment.dev_certificate_pem;
    options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
    options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
    return options;
}

} // namespace velmora::update
