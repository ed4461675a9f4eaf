#pragma once
// One gateway and one control-panel window per data folder: the two lock files, the panel's
// process-id file, the window search and the navigation request through which the running panel
// is told which page to show. Nothing here throws.
#include <filesystem>
#include <optional>
#include <string>

namespace zovik::shell {

// The control panel's window title; the window searches look for it.
inline constexpr const char* UI_WINDOW_TITLE = "ZOVIK DICOM Gateway";

// The gateway lock on "gateway.singleton": true when this process now holds it (kept until the
// process ends), false when another process holds it or the file cannot be opened.
bool acquire_gateway_lock();
// The panel lock on "ui.singleton"; on success also writes "ui.pid".
bool acquire_ui_lock();
// Releases the panel lock when held; safe to call twice.
void release_ui_lock();

// Brings forward the first visible window whose title holds the program name (Windows only).
bool focus_existing_window();
// Brings forward the panel window, found by its exact title (Windows only).
bool bring_ui_to_front();

// Writes the navigation request for `page` (trimmed, lower-cased, "dashboard" when empty) whole.
void request_navigate(const std::string& page);
// Takes the pending request: its page, trimmed and lower-cased; absent when there is none or it
// cannot be read (such a file stays until the next request replaces it).
std::optional<std::string> consume_navigate();

// True when a panel runs (the process of "ui.pid" is alive and the panel lock is held), after
// asking it to show `page` and trying to bring it forward.
bool activate_existing_ui(const std::string& page = "dashboard");

// The same operations on an explicit data folder (the ones above use DATA_DIR).
bool _acquire_gateway_lock(const std::filesystem::path& data_dir);
bool _acquire_ui_lock(const std::filesystem::path& data_dir);
void _release_gateway_lock();
void _request_navigate(const std::filesystem::path& data_dir, const std::string& page,
                       double unix_time);
std::optional<std::string> _consume_navigate(const std::filesystem::path& data_dir);
bool _activate_existing_ui(const std::filesystem::path& data_dir, const std::string& page);
long _read_ui_pid(const std::filesystem::path& data_dir);
// True when a handle other than a new one of this call holds the panel lock of `data_dir`.
bool _ui_lock_held_elsewhere(const std::filesystem::path& data_dir);

// The request's exact bytes: {"page": "...", "ts": ...} with non-ASCII characters escaped.
std::string _navigate_request_json(const std::string& page, double unix_time);

}  // namespace zovik::shell
