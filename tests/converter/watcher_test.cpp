// The temp-folder watcher with real files and a real poll thread (short interval).
#include "converter/watcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "converter/dicom_converter.h"
#include "converter_test_support.h"
#include "runtime/logger.h"
#include "runtime/text.h"
#include "test_support.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zovik::testing;
using test::has_thread_named;

// Reads in binary mode so no byte is translated. A file that cannot be opened gives an empty
// string, not an exception, so the mistake shows up at the comparison that uses the text.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test gets an empty watch folder, default settings and a memory log. Behaviour is judged
// from outside: files in the folders, results handed to the callbacks, and the number of log lines
// with a given text.
class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fresh_dir("watch");
        ConfigManager().reset_to_defaults();
        // The ring keeps only the newest 1000 messages. A test that logs more than that would lose
        // early lines, and its exact counts would come out too low.
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        for (const char* name : {"watcher", "converter", "failed_folder"})
            get_logger(name)->sinks().push_back(log_);
    }
    void TearDown() override {
        // The same named loggers serve the next test, so this test's sink is taken out again; left
        // in, it would go on collecting lines after the test ended.
        for (const char* name : {"watcher", "converter", "failed_folder"})
            std::erase(get_logger(name)->sinks(), log_);
    }
    // The poll interval is in seconds as a double, while the stability wait is a chrono duration.
    // Both are short to keep the tests quick, and tests needing other fields change the returned
    // copy.
    TempFolderWatcher::Options options(double interval = 0.5) const {
        TempFolderWatcher::Options o;
        o.watch_dir = dir_;
        o.poll_interval = interval;
        o.stability_wait = 200ms;
        return o;
    }
    // Writes a valid image of the given rows by 8 columns straight into the watched folder. The
    // content is valid whatever the name, so a test can see how the watcher treats the name alone.
    fs::path dicom(const std::string& name, std::uint16_t rows = 8) {
        auto ds = make_image_dataset(ramp_image(rows, 8));
        const fs::path p = dir_ / name;
        save_dicom(*ds, p);
        return p;
    }
    // Counts lines, not occurrences: a line holding the needle twice adds one. The match is a
    // plain substring, so a needle must be specific enough not to hit lines about other files.
    std::size_t log_count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : log_->last_formatted()) n += line.find(needle) != std::string::npos;
        return n;
    }
    // Checks every 20 ms until the limit, then once more, so a condition that came true during the
    // last sleep still counts. A timeout only returns false; the caller has to assert on it.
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

// Collects callback results. The watcher's thread adds while the test thread polls size(), so both
// take the mutex; the vectors are read directly only when no more calls are expected, normally
// after stop().
struct Calls {
    std::mutex mutex;
    std::vector<ConversionResult> results;
    std::vector<bool> source_gone;
    void add(const ConversionResult& r) {
        std::lock_guard lock(mutex);
        results.push_back(r);
        // The check runs inside the callback, so it records whether the source was already gone at
        // that moment. Looking after the test's wait could not tell a delete before the callback
        // from one after it.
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
    // Explicit times, 40 s down to 10 s ago, avoid ties between files written almost together. The
    // age order also differs from the name order, where print_c.dcm would not come first, so
    // sorting by name would fail the test.
    fs::last_write_time(c, now - 40s);
    fs::last_write_time(b, now - 30s);
    fs::last_write_time(a, now - 20s);
    fs::last_write_time(d, now - 10s);
    // This file holds a valid DICOM image, so only its name can keep it from being converted. The
    // nested file below has a fitting name and shows that subfolders are not searched.
    const fs::path jpg = dicom("image.jpg");
    fs::create_directories(dir_ / "sub");
    save_dicom(*make_image_dataset(ramp_image(4, 4)), dir_ / "sub" / "nested.dcm");

    // Declared before the watcher, so it is destroyed after it. The callback holds a reference to
    // it, and a failed ASSERT leaves the test early through the same destruction order.
    Calls calls;
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { calls.add(r); }, options());
    w.start();
    EXPECT_TRUE(w.is_running());
    EXPECT_TRUE(
        wait_until([] { return has_thread_named("TempFolderWatch"); }));  // Linux keeps 15 bytes
    ASSERT_TRUE(wait_until([&] { return calls.size() == 4; }));
    // Stopping comes before the results are read, because the loops below go through the vectors
    // without taking the mutex.
    w.stop();
    EXPECT_FALSE(w.is_running());
    std::vector<std::string> order;
    for (const auto& r : calls.results)
        order.push_back(text::to_path(r.source_file).filename().string());
    EXPECT_EQ(order, (std::vector<std::string>{"print_c.dcm", "IMAGE0001", "a.DICOM", "d.img"}));
    for (bool gone : calls.source_gone) EXPECT_TRUE(gone);
    EXPECT_TRUE(fs::exists(jpg));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "nested.dcm"));
    EXPECT_EQ(log_count("Temp folder watcher started on " + dir_.string() + " (interval=0.5s)"),
              1u);
    EXPECT_EQ(log_count("Removed processed temp file: "), 4u);
    EXPECT_EQ(log_count("Temp folder watcher stopped."), 1u);
}

TEST_F(WatcherTest, GrowingFileWaitsUntilStableAndEmptyFileGoesToFailed) {
    std::ofstream(dir_ / "empty.dcm").close();
    const fs::path failed = fresh_dir("failed");
    // A valid file that keeps growing by whole elements: every state of it would convert.
    const fs::path growing = dicom("growing.dcm");
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point last_append;
    std::thread writer([&] {
        // 30 appends at least 60 ms apart keep the file changing for 1.8 s or more. That spans
        // several 0.5 s polls, while each gap stays well below the 200 ms stability window, so no
        // pause should look like the end of writing.
        for (int i = 0; i < 30; ++i) {
            std::ofstream out(growing, std::ios::binary | std::ios::app);
            const char element[] = {
                char(0xE1), 0x7F, char(0x00 + i), 0x10, 'O', 'B', 0, 0, 2, 0, 0, 0, 'x', 'y'};
            // The array is a brace list and not a string literal, so sizeof gives exactly its 14
            // bytes with no closing zero. The third byte follows i, which makes every appended
            // element different.
            out.write(element, sizeof element);
            // Closing flushes the stream, so the time taken next is later than the moment the
            // bytes reached the file. Taken before the close, it could be too early to prove the
            // order checked below.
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
            // Set before calls.add(): the mutex taken there publishes this plain variable to the
            // test thread, which reads it only after size() has shown the call.
            converted_at = std::chrono::steady_clock::now();
            calls.add(r);
        },
        [&] {
            // This lambda is called on the spot, which lets the options be adjusted inside the
            // constructor's argument list.
            auto o = options();
            o.failed_dir = failed;
            return o;
        }());
    w.start();
    // The outcome is kept in a variable and asserted only after the join. An ASSERT here would
    // return with the writer still joinable, and destroying such a std::thread ends the whole
    // program.
    const bool converted = wait_until([&] { return calls.size() == 1; }, 15s);
    writer.join();
    ASSERT_TRUE(converted);
    EXPECT_TRUE(done);
    // Reading last_append without a lock is fine because the join came first. Since every state of
    // the file would convert, only this order proves that the watcher waited for the writing to
    // end.
    EXPECT_GT(converted_at, last_append);
    EXPECT_EQ(log_count("New DICOM detected in temp: growing.dcm"), 1u);
    const std::uint64_t scans = w.scan_count();
    ASSERT_TRUE(wait_until([&] { return w.scan_count() >= scans + 2; }));  // a whole scan more
    w.stop();
    // The empty file is never converted: once it has stayed empty through its window it goes to
    // the failed folder, with its reason in the log.
    EXPECT_FALSE(fs::exists(dir_ / "empty.dcm"));
    EXPECT_TRUE(fs::exists(failed / "empty.dcm"));
    EXPECT_EQ(log_count("New DICOM detected in temp: empty.dcm"), 0u);
    EXPECT_EQ(log_count("Moved empty.dcm to the failed folder (the file is empty)"), 1u);
}

// A cut file is tried again on later scans and stays where it is meanwhile. Once it is replaced by
// a complete file of the same name, the next attempt converts and removes it.
TEST_F(WatcherTest, FailingFileIsRetriedUntilFixedWithinItsAttempts) {
    const fs::path bad = dir_ / "broken.dcm";
    save_dicom(*make_image_dataset(ramp_image(64, 64)), bad);
    fs::resize_file(bad, fs::file_size(bad) / 2);  // cut short: it may yet be completed
    Calls calls;
    auto o = options();
    // Far more attempts than the test needs, so the file cannot run out of them and be given up
    // before it is repaired, even on a slow machine.
    o.max_attempts = 50;
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { calls.add(r); }, o);
    w.start();
    // The detection line is logged once per attempt, so two of them prove that the first failure
    // was followed by a second try.
    ASSERT_TRUE(
        wait_until([&] { return log_count("New DICOM detected in temp: broken.dcm") >= 2; }));
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_EQ(calls.size(), 0u);
    save_dicom(*make_image_dataset(ramp_image(4, 4)),
               bad);  // fixed in place: the next try succeeds
    ASSERT_TRUE(wait_until([&] { return calls.size() == 1; }));
    w.stop();
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_EQ(calls.results[0].status, "ok");
}

// Files that cannot convert end in the failed folder, whole, with one error line and one record
// each: at once when no attempt can help, after the last attempt otherwise. Good files still go
// through.
TEST_F(WatcherTest, UnconvertibleFilesMoveToTheFailedFolderWithOneRecordEach) {
    const fs::path failed = fresh_dir("failed");
    std::ofstream(dir_ / "notes.dcm") << "not DICOM at all";
    auto nopix = make_image_dataset(ramp_image(4, 4));
    nopix->findAndDeleteElement(DCM_PixelData);
    // The patient ID is set although there are no pixels to convert: the failure record has to
    // carry it all the same.
    nopix->putAndInsertString(DCM_PatientID, "P-NOPIX");
    save_dicom(*nopix, dir_ / "nopix.dcm");
    save_dicom(*make_image_dataset(ramp_image(64, 64)), dir_ / "cut.dcm");
    fs::resize_file(dir_ / "cut.dcm", fs::file_size(dir_ / "cut.dcm") / 2);
    // Sizes are noted before the watcher starts, since the files leave this folder. Comparing them
    // later shows that the moved files arrived whole.
    std::map<std::string, std::string> sizes_before;
    for (const char* n : {"notes.dcm", "nopix.dcm", "cut.dcm"})
        sizes_before[n] = std::to_string(fs::file_size(dir_ / n));
    fs::create_directories(failed);
    // The name notes.dcm is already taken in the failed folder, so the move has to pick another
    // one, notes-1.dcm, and leave this content untouched.
    std::ofstream(failed / "notes.dcm") << "an older failure of the same name stays";

    Calls converted, recorded;
    auto o = options();
    o.max_attempts = 3;
    o.failed_dir = failed;
    o.on_failed = [&](const ConversionResult& r) { recorded.add(r); };
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { converted.add(r); }, o);
    w.start();
    ASSERT_TRUE(wait_until([&] { return recorded.size() == 3; }, 20s));
    // Added only after all three failures were recorded, so its conversion shows that the thread
    // is still working after them.
    dicom("good.dcm");
    ASSERT_TRUE(wait_until([&] { return converted.size() == 1; }));
    w.stop();

    std::map<std::string, ConversionResult> by_name;
    // Records are keyed by the name after the move, because source_file then points into the
    // failed folder. Two records with one name would overwrite each other and leave the map
    // smaller than 3.
    for (const auto& r : recorded.results)
        by_name[text::to_path(r.source_file).filename().string()] = r;
    ASSERT_EQ(by_name.size(), 3u);
    for (const auto& [name, r] : by_name) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(text::to_path(r.source_file).parent_path(), failed);
        EXPECT_TRUE(fs::exists(text::to_path(r.source_file)));
    }
    EXPECT_EQ(log_count("to the failed folder"), 3u);
    EXPECT_TRUE(by_name.contains("notes-1.dcm"));
    EXPECT_EQ(read_text(failed / "notes.dcm"), "an older failure of the same name stays");
    EXPECT_EQ(std::to_string(fs::file_size(failed / "notes-1.dcm")), sizes_before["notes.dcm"]);
    EXPECT_EQ(std::to_string(fs::file_size(failed / "nopix.dcm")), sizes_before["nopix.dcm"]);
    EXPECT_EQ(std::to_string(fs::file_size(failed / "cut.dcm")), sizes_before["cut.dcm"]);
    EXPECT_NE(by_name["notes-1.dcm"].message.find("is not a DICOM file"), std::string::npos);
    EXPECT_EQ(by_name["nopix.dcm"].message, "nopix.dcm has no pixel data");
    EXPECT_EQ(by_name["nopix.dcm"].patient_id.value_or(""), "P-NOPIX");
    EXPECT_NE(by_name["cut.dcm"].message.find("(after 3 attempts)"), std::string::npos);
    // Permanent failures are tried once, the cut file three times.
    EXPECT_EQ(log_count("New DICOM detected in temp: notes.dcm"), 1u);
    EXPECT_EQ(log_count("New DICOM detected in temp: nopix.dcm"), 1u);
    EXPECT_EQ(log_count("New DICOM detected in temp: cut.dcm"), 3u);
    // By now the good file has been converted and deleted and the bad ones moved, so anything left
    // in the watch folder is reported as a failure with its path.
    for (const auto& entry : fs::directory_iterator(dir_)) ADD_FAILURE() << entry.path();
}

// The first half calls process_file() directly, with no poll thread. The callback throws, yet the
// result stays "ok" and the source is deleted; the exception ends up only in the log.
TEST_F(WatcherTest, ProcessFileRemembersOkAndSkippedAndSurvivesACallbackFailure) {
    int called = 0;
    TempFolderWatcher w(
        Json::object(),
        [&](const ConversionResult&) {
            // Counted before the throw, so the failing call is included. The final check that the
            // count is still 1 also shows that a skipped file does not reach the callback.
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
    // The settings change after the watcher was built, so the skip below also shows that it takes
    // up settings later than its construction.
    cm.update({{"save_jpg_enabled", false}, {"save_pdf_enabled", false}});
    const fs::path s = dicom("skip.dcm");
    w.start();
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW checks only the type, so the inner handler compares the message
                // first and then rethrows; without the rethrow the outer check would see no
                // exception.
                w.start();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Temp folder watcher is already running.");
                throw;
            }
        },
        std::runtime_error);
    ASSERT_TRUE(wait_until([&] { return log_count("skipping conversion for skip.dcm") == 1; }));
    w.stop();
    // Two more counts are needed because one may belong to a scan already under way: between two
    // steps of the counter lies a whole scan. It would have met skip.dcm again, yet the detection
    // line stays at one.
    const std::uint64_t scans = w.scan_count();
    w.start();
    ASSERT_TRUE(wait_until([&] { return w.scan_count() >= scans + 2; }));
    w.stop();
    EXPECT_TRUE(fs::exists(s));
    EXPECT_EQ(log_count("New DICOM detected in temp: skip.dcm"), 1u);
    EXPECT_EQ(called, 1);
}

TEST_F(WatcherTest, StopDuringTheWaitReturnsAtOnce) {
    // A null callback is passed on purpose, as nothing is converted here. The 60 s interval makes
    // the difference clear: a stop() that sat out the wait would take far longer than the 2 s
    // allowed.
    TempFolderWatcher w(Json::object(), nullptr, options(60));
    w.start();
    ASSERT_TRUE(wait_until([&] { return w.scan_count() >= 1; }));  // now waiting 60 s
    const auto t0 = std::chrono::steady_clock::now();
    w.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(w.is_running());
}

TEST_F(WatcherTest, StopDuringALongCallbackGivesUpAfterItsWait) {
    // The flags are shared with the callback, which outlives the watcher and this test's frame.
    struct Flags {
        std::atomic<bool> in_callback{false}, release{false}, returned{false};
    };
    auto flags = std::make_shared<Flags>();
    // Held by pointer so the watcher can be destroyed in the middle of the test, while its thread
    // is still inside the callback.
    auto w = std::make_unique<TempFolderWatcher>(
        Json::object(),
        [flags](const ConversionResult&) {
            flags->in_callback = true;
            while (!flags->release) std::this_thread::sleep_for(10ms);
            flags->returned = true;
        },
        [&] {
            auto o = options();
            o.stop_wait = 2s;
            return o;
        }());
    dicom("slow.dcm");
    w->start();
    ASSERT_TRUE(wait_until([&] { return flags->in_callback.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    w->stop();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound sits 100 ms under the 2 s stop_wait to allow for clock and timer tolerance.
    // The upper one shows that stop() gave up and did not wait for the callback, which cannot end
    // before release is set.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_THROW(w->start(), std::runtime_error);  // the old thread is still in its callback
    w.reset();  // the thread owns its state and finishes on its own
    // Released only after the watcher is gone, so the thread has to finish without it. Without
    // this line the callback would loop for as long as the process runs.
    flags->release = true;
    EXPECT_TRUE(wait_until([&] { return flags->returned.load(); }));
}

#ifndef _WIN32
// A full output disk (a file size limit stands in for it) fails no film: each is tried again,
// with a back-off, until there is room; meanwhile no output of it is left, whole or in part.
TEST_F(WatcherTest, OutputErrorsThatMayPassAreRetriedUntilThereIsRoomLeavingNoPartialOutput) {
    const fs::path failed = fresh_dir("failed"), out = fresh_dir("out");
    ConfigManager config;
    config.set("images_directory", (out / "image").string() + "/");
    config.set("pdfs_directory", (out / "pdf").string() + "/");
    ImageSpec noise = ramp_image(64, 64);
    std::uint32_t seed = 777;  // noise compresses badly: the outputs are some KiB each
    // The 32-bit arithmetic wraps on purpose, and the shift keeps the top 12 bits, 0 to 4095. Seed
    // 777 gives 2732865806 and so 2606 as the first value. The fixed seed makes the sample and the
    // films share the same pixels.
    for (auto& v : noise.values) v = (seed = seed * 1103515245u + 12345u) >> 20;
    // One conversion shows the sizes: the limit lets the smaller output through, not the larger.
    save_dicom(*make_image_dataset(noise), out / "sample.dcm");
    const ConversionResult sample = DicomConverter().convert(out / "sample.dcm");
    ASSERT_EQ(sample.status, "ok") << sample.message;
    const auto jpg_size = fs::file_size(*sample.jpg), pdf_size = fs::file_size(*sample.pdf);
    // The sample's outputs are removed so that outputs() starts from zero and later counts only
    // what the watcher wrote.
    fs::remove_all(out / "image");
    fs::remove_all(out / "pdf");
    fs::remove(out / "sample.dcm");
    for (int i = 0; i < 3; ++i) {
        auto ds = make_image_dataset(noise);
        ds->putAndInsertString(DCM_PatientID, ("P" + std::to_string(i)).c_str());
        save_dicom(*ds, dir_ / ("film" + std::to_string(i) + ".dcm"));
    }
    // Counts the files in both output folders. A folder that does not exist sets ec and adds
    // nothing, and the error_code overloads keep the count from throwing while the watcher creates
    // and deletes files.
    const auto outputs = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (const char* sub : {"image", "pdf"})
            for (fs::directory_iterator it(out / sub, ec), end; !ec && it != end; it.increment(ec))
                ++n;
        return n;
    };

    Calls converted, recorded;
    auto o = options();
    o.failed_dir = failed;
    o.on_failed = [&](const ConversionResult& r) { recorded.add(r); };
    o.retry_first_wait = 50ms;
    o.retry_longest_wait = 200ms;
    o.waiting_record = out / "output_waiting.json";
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { converted.add(r); }, o);
    {
        // If the outputs were 3000 and 5000 bytes, the limit would be 3001: the first fits, the
        // second fails. The limit holds for this block only, so the checks that need the shortage
        // must stay inside it.
        FileSizeLimit limit(std::min(jpg_size, pdf_size) + 1);
        w.start();
        ASSERT_TRUE(wait_until(
            [&] { return log_count("New DICOM detected in temp: film0.dcm") >= 5; }, 20s));
        EXPECT_EQ(recorded.size(), 0u);
        EXPECT_EQ(converted.size(), 0u);
        // A JPG stands only while its attempt runs (its PDF then fails and takes it away): between
        // attempts the output folders are empty.
        EXPECT_TRUE(wait_until([&] { return outputs() == 0; }, 5s)) << outputs();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(dir_ / ("film" + std::to_string(i) + ".dcm")));
        EXPECT_GE(log_count("will be tried again"), 3u);
        const std::string record = read_text(out / "output_waiting.json");
        EXPECT_NE(record.find("\"count\":3"), std::string::npos) << record;
        EXPECT_NE(record.find(std::strerror(EFBIG)), std::string::npos) << record;
    }
    // Room again: every film converts, none was given up.
    ASSERT_TRUE(wait_until([&] { return converted.size() == 3; }, 20s));
    w.stop();
    EXPECT_EQ(recorded.size(), 0u);
    EXPECT_EQ(outputs(), 6u);
    EXPECT_FALSE(fs::exists(out / "output_waiting.json"));
    // The failed folder may be missing or empty; both mean that no film was given up.
    EXPECT_FALSE(fs::exists(failed) && !fs::is_empty(failed));
}
#endif

// A settings file that cannot be read does not send films to the default folders: the watcher
// keeps the settings it read last.
TEST_F(WatcherTest, UnreadableSettingsKeepTheLastGoodOutputFolders) {
    const fs::path out = fresh_dir("out");
    ConfigManager config;
    config.set("images_directory", (out / "image").string() + "/");
    config.set("pdfs_directory", (out / "pdf").string() + "/");
    Calls calls;
    TempFolderWatcher w(
        config.settings, [&](const ConversionResult& r) { calls.add(r); }, options());
    w.start();
    dicom("before.dcm");
    // Waiting for the first film makes sure that the good settings have been in use before the
    // file is broken.
    ASSERT_TRUE(wait_until([&] { return calls.size() == 1; }));
    {
        // Truncating and writing half an object leaves invalid JSON. The block closes the stream,
        // so the broken text is on disk before the next film arrives.
        std::ofstream broken(config.settings_path, std::ios::trunc);
        broken << "{\"images_directory\": ";
    }
    dicom("after.dcm");
    ASSERT_TRUE(wait_until([&] { return calls.size() == 2; }));
    w.stop();
    for (const auto& r : calls.results) {
        SCOPED_TRACE(r.source_file);
        ASSERT_EQ(r.status, "ok") << r.message;
        EXPECT_EQ(text::to_path(*r.jpg).parent_path(), out / "image");
        EXPECT_EQ(text::to_path(*r.pdf).parent_path(), out / "pdf");
    }
}

#ifndef _WIN32
// The watch folder is held open: a link put in its place, or another user's folder, is never
// read; a link in it is never followed; a folder that went missing is made again, its own.
TEST_F(WatcherTest, ALinkOrAnotherUsersFolderInPlaceOfTheWatchFolderIsNeverRead) {
    const fs::path elsewhere = fresh_dir("elsewhere"), failed = fresh_dir("failed");
    auto theirs = make_image_dataset(ramp_image(8, 8));
    // The marker ID shows where data came from: a result carrying FORGED would mean that the
    // watcher had read a file from outside its own folder.
    theirs->putAndInsertString(DCM_PatientID, "FORGED");
    save_dicom(*theirs, elsewhere / "forged.dcm");
    fs::create_symlink(elsewhere / "forged.dcm", dir_ / "link.dcm");

    Calls calls;
    auto o = options();
    o.failed_dir = failed;
    TempFolderWatcher w(
        Json::object(), [&](const ConversionResult& r) { calls.add(r); }, o);
    w.start();
    // The link in the folder is never followed: it goes to the failed folder as it is.
    ASSERT_TRUE(wait_until([&] { return fs::is_symlink(failed / "link.dcm"); }));
    EXPECT_TRUE(fs::exists(elsewhere / "forged.dcm"));

    fs::rename(dir_, dir_.string() + ".moved");
    struct Case {
        const char* what;
        bool link;
        const char* logged;
    };
    std::vector<Case> cases{{"a link", true, "is not read: it is a link or not a folder"}};
    // Giving a folder to another user needs root, so this case is added only then. Root can read
    // the folder whatever its permissions, which means the refusal must come from the owner check.
    if (::geteuid() == 0)
        cases.push_back({"another user's folder", false, "is not read: it belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The watcher may have made the folder again in the meantime, so the place is cleared
        // first. On a link, remove_all deletes the link itself and leaves the folder it points to
        // alone.
        fs::remove_all(dir_);
        if (c.link) {
            fs::create_directory_symlink(elsewhere, dir_);
        } else {
            fs::create_directory(dir_);
            fs::permissions(dir_, fs::perms::owner_all);
            fs::copy_file(elsewhere / "forged.dcm", dir_ / "forged.dcm");
            ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        }
        const std::uint64_t scans = w.scan_count();
        ASSERT_TRUE(wait_until([&] { return w.scan_count() >= scans + 3; }));
        // At least three more scans have met the same obstacle, but the reason is logged once and
        // not on every scan.
        EXPECT_EQ(log_count(c.logged), 1u);
    }
    EXPECT_EQ(calls.size(), 0u);
    EXPECT_TRUE(fs::exists(elsewhere / "forged.dcm"));

    // Gone: the watcher makes its own folder again and reads it.
    fs::remove_all(dir_);
    // symlink_status does not follow links, so only a real folder at this path ends the wait.
    ASSERT_TRUE(wait_until([&] { return fs::is_directory(fs::symlink_status(dir_)); }));
    dicom("own.dcm");
    ASSERT_TRUE(wait_until([&] { return calls.size() == 1; }));
    w.stop();
    EXPECT_EQ(text::to_path(calls.results[0].source_file).filename(), "own.dcm");
    EXPECT_NE(calls.results[0].patient_id.value_or(""), "FORGED");
    // The renamed folder is removed as well: a rename onto a folder that still has files in it
    // would fail the next time this test runs.
    fs::remove_all(dir_.string() + ".moved");
}
#endif

}  // namespace
}  // namespace zovik
