// The DevTools connection over a scripted pipe: framing at NUL bytes across reads, replies routed
// by id, events by session, error replies, time-outs and a pipe that closes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "senders/cdp.h"
#include "test_support.h"

namespace zovik::cdp {
namespace {

using namespace std::chrono_literals;

// A browser end the test writes to; what the connection writes is kept.
class ScriptedPipe final : public Transport {
  public:
    // Each call becomes one entry in written_, and command(n) relies on one write per command.
    // Bytes are kept even after close(), when the result is false.
    bool write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        written_.emplace_back(bytes);
        cv_.notify_all();
        return !closed_;
    }
    platform::ReadStatus read(std::string& data, milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !chunks_.empty() || closed_; });
        // Queued chunks are handed out before the close is reported, so data fed ahead of close()
        // isn't lost. One chunk per read keeps the cuts exactly where the test made them.
        if (!chunks_.empty()) {
            data += chunks_.front();
            chunks_.pop_front();
            return platform::ReadStatus::line;
        }
        return closed_ ? platform::ReadStatus::closed : platform::ReadStatus::timeout;
    }
    void feed(const std::string& chunk) {
        std::lock_guard lock(mutex_);
        chunks_.push_back(chunk);
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    // The n-th command written, parsed (waits for it).
    Json command(size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 5s, [&] { return written_.size() > n; });
        // After 5 s without the command a null value comes back, so a failing test ends instead of
        // hanging.
        if (written_.size() <= n) return Json();
        std::string w = written_[n];
        // The closing NUL is the frame's end, not JSON, so it is checked and removed before
        // parsing.
        EXPECT_EQ(w.back(), '\0');
        w.pop_back();
        return Json::parse(w);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> chunks_;
    std::vector<std::string> written_;
    bool closed_ = false;
};

TEST(CdpConnection, RepliesAndEventsAreFramedAtNulAcrossReads) {
    auto pipe = std::make_unique<ScriptedPipe>();
    // Taken before the move; it stays valid as long as the connection owns the pipe.
    ScriptedPipe& p = *pipe;
    Connection c(std::move(pipe));
    std::mutex m;
    std::vector<std::string> events;
    c.subscribe([&](const std::string& method, const Json& params, const std::string& session) {
        std::lock_guard lock(m);
        events.push_back(method + "|" + session + "|" + params.dump());
    });
    // call() blocks until its reply, so the browser's side has to answer from another thread.
    std::jthread browser([&] {
        Json cmd = p.command(0);
        EXPECT_EQ(cmd["method"], "Runtime.evaluate");
        EXPECT_EQ(cmd["sessionId"], "S1");
        EXPECT_EQ(cmd["params"]["expression"], "'نص'");
        // Replies are matched by id, so the script echoes the one it was sent.
        const std::string id = cmd["id"].dump();
        // An event, garbage and the reply, cut at awkward places.
        p.feed(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"t":1}})");
        // The explicit length 16 is needed because a plain C string would end at the first NUL.
        // That NUL closes the event, the second closes the garbage, and the reply's frame starts
        // behind it.
        p.feed(std::string("\0not json\0{\"id\":", 16) + id);
        p.feed(R"(,"result":{"v":"نص"}})" + std::string(1, '\0'));
    });
    const Json r = c.call("Runtime.evaluate", {{"expression", "'نص'"}}, "S1", 5s);
    browser.join();
    EXPECT_EQ(r["v"], "نص");
    // The event's handler isn't tied to the return of call(), hence the wait. Exactly one entry
    // also shows that the garbage frame reached no subscriber.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(m);
        return events.size() == 1;
    }));
    EXPECT_EQ(events[0], R"(Page.loadEventFired|S1|{"t":1})");
}

TEST(CdpConnection, ErrorRepliesTimeOutsAndAClosedPipeThrow) {
    auto pipe = std::make_unique<ScriptedPipe>();
    ScriptedPipe& p = *pipe;
    Connection c(std::move(pipe));
    std::jthread browser([&] {
        Json cmd = p.command(0);
        p.feed(Json{{"id", cmd["id"]},
                    {"error", {{"code", -32000}, {"message", "No node"}, {"data", "id 7"}}}}
                   .dump() +
               '\0');
    });
    try {
        c.call("DOM.describeNode", Json::object(), "", 5s);
        FAIL();
    } catch (const CdpError& e) {
        // The text joins the method, the message and the data, so a log line names the command
        // that failed.
        EXPECT_STREQ(e.what(), "DOM.describeNode failed: No node: id 7");
    }
    browser.join();
    // The script gives this second command no answer until after the 50 ms are over.
    EXPECT_THROW(c.call("Page.enable", Json::object(), "", 50ms), CdpError);
    // A reply that comes after its time-out is dropped without harm.
    p.feed(Json{{"id", p.command(1)["id"]}, {"result", Json::object()}}.dump() + '\0');
    // Neither an expired call nor its late reply ends the connection; only the pipe's close does.
    EXPECT_FALSE(c.closed());
    p.close();
    EXPECT_TRUE(c.wait_closed(5s));
    try {
        c.call("Page.enable");
        FAIL();
    } catch (const CdpError& e) {
        EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace zovik::cdp
