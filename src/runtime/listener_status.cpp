/*
 * Stores the listener's status as a JSON object and reads it back with missing or mistyped fields
 * as zero or empty text, giving nothing unless the stored process id is that of a live process.
 */
#include "runtime/listener_status.h"

#include "platform/process.h"
#include "platform/replace_file.h"
#include "runtime/config.h"
#include "runtime/json_limit.h"

namespace zovik {

bool write_listener_status(const std::filesystem::path& file, const ListenerStatus& status,
                           std::string* error) {
    Json body{{"pid", status.pid}, {"port", status.port}, {"ae_title", status.ae_title}};
    // A non-empty reason is what marks a failed move; without one the wanted port and title are
    // not written, whatever they hold.
    if (!status.reason.empty()) {
        body["wanted_port"] = status.wanted_port;
        body["wanted_ae_title"] = status.wanted_ae_title;
        body["reason"] = status.reason;
    }
    // The replace handler matters for text that is not valid UTF-8: the default one makes dump
    // throw.
    return platform::write_file_atomic(
        file, body.dump(2, ' ', false, Json::error_handler_t::replace), error);
}

std::optional<ListenerStatus> read_listener_status(const std::filesystem::path& file) {
    const std::optional<std::string> content = platform::read_whole_file(file);
    if (!content) return std::nullopt;
    const Json body = parse_json_bounded<Json>(*content);
    // A discarded value, from bad JSON or too deep nesting, is no object either.
    if (!body.is_object()) return std::nullopt;
    const auto integer = [&](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_number_integer() ? it->get<long>() : 0L;
    };
    const auto text = [&](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ListenerStatus status;
    status.pid = integer("pid");
    // A missing pid reads as 0 and stops here.
    if (status.pid <= 0 || !platform::process_alive(status.pid)) return std::nullopt;
    status.port = static_cast<int>(integer("port"));
    status.ae_title = text("ae_title");
    status.wanted_port = static_cast<int>(integer("wanted_port"));
    status.wanted_ae_title = text("wanted_ae_title");
    status.reason = text("reason");
    return status;
}

}  // namespace zovik
