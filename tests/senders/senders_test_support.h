#pragma once
// Helpers for the senders tests (beside the shared ones): the fake Bot API names, a capture of
// the senders' log lines, small file helpers and thread names.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ports.h"
#include "test_support.h"

// The local Bot API, where it is built (not in the Windows build, see tests/fakes).
#if __has_include("fake_bot_api.h")
#include "fake_bot_api.h"

namespace zovik {
using testing::FAKE_BOT_TOKEN;
using testing::FakeBotApi;
using testing::FakeFailure;
}  // namespace zovik
#endif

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

}  // namespace zovik::test
