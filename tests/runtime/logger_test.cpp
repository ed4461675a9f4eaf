/*
 * Checks the text that the logging code writes, by logging through real file sinks and reading the
 * files back. The format tests each build a private logger on a temporary folder, so they leave
 * the process's own logging alone. The setup test configures that process-wide logging, and covers
 * the fallback folder, loggers taken before and after setup, the level, and the rotation of old
 * files.
 */
#include "runtime/logger.h"

#include "platform/env.h"
#include "runtime/log_sink.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace zovik {
namespace {

namespace fs = std::filesystem;

// A final newline adds no empty line: "a\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // Without this exit, npos + 1 would wrap to 0 and the loop would start again from the
        // first line. The substr above copes with npos because it cuts an oversized count at the
        // end of the text.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A logger with its own file sink and the formatter under test. The tests read the file while this
// object is still alive and without flushing, so they also rely on each record reaching the file
// at once.
struct FileLogger {
    explicit FileLogger(const fs::path& dir)
        : sink(std::make_shared<DailyRotatingFileSink>(dir / "zovik_dicom_gateway.log")), logger("test", sink) {
        sink->set_formatter(make_log_formatter());
        // An spdlog logger starts at info level, which would drop the debug record.
        logger.set_level(spdlog::level::trace);
    }
    // Must stay declared before logger: members are initialised in declaration order, and logger
    // is built from sink.
    std::shared_ptr<DailyRotatingFileSink> sink;
    spdlog::logger logger;
};

TEST(LogFormat, TimestampLevelNameAndMessage) {
    test::TempDir dir;
    FileLogger f(dir.path());
    f.logger.debug("d {}", 1);
    f.logger.info("i {}", "x");
    f.logger.warn("w");
    f.logger.error("e");
    f.logger.critical("c - {}", "\xd8\xa3");

    const auto lines = lines_of(test::read_file(f.sink->path()));
    ASSERT_EQ(lines.size(), 5u);
    // The level group takes capitals only, so it stops at the first " - " after the level, and a
    // message that holds " - " itself, such as "c - ...", lands whole in the last group.
    const std::regex layout(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - ([A-Z]+) - (.*))");
    const std::pair<const char*, const char*> expected[] = {
        {"DEBUG", "d 1"}, {"INFO", "i x"}, {"WARNING", "w"}, {"ERROR", "e"}, {"CRITICAL", "c - \xd8\xa3"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, layout)) << lines[i];
        EXPECT_EQ(m.str(2), expected[i].first);
        EXPECT_EQ(m.str(3), expected[i].second);
    }
}

// The line's timestamp is the local wall-clock time, west and east of UTC alike.
TEST(LogFormat, TimestampIsLocalTime) {
    for (const char* zone : test::ZONES_AROUND_UTC) {
        SCOPED_TRACE(zone);
        const test::ScopedTimeZone pinned(zone);
        test::TempDir dir;
        FileLogger f(dir.path());  // a fresh formatter: it keeps the broken-down time of a second
        // Cut to whole seconds because the compared stamp has no fraction.
        const TimePoint before =
            std::chrono::time_point_cast<std::chrono::seconds>(system_clock().now());
        f.logger.info("when");
        const TimePoint after = system_clock().now();
        const std::string line = test::read_file(f.sink->path());
        // The first 19 characters are the date and time up to the seconds, without the comma and
        // milliseconds. Their fields have fixed widths and run from year to second, so comparing
        // the texts compares the times.
        const std::string stamp = line.substr(0, 19);
        EXPECT_GE(stamp, timefmt::local(before, "%Y-%m-%d %H:%M:%S")) << line;
        EXPECT_LE(stamp, timefmt::local(after, "%Y-%m-%d %H:%M:%S")) << line;
    }
}

TEST(LogFormat, TraceFollowsTheLineWithNestedFailures) {
    test::TempDir dir;
    FileLogger f(dir.path());
    try {
        try {
            throw std::invalid_argument("bad port");
        } catch (...) {
            // Stores the invalid_argument inside the new runtime_error, which is where the "caused
            // by" line comes from.
            std::throw_with_nested(std::runtime_error("listener failed"));
        }
    } catch (...) {
        // Must be called inside the handler: the failure is not passed as an argument but taken
        // from the exception being handled. The call after the handler finds none and writes just
        // its own line.
        log_with_trace(f.logger, spdlog::level::err, "Startup failed: listener failed");
    }
    log_with_trace(f.logger, spdlog::level::info, "no failure here");

    const auto lines = lines_of(test::read_file(f.sink->path()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find(" - ERROR - Startup failed: listener failed"), std::string::npos);
    EXPECT_EQ(lines[1], "Traceback (outermost failure first):");
    EXPECT_EQ(lines[2], "  std::runtime_error: listener failed");
    EXPECT_EQ(lines[3], "  caused by std::invalid_argument: bad port");
    EXPECT_NE(lines[4].find(" - INFO - no failure here"), std::string::npos);
}

// The process's logging is configured once; this is the only test that does it.
TEST(SetupLogger, ConfiguresOnceWithTheTemporaryFolderAsFallback) {
    test::TempDir dir;
    // Taken before setup on purpose: its later warning must still reach the configured file.
    auto early = get_logger("early.module");
    // The parent of this path is a regular file, so the folder cannot be created and setup has to
    // use the temporary one.
    const fs::path blocked = dir.path() / "file" / "logs";
    test::write_file(dir.path() / "file", "not a folder");

    // An old file and 31 older rotated ones: the first record rotates the file, and the
    // configured logger keeps the newest 30 rotated files.
    const fs::path logs =
        platform::private_temp_folder(platform::system_temp_dir(), "zovik_dicom_gateway_logs");
    fs::create_directories(logs);
    for (int d = 1; d <= 31; ++d)
        test::write_file(logs / fmt::format("zovik_dicom_gateway.log.2001-01-{:02}", d), "x\n");
    test::write_file(logs / "zovik_dicom_gateway.log", "old day\n");
    // The file's age comes from its modification time. Dated 1 February 2001, it is rotated at the
    // first record and gets that day as its suffix.
    fs::last_write_time(logs / "zovik_dicom_gateway.log",
                        fs::file_time_type::clock::from_sys(test::local_time(2001, 2, 1)));

    auto log = setup_logger("ZOVIK DICOM Gateway", blocked);
    auto again = setup_logger("ZOVIK DICOM Gateway", dir.path() / "other");
    EXPECT_EQ(log, again);
    EXPECT_FALSE(fs::exists(dir.path() / "other"));

    log->info("from the app");
    // Debug lies below the configured level, so this text must be missing from the file.
    log->debug("dropped");
    early->warn("from a module");
    get_logger("late.module")->error("late {}", 2);

    const fs::path file = logs / "zovik_dicom_gateway.log";
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find(" - INFO - from the app\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" - WARNING - from a module\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" - ERROR - late 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // "from a " is 7 characters long, so the first "module" in the file must be the one in that
    // message. A printed logger name "early.module" would come earlier.
    EXPECT_EQ(text.find("module"), text.find("from a module") + 7);  // the logger's name is not in the line

    const std::regex day_file(R"(zovik_dicom_gateway\.log\.\d{4}-\d{2}-\d{2})");
    std::size_t rotated = 0;
    for (const auto& e : fs::directory_iterator(logs))
        rotated += std::regex_match(e.path().filename().string(), day_file);
    // The 31 prepared files and the one rotated here make 32, so the two oldest, 1 and 2 January,
    // are removed.
    EXPECT_EQ(rotated, 30u);
    EXPECT_EQ(test::read_file(logs / "zovik_dicom_gateway.log.2001-02-01"), "old day\n");
    EXPECT_FALSE(fs::exists(logs / "zovik_dicom_gateway.log.2001-01-02"));
    EXPECT_TRUE(fs::exists(logs / "zovik_dicom_gateway.log.2001-01-03"));
}

}  // namespace
}  // namespace zovik
