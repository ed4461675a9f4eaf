#include "shell/ui_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "shell_test_support.h"

using namespace zovik;
using namespace zovik::shell;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, which the racing reader below relies on.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class UiSingleton : public TempDirTest {
  protected:
    void TearDown() override {
        // The release functions take no folder, so a held lock is state of the process and not of
        // the test; one left here would still be held when the next test starts.
        release_ui_lock();
        _release_gateway_lock();
        TempDirTest::TearDown();
    }
    std::filesystem::path request_file() const { return dir_ / "ui_navigate.json"; }
};

// A process holding the gateway lock of `dir`, reporting whether it got it.
struct LockHolder {
    std::optional<platform::Process> process;
    std::string answer;
    explicit LockHolder(const std::filesystem::path& dir) {
        platform::ProcessOptions o;
        o.program = helper_program("shell_lock_holder");
        o.args = {path_utf8(dir)};
        o.pipe_stdin = true;
        o.out = platform::ChildStream::pipe;
        process = platform::Process::start(o);
        if (process) process->read_line(answer, 20s);
    }
};

}  // namespace

TEST(NavigateRequest, ExactBytesWithAsciiEscapes) {
    struct Case {
        const char* page;
        double ts;
        const char* json;
    };
    // Whole timestamps keep their ".0", and characters beyond U+FFFF become two escapes: U+1F600
    // minus 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and whose lower ten bits 0x200
    // give de00.
    const Case cases[] = {
        {"settings", 1766287485.25, R"({"page": "settings", "ts": 1766287485.25})"},
        {"سجل المهام", 1766287485.0,
         R"({"page": "\u0633\u062c\u0644 \u0627\u0644\u0645\u0647\u0627\u0645", "ts": 1766287485.0})"},
        {"a\"b\\c\n😀", 0.5, R"({"page": "a\"b\\c\n\ud83d\ude00", "ts": 0.5})"},
    };
    for (const auto& c : cases) EXPECT_EQ(_navigate_request_json(c.page, c.ts), c.json) << c.page;
}

TEST_F(UiSingleton, ARequestIsReadBackOnceTrimmedAndLowerCased) {
    _request_navigate(dir_, "  LOGS ", 1766287485.125);
    // The page is trimmed and lower-cased when it is written, so the file already holds the final
    // form.
    EXPECT_EQ(read_text(request_file()), R"({"page": "logs", "ts": 1766287485.125})");
    EXPECT_EQ(_consume_navigate(dir_), "logs");
    EXPECT_FALSE(std::filesystem::exists(request_file()));
    EXPECT_EQ(_consume_navigate(dir_), std::nullopt);

    _request_navigate(dir_, "", 1.0);      // no page named: the dashboard
    _request_navigate(dir_, "عربي", 2.0);  // a new request replaces an unconsumed one
    EXPECT_EQ(read_text(request_file()), R"({"page": "\u0639\u0631\u0628\u064a", "ts": 2.0})");
    EXPECT_EQ(_consume_navigate(dir_), "عربي");
    // A page of blanks only is empty after trimming and so also ends up as the dashboard.
    _request_navigate(dir_, " ", 1.0);
    EXPECT_EQ(_consume_navigate(dir_), "dashboard");
}

// Unusable requests give no page and are read once: broken text (and text nested far beyond any
// request) is set aside with a warning, a readable one that is not a request is taken away.
TEST_F(UiSingleton, UnusableRequestsGiveNoPage) {
    struct Case {
        std::string content;
        bool set_aside;
    };
    constexpr std::size_t kDepth = 300000;
    const Case cases[] = {
        {R"(["settings"])", false},
        {R"({"ts": 1.0})", false},
        {R"({"page": "   ", "ts": 1.0})", false},
        {R"({"page": null})", false},
        {R"({"page": "sett)", true},
        {"{\"page\": \"\xff\xfe\"}", true},
        {"", true},
        {"{\"page\": " + std::string(kDepth, '[') + std::string(kDepth, ']') + "}", true},
    };
    const std::filesystem::path aside = dir_ / "ui_navigate.json.unreadable";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        std::filesystem::remove(aside);
        write_text(request_file(), c.content);
        test::LogCapture log("ui_singleton");
        EXPECT_EQ(_consume_navigate(dir_), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(request_file()));
        EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
        if (c.set_aside) {
            EXPECT_TRUE(read_text(aside) == c.content);
        }
        EXPECT_EQ(_consume_navigate(dir_), std::nullopt);  // nothing is read twice
        ASSERT_EQ(log.lines().size(), c.set_aside ? 1u : 0u);
        if (c.set_aside) {
            EXPECT_EQ(log.lines()[0].rfind("warning|Could not read UI navigate command", 0), 0u);
        }
    }
}

// Requests are replaced whole: a reader racing the writer sees the old or the new request, never
// a part of one.
TEST_F(UiSingleton, AReaderNeverSeesHalfARequest) {
    // Long and short requests take turns, odd rounds writing 20000 letters and even ones
    // "settings", so a cut-off or mixed file would fail the JSON check.
    const std::string long_page(20000, 'p');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 120; ++i) _request_navigate(dir_, i % 2 ? long_page : "settings", i);
        done = true;
    });
    int reads = 0;
    while (!done) {
        const std::string text = read_text(request_file());
        // Until the first request is written there is no file and the text is empty; such reads
        // are not counted.
        if (text.empty()) continue;
        ++reads;
        ASSERT_TRUE(nlohmann::json::accept(text)) << text.size() << " bytes";
    }
    writer.join();
    // Without this the test would also pass if the writer finished before the loop had read
    // anything.
    EXPECT_GT(reads, 0);
}

TEST_F(UiSingleton, TheGatewayLockBelongsToOneProcessUntilItEnds) {
    LockHolder first(dir_);
    ASSERT_TRUE(first.process);
    ASSERT_EQ(first.answer, "locked");
    EXPECT_FALSE(_acquire_gateway_lock(dir_));
    LockHolder second(dir_);
    EXPECT_EQ(second.answer, "busy");

    // Killed without any clean-up: the file stays with its old pid, the lock does not.
    const std::string old_pid = read_text(dir_ / "gateway.singleton");
    EXPECT_EQ(old_pid, std::to_string(first.process->pid()));
    first.process->terminate();
    // Nothing waits in between, so the holder must be gone, and its lock with it, when terminate()
    // returns.
    ASSERT_TRUE(_acquire_gateway_lock(dir_));
    // The new owner replaces the old pid instead of adding to it.
    EXPECT_EQ(read_text(dir_ / "gateway.singleton"),
              std::to_string(platform::current_process_id()));
    LockHolder third(dir_);
    EXPECT_EQ(third.answer, "busy");
}

TEST_F(UiSingleton, ThePanelLockWritesThePidFileAndIsReleasedOnRequest) {
    release_ui_lock();  // nothing held: nothing happens
    ASSERT_TRUE(_acquire_ui_lock(dir_));
    const std::string pid = std::to_string(platform::current_process_id());
    EXPECT_EQ(read_text(dir_ / "ui.singleton"), pid);
    EXPECT_EQ(read_text(dir_ / "ui.pid"), pid);
    EXPECT_FALSE(_acquire_ui_lock(dir_));  // a second handle is refused, even in this process
    release_ui_lock();
    // A second release must be harmless, and the lock must be free to take again afterwards.
    release_ui_lock();
    EXPECT_TRUE(_acquire_ui_lock(dir_));
}

TEST_F(UiSingleton, ARunningPanelIsAskedForThePage) {
    // No pid file, unreadable text, an ended process: no panel, no request.
    EXPECT_FALSE(_activate_existing_ui(dir_, "settings"));
    for (const char* text : {"", "abc", "12x", "-5", "0"}) {
        write_text(dir_ / "ui.pid", text);
        EXPECT_FALSE(_activate_existing_ui(dir_, "settings")) << text;
    }
    platform::ProcessOptions quiet;
    quiet.program = helper_program("shell_record_args");
    quiet.out = platform::ChildStream::null;
    quiet.err = platform::ChildStream::null;
    auto ended = platform::Process::start(quiet);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->wait(20s));
    write_text(dir_ / "ui.pid", std::to_string(ended->pid()));
    EXPECT_FALSE(_activate_existing_ui(dir_, "settings"));
    EXPECT_FALSE(std::filesystem::exists(request_file()));

    // A live process that holds no panel lock: a panel whose window has closed and that has not
    // ended yet, or a pid the system has given to another process since.
    write_text(dir_ / "ui.pid", " " + std::to_string(platform::current_process_id()) + "\n");
    EXPECT_FALSE(_activate_existing_ui(dir_, "settings"));
    EXPECT_FALSE(std::filesystem::exists(request_file()));

    ASSERT_TRUE(_acquire_ui_lock(dir_));
    write_text(dir_ / "ui.pid", " " + std::to_string(platform::current_process_id()) + "\n");
    EXPECT_TRUE(_activate_existing_ui(dir_, "REPORTS"));
    EXPECT_EQ(_consume_navigate(dir_), "reports");
    release_ui_lock();
    // Looking does not take the lock: a panel starting now gets it.
    EXPECT_TRUE(_acquire_ui_lock(dir_));
}

TEST(WindowSearch, FindsNothingWithoutAWindowSystemOfItsOwn) {
    if (platform::is_windows())
        GTEST_SKIP() << "the Windows search is tested in the platform tests";
    EXPECT_FALSE(focus_existing_window());
    EXPECT_FALSE(bring_ui_to_front());
}
