#pragma once
// Telegram Bot API client: JSON calls and multipart uploads over HTTPS, behind a small transport
// seam. The bot token is part of every request path and is a secret: no text that leaves this
// unit (error messages, answer excerpts) ever contains it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/event.h"

namespace zovik {

// Time-outs of one request. `read` bounds the wait for the answer and each pause while it
// arrives; `write` bounds each pause while the body is being sent; `total` bounds the whole
// request from start to last byte, so a server that trickles its answer cannot hold it longer.
struct HttpTimeouts {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds read{45000};
    std::chrono::milliseconds write{60000};
    std::chrono::milliseconds total{70000};

    // Every phase and the whole request bounded by `t`.
    static HttpTimeouts uniform(std::chrono::milliseconds t) { return {t, t, t, t}; }
};

// One file of a multipart form.
struct FilePart {
    std::string field;
    std::filesystem::path path;
    std::string filename;  // the name the recipient sees
};

struct HttpRequest {
    std::string url;
    // Either a JSON body, or multipart fields plus an optional file.
    std::optional<std::string> json_body;
    std::vector<std::pair<std::string, std::string>> form_fields;
    std::optional<FilePart> file;
    HttpTimeouts timeouts;
    // When any of these is set, the transfer is abandoned (used to stop a poller quickly).
    std::vector<const ManualResetEvent*> cancel;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // The answer, or absent with `error` filled when no answer arrived.
    virtual std::optional<HttpResponse> post(const HttpRequest& request, std::string& error) = 0;
};

// libcurl transport; safe to share between threads (every call uses its own handle).
std::shared_ptr<HttpTransport> curl_transport();

// A request that got no answer at all (connection, time-out, TLS). The text never holds the token.
class BotApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Telegram's public hosts.
inline constexpr const char* TELEGRAM_API_HOST = "https://api.telegram.org";
inline constexpr const char* TELEGRAM_LINK_HOST = "https://t.me";

// ZOVIK_TELEGRAM_API_URL when set and not empty (a local Bot API server, tests), else the
// public Bot API host. No trailing slash.
std::string api_base_url();

// Replaces every occurrence of `token` in `text` with a placeholder.
std::string scrub_token(std::string text, const std::string& token);

struct BotApiOptions {
    std::string base_url;                      // empty: api_base_url()
    std::shared_ptr<HttpTransport> transport;  // empty: curl_transport()
    std::vector<const ManualResetEvent*> cancel;
};

class BotApiClient {
  public:
    explicit BotApiClient(std::string token, BotApiOptions options = {});

    // POST of `payload` as JSON to the method. A JSON object in the answer is returned as it is;
    // other JSON gives {"ok": false}; text that is not JSON gives {"ok": false, "description":
    // its first 200 characters}. Throws BotApiError when no answer arrived.
    Json call(const std::string& method, const Json& payload, const HttpTimeouts& timeouts) const;

    // Multipart POST with text fields and one file; same answer rules as call().
    Json upload(const std::string& method,
                const std::vector<std::pair<std::string, std::string>>& fields,
                const FilePart& file, const HttpTimeouts& timeouts) const;

  private:
    Json post(const std::string& method, HttpRequest request) const;

    std::string token_;
    BotApiOptions options_;
};

// Interprets an answer body by the rules of BotApiClient::call; `token` is scrubbed from any
// text taken over from the body.
Json interpret_answer(const std::string& body, const std::string& token = {});

// One JSON call whose phases and whole duration are bounded by `timeout_sec` (the inbox's calls).
Json _api(const std::string& token, const std::string& method, const Json& payload = Json::object(),
          double timeout_sec = 40, const BotApiOptions& options = {});

}  // namespace zovik
