// Request and answer files between the control panel and the gateway: the real "WhatsAppIPC"
// thread on a private folder, and the caller side polling for its answer.
#include "senders/wa_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "senders/request_id.h"
#include "senders/whatsapp_sender.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WaIpcTest : public ::testing::Test {
  protected:
    WaIpcOptions fast() const {
        WaIpcOptions o;
        o.dir = dir.path() / "ipc";
        o.answer_poll = 10ms;
        o.pass_pause = 10ms;
        o.list_retry = 10ms;
        o.login_wait = 50ms;
        return o;
    }
    std::shared_ptr<WaIpcWorker> start(GetWhatsApp get = [] { return nullptr; }) {
        worker = start_worker(std::move(get), stop, fast());
        return worker;
    }
    void TearDown() override {
        stop.set();
        if (worker) {
            EXPECT_TRUE(worker->stop_and_wait(5s));
        }
    }

    test::TempDir dir{"wa_ipc"};
    ManualResetEvent stop;
    std::shared_ptr<WaIpcWorker> worker;
};

TEST(RequestId, IsARandomVersion4UuidWithoutDashes) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = new_request_id();
        ASSERT_TRUE(is_request_id(id)) << id;
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
    for (const char* bad : {"", "../../etc/passwd", "0123456789ABCDEF0123456789abcdef",
                            "0123456789abcdef0123456789abcde"}) {
        EXPECT_FALSE(is_request_id(bad)) << bad;
    }
}

TEST_F(WaIpcTest, NoGatewayGivesNoResultAtTheTimeOutAndWithdrawsTheRequest) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(query_status(300ms, fast()));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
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
          {"error", "WhatsApp is not running"}}},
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
    EXPECT_EQ(*status, (Json{{"ok", true}, {"ready", false}, {"logged_in", false}, {"error", ""}}));
    const auto sent = send_files("+201001234567", {"/tmp/a.jpg"}, "c", 5s, fast());
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["message"], "WhatsApp is not running on the gateway");
}

TEST_F(WaIpcTest, OnlyWholeRequestFilesAreReadAndBrokenOnesAreDeletedUnanswered) {
    const fs::path ipc = _dir(fast());
    const std::string id = new_request_id();
    // A request still being written: the writer's temporary name does not end in ".req.json".
    const fs::path partial = ipc / ("." + id + ".req.json.tmp1.0.42");
    test::write_file(partial, R"({"action": "sta)");
    const fs::path broken = ipc / (new_request_id() + ".req.json");
    test::write_file(broken, "{not json");
    const fs::path not_object = ipc / (new_request_id() + ".req.json");
    test::write_file(not_object, "[1, 2]");
    start();

    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(broken) && !fs::exists(not_object); }));
    // A request answered now was read by a later pass, which left the partial file alone too.
    ASSERT_TRUE(query_status(5s, fast()));
    EXPECT_EQ(files_in(ipc), std::vector<std::string>{partial.filename().string()});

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
    EXPECT_FALSE(fs::exists(ipc.parent_path() / "escaped.res.json"));
    // The request goes once its answer is written.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(ipc / (name + ".req.json")); }));
}

TEST_F(WaIpcTest, CallerReadsABrokenAnswerAsInvalidAndDeletesIt) {
    const fs::path ipc = _dir(fast());
    std::jthread gateway([&](std::stop_token st) {
        while (!st.stop_requested()) {
            for (const std::string& f : files_in(ipc)) {
                if (f.ends_with(".req.json")) {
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
