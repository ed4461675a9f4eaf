// The temp-folder watcher with real files and a real poll thread (short interval).
#include "converter/watcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "converter_test_support.h"
#include "runtime/logger.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zovik::testing;

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fresh_dir("watch");
        ConfigManager().reset_to_defaults();
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        for (const char* name : {"watcher", "converter"}) get_logger(name)->sinks().push_back(log_);
    }
    void TearDown() override {
        for (const char* name : {"watcher", "converter"})
            std::erase(get_logger(name)->sinks(), log_);
    }
    TempFolderWatcher::Options options(double interval = 0.5) const {
        TempFolderWatcher::Options o;
        o.watch_dir = dir_;
        o.poll_interval = interval;
        o.stability_wait = 200ms;
        return o;
    }
    fs::path dicom(const std::string& name, std::uint16_t rows = 8) {
        auto ds = make_image_dataset(ramp_image(rows, 8));
        const fs::path p = dir_ / name;
        save_dicom(*ds, p);
        return p;
    }
    std::size_t log_count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : log_->last_formatted()) n += line.find(needle) != std::string::npos;
        return n;
    }
    template <class Pred>
    static bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred();
    }
    fs::path dir_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
};

bool has_thread_named(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) return true;
    }
    return false;
}

struct Calls {
    std::mutex mutex;
    std::vector<ConversionResult> results;
    std::vector<bool> source_gone;
    void add(const ConversionResult& r) {
        std::lock_guard lock(mutex);
        results.push_back(r);
        source_gone.push_back(!fs::exists(r.source_file));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return results.size();
    }
};

TEST_F(WatcherTest, ConvertsCandidatesOldestFirstDeletingBeforeTheCallback) {
    const fs::path c = dicom("print_c.dcm"), b = dicom("IMAGE0001"), a = dicom("a.DICOM"),
                   d = dicom("d.img");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(c, now - 40s);
    fs::last_write_time(b, now - 30s);
    fs::last_write_time(a, now - 20s);
    fs::last_write_time(d, now - 10s);
    const fs::path jpg = dicom("image.jpg");
    fs::create_directories(dir_ / "sub");
    save_dicom(*make_image_dataset(ramp_image(4, 4)), dir_ / "sub" / "nested.dcm");

    Calls calls;
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { calls.add(r); }, options());
    w.start();
    EXPECT_TRUE(w.is_running());
    EXPECT_TRUE(
        wait_until([] { return has_thread_named("TempFolderWatch"); }));  // Linux keeps 15 bytes
    ASSERT_TRUE(wait_until([&] { return calls.size() == 4; }));
    w.stop();
    EXPECT_FALSE(w.is_running());
    std::vector<std::string> order;
    for (const auto& r : calls.results)
        order.push_back(fs::path(r.source_file).filename().string());
    EXPECT_EQ(order, (std::vector<std::string>{"print_c.dcm", "IMAGE0001", "a.DICOM", "d.img"}));
    for (bool gone : calls.source_gone) EXPECT_TRUE(gone);
    EXPECT_TRUE(fs::exists(jpg));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "nested.dcm"));
    EXPECT_EQ(log_count("Temp folder watcher started on " + dir_.string() + " (interval=0.5s)"),
              1u);
    EXPECT_EQ(log_count("Removed processed temp file: "), 4u);
    EXPECT_EQ(log_count("Temp folder watcher stopped."), 1u);
}

TEST_F(WatcherTest, GrowingFileWaitsUntilStableAndEmptyFileNeverConverts) {
    std::ofstream(dir_ / "empty.dcm").close();
    // A valid file that keeps growing by whole elements: every state of it would convert.
    const fs::path growing = dicom("growing.dcm");
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point last_append;
    std::thread writer([&] {
        for (int i = 0; i < 30; ++i) {
            std::ofstream out(growing, std::ios::binary | std::ios::app);
            const char element[] = {
                char(0xE1), 0x7F, char(0x00 + i), 0x10, 'O', 'B', 0, 0, 2, 0, 0, 0, 'x', 'y'};
            out.write(element, sizeof element);
            out.close();
            last_append = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(60ms);
        }
        done = true;
    });
    Calls calls;
    std::chrono::steady_clock::time_point converted_at;
    TempFolderWatcher w(
        Json::object(),
        [&](const ConversionResult& r) {
            converted_at = std::chrono::steady_clock::now();
            calls.add(r);
        },
        options());
    w.start();
    const bool converted = wait_until([&] { return calls.size() == 1; }, 15s);
    writer.join();
    ASSERT_TRUE(converted);
    EXPECT_TRUE(done);
    EXPECT_GT(converted_at, last_append);
    EXPECT_EQ(log_count("New DICOM detected in temp: growing.dcm"), 1u);
    const std::uint64_t scans = w.scan_count();
    ASSERT_TRUE(wait_until([&] { return w.scan_count() >= scans + 2; }));  // a whole scan more
    w.stop();
    EXPECT_TRUE(fs::exists(dir_ / "empty.dcm"));
    EXPECT_EQ(log_count("New DICOM detected in temp: empty.dcm"), 0u);
}

TEST_F(WatcherTest, FailingFileIsRetriedEveryScanAndNeverDeleted) {
    const fs::path bad = dir_ / "broken.dcm";
    std::ofstream(bad) << "not DICOM at all";
    Calls calls;
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { calls.add(r); }, options());
    w.start();
    ASSERT_TRUE(
        wait_until([&] { return log_count("New DICOM detected in temp: broken.dcm") >= 3; }));
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_EQ(calls.size(), 0u);
    save_dicom(*make_image_dataset(ramp_image(4, 4)),
               bad);  // fixed in place: the next try succeeds
    ASSERT_TRUE(wait_until([&] { return calls.size() == 1; }));
    w.stop();
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_EQ(calls.results[0].status, "ok");
}

TEST_F(WatcherTest, ProcessFileRemembersOkAndSkippedAndSurvivesACallbackFailure) {
    int called = 0;
    TempFolderWatcher w(
        Json::object(),
        [&](const ConversionResult&) {
            ++called;
            throw std::runtime_error("dispatch exploded");
        },
        options());
    const fs::path f = dicom("one.dcm");
    const ConversionResult r = w.process_file(f);
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.source_file, f.string());
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(called, 1);
    EXPECT_EQ(log_count("on_converted callback failed: dispatch exploded"), 1u);

    // With both outputs off a file is remembered as skipped and stays, also across a restart.
    ConfigManager cm;
    cm.update({{"save_jpg_enabled", false}, {"save_pdf_enabled", false}});
    const fs::path s = dicom("skip.dcm");
    w.start();
    EXPECT_THROW(
        {
            try {
                w.start();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Temp folder watcher is already running.");
                throw;
            }
        },
        std::runtime_error);
    ASSERT_TRUE(wait_until([&] { return log_count("skipping conversion for skip.dcm") == 1; }));
    w.stop();
    const std::uint64_t scans = w.scan_count();
    w.start();
    ASSERT_TRUE(wait_until([&] { return w.scan_count() >= scans + 2; }));
    w.stop();
    EXPECT_TRUE(fs::exists(s));
    EXPECT_EQ(log_count("New DICOM detected in temp: skip.dcm"), 1u);
    EXPECT_EQ(called, 1);
}

TEST_F(WatcherTest, StopDuringTheWaitReturnsAtOnce) {
    TempFolderWatcher w(Json::object(), nullptr, options(60));
    w.start();
    ASSERT_TRUE(wait_until([&] { return w.scan_count() >= 1; }));  // now waiting 60 s
    const auto t0 = std::chrono::steady_clock::now();
    w.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(w.is_running());
}

TEST_F(WatcherTest, StopDuringALongCallbackGivesUpAfterFiveSeconds) {
    // The flags are shared with the callback, which outlives the watcher and this test's frame.
    struct Flags {
        std::atomic<bool> in_callback{false}, release{false}, returned{false};
    };
    auto flags = std::make_shared<Flags>();
    auto w = std::make_unique<TempFolderWatcher>(
        Json::object(),
        [flags](const ConversionResult&) {
            flags->in_callback = true;
            while (!flags->release) std::this_thread::sleep_for(10ms);
            flags->returned = true;
        },
        options());
    dicom("slow.dcm");
    w->start();
    ASSERT_TRUE(wait_until([&] { return flags->in_callback.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    w->stop();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
    EXPECT_THROW(w->start(), std::runtime_error);  // the old thread is still in its callback
    w.reset();  // the thread owns its state and finishes on its own
    flags->release = true;
    EXPECT_TRUE(wait_until([&] { return flags->returned.load(); }));
}

}  // namespace
}  // namespace zovik
