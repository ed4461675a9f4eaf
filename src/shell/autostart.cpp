#include "shell/autostart.h"

#include <system_error>

#include "platform/env.h"
#include "platform/replace_file.h"
#include "platform/run_command.h"
#include "runtime/logger.h"
#include "runtime/network_os.h"
#include "shell/console.h"
#include "shell/switches.h"

namespace zovik::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto SCHTASKS_TIMEOUT = 30s;

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    // An empty or all-blank string has no first character to keep; without this return, substr
    // would be given npos and throw.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

fs::path absolute_executable() {
    std::error_code ec;
    fs::path exe = platform::executable_path();
    fs::path resolved = fs::weakly_canonical(exe, ec);
    // Read as (ec || resolved.empty()) ? exe : resolved, so the unresolved path is used when
    // resolving fails.
    return ec || resolved.empty() ? exe : resolved;
}

// One argument of a desktop entry's Exec key: quoted, with the characters that are special inside
// quotes escaped, then the string-level escaping of the key's value (backslashes doubled) and
// field codes kept literal ("%%").
std::optional<std::string> exec_argument(const std::string& arg) {
    // Two passes, because a desktop entry is unescaped twice: first as a string value, then as a
    // quoted argument. For a$b%c the first pass gives "a\$b%c" and the second "a\\$b%%c", quotes
    // included. One backslash in a path therefore ends up as four.
    std::string quoted = "\"";
    for (char c : arg) {
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative, compare
        // below 0x20 and cause the path to be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

std::string _schtasks_program() { return detail::system_program("schtasks.exe"); }

std::string _autostart_launch_command(const fs::path& executable) {
    // The quotes are part of the stored command, so a folder with a space in its name is not split
    // into program and argument at logon.
    return "\"" + executable.string() + "\"";
}

void _register_logon_task(const std::string& schtasks, const std::string& task_name,
                          const std::string& launch_command, std::chrono::milliseconds timeout) {
    auto log = get_logger("autostart");
    const auto r =
        // The user's own task at their logon, with their ordinary rights: creating it needs no
        // administrator (a task with /RL HIGHEST does, and the packaged program never elevates).
        platform::run_command({schtasks, "/Create", "/TN", task_name, "/TR", launch_command, "/SC",
                               "ONLOGON", "/IT", "/F"},
                              timeout);
    if (!r.started) {
        log->error("Could not register Windows auto-start task: {}", r.error);
        return;
    }
    if (r.timed_out) {
        log->error("Could not register Windows auto-start task: {} did not finish", schtasks);
        return;
    }
    if (r.exit_code != 0) {
        std::string detail = trim(r.err);
        if (detail.empty()) detail = trim(r.out);
        // A tool that says nothing still tells its exit code.
        if (detail.empty())
            detail = fmt::format("{} ended with exit code {}", schtasks, r.exit_code);
        log->warn("Windows auto-start task not registered: {}", detail);
        return;
    }
    log->info("Windows auto-start registered (task: {})", task_name);
}

bool _delete_logon_task(const std::string& schtasks, const std::string& task_name,
                        std::chrono::milliseconds timeout) {
    const auto r = platform::run_command({schtasks, "/Delete", "/TN", task_name, "/F"}, timeout);
    return r.started && !r.timed_out && r.exit_code == 0;
}

fs::path _xdg_autostart_path(const fs::path& home) {
    return home / ".config" / "autostart" / "zovik-dicom-gateway.desktop";
}

std::optional<std::string> _xdg_autostart_entry(const fs::path& executable) {
    const auto exec = exec_argument(executable.string());
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=ZOVIK DICOM Gateway\n"
           "Comment=DICOM print gateway: converts and delivers printed films\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool _write_xdg_autostart(const fs::path& entry_path, const fs::path& executable) {
    auto log = get_logger("autostart");
    const auto entry = _xdg_autostart_entry(executable);
    // This text is logged when no entry could be built: the && then skips the write, which would
    // otherwise put its own reason here.
    std::string error = "the program's path cannot be written in a desktop entry";
    if (entry && platform::write_file_atomic(entry_path, *entry, &error)) {
        log->info("Auto-start registered (entry: {})", entry_path.string());
        return true;
    }
    log->warn("Auto-start entry not written: {}: {}", entry_path.string(), error);
    return false;
}

bool _xdg_entry_switched_off(const std::string& entry_text) {
    bool in_main_group = false;
    std::size_t start = 0;
    while (start < entry_text.size()) {
        std::size_t end = entry_text.find('\n', start);
        if (end == std::string::npos) end = entry_text.size();
        const std::string line = trim(entry_text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!in_main_group || eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return true;
    }
    return false;
}

void _apply_xdg_autostart(const fs::path& entry_path, const fs::path& executable, bool enabled) {
    auto log = get_logger("autostart");
    std::error_code ec;
    const bool exists = fs::exists(entry_path, ec);
    if (!enabled) {
        if (!exists) return;
        if (fs::remove(entry_path, ec))
            log->info("Auto-start removed (entry: {})", entry_path.string());
        else
            log->warn("Auto-start entry not removed: {}: {}", entry_path.string(), ec.message());
        return;
    }
    if (exists) {
        // The desktop's own switch (its session settings) turned the entry off: that stays so.
        if (_xdg_entry_switched_off(platform::read_whole_file(entry_path).value_or(""))) {
            log->info("Auto-start left off: the desktop hid its entry {}", entry_path.string());
            return;
        }
    }
    _write_xdg_autostart(entry_path, executable);
}

void ensure_windows_autostart(bool enabled) {
    if (env_switch_on("ZOVIK_SKIP_AUTOSTART")) return;
    if (platform::is_windows()) {
        if (!enabled) {
            if (_delete_logon_task(_schtasks_program(), TASK_NAME, SCHTASKS_TIMEOUT))
                get_logger("autostart")->info("Windows auto-start removed (task: {})", TASK_NAME);
            return;
        }
        // The console-less program beside this one (zovik-dicom-gatewayw.exe): no console
        // window at logon.
        const fs::path exe = windowless_executable();
        _register_logon_task(_schtasks_program(), TASK_NAME, _autostart_launch_command(exe),
                             SCHTASKS_TIMEOUT);
        return;
    }
    _apply_xdg_autostart(_xdg_autostart_path(platform::home_dir()), absolute_executable(), enabled);
}

void remove_windows_autostart() {
    if (platform::is_windows()) {
        _delete_logon_task(_schtasks_program(), TASK_NAME, SCHTASKS_TIMEOUT);
        return;
    }
    std::error_code ec;
    fs::remove(_xdg_autostart_path(platform::home_dir()), ec);
}

}  // namespace zovik::shell
