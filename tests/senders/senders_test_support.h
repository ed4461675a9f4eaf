#pragma once
// Helpers for the senders tests (beside the shared ones): the fake Bot API names, a capture of
// the senders' log lines, small file helpers and thread names.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_bot_api.h"
#include "ports.h"
#include "test_support.h"

namespace zovik {
using testing::FAKE_BOT_TOKEN;
using testing::FakeBotApi;
using testing::FakeFailure;
}  // namespace zovik

namespace zovik::test {

// Collects what the given modules log while it lives. Attach it before starting threads that log.
class LogCapture : public ModuleLogCapture {
  public:
    explicit LogCapture(const std::vector<std::string>& modules = {"bot_api", "telegram_sender",
                                                                   "telegram_inbox", "dispatcher"})
        : ModuleLogCapture(modules, "%l|%v", 500) {}
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// True when a thread of this process carries `name`; where the system lists no threads by name
// (no /proc), true as well.
inline bool has_thread_named(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::is_directory("/proc/self/task", ec)) return true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) return true;
    }
    return false;
}

}  // namespace zovik::test
