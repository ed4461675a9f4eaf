/*
 * Checks when the daily log sink starts a new file, what it calls the old one, how many old ones
 * it keeps and how several writers share one log. Tests write through a spdlog logger on a
 * settable clock, move the clock past local midnight, log again and then inspect the files on
 * disk. Rotation happens on a log call, so moving the clock alone changes nothing until the next
 * record. The last test repeats this with forked processes.
 */
#include "runtime/log_sink.h"

#include "runtime/logger.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zovik {
namespace {

namespace fs = std::filesystem;
using test::SettableClock;
using test::local_time;
using test::read_file;

// The clock of these tests lies in the future, past any real file time.
constexpr int YEAR = 2031;

class SinkTest : public ::testing::Test {
protected:
    fs::path base() const { return dir_.path() / "zovik_dicom_gateway.log"; }
    fs::path rotated(const std::string& day) const { return dir_.path() / ("zovik_dicom_gateway.log." + day); }

    std::unique_ptr<spdlog::logger> make_logger(const Clock& clock, int keep = DailyRotatingFileSink::DEFAULT_KEEP) {
        // The sink must see later clock.set calls, so tests declare the clock before the logger
        // and it outlives it. Tests also read the files while the logger is open and without
        // flushing, so a record has to be in the file when the log call returns.
        auto sink = std::make_shared<DailyRotatingFileSink>(base(), clock, keep);
        sink->set_formatter(make_log_formatter());
        return std::make_unique<spdlog::logger>("sink-test", sink);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string n = e.path().filename().string();
            // Names ending in .lock or .day are left out, so the compared lists hold log files
            // only. The sort is needed because directory order is unspecified.
            if (!n.ends_with(".lock") && !n.ends_with(".day")) out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir dir_;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too: aa occurs twice in aaa.
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// West of UTC local midnight falls in the UTC morning, east of it in the UTC afternoon of the
// day before: a sink that turned days at UTC midnight would rotate in neither zone.
class SinkInZone : public SinkTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // Set before the test body runs, so local_time and the sink work in the same zone.
    test::ScopedTimeZone zone_{GetParam()};
};

TEST_P(SinkInZone, RotatesAtLocalMidnightToTheDayItCovers) {
    SettableClock clock(local_time(YEAR, 3, 14, 23, 59, 58));
    auto log = make_logger(clock);
    log->info("before midnight");
    clock.set(local_time(YEAR, 3, 15, 0, 0, 1));
    log->info("after midnight");
    log->info("same day");

    // The rotated file carries the day its records belong to, the 14th, not the 15th on which the
    // rename happens.
    EXPECT_EQ(names(), (std::vector<std::string>{"zovik_dicom_gateway.log", "zovik_dicom_gateway.log.2031-03-14"}));
    EXPECT_NE(read_file(rotated("2031-03-14")).find("before midnight"), std::string::npos);
    const std::string current = read_file(base());
    EXPECT_EQ(current.find("before midnight"), std::string::npos);
    EXPECT_NE(current.find("after midnight"), std::string::npos);
    EXPECT_NE(current.find("same day"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Zones, SinkInZone, ::testing::ValuesIn(test::ZONES_AROUND_UTC),
                         [](const auto& info) {
                             return std::string(info.param == test::ZONE_WEST ? "West" : "East");
                         });

TEST_F(SinkTest, FirstRecordRotatesAFileLastWrittenOnAnEarlierDay) {
    test::write_file(base(), "old line\n");
    // Set after the write, which would itself change the time. The rotated file must be named for
    // the 10th, so neither the clock's day, the 14th, nor the day before it would do.
    fs::last_write_time(base(), fs::file_time_type::clock::from_sys(local_time(YEAR, 3, 10, 18)));
    SettableClock clock(local_time(YEAR, 3, 14, 9));
    auto log = make_logger(clock);
    log->info("new day");

    EXPECT_EQ(read_file(rotated("2031-03-10")), "old line\n");
    EXPECT_NE(read_file(base()).find("new day"), std::string::npos);
}

TEST_F(SinkTest, AFileOfTheSameDayIsAppendedTo) {
    test::write_file(base(), "earlier today\n");
    SettableClock clock(local_time(YEAR, 3, 14, 9));
    fs::last_write_time(base(), fs::file_time_type::clock::from_sys(local_time(YEAR, 3, 14, 8)));
    auto log = make_logger(clock);
    log->info("later today");

    EXPECT_EQ(names(), std::vector<std::string>{"zovik_dicom_gateway.log"});
    const std::string text = read_file(base());
    EXPECT_EQ(text.rfind("earlier today\n", 0), 0u);
    EXPECT_NE(text.find("later today"), std::string::npos);
}

TEST_F(SinkTest, KeepsTheNewestRotatedFiles) {
    for (int d = 1; d <= 31; ++d) test::write_file(rotated(fmt::format("{}-01-{:02}", YEAR, d)), "x\n");
    test::write_file(dir_.path() / "zovik_dicom_gateway.log.notes", "unrelated\n");
    SettableClock clock(local_time(YEAR, 2, 1, 23, 0));
    auto log = make_logger(clock);  // the sink's own default: 30 files
    log->info("day one");
    clock.set(local_time(YEAR, 2, 2, 0, 0, 5));
    log->info("day two");

    const auto all = names();
    // Passing midnight adds 2031-02-01 to the 31 January files, which makes 32, and keeping 30
    // drops January 1 and 2. The sum is the current log, the 30 dated files and the notes file,
    // which has no date and so is neither counted nor deleted.
    EXPECT_EQ(all.size(), 1u + 30u + 1u);
    EXPECT_FALSE(fs::exists(rotated("2031-01-01")));
    EXPECT_FALSE(fs::exists(rotated("2031-01-02")));
    EXPECT_TRUE(fs::exists(rotated("2031-01-03")));
    EXPECT_TRUE(fs::exists(rotated("2031-02-01")));
    EXPECT_TRUE(fs::exists(dir_.path() / "zovik_dicom_gateway.log.notes"));
}

// Two writers with their own handles stand for two processes: only the first to pass midnight
// renames the file; the other follows it to the new one instead of renaming that too.
TEST_F(SinkTest, SecondWriterFollowsARotationInsteadOfRepeatingIt) {
    SettableClock clock(local_time(YEAR, 3, 14, 23, 59));
    auto a = make_logger(clock);
    auto b = make_logger(clock);
    a->info("a day one");
    b->info("b day one");
    clock.set(local_time(YEAR, 3, 15, 0, 1));
    a->info("a day two");
    b->info("b day two");

    EXPECT_EQ(names(), (std::vector<std::string>{"zovik_dicom_gateway.log", "zovik_dicom_gateway.log.2031-03-14"}));
    const std::string old_day = read_file(rotated("2031-03-14"));
    const std::string new_day = read_file(base());
    // Had b gone on with its old handle, its day two line would be in the renamed file. Had it
    // renamed again, a's day two line would have left the new one.
    EXPECT_EQ(count(old_day, "day one"), 2u) << old_day;
    EXPECT_EQ(count(new_day, "day two"), 2u) << new_day;
    EXPECT_EQ(count(new_day, "day one"), 0u);
}

#ifndef _WIN32
// Real processes append at the same time and cross midnight together: every line arrives whole
// and in the file of its day.
TEST_F(SinkTest, ProcessesAppendWholeLinesAndRotateOnce) {
    constexpr int kChildren = 3;
    constexpr int kLines = 400;
    const std::string padding(300, 'p');  // long lines make torn writes visible
    // The pipes form a barrier: each child sends a byte on ready after its last day1 line and then
    // blocks on go. The parent collects one byte per child before it releases them, so no day1
    // line is written once a child has moved to the next day.
    int go[2];
    int ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);

    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Clock and logger are made after the fork, so the children do not inherit one shared
            // log handle.
            SettableClock clock(local_time(YEAR, 3, 14, 23, 59));
            auto log = make_logger(clock);
            for (int i = 0; i < kLines; ++i) log->info("day1 c{} i{} {}", c, i, padding);
            char byte = 1;
            // _exit skips the fixture's destructor and gtest's own exit work, which belong to the
            // parent. Code 3 makes the parent's WEXITSTATUS check fail.
            if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
            clock.set(local_time(YEAR, 3, 15, 0, 1));
            for (int i = 0; i < kLines; ++i) log->info("day2 c{} i{} {}", c, i, padding);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (int c = 0; c < kChildren; ++c) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    const char bytes[kChildren] = {};
    ASSERT_EQ(::write(go[1], bytes, kChildren), kChildren);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);

    EXPECT_EQ(names(), (std::vector<std::string>{"zovik_dicom_gateway.log", "zovik_dicom_gateway.log.2031-03-14"}));
    // The match covers the whole line with exactly 300 padding characters, so a cut line or two
    // mixed ones fail. Group 1 is the day digit that is compared with the file's own.
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - day([12]) c\d i\d+ p{300})");
    const std::pair<fs::path, std::string> files[] = {{rotated("2031-03-14"), "1"}, {base(), "2"}};
    for (const auto& [file, day] : files) {
        const std::string text = read_file(file);
        std::size_t lines = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            const std::string line = text.substr(start, end - start);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
            EXPECT_EQ(m.str(1), day);
            ++lines;
            start = end + 1;
        }
        // 3 children times 400 lines make 1200 in each file; fewer would mean that lines were
        // lost.
        EXPECT_EQ(lines, static_cast<std::size_t>(kChildren * kLines)) << file;
    }
}
#endif

}  // namespace
}  // namespace zovik
