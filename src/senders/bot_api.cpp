#include "senders/bot_api.h"

#include <curl/curl.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/env.h"
#include "runtime/text.h"
#include "runtime/json_limit.h"

namespace zovik {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init has to come before other libcurl use; call_once lets the first post() run it
// while other threads wait for it to finish.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tracks transfer progress to enforce the per-phase time-outs: while the body is still going
// out, a pause longer than `write` aborts; afterwards (waiting for and receiving the answer) a
// pause longer than `read` aborts. libcurl calls this at least about once per second.
struct Progress {
    HttpTimeouts timeouts;
    std::vector<const ManualResetEvent*> cancel;
    Clock::time_point last_change = Clock::now();
    // No real counter is -1, so the first callback counts as a change and restarts the pause
    // clock; the setup before it is not charged to the transfer.
    curl_off_t last_dl = -1;
    curl_off_t last_ul = -1;
    bool timed_out = false;
    bool cancelled = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
    (void)dltotal;
    auto* p = static_cast<Progress*>(user);
    // Cancellation is checked before the counters, so it also works while bytes are moving. A
    // non-zero return makes libcurl abort the transfer, and post() reads the flag to tell a cancel
    // from a failure.
    for (const ManualResetEvent* e : p->cancel) {
        if (e->is_set()) {
            p->cancelled = true;
            return 1;
        }
    }
    const auto now = Clock::now();
    if (dlnow != p->last_dl || ulnow != p->last_ul) {
        p->last_dl = dlnow;
        p->last_ul = ulnow;
        p->last_change = now;
        return 0;
    }
    // With 1000 bytes to send and 400 gone the write limit applies; at 1000 of 1000 the read limit
    // takes over. While the upload size is still reported as 0, the read limit applies as well.
    const bool sending = ultotal > 0 && ulnow < ultotal;
    const auto limit = sending ? p->timeouts.write : p->timeouts.read;
    if (now - p->last_change > limit) {
        p->timed_out = true;
        return 1;
    }
    return 0;
}

// libcurl delivers the body in pieces, so each one is appended; returning anything but the size
// received would make it fail the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Owns the libcurl objects of one request, so that the early returns of post() release them. The
// form and the header list must outlive the transfer, which is why they are freed here and not
// right after being set.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~CurlHandle() {
        if (mime != nullptr) curl_mime_free(mime);
        if (headers != nullptr) curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

class CurlTransport final : public HttpTransport {
  public:
    std::optional<HttpResponse> post(const HttpRequest& request, std::string& error) override {
        global_init();
        CurlHandle c;
        if (c.h == nullptr) {
            error = "could not create an HTTP handle";
            return std::nullopt;
        }
        char errbuf[CURL_ERROR_SIZE] = {0};
        std::string file_bytes;
        HttpResponse response;
        Progress progress;
        progress.timeouts = request.timeouts;
        progress.cancel = request.cancel;

        curl_easy_setopt(c.h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
        // The body of a redirect comes back as the answer; the request is not sent on to the new
        // address.
        curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.timeouts.connect.count()));
        // libcurl ends the transfer itself at the overall deadline, whatever the peer sends.
        if (request.timeouts.total.count() > 0) {
            curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(request.timeouts.total.count()));
        }
        // libcurl calls on_progress only with NOPROGRESS switched off; otherwise neither the pause
        // limits nor the cancel events would take effect.
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &response.body);

        if (request.json_body) {
            c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
            curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
            // With an explicit length libcurl does not look for a terminating zero. It does not
            // copy the body, so `request` must stay alive until curl_easy_perform returns.
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.json_body->size()));
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, request.json_body->c_str());
        } else {
            c.mime = curl_mime_init(c.h);
            for (const auto& [name, value] : request.form_fields) {
                curl_mimepart* part = curl_mime_addpart(c.mime);
                curl_mime_name(part, name.c_str());
                curl_mime_data(part, value.data(), value.size());
            }
            if (request.file) {
                // Read here rather than by libcurl, whose file opening takes a narrow path (the
                // system code page on Windows, where patient names in file names would not
                // survive).
                std::ifstream in(request.file->path, std::ios::binary);
                std::ostringstream bytes;
                if (in) bytes << in.rdbuf();
                // This tests `in` and not `bytes`: inserting an empty file sets the fail bit of
                // the output stream only, so an empty file still goes out as an empty part. A file
                // that cannot be opened ends the request before anything is sent.
                if (!in) {
                    error = "could not read the file to upload";
                    return std::nullopt;
                }
                file_bytes = std::move(bytes).str();
                curl_mimepart* part = curl_mime_addpart(c.mime);
                curl_mime_name(part, request.file->field.c_str());
                curl_mime_data(part, file_bytes.data(), file_bytes.size());
                curl_mime_filename(part, request.file->filename.c_str());
                curl_mime_type(part, "application/octet-stream");
            }
            curl_easy_setopt(c.h, CURLOPT_MIMEPOST, c.mime);
        }

        const CURLcode rc = curl_easy_perform(c.h);
        if (rc != CURLE_OK) {
            // A pause limit aborts through the callback, which libcurl reports merely as a
            // callback abort, while its own connect and total deadlines give
            // CURLE_OPERATION_TIMEDOUT. Checking the flag as well as the code gives both the same
            // message.
            if (progress.timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
                error = "Timed out waiting for the Telegram Bot API";
            } else if (progress.cancelled) {
                error = "Request to the Telegram Bot API was cancelled";
            } else {
                error = curl_easy_strerror(rc);
                if (errbuf[0] != '\0') error += std::string(": ") + errbuf;
            }
            return std::nullopt;
        }
        // A 4xx or 5xx answer also counts as a completed transfer, so its body still reaches
        // interpret_answer.
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }
};

}  // namespace

std::shared_ptr<HttpTransport> curl_transport() {
    static const std::shared_ptr<HttpTransport> instance = std::make_shared<CurlTransport>();
    return instance;
}

std::string api_base_url() {
    std::string url = platform::get_env("ZOVIK_TELEGRAM_API_URL").value_or("");
    // Trimming comes before the test for empty, so a value of blanks also falls back to the public
    // host.
    url = text::trim(url);
    if (url.empty()) url = TELEGRAM_API_HOST;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string scrub_token(std::string text, const std::string& token) {
    if (token.empty()) return text;
    static const std::string placeholder = "<bot-token>";
    // The search resumes behind the inserted placeholder. Were the token "bot", searching again
    // from `pos` would find it inside "<bot-token>" and never end.
    for (std::size_t pos = text.find(token); pos != std::string::npos;
         pos = text.find(token, pos + placeholder.size())) {
        text.replace(pos, token.size(), placeholder);
    }
    return text;
}

Json interpret_answer(const std::string& body, const std::string& token) {
    Json parsed = parse_json_bounded<Json>(body);
    if (parsed.is_discarded()) {
        // Scrub before cutting, so no piece of the token survives at the cut.
        const std::string clean = scrub_token(text::repair_utf8(body), token);
        return Json{{"ok", false}, {"description", text::first(clean, 200)}};
    }
    if (!parsed.is_object()) return Json{{"ok", false}};
    // An answer may echo the request path (a proxy's error page, for example).
    if (!token.empty() && parsed.contains("description") && parsed["description"].is_string()) {
        parsed["description"] = scrub_token(parsed["description"].get<std::string>(), token);
    }
    return parsed;
}

BotApiClient::BotApiClient(std::string token, BotApiOptions options)
    : token_(std::move(token)), options_(std::move(options)) {
    if (options_.base_url.empty()) options_.base_url = api_base_url();
    // A base URL given in the options has not been through api_base_url(), so its trailing slashes
    // go here; post() adds its own slash and would otherwise send two.
    while (!options_.base_url.empty() && options_.base_url.back() == '/')
        options_.base_url.pop_back();
    if (!options_.transport) options_.transport = curl_transport();
}

Json BotApiClient::call(const std::string& method, const Json& payload,
                        const HttpTimeouts& timeouts) const {
    HttpRequest request;
    // A null payload goes out as {}. Strings in the payload must be valid UTF-8, because dump()
    // with its default settings throws on other bytes.
    request.json_body = (payload.is_null() ? Json::object() : payload).dump();
    request.timeouts = timeouts;
    return post(method, std::move(request));
}

Json BotApiClient::upload(const std::string& method,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          const FilePart& file, const HttpTimeouts& timeouts) const {
    HttpRequest request;
    request.form_fields = fields;
    request.file = file;
    request.timeouts = timeouts;
    return post(method, std::move(request));
}

Json BotApiClient::post(const std::string& method, HttpRequest request) const {
    request.url = options_.base_url + "/bot" + token_ + "/" + method;
    request.cancel = options_.cancel;
    std::string error;
    std::optional<HttpResponse> response = options_.transport->post(request, error);
    if (!response) {
        if (error.empty()) error = "no answer from the Telegram Bot API";
        throw BotApiError(scrub_token(text::repair_utf8(error), token_));
    }
    return interpret_answer(response->body, token_);
}

Json _api(const std::string& token, const std::string& method, const Json& payload,
          double timeout_sec, const BotApiOptions& options) {
    // Fractions of a millisecond are cut off: 1.2345 seconds becomes 1234 ms.
    const auto t = std::chrono::milliseconds(static_cast<long long>(timeout_sec * 1000));
    return BotApiClient(token, options).call(method, payload, HttpTimeouts::uniform(t));
}

}  // namespace zovik
