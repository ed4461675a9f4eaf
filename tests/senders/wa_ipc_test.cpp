// Request and answer files between the control panel and the gateway: the real "WhatsAppIPC"
// thread on a private folder, and the caller side polling for its answer.
#include "senders/wa_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "senders/request_id.h"
#include "senders/whatsapp_sender.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives sorted names because directory order is unspecified. A folder that cannot be opened yields
// an empty list, so an empty result means no files or no folder.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a real worker on a folder of its own, with short pauses so that many passes fit into a
// test.
class WaIpcTest : public ::testing::Test {
  protected:
    // Builds equal options at each call, so the worker and the callers in a test meet in the same
    // folder.
    WaIpcOptions fast() const {
        WaIpcOptions o;
        o.dir = dir.path() / "ipc";
        o.answer_poll = 10ms;
        o.pass_pause = 10ms;
        o.list_retry = 10ms;
        o.login_wait = 50ms;
        return o;
    }
    // The default getter returns null, which stands for a gateway with no WhatsApp sender.
    std::shared_ptr<WaIpcWorker> start(GetWhatsApp get = [] { return nullptr; }) {
        worker = start_worker(std::move(get), stop, fast());
        return worker;
    }
    // The signal is set before waiting, so the thread is asked to end while the event and the
    // folder still exist. Some tests start no worker, hence the null check.
    void TearDown() override {
        stop.set();
        if (worker) {
            EXPECT_TRUE(worker->stop_and_wait(5s));
        }
    }

    // Declared first and so destroyed last, after the worker and the event.
    test::TempDir dir{"wa_ipc"};
    ManualResetEvent stop;
    std::shared_ptr<WaIpcWorker> worker;
};

TEST(RequestId, IsARandomVersion4UuidWithoutDashes) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = new_request_id();
        ASSERT_TRUE(is_request_id(id)) << id;
        // In 32 hex digits without dashes, index 12 holds the UUID version and index 16 the
        // variant, whose top bits 10 allow just 8, 9, a or b.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 500 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 500u);
    // An id becomes part of a file name, so the check is strict: the list has an empty text, a
    // path, upper-case digits and an id of 31 digits.
    for (const char* bad : {"", "../../etc/passwd", "0123456789ABCDEF0123456789abcdef",
                            "0123456789abcdef0123456789abcde"}) {
        EXPECT_FALSE(is_request_id(bad)) << bad;
    }
}

TEST_F(WaIpcTest, NoGatewayGivesNoResultAtTheTimeOutAndWithdrawsTheRequest) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(query_status(300ms, fast()));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The caller must wait out its full time before giving up; the upper bound is loose to allow
    // for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // A request left behind could be carried out by a gateway started later, long after its caller
    // had gone.
    EXPECT_TRUE(files_in(fast().dir).empty());
}

TEST_F(WaIpcTest, RunningWorkerAnswersWithoutAWhatsAppSender) {
    start();
    EXPECT_TRUE(test::wait_until([] { return test::has_thread_named("WhatsAppIPC"); }));
    struct Case {
        Json request;
        Json answer;
    };
    const Case cases[] = {
        {{{"action", "status"}},
         {{"ok", true},
          {"ready", false},
          {"logged_in", false},
          {"error", "WhatsApp is not running"},
          {"state", "not_started"}}},
        {{{"action", "ping"}}, {{"ok", false}, {"message", "Unknown action: ping"}}},
        {Json::object(), {{"ok", false}, {"message", "Unknown action: "}}},
        {{{"action", "send"}, {"address", "+201001234567"}, {"paths", {"/nope"}}},
         {{"ok", false}, {"message", "WhatsApp is not running on the gateway"}}},
    };
    for (const Case& c : cases) {
        const std::optional<Json> got = _call(c.request, 5s, fast());
        ASSERT_TRUE(got) << c.request.dump();
        EXPECT_EQ(*got, c.answer) << c.request.dump();
    }
    // Every answer was read and deleted by its caller, every request by the worker.
    EXPECT_TRUE(test::wait_until([&] { return files_in(fast().dir).empty(); }))
        << ::testing::PrintToString(files_in(fast().dir));
}

TEST_F(WaIpcTest, SendWithAStoppedSenderIsRefused) {
    auto sender = std::make_shared<WhatsAppSender>();  // never started: not ready
    start([sender] { return sender; });
    const auto status = query_status(5s, fast());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (Json{{"ok", true},
                             {"ready", false},
                             {"logged_in", false},
                             {"error", ""},
                             {"state", "not_started"}}));
    const auto sent = send_files("+201001234567", {"/tmp/a.jpg"}, "c", 5s, fast());
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["message"], "WhatsApp is not running on the gateway");
}

// Broken requests get no answer and are read once: text that is not JSON (or nests far deeper
// than any request) is set aside for a look, JSON that is no request is deleted.
TEST_F(WaIpcTest, OnlyWholeRequestFilesAreReadAndBrokenOnesAreSetAsideUnanswered) {
    const fs::path ipc = _dir(fast());
    const std::string id = new_request_id();
    // A request still being written: the writer's temporary name does not end in ".req.json".
    const fs::path partial = ipc / ("." + id + ".req.json.tmp1.0.42");
    test::write_file(partial, R"({"action": "sta)");
    const fs::path broken = ipc / (new_request_id() + ".req.json");
    test::write_file(broken, "{not json");
    const fs::path deep = ipc / (new_request_id() + ".req.json");
    test::write_file(deep, "{\"action\": " + std::string(300000, '[') + std::string(300000, ']') + "}");
    const fs::path not_object = ipc / (new_request_id() + ".req.json");
    test::write_file(not_object, "[1, 2]");
    start();

    EXPECT_TRUE(test::wait_until([&] {
        return !fs::exists(broken) && !fs::exists(deep) && !fs::exists(not_object);
    }));
    // A request answered now was read by a later pass, which left the partial file alone too.
    ASSERT_TRUE(query_status(5s, fast()));
    std::vector<std::string> expected{partial.filename().string(),
                                      broken.filename().string() + ".unreadable",
                                      deep.filename().string() + ".unreadable"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(ipc), expected);

    // Finished and renamed into place, it is answered under its id.
    test::write_file(partial, Json{{"action", "status"}, {"id", id}}.dump());
    fs::rename(partial, ipc / (id + ".req.json"));
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(ipc / (id + ".res.json")); }));
    EXPECT_EQ(Json::parse(test::read_file(ipc / (id + ".res.json")))["ok"], true);
}

TEST_F(WaIpcTest, AnAnswerIsNamedByTheFileWhenTheIdIsNotARequestId) {
    const fs::path ipc = _dir(fast());
    const std::string name = new_request_id();
    test::write_file(ipc / (name + ".req.json"),
                     Json{{"action", "status"}, {"id", "../escaped"}}.dump());
    start();
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(ipc / (name + ".res.json")); }));
    // Joined to the folder, the id from the body would have named this file, one level above the
    // exchange folder.
    EXPECT_FALSE(fs::exists(ipc.parent_path() / "escaped.res.json"));
    // The request goes once its answer is written.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(ipc / (name + ".req.json")); }));
}

// Requests are answered in the order they arrived, whatever their random names.
TEST_F(WaIpcTest, RequestsAreAnsweredInArrivalOrder) {
    const fs::path ipc = _dir(fast());
    const std::string older = "f" + new_request_id().substr(1), newer = "a" + new_request_id().substr(1);
    test::write_file(ipc / (older + ".req.json"), Json{{"action", "status"}, {"id", older}}.dump());
    test::write_file(ipc / (newer + ".req.json"), Json{{"action", "status"}, {"id", newer}}.dump());
    fs::last_write_time(ipc / (older + ".req.json"),
                        fs::last_write_time(ipc / (newer + ".req.json")) - 10s);
    std::vector<std::string> order;
    std::mutex m;
    start([&]() -> std::shared_ptr<WhatsAppSender> {
        // Called once per status request, before its answer: the answer files tell which.
        std::lock_guard lock(m);
        for (const auto& id : {older, newer})
            if (fs::exists(ipc / (id + ".res.json")) &&
                std::find(order.begin(), order.end(), id) == order.end())
                order.push_back(id);
        return nullptr;
    });
    ASSERT_TRUE(test::wait_until([&] {
        return fs::exists(ipc / (older + ".res.json")) && fs::exists(ipc / (newer + ".res.json"));
    }));
    // The second request's handling saw the first one's answer already written.
    std::lock_guard lock(m);
    EXPECT_EQ(order, std::vector<std::string>{older});
}

TEST_F(WaIpcTest, CallerReadsABrokenAnswerAsInvalidAndDeletesIt) {
    const fs::path ipc = _dir(fast());
    // Plays the gateway with one cut-off answer. If an assertion below leaves the test early, the
    // jthread destructor requests a stop and joins, which ends the loop.
    std::jthread gateway([&](std::stop_token st) {
        while (!st.stop_requested()) {
            for (const std::string& f : files_in(ipc)) {
                if (f.ends_with(".req.json")) {
                    // The first 32 characters of the file name are the request id, under which the
                    // caller looks for its answer.
                    test::write_file(ipc / (f.substr(0, 32) + ".res.json"), "{\"ok\": tr");
                    return;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto got = query_status(5s, fast());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Json{{"ok", false}, {"message", "Invalid gateway response"}}));
    gateway.join();
    // The thread above does not remove the request, so an empty folder shows that the caller
    // deleted both files.
    EXPECT_TRUE(files_in(ipc).empty());
}

TEST_F(WaIpcTest, WorkerEndsWhenTheStopSignalIsSet) {
    start();
    ASSERT_TRUE(query_status(5s, fast()));
    stop.set();
    // The pass under way ends and the thread with it; no new pass answers.
    EXPECT_TRUE(test::wait_until([] { return !test::has_thread_named("WhatsAppIPC"); }));
    EXPECT_FALSE(query_status(200ms, fast()));
}

}  // namespace
}  // namespace zovik
