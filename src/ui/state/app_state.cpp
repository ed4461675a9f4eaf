#include "ui/state/app_state.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/replace_file.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/json_limit.h"
#include "runtime/text.h"
#include "senders/whatsapp_engine.h"

namespace fs = std::filesystem;

namespace zovik::ui {
namespace {

spdlog::logger& log() {
    // The static shared pointer keeps the logger alive, so the returned reference stays valid
    // between calls.
    static auto logger = get_logger("ui.state");
    return *logger;
}

fs::path or_default(const fs::path& given, const fs::path& fallback) {
    return given.empty() ? fallback : given;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII bytes of a plain char can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string setting_text(const Json& value, const std::string& fallback) {
    // A null is tested before the conversion to text, so it counts as unset whatever value_text
    // makes of it.
    if (value.is_null()) return fallback;
    const std::string text = value_text(value);
    return text.empty() ? fallback : text;
}

// The scp_port value as the file holds it, before the load repaired it; empty when the file
// has no such member (or cannot be read, which problems() reports on its own).
std::optional<Json> raw_port_setting(const fs::path& settings_path) {
    std::ifstream in(settings_path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Json file = parse_json_bounded<Json>(text);
    if (!file.is_object() || !file.contains("scp_port")) return std::nullopt;
    return file["scp_port"];
}

}  // namespace

// Initialisation order matters. file_port_ is declared before config, so the file is read before
// ConfigManager loads and perhaps rewrites it. options_ comes last, because moving from options
// earlier would leave the other two an emptied path. The databases open in the body, once options_
// is filled.
AppState::AppState(AppStateOptions options)
    : file_port_(raw_port_setting(options.settings_path.empty() ? paths().SETTINGS_FILE_PATH
                                                                : options.settings_path)),
      config(options.settings_path),
      options_(std::move(options)) {
    open_databases();
}

// Can be called again: a database already open is left alone and an empty one is tried once more.
// Each has its own try block, so a failure of one does not keep the other closed. When emplace
// throws, the optional stays empty and the error text records why.
void AppState::open_databases() {
    if (!contacts) {
        try {
            contacts.emplace(or_default(options_.contacts_path, paths().DATABASE_PATH),
                             options_.db_busy_timeout);
            contacts_error_.clear();
        } catch (const std::exception& e) {
            contacts_error_ = e.what();
            log().error("Could not open the contacts database: {}", e.what());
        }
    }
    if (!jobs) {
        try {
            jobs.emplace(or_default(options_.jobs_path, paths().JOBS_DATABASE_PATH),
                         options_.db_busy_timeout, options_.clock);
            jobs_error_.clear();
        } catch (const std::exception& e) {
            jobs_error_ = e.what();
            log().error("Could not open the jobs database: {}", e.what());
        }
    }
}

Json AppState::get_setting(const std::string& key, const Json& fallback) const {
    auto it = config.settings.find(key);
    return it == config.settings.end() ? fallback : *it;
}

void AppState::set_setting(const std::string& key, const Json& value) { config.set(key, value); }

bool AppState::update_settings(const Json& values) { return config.update(values); }

Json AppState::reload_settings() {
    // The raw port must be read before load(), which may repair the file and so hide the bad value
    // from problems().
    file_port_ = raw_port_setting(config.settings_path);
    return config.load();
}

std::string AppState::language() const { return setting_text(get_setting("language"), "en"); }

std::string AppState::theme_mode() const {
    return setting_text(get_setting("theme_mode"), "light");
}

bool session_holds_login(const fs::path& session_dir) {
    std::error_code ec;
    return fs::is_regular_file(session_dir / WHATSAPP_LINKED_MARKER, ec);
}

ServiceStatus probe(const ProbeTargets& targets) {
    ServiceStatus status;
    status.scp_port = targets.scp_port;
    status.scp_port_open = _port_open("127.0.0.1", targets.scp_port, targets.port_timeout);
    std::optional<Json> gateway;
    if (targets.gateway_answer.count() > 0) gateway = query_status(targets.gateway_answer, targets.ipc);
    const std::string own_state = targets.own_sender_state ? targets.own_sender_state() : "";
    if (gateway) {
        // The running gateway holds the session: its word stands.
        const bool linked =
            gateway->is_object() && truthy(gateway->value("logged_in", Json(false)));
        status.whatsapp_session_exists = linked;
        const auto state = gateway->is_object() ? gateway->find("state") : gateway->end();
        status.whatsapp_state = state != gateway->end() && state->is_string()
                                    ? state->get<std::string>()
                                    : (linked ? "linked" : "not_started");
    } else if (!own_state.empty() && own_state != "not_started") {
        status.whatsapp_state = own_state;
        status.whatsapp_session_exists =
            targets.own_sender_logged_in && targets.own_sender_logged_in();
    } else {
        status.whatsapp_session_exists =
            (targets.own_sender_logged_in && targets.own_sender_logged_in()) ||
            session_holds_login(targets.session_dir);
    }
    status.images_count = _count_files(targets.images_dir, {".jpg", ".png", ".jpeg"});
    status.pdfs_count = _count_files(targets.pdfs_dir, {".pdf"});
    return status;
}

ProbeTargets AppState::probe_targets(std::chrono::milliseconds gateway_answer) const {
    ProbeTargets t;
    // The port a running gateway listens on, which differs from the setting while a move to it
    // fails; else the setting's.
    const auto listener = gateway_listener();
    t.scp_port = listener ? listener->port
                          : sanitize_port(get_setting("scp_port", DEFAULT_SCP_PORT),
                                          DEFAULT_SCP_PORT)
                                .value();
    t.session_dir = or_default(options_.whatsapp_session_dir, paths().WHATSAPP_SESSION_DIR);
    t.images_dir = setting_text(get_setting("images_directory"), paths().IMAGES_FOLDER);
    t.pdfs_dir = setting_text(get_setting("pdfs_directory"), paths().PDFS_FOLDER);
    t.port_timeout = options_.port_timeout;
    t.gateway_answer = gateway_answer;
    t.ipc = options_.ipc;
    return t;
}

ServiceStatus AppState::probe_services() const {
    return probe(probe_targets(std::chrono::milliseconds(0)));
}

// Retries opening when the jobs database is empty, which also retries a missing contacts database.
// If it is still closed, the five counters come back as zeros and jobs_error_ keeps the reason.
JobCounters AppState::today_stats() {
    if (!jobs) open_databases();
    if (!jobs)
        return JobCounters{{"print_count", 0},
                           {"jpg_saves", 0},
                           {"pdf_saves", 0},
                           {"whatsapp_sends", 0},
                           {"telegram_sends", 0}};
    // The jobs database swallows its read errors into zeros; one read of the table first tells
    // the page whether those zeros are real.
    try {
        SQLite::Database db(jobs->path().string(), SQLite::OPEN_READONLY,
                            static_cast<int>(options_.db_busy_timeout.count()));
        // Naming the table makes the statement fail when jobs is missing, while WHERE 0 spares
        // counting its rows.
        SQLite::Statement probe(db, "SELECT count(*) FROM jobs WHERE 0");
        probe.executeStep();
        jobs_error_.clear();
    } catch (const std::exception& e) {
        jobs_error_ = e.what();
        log().error("Could not read the jobs database: {}", e.what());
    }
    // Reached after a failed probe too, so the counters are returned either way and jobs_error_
    // tells whether to believe them.
    return jobs->today_stats();
}

std::vector<StateProblem> AppState::problems() {
    std::vector<StateProblem> found;
    if (config.load_failed) {
        found.push_back({"dash.problem_settings", {}});
    } else if (file_port_ && !sanitize_port(*file_port_, std::nullopt)) {
        const int used =
            sanitize_port(get_setting("scp_port", DEFAULT_SCP_PORT), DEFAULT_SCP_PORT).value();
        const Json& raw = *file_port_;
        found.push_back({"dash.problem_port",
                         {{"value", raw.is_string() ? raw.get<std::string>() : raw.dump()},
                          {"port", std::to_string(used)}}});
    }
    if (!contacts_error_.empty()) {
        found.push_back({"dash.problem_contacts", {{"reason", contacts_error_}}});
    }
    if (!jobs_error_.empty()) found.push_back({"dash.problem_jobs", {{"reason", jobs_error_}}});
    // Films the gateway keeps trying because their output cannot be written (a full disk, say);
    // the gateway's watcher names them in this file beside the settings and removes it after.
    const fs::path settings_file =
        options_.settings_path.empty() ? paths().SETTINGS_FILE_PATH : options_.settings_path;
    if (const auto waiting = platform::read_whole_file(settings_file.parent_path() / "output_waiting.json")) {
        const Json record = parse_json_bounded<Json>(*waiting);
        if (record.is_object() && record.contains("count") && record["count"].is_number_unsigned()) {
            found.push_back({"dash.problem_output_waiting",
                             {{"count", std::to_string(record["count"].get<std::uint64_t>())},
                              {"reason", record.value("reason", std::string())}}});
        }
    }
    if (const auto listener = gateway_listener(); listener && !listener->reason.empty()) {
        found.push_back({"dash.problem_listener",
                         {{"port", std::to_string(listener->wanted_port)},
                          {"ae_title", listener->wanted_ae_title},
                          {"reason", listener->reason},
                          {"old_port", std::to_string(listener->port)},
                          {"old_ae_title", listener->ae_title}}});
    }
    if (const auto moved = corrupt_jobs_copy()) {
        found.push_back({"dash.problem_jobs_moved", {{"path", text::path_text(*moved)}}});
    }
    if (contacts && receiving_contacts() == 0) found.push_back({"dash.problem_no_contacts", {}});
    return found;
}

std::optional<ListenerStatus> AppState::gateway_listener() const {
    const fs::path settings_file =
        options_.settings_path.empty() ? paths().SETTINGS_FILE_PATH : options_.settings_path;
    return read_listener_status(settings_file.parent_path() / LISTENER_STATUS_FILE);
}

// The corrupt jobs database the gateway moved aside, while its copy is still there (the
// operator who deals with it removes the copy, and the line goes).
std::optional<fs::path> AppState::corrupt_jobs_copy() const {
    const fs::path notice =
        (jobs ? jobs->path().parent_path() : paths().JOBS_DATABASE_PATH.parent_path()) /
        jobs_db_notice_path().filename();
    std::error_code ec;
    if (!fs::is_regular_file(notice, ec) || fs::file_size(notice, ec) > 64 * 1024)
        return std::nullopt;
    std::ifstream in(notice, std::ios::binary);
    const Json j = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("moved_to") || !j["moved_to"].is_string())
        return std::nullopt;
    const fs::path moved = text::to_path(j["moved_to"].get<std::string>());
    if (!fs::exists(moved, ec)) return std::nullopt;
    return moved;
}

// Active contacts of the channels whose messages are on: the contacts a film would reach.
std::size_t AppState::receiving_contacts() {
    std::size_t n = 0;
    const auto on = [&](const char* a, const char* b) {
        return truthy(get_setting(a, true)) || truthy(get_setting(b, true));
    };
    try {
        if (on("whatsapp_image_enabled", "whatsapp_pdf_enabled"))
            n += contacts->list_contacts("whatsapp").size();
        if (on("telegram_image_enabled", "telegram_pdf_enabled"))
            n += contacts->list_contacts("telegram").size();
    } catch (const std::exception& e) {
        log().error("Could not read the contacts: {}", e.what());
        return 1;  // reported as a contacts problem, not as no contacts
    }
    return n;
}

std::pair<bool, std::string> AppState::start_whatsapp_for_qr() {
    if (auto reply = query_status(options_.gateway_answer, options_.ipc)) {
        // The gateway runs: its answer stands, and the panel starts no session of its own.
        if (reply->value("logged_in", false)) return {true, "already_linked"};
        std::string error = value_text(reply->value("error", Json()));
        if (reply->contains("error") && (*reply)["error"].is_null()) error.clear();
        // A worker whose browser did not start (yet) answers ready with that start error.
        if (reply->value("ready", false) && error.empty()) return {true, "running"};
        return {false, error.empty() ? "WhatsApp is not running" : error};
    }
    if (whatsapp && whatsapp->is_ready()) {
        // Its browser did not start and is being tried again: no QR code yet.
        if (const auto down = whatsapp->start_error(); down && !whatsapp->is_logged_in())
            return {false, *down};
        return {true, whatsapp->is_logged_in() ? "already_linked" : "running"};
    }
    whatsapp = std::make_shared<WhatsAppSender>(config.settings, options_.whatsapp);
    if (!whatsapp->start(options_.whatsapp_start)) {
        const std::string error = whatsapp->start_error().value_or("");
        return {false, error.empty() ? "WhatsApp failed to start" : error};
    }
    return {true, whatsapp->is_logged_in() ? "already_linked" : "running"};
}

bool _port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
    // Rejects numbers outside 1 to 65535 before a curl handle is made, so nothing needs cleaning
    // up.
    if (port < 1 || port > 65535) return false;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    // CONNECT_ONLY stops after the TCP connect: nothing is sent to whatever listens there.
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The star bypasses proxies for every host; otherwise a proxy set in the environment could be
    // reached instead of the port.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const bool open = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    return open;
}

// Suffixes must be lower case and include the dot, as they are compared with the lowered
// extension: "SCAN.JPG" gives ".jpg" and matches. Subfolders are not entered.
int _count_files(const fs::path& folder, std::initializer_list<const char*> suffixes) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    int count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing error midway ends the loop and keeps the count so far.
        if (ec) break;
        // A separate error code lets one unreadable entry be skipped without ending the whole
        // listing.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string ext = lower(it->path().extension().string());
        if (std::any_of(suffixes.begin(), suffixes.end(),
                        [&](const char* s) { return ext == s; })) {
            ++count;
        }
    }
    return count;
}

}  // namespace zovik::ui
