/*
 * Keeps the settings as one JSON object in memory, backed by a file. Loading lays the file's
 * values over the defaults, sanitizes them by key, replaces outdated output folders and writes the
 * file back only when a default key was missing or a folder changed. Later changes pass through
 * the same per-key sanitizer before they reach the object. File errors are logged and reported
 * through load_failed or a false result instead of being thrown at the caller.
 */
#include "runtime/config.h"

#include "platform/replace_file.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zovik {
namespace fs = std::filesystem;
namespace {

// Compared with the output of _norm_folder, so markers must be lower case with forward slashes.
// Each list needs exactly three entries, because is_legacy takes arrays of that size.
constexpr const char* LEGACY_IMAGE_MARKERS[] = {"/data/images", "/data/dicom/images", "/dicom/images"};
constexpr const char* LEGACY_PDF_MARKERS[] = {"/data/pdfs", "/data/dicom/pdfs", "/dicom/pdfs"};

spdlog::logger& log() {
    static const auto logger = get_logger("config");
    return *logger;
}

// An input that sanitizes to nothing yields the fallback, so clearing a folder setting brings its
// default back.
std::string folder_or_default(const Json& value, const std::string& fallback) {
    std::string s = sanitize_folder(value);
    return s.empty() ? fallback : s;
}

// Its text, backslashes as slashes, trailing slashes removed, lower case.
std::string _norm_folder(const Json& value) {
    std::string s = value_text(value);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    while (!s.empty() && s.back() == '/') s.pop_back();
    return text::to_lower(s);
}

bool is_legacy(const Json& value, const char* const (&markers)[3]) {
    const std::string norm = _norm_folder(value);
    if (norm.empty()) return true;
    for (const char* m : markers) {
        if (norm.find(m) != std::string::npos) return true;
    }
    return false;
}

// Runs on the merged settings, where both folder keys are present; operator[] would otherwise
// insert a null for a missing one.
void _migrate_output_paths(Json& settings) {
    if (is_legacy(settings["images_directory"], LEGACY_IMAGE_MARKERS)) settings["images_directory"] = paths().IMAGES_FOLDER;
    if (is_legacy(settings["pdfs_directory"], LEGACY_PDF_MARKERS)) settings["pdfs_directory"] = paths().PDFS_FOLDER;
}

// Settings are flat: a file nested deeper than this is broken (or hostile). The depth is checked
// while the parser runs, so a deep file never becomes a deep value that copies recurse over.
constexpr int SETTINGS_MAX_DEPTH = 32;

// Returning true keeps the parsed element. The exception leaves the parser and reaches the handler
// in load, which then falls back to the defaults.
Json parse_settings(const std::string& text) {
    return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
        if (depth > SETTINGS_MAX_DEPTH) {
            throw std::runtime_error("Settings file nests deeper than " +
                                     std::to_string(SETTINGS_MAX_DEPTH) + " levels.");
        }
        return true;
    });
}

// An empty file gives an empty string, which parse_settings rejects as invalid JSON.
std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + text::path_text(path) + " for reading");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + text::path_text(path));
    return buf.str();
}

// The folder text the file held for a key; absent when the key was missing.
std::optional<std::string> file_text(const Json& file, const char* key) {
    auto it = file.find(key);
    if (it == file.end()) return std::nullopt;
    return value_text(*it);
}

}  // namespace

// Judges by type and emptiness, not by meaning: 0, "", [] and {} are false, while the strings
// "false" and "0" are true.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

// This key set also decides what load regards as missing, so a key added here makes it rewrite
// older files once with the new default.
Json ConfigManager::defaults() {
    const DataLocations& p = paths();
    Json d = Json::object();
    d["ae_title"] = DEFAULT_AE_TITLE;
    d["scp_port"] = DEFAULT_SCP_PORT;
    d["save_pdf_enabled"] = true;
    d["save_jpg_enabled"] = true;
    d["whatsapp_image_enabled"] = true;
    d["whatsapp_pdf_enabled"] = true;
    d["telegram_image_enabled"] = true;
    d["telegram_pdf_enabled"] = true;
    d["images_directory"] = p.IMAGES_FOLDER;
    d["pdfs_directory"] = p.PDFS_FOLDER;
    d["output_directory"] = p.OUTPUT_DIRECTORY;
    d["telegram_bot_token"] = "";
    d["whatsapp_session_dir"] = text::path_text(p.WHATSAPP_SESSION_DIR);
    d["whatsapp_headless"] = false;
    d["whatsapp_browser_path"] = "";
    d["send_caption_template"] = "ZOVIK DICOM Gateway - Patient {patient_name}";
    d["selected_printer"] = "";
    d["print_enabled"] = true;
    d["autostart_enabled"] = true;
    d["language"] = "en";
    d["theme_mode"] = "light";
    d["jpg_quality"] = 95;
    d["annotation_boxes"] = 2;
    return d;
}

Json sanitize_setting(const std::string& key, const Json& value) {
    if (key == "ae_title") return sanitize_ae_title(value, DEFAULT_AE_TITLE);
    if (key == "scp_port") return *sanitize_port(value, DEFAULT_SCP_PORT);
    if (key == "images_directory") return folder_or_default(value, paths().IMAGES_FOLDER);
    if (key == "pdfs_directory") return folder_or_default(value, paths().PDFS_FOLDER);
    if (key == "telegram_bot_token") return sanitize_telegram_token(value);
    if (key == "whatsapp_session_dir") return folder_or_default(value, text::path_text(paths().WHATSAPP_SESSION_DIR));
    // A browser executable overriding the search of the standard install locations.
    if (key == "whatsapp_browser_path") return sanitize_folder(value);
    if (key == "send_caption_template") return sanitize_caption(value);
    if (key == "selected_printer") return sanitize_printer(value);
    if (key == "language" || key == "theme_mode") return sanitize_text(value, 80);
    if (key == "jpg_quality") return sanitize_jpg_quality(value, 95);
    // Keys without a rule, such as the booleans and unknown names, keep whatever JSON type they
    // came with.
    return value;
}

// An empty path selects the standard location. Construction already touches the disk, since load
// may create the settings file and the output folders.
ConfigManager::ConfigManager(fs::path path)
    : settings_path(path.empty() ? paths().SETTINGS_FILE_PATH : std::move(path)) {
    load();
}

Json ConfigManager::load() {
    load_failed = false;
    std::error_code ec;
    if (!fs::exists(settings_path, ec)) {
        log().info("Settings file not found at {}; creating defaults.", text::path_text(settings_path));
        settings = defaults();
        _ensure_output_dirs();
        save();
        return settings;
    }
    try {
        const Json file = parse_settings(read_whole_file(settings_path));
        if (!file.is_object()) throw std::runtime_error("Settings file must contain a JSON object.");

        // Built in a local object, so the member is assigned only once every step of the merge has
        // succeeded.
        Json merged = defaults();
        bool missing_default = false;
        for (auto it = merged.begin(); it != merged.end(); ++it) {
            if (!file.contains(it.key())) missing_default = true;
        }
        // File values win over defaults, and keys unknown to defaults() are carried along, so a
        // later save does not drop them.
        for (auto it = file.begin(); it != file.end(); ++it) merged[it.key()] = it.value();
        for (auto it = merged.begin(); it != merged.end(); ++it) it.value() = sanitize_setting(it.key(), it.value());
        _migrate_output_paths(merged);
        settings = std::move(merged);
        _ensure_output_dirs();

        // Compares the file's own text with the final values, so a replaced legacy folder triggers
        // a save; a missing key differs from every string. Other sanitized values do not cause a
        // write by themselves.
        const bool folders_changed =
            file_text(file, "images_directory") != value_text(settings["images_directory"]) ||
            file_text(file, "pdfs_directory") != value_text(settings["pdfs_directory"]);
        if (missing_default || folders_changed) save();
        log().info("Settings loaded from {}", text::path_text(settings_path));
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       fmt::format("Failed to load settings from {}: {}. Using defaults.", text::path_text(settings_path), e.what()));
        // The defaults stay in memory only: the unreadable file is left as it is until something
        // calls save. The flag lets callers tell this state from a normal load.
        settings = defaults();
        load_failed = true;
    }
    return settings;
}

bool ConfigManager::save() {
    try {
        std::error_code ec;
        if (settings_path.has_parent_path()) fs::create_directories(settings_path.parent_path(), ec);
        // Invalid UTF-8 in a value is written as the replacement character; the default handler
        // would throw and fail the whole save.
        const std::string content = settings.dump(4, ' ', false, Json::error_handler_t::replace);
        std::string error;
        if (!platform::write_file_atomic(settings_path, content, &error)) throw std::runtime_error(error);
        log().info("Settings saved to {}", text::path_text(settings_path));
        return true;
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       fmt::format("Failed to save settings to {}: {}", text::path_text(settings_path), e.what()));
        return false;
    }
}

// The fallback applies only to an absent key; a stored null or empty string is returned as it
// stands.
Json ConfigManager::get(const std::string& key, const Json& fallback) const {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : *it;
}

// Does not report whether the save worked; update returns that result.
void ConfigManager::set(const std::string& key, const Json& value, bool auto_save) {
    settings[key] = sanitize_setting(key, value);
    if (auto_save) {
        _ensure_output_dirs();
        save();
    }
}

// Merges the given keys into the settings and writes once for all of them. A non-object changes
// nothing, yet auto_save still writes the current state. Without auto_save, true says nothing
// about the disk.
bool ConfigManager::update(const Json& values, bool auto_save) {
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) settings[it.key()] = sanitize_setting(it.key(), it.value());
    }
    if (!auto_save) return true;
    _ensure_output_dirs();
    return save();
}

// Replaces the whole object, so keys unknown to defaults() are lost as well.
Json ConfigManager::reset_to_defaults() {
    settings = defaults();
    _ensure_output_dirs();
    save();
    return settings;
}

void ConfigManager::_ensure_output_dirs() {
    for (const char* key : {"images_directory", "pdfs_directory"}) {
        const std::string folder = value_text(get(key, ""));
        if (folder.empty()) continue;
        std::error_code ec;
        // An existing folder is not an error here. A failure is only logged, so an unreachable
        // drive does not stop loading or saving.
        fs::create_directories(text::to_path(folder), ec);
        if (ec) log().warn("Could not create output folder {}", folder);
    }
}

}  // namespace zovik
