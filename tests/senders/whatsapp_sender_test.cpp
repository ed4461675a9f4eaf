// The WhatsApp facade's own checks (rate limit, refusals, start failures) and the QR image file.
// The facade against the real worker child and browser is tested in whatsapp_worker_test.
#include "senders/whatsapp_sender.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "platform/process.h"
#include "runtime/constants.h"
#include "runtime/rate_limit.h"
#include "senders/whatsapp_worker.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lines of both modules are gathered together, because a refusal may be logged by the facade or by
// the code that talks to the child.
test::LogCapture capture() { return test::LogCapture({"whatsapp_sender", "whatsapp_worker"}); }

// The hook holds the limiter by shared pointer, so it stays valid in each copy of the options,
// while the test keeps its own handle and can question the same counters afterwards.
WhatsAppSenderOptions with_limiter(std::shared_ptr<RateLimiter> limiter) {
    WhatsAppSenderOptions o;
    o.allow = [limiter](std::string_view key, int n, double w) {
        return limiter->allow(key, n, w);
    };
    // A short poll keeps these tests quick, since they wait for the listener to notice what the
    // child does.
    o.timings.listen_poll = 20ms;
    return o;
}

// Options whose worker is the shell script `body`, written to `file`.
WhatsAppSenderOptions scripted_worker(const fs::path& file, const std::string& body) {
    test::write_file(file, body);
    fs::permissions(file, fs::perms::owner_all);
    WhatsAppSenderOptions o;
    o.program = file;
    o.timings.listen_poll = 20ms;
    return o;
}

TEST(WhatsAppSender, RefusalsUseTheirRateSlotAndTheThirteenthIsRateLimited) {
    auto limiter = std::make_shared<RateLimiter>([] { return 100.0; });  // time stands still
    WhatsAppSender wa(Json::object(), with_limiter(limiter));
    const auto logs = capture();
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "jpg");
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(wa.send_file("+201001234567", dir / "a.jpg", "c"));
    EXPECT_TRUE(logs.contains("error|WhatsApp sender is not running.")) << logs.dump();
    EXPECT_FALSE(logs.contains("WhatsApp send rate-limited"));
    EXPECT_FALSE(wa.send_file("+201001234567", dir / "a.jpg", "c"));
    EXPECT_TRUE(logs.contains("warning|WhatsApp send rate-limited")) << logs.dump();
    EXPECT_FALSE(limiter->allow("whatsapp:send", 12, 60));
    // The refusal says when sending goes on, with its code.
    const std::string why = wa.last_error();
    const std::string head = "Too many WhatsApp sends in the last minute; it will go on at ";
    ASSERT_TRUE(why.starts_with(head)) << why;
    const std::string at = why.substr(head.size());
    EXPECT_TRUE(at.size() == 5 && std::isdigit(static_cast<unsigned char>(at[0])) && at[2] == ':' &&
                std::isdigit(static_cast<unsigned char>(at[4])))
        << at;
    EXPECT_EQ(wa.last_error_code(), "rate");
}

// An automatic delivery is never dropped by the rate limit: it waits for the window instead.
TEST(WhatsAppSender, AnAutomaticDeliveryWaitsForTheRateWindow) {
    double now = 100.0;
    std::vector<double> slept;
    auto limiter = std::make_shared<RateLimiter>([&] { return now; },
                                                 [&](double s) {
                                                     slept.push_back(s);
                                                     now += s;
                                                 });
    WhatsAppSenderOptions o = with_limiter(limiter);
    o.allow_waiting = [limiter](std::string_view key, int n, double w) {
        return limiter->allow_waiting(key, n, w);
    };
    WhatsAppSender wa(Json::object(), o);
    const auto logs = capture();
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "jpg");
    for (int i = 0; i < 12; ++i) wa.send_file("+201001234567", dir / "a.jpg", "c");
    EXPECT_FALSE(wa.send_file("+201001234567", dir / "a.jpg", "c", SendKind::automatic));
    ASSERT_EQ(slept.size(), 1u);  // it waited for the oldest send to leave the window
    EXPECT_NEAR(slept[0], 60, 0.01);
    EXPECT_FALSE(logs.contains("WhatsApp send rate-limited")) << logs.dump();
}

TEST(WhatsAppSender, NeverStartedFacadeAnswersAtOnce) {
    WhatsAppSender wa;
    const auto logs = capture();
    EXPECT_FALSE(wa.is_ready());
    EXPECT_FALSE(wa.is_logged_in());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wa.send_text("+201001234567", "hello"));
    // The time-out is 10 s but the whole block must end within 1 s, so a request without a child
    // has to fail at once instead of waiting for an answer.
    EXPECT_FALSE(wa._request(Json{{"op", "send_text"}}, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(logs.contains("error|WhatsApp sender not ready/logged in.")) << logs.dump();
    wa.stop();  // harmless without a child
    EXPECT_TRUE(logs.contains("info|WhatsApp sender stopped."));
}

TEST(WhatsAppSender, ChildThatExitsWhileStartingFailsTheStartQuickly) {
    WhatsAppSenderOptions o;
    // Exits at once without a word, so the start can only learn of the failure from the end of the
    // child.
    o.program = "/bin/true";
    o.timings.listen_poll = 20ms;
    WhatsAppSender wa(Json::object(), o);
    const auto logs = capture();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wa.start(30s));
    // Far below the 30 s allowed: the exit itself, not the time-out, ended the start.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(wa.start_error(), "WhatsApp process exited unexpectedly");
    EXPECT_TRUE(
        logs.contains("error|WhatsApp sender start error: WhatsApp process exited unexpectedly"))
        << logs.dump();
    EXPECT_FALSE(wa.is_ready());
}

TEST(WhatsAppSender, SilentChildFailsTheStartAtTheTimeOutAndStopEndsIt) {
    // A child that reads its queue, never reports ready, and ends when the queue closes.
    test::TempDir dir;
    WhatsAppSenderOptions o = scripted_worker(dir / "silent", "#!/bin/sh\nexec cat >/dev/null\n");
    WhatsAppSender wa(Json::object(), o);
    const auto logs = capture();
    EXPECT_FALSE(wa.start(300ms));
    EXPECT_TRUE(logs.contains("error|WhatsApp sender failed to become ready in time."))
        << logs.dump();
    const long pid = wa.child_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(platform::process_alive(pid));
    // A worker that never answers costs a request its own time-out, no more.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wa._request(Json{{"op", "send_text"}, {"chat", "1"}, {"message", "m"}}, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(logs.contains(
        "error|WhatsApp request failed: no answer from the WhatsApp worker within 0.2 s"))
        << logs.dump();
    const auto t1 = std::chrono::steady_clock::now();
    wa.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
    EXPECT_EQ(wa.child_pid(), -1);
}

// A worker that answers every command half a second late, by the command's id.
TEST(WhatsAppSender, ResultsAreMatchedByIdAndALateOneIsDropped) {
    test::TempDir dir;
    WhatsAppSenderOptions o =
        scripted_worker(dir / "late",
                        "#!/bin/sh\n"
                        "read init\n"
                        "echo '{\"type\": \"ready\", \"logged_in\": true, \"error\": null}'\n"
                        "while read line; do\n"
                        "  id=$(echo \"$line\" | sed -n 's/.*\"id\":\"\\([0-9a-f]*\\)\".*/\\1/p')\n"
                        "  [ -z \"$id\" ] && exit 0\n"
                        "  sleep 0.5\n"
                        "  echo \"{\\\"type\\\": \\\"result\\\", \\\"id\\\": \\\"$id\\\", "
                        "\\\"ok\\\": true}\"\n"
                        "done\n");
    WhatsAppSender wa(Json::object(), o);
    ASSERT_TRUE(wa.start(10s));
    EXPECT_TRUE(wa.is_ready());
    EXPECT_TRUE(wa.is_logged_in());
    const Json text{{"op", "send_text"}, {"chat", "1"}, {"message", "m"}};
    EXPECT_FALSE(wa._request(text, 100ms));  // its answer comes after it gave up
    // The late answer (id of the first request) must not answer the second one early.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wa._request(text, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    wa.stop();
}

// A worker whose start outlasts the caller's time-out still makes the facade ready when its
// `ready` comes; a start on a ready facade launches no second child.
TEST(WhatsAppSender, ALateReadyStillMakesTheFacadeReady) {
    test::TempDir dir;
    WhatsAppSenderOptions o =
        scripted_worker(dir / "slow",
                        "#!/bin/sh\n"
                        "read init\n"
                        "sleep 0.5\n"
                        "echo '{\"type\": \"ready\", \"logged_in\": false, \"error\": null}'\n"
                        "echo '{\"type\": \"logged_in\"}'\n"
                        "exec cat >/dev/null\n");
    WhatsAppSender wa(Json::object(), o);
    EXPECT_FALSE(wa.start(100ms));
    EXPECT_TRUE(test::wait_until([&] { return wa.is_ready(); }, 5s));
    EXPECT_TRUE(wa.wait_until_logged_in(5s));
    const long pid = wa.child_pid();
    EXPECT_TRUE(wa.start(100ms));
    EXPECT_EQ(wa.child_pid(), pid);
    wa.stop();
    EXPECT_FALSE(wa.is_ready());
    EXPECT_FALSE(wa.is_logged_in());
}

// A worker whose browser did not start reports ready with the error and keeps trying: a send
// fails at once with that reason (no login wait), and once the page is up the error is gone and
// the login follows.
TEST(WhatsAppSender, ABrowserThatDidNotStartFailsSendsWithItsReasonUntilThePageIsUp) {
    test::TempDir dir;
    test::write_file(dir / "film.jpg", "\xFF\xD8 film");
    // The browser comes up once the file "up" is beside the script.
    WhatsAppSenderOptions o = scripted_worker(
        dir / "no_browser",
        "#!/bin/sh\n"
        "read init\n"
        "echo '{\"type\": \"state\", \"state\": \"crashed\"}'\n"
        "echo '{\"type\": \"ready\", \"logged_in\": false, \"error\": \"no display\"}'\n"
        "while [ ! -e \"$(dirname \"$0\")/up\" ]; do sleep 0.05; done\n"
        "echo '{\"type\": \"state\", \"state\": \"linked\"}'\n"
        "echo '{\"type\": \"logged_in\"}'\n"
        "exec cat >/dev/null\n");
    o.timings.login_wait_before_send = 30s;
    o.allow = [](std::string_view, int, double) { return true; };
    WhatsAppSender wa(Json::object(), o);
    EXPECT_FALSE(wa.start(10s));
    EXPECT_EQ(wa.start_error(), "no display");
    EXPECT_TRUE(wa.is_ready());  // the worker runs; its browser is tried again
    EXPECT_EQ(wa.state(), "crashed");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wa.send_file("201001234567", dir / "film.jpg"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the send waited for a login";
    EXPECT_EQ(wa.last_error(), "no display");

    test::write_file(dir / "up", "");
    EXPECT_TRUE(wa.wait_until_logged_in(10s));
    EXPECT_EQ(wa.state(), "linked");
    EXPECT_EQ(wa.start_error(), std::nullopt);
    wa.stop();
}

TEST(WhatsAppSender, SessionFolderComesFromTheSettings) {
    EXPECT_EQ(WhatsAppSender(Json{{"whatsapp_session_dir", "/srv/wa"}}).session_dir, "/srv/wa");
    EXPECT_EQ(WhatsAppSender().session_dir, paths().WHATSAPP_SESSION_DIR);
    EXPECT_TRUE(WhatsAppSender().qr_path.is_absolute());
    EXPECT_FALSE(WhatsAppSender().headless);
}

TEST(WhatsAppQr, PayloadsAreWrittenWholeOrRefused) {
    test::TempDir dir;
    // The folder "qr" does not exist yet; the first write has to create it.
    const fs::path dest = dir / "qr" / "whatsapp_qr.png";
    const std::string png("\x89PNG\r\n\x1a\nIHDR", 12);
    const std::string jpeg("\xff\xd8\xff\xe0JFIF", 8);
    test::write_file(dir / "given.png", png);
    const Json binary_jpeg = Json::binary(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
    // Neither the PNG nor the JPEG signature, so bytes of the right payload type are still refused
    // for their content.
    const Json binary_other = Json::binary(std::vector<std::uint8_t>{'G', 'I', 'F', '8'});
    struct Case {
        const char* name;
        Json payload;
        bool ok;
        std::string stored;  // the file afterwards
        // Left empty, no log line is checked for the row.
        std::string log;
    };
    // The order matters: a refused row expects the image left by the last accepted one, which is
    // png from "existing file". Moved to just after "jpeg bytes", a refused row would have to
    // expect jpeg.
    const Case cases[] = {
        {"data url", "  data:image/png;base64,iVBORw0KGgpJSERS \n", true, png, ""},
        {"jpeg bytes", binary_jpeg, true, jpeg, ""},
        {"existing file", (dir / "given.png").string(), true, png, ""},
        {"number", 42, false, png, "warning|Unsupported WhatsApp QR payload type: number"},
        {"unknown text", "not a qr", false, png,
         "warning|Unsupported WhatsApp QR payload type: string"},
        {"bad base64", "data:image/png;base64,@@@@", false, png,
         "error|Failed to write WhatsApp QR: "},
        {"not an image", binary_other, false, png, "error|Failed to write WhatsApp QR: "},
    };
    ASSERT_TRUE(_write_qr_payload(Json("data:image/png;base64,iVBORw0KGgpJSERS"), dest));
    for (const Case& c : cases) {
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        const auto logs = capture();
        // Accepted rows begin without the file; otherwise the same png from an earlier row could
        // pass for a fresh write.
        if (c.ok) {
            std::error_code ec;
            fs::remove(dest, ec);
        }
        EXPECT_EQ(_write_qr_payload(c.payload, dest), c.ok) << c.name;
        EXPECT_EQ(test::read_file(dest), c.stored) << c.name;
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log)) << c.name << "\n" << logs.dump();
        }
        // Refused payloads leave the previous image in place and no temporary file behind.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1)
            << c.name;
    }
}

}  // namespace
}  // namespace zovik
