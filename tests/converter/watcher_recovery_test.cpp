// Files that could take the gateway down, or did: refused before parsing, or found recorded as
// "being converted" by two runs that died, they go to the failed folder and the watcher goes on.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "converter/converting_record.h"
#include "converter/watcher.h"
#include "converter_test_support.h"
#include "dicom_bytes.h"
#include "runtime/logger.h"
#include "runtime/text.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
namespace b = zovik::test::bytes;
using namespace std::chrono_literals;
using namespace zovik::testing;

// The watcher's threads add results while the test thread polls size(), so both methods take the
// lock. The tests read list directly, without it, only after the entry they expect has arrived.
struct Results {
    std::mutex mutex;
    std::vector<ConversionResult> list;
    void add(const ConversionResult& r) {
        std::lock_guard lock(mutex);
        list.push_back(r);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

// pred runs about every 20 ms until the limit, so it must be cheap and free of side effects. The
// last call after the deadline catches a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

class WatcherRecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        watch_ = fresh_dir("recovery_watch");
        failed_ = fresh_dir("recovery_failed");
        record_ = fresh_dir("recovery_data") / "converting.json";
        ConfigManager().reset_to_defaults();
        // Keeps the last 500 messages; log_count sees only what is still in this buffer.
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
        for (const char* name : {"watcher", "failed_folder"})
            get_logger(name)->sinks().push_back(log_);
    }
    void TearDown() override {
        // The loggers are looked up by name and outlive the fixture, so the sink has to come out
        // again or the next test's messages would still go to this buffer too.
        for (const char* name : {"watcher", "failed_folder"})
            std::erase(get_logger(name)->sinks(), log_);
    }
    TempFolderWatcher::Options options() {
        TempFolderWatcher::Options o;
        o.watch_dir = watch_;
        o.poll_interval = 0.5;
        o.stability_wait = 50ms;
        o.failed_dir = failed_;
        o.converting_record = record_;
        // The callback holds this, so a watcher built from these options must not report a failure
        // after the fixture is gone.
        o.on_failed = [this](const ConversionResult& r) { failed_results_.add(r); };
        return o;
    }
    fs::path good_file(const std::string& name) {
        const fs::path p = watch_ / name;
        save_dicom(*make_image_dataset(ramp_image(8, 8)), p);
        return p;
    }
    std::size_t log_count(const std::string& needle) const {
        std::size_t n = 0;
        // Adds 1 for each line that holds the needle, however often it occurs in that line.
        for (const auto& line : log_->last_formatted()) n += line.find(needle) != std::string::npos;
        return n;
    }
    fs::path watch_, failed_, record_;
    Results converted_, failed_results_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
};

// A film the record names after one run died is converted again; named there by two runs that
// died (the second one converting it again), it goes to the failed folder and the others convert.
TEST_F(WatcherRecoveryTest, AFileGoesToFailedOnlyAfterTwoRunsDiedConvertingIt) {
    const struct {
        const char* name;
        int runs_died;
        bool converted;
    } cases[] = {{"one run died", 1, true}, {"two runs died", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converted_.list.clear();
        failed_results_.list.clear();
        const fs::path film = good_file("print_film.dcm");
        {
            ConvertingRecord record(record_);
            if (c.runs_died == 2) record.carry({film, 1});  // what the second run writes
            ASSERT_TRUE(record.set(film));
        }
        good_file("print_next.dcm");

        TempFolderWatcher w(
            Json::object(), [&](const ConversionResult& r) { converted_.add(r); }, options());
        w.start();
        ASSERT_TRUE(wait_until([&] { return converted_.size() == (c.converted ? 2u : 1u); }));
        w.stop();
        EXPECT_EQ(fs::exists(failed_ / "print_film.dcm"), !c.converted);
        EXPECT_FALSE(fs::exists(film));
        if (!c.converted) {
            ASSERT_EQ(failed_results_.size(), 1u);
            EXPECT_EQ(failed_results_.list[0].message,
                      "the gateway died while converting it, in 2 runs");
            EXPECT_EQ(text::to_path(converted_.list[0].source_file).filename(), "print_next.dcm");
        } else {
            EXPECT_EQ(failed_results_.size(), 0u);
        }
        // Between conversions nothing is recorded.
        EXPECT_FALSE(fs::exists(record_));
        fs::remove(failed_ / "print_film.dcm");
    }
}

// The record exists for the whole conversion, so a file that kills the process is known at the
// next start: watched from outside while a large film converts, it names that film, and it is
// gone again once the film is done.
TEST_F(WatcherRecoveryTest, TheRunningWatcherNamesTheFileItIsConverting) {
    const fs::path large = watch_ / "print_large.dcm";
    save_dicom(*make_image_dataset(ramp_image(3072, 3072)), large);
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { converted_.add(r); }, options());
    bool named = false;
    w.start();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!named && converted_.size() == 0 && std::chrono::steady_clock::now() < end) {
        const auto left = ConvertingRecord(record_).left_over();
        std::error_code ec;
        named = left && fs::equivalent(left->file, large, ec) && !ec;
        if (!named) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(wait_until([&] { return converted_.size() == 1; }, 60s));
    w.stop();
    EXPECT_TRUE(named) << "converting.json never named the file while it was converted";
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(WatcherRecoveryTest, RecordsNamingNothingOfTheWatchFolderAreDropped) {
    const fs::path elsewhere = fresh_dir("recovery_elsewhere") / "keep.dcm";
    std::ofstream(elsewhere) << "not ours";
    // Three records that must lead to no move: a file that exists but lies outside the watch
    // folder, a path inside it with no file behind it, and text that is not valid JSON. Each pass
    // writes the record anew, since the pass before has removed it.
    for (const std::string& content :
         {std::string("{\"file\": \"") + elsewhere.string() + "\"}",
          std::string("{\"file\": \"") + (watch_ / "gone.dcm").string() + "\"}",
          std::string("{broken")}) {
        SCOPED_TRACE(content);
        std::ofstream(record_) << content;
        // The watch folder is empty here, so no conversion can occur and no callback is needed.
        TempFolderWatcher w(Json::object(), nullptr, options());
        w.start();
        w.stop();
        EXPECT_FALSE(fs::exists(record_));
        // Being named in the record is not enough to be moved: a file outside the watch folder
        // stays where it is.
        EXPECT_TRUE(fs::exists(elsewhere));
        EXPECT_EQ(failed_results_.size(), 0u);
    }
}

TEST_F(WatcherRecoveryTest, DeeplyNestedFileIsRefusedOnceAndMovedToFailed) {
    // 6000 levels are far beyond the limit of 64 that the failure message names.
    const std::string item = b::short_element(0x0008, 0x0018, "UI", "1.2.3.4") +
                             b::grayscale_image_sequence(b::nested_sequences(6000));
    std::ofstream(watch_ / "print_deep.dcm", std::ios::binary) << b::part10(item);
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { converted_.add(r); }, options());
    w.start();
    ASSERT_TRUE(wait_until([&] { return failed_results_.size() == 1; }));
    // Written only after the refusal, so its conversion shows that the poll thread is still
    // working after the nested file.
    good_file("print_after.dcm");
    ASSERT_TRUE(wait_until([&] { return converted_.size() == 1; }));
    w.stop();
    EXPECT_TRUE(fs::exists(failed_ / "print_deep.dcm"));
    EXPECT_NE(failed_results_.list[0].message.find("nested deeper than 64 levels"),
              std::string::npos)
        << failed_results_.list[0].message;
    // One detection line means one attempt: the refusal counts as final and is not repeated on
    // later scans.
    EXPECT_EQ(log_count("New DICOM detected in temp: print_deep.dcm"), 1u);
}

}  // namespace
}  // namespace zovik

namespace zovik {
namespace {

// An ordered stop while a large film converts: the conversion ends, the film is handed on and
// the record of the file being converted is cleared, so the next start has nothing to recover.
TEST_F(WatcherRecoveryTest, AnOrderedStopFinishesTheConversionInProgress) {
    const fs::path film = watch_ / "print_large.dcm";
    save_dicom(*make_image_dataset(ramp_image(8000, 8000)), film);
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { converted_.add(r); }, options());
    w.start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(record_); }, 60s));
    w.stop();
    EXPECT_EQ(converted_.size(), 1u);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(film));
    EXPECT_EQ(failed_results_.size(), 0u);
}

}  // namespace
}  // namespace zovik
