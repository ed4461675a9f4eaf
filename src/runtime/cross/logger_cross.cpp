// Logging for the cross-compiled platform build, which carries only the network helpers of the
// runtime: every named logger writes to standard error through one shared sink.
#include "runtime/logger.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <exception>
#include <mutex>

namespace zovik {

namespace {

// Makes the lookup and registration in named one step; otherwise two threads could both miss a
// name, and the second register_logger would throw.
std::mutex mu;

spdlog::sink_ptr shared_sink() {
    static spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return sink;
}

std::shared_ptr<spdlog::logger> named(const std::string& name, spdlog::level::level_enum level) {
    std::lock_guard lk(mu);
    // An existing logger keeps its first level; the level argument counts only at creation.
    if (auto existing = spdlog::get(name)) return existing;
    auto log = std::make_shared<spdlog::logger>(name, shared_sink());
    log->set_pattern("%Y-%m-%d %H:%M:%S,%e - %l - %v");
    log->set_level(level);
    spdlog::register_logger(log);
    return log;
}

// Logs an exception and then those nested in it, two spaces deeper each time: depth 1 gives two
// spaces, depth 2 gives four. The walk ends when nothing is nested or the inner exception is not a
// std::exception.
void log_nested(spdlog::logger& log, spdlog::level::level_enum level, const std::exception& e,
                int depth) {
    log.log(level, "{}{}", std::string(static_cast<size_t>(depth) * 2, ' '), e.what());
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        log_nested(log, level, inner, depth + 1);
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> setup_logger(const std::string& name, const std::filesystem::path&,
                                             spdlog::level::level_enum level) {
    return named(name, level);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& module) {
    return named(module, spdlog::level::info);
}

void log_with_trace(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message) {
    log.log(level, "{}", message);
    // Outside a catch block current_exception is null, and the message is logged alone.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            log_nested(log, level, e, 1);
        } catch (...) {
            log.log(level, "  unknown exception");
        }
    }
}

}  // namespace zovik
