/*
 * Builds the process's logging around one LoggingState, whose distributing sink is shared by all
 * the named loggers made here. Standard error is attached when the state is first used, and the
 * first setup_logger call adds the rotating file sink to the same distributor, so loggers handed
 * out earlier start writing to the file as well. One mutex guards the logger map, the level and
 * the configured flag. The trace functions are separate from that state: they unwind an exception
 * and its nested causes into text, which log_with_trace sends as part of a single record.
 */
#include "runtime/logger.h"

#include "platform/env.h"
#include "runtime/constants.h"
#include "runtime/log_sink.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZOVIK_HAVE_CXXABI 1
#endif

namespace zovik {
namespace fs = std::filesystem;
namespace {

// Level names as the log file has always spelled them.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // trace and debug share one name, so the two cannot be told apart in the written line.
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return "INFO";
            case spdlog::level::warn: return "WARNING";
            case spdlog::level::err: return "ERROR";
            case spdlog::level::critical: return "CRITICAL";
            default: return "NOTSET";
        }
    }
};

std::string type_name(const std::type_info& type) {
    std::string name = type.name();
#ifdef ZOVIK_HAVE_CXXABI
    int status = 0;
    // The demangler returns a malloc'ed buffer or null, so it is released with std::free, which
    // accepts null. On failure the raw type name stays in use.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    std::free(demangled);
#endif
    // std::throw_with_nested wraps the thrown type; show the type the code threw.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (name.size() > wrapper.size() && name.compare(0, wrapper.size(), wrapper) == 0 && name.back() == '>') {
        // For "std::_Nested_exception<std::runtime_error>" the wrapper is 23 characters of 42, so
        // substr(23, 18) leaves "std::runtime_error" and drops the closing bracket.
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

// Rethrows the pointer to learn its type, appends one line, then calls itself for the nested
// exception. A thrown value not derived from std::exception gets the "unknown" line and ends the
// chain, since it has neither what() nor a nested part that is looked at.
void describe(std::exception_ptr ep, std::string& out, int depth) {
    const char* lead = depth == 0 ? "  " : "  caused by ";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        out += fmt::format("\n{}{}: {}", lead, type_name(typeid(e)), e.what());
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            // The nested exception is the current one inside this handler. The limit lets depth
            // run from 0 to 16, so a trace holds at most 17 failures and the recursion stays
            // bounded.
            if (depth < 16) describe(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        out += fmt::format("\n{}unknown exception", lead);
    }
}

struct LoggingState {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;
    bool configured = false;

    LoggingState() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_log_formatter());
        sinks->add_sink(err);
    }

    // The caller must hold the mutex. Indexing the map inserts an empty slot for a new name, which
    // is filled at once with a logger on the shared distributor at the current level.
    std::shared_ptr<spdlog::logger> logger_locked(const std::string& name) {
        auto& slot = loggers[name];
        if (!slot) {
            slot = std::make_shared<spdlog::logger>(name, sinks);
            slot->set_level(level);
        }
        return slot;
    }
};

LoggingState& state() {
    // Never destroyed: background threads may still log while the process exits.
    static LoggingState* s = new LoggingState();
    return *s;
}

// When neither the wanted folder nor the fallback can be had, the wanted path is returned
// unchanged, so the caller gets a non-empty path if it passed one.
fs::path usable_log_dir(const fs::path& wanted) {
    if (platform::create_private_dirs(wanted)) return wanted;
    // In the shared temp folder: a folder of this user's own, never one another user made.
    const fs::path fallback =
        platform::private_temp_folder(platform::system_temp_dir(), "zovik_dicom_gateway_logs");
    return fallback.empty() ? wanted : fallback;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    // One line end on every system: a trace's lines inside a record end in "\n" too, and files
    // written by Windows and Linux builds read alike.
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // The custom flag has to be registered before set_pattern, because the pattern is compiled
    // there and "%*" is looked up among the flags known at that time. %e is the three-digit
    // millisecond part, as in "14:07:09,042 - WARNING - text".
    f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    return f;
}

std::shared_ptr<spdlog::logger> setup_logger(const std::string& name, const fs::path& log_dir,
                                             spdlog::level::level_enum level) {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    // A repeated call ignores its log_dir and level. The mutex is not recursive, so this function
    // uses logger_locked; calling get_logger here would lock it a second time.
    if (s.configured) return s.logger_locked(name);

    const fs::path dir = usable_log_dir(log_dir.empty() ? paths().LOG_DIR : log_dir);
    auto file = std::make_shared<DailyRotatingFileSink>(dir / "zovik_dicom_gateway.log");
    file->set_formatter(make_log_formatter());
    s.sinks->add_sink(file);
    // The level on the distributor filters both outputs, whatever level a single logger is given
    // later.
    s.sinks->set_level(level);
    s.level = level;
    // Loggers created before set-up still carry the initial info level and are brought to the
    // chosen one here; later ones take it from s.level.
    for (auto& [_, logger] : s.loggers) logger->set_level(level);
    // Set only after the sink is in place, so if building the sink throws, the next call tries
    // again.
    s.configured = true;

    auto named = s.logger_locked(name);
    spdlog::set_default_logger(named);
    return named;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& module) {
    LoggingState& s = state();
    std::lock_guard lock(s.mutex);
    return s.logger_locked(module);
}

std::string exception_trace(std::exception_ptr ep) {
    if (!ep) return {};
    std::string out = "Traceback (outermost failure first):";
    describe(ep, out, 0);
    return out;
}

void log_with_trace(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message) {
    const std::string trace = exception_trace(std::current_exception());
    if (trace.empty()) {
        // The text is passed as an argument and not as the format string, so braces in a message
        // or in what() are printed as they are.
        log.log(level, "{}", message);
    } else {
        // Message and trace go out in one call, which keeps their lines together when other
        // threads log at the same time.
        log.log(level, "{}\n{}", message, trace);
    }
}

}  // namespace zovik
