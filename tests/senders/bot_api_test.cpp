/*
 * Checks how the Bot API client builds requests, reads answers, hides its token and gives up on
 * slow transfers. The first tests put a scripted transport under the client, so they can set the
 * exact answer or error and inspect the requests. The later ones pass a null transport and go over
 * real local connections, either to a closed port or to a fake server that delays or trickles its
 * answers. Transport failures reach the caller as BotApiError, while error answers from the server
 * come back as JSON.
 */
#include "senders/bot_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fake_bot_api.h"
#include "platform/env.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;
using testing::FAKE_BOT_TOKEN;

// A transport that answers from a script and keeps the requests it saw.
class ScriptedTransport final : public HttpTransport {
  public:
    // Leaving this empty makes post() report a failure with the error text below; setting it later
    // changes what a client already holding this transport receives.
    std::optional<HttpResponse> answer;
    std::string error;
    std::vector<HttpRequest> seen;

    std::optional<HttpResponse> post(const HttpRequest& request, std::string& err) override {
        // The request is kept before the outcome is decided, so failed calls are recorded as well.
        seen.push_back(request);
        if (!answer) err = error;
        return answer;
    }
};

TEST(BotApi, AnswerRules) {
    const std::string long_text(300, 'x');
    // A JSON object comes back unchanged, even without an "ok" field. Other valid JSON becomes a
    // bare failure, and text that is not JSON is put in the description, where 300 characters are
    // cut to 200.
    const struct {
        std::string body;
        Json expected;
    } cases[] = {
        {R"({"ok":true,"result":{"username":"Bot"}})",
         Json{{"ok", true}, {"result", {{"username", "Bot"}}}}},
        {R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
         Json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: chat not found"}}},
        {R"({"anything":1})", Json{{"anything", 1}}},
        {"[1,2,3]", Json{{"ok", false}}},
        {"42", Json{{"ok", false}}},
        {"<html>Bad Gateway</html>",
         Json{{"ok", false}, {"description", "<html>Bad Gateway</html>"}}},
        {long_text, Json{{"ok", false}, {"description", std::string(200, 'x')}}},
    };
    for (const auto& c : cases) {
        auto transport = std::make_shared<ScriptedTransport>();
        // Status 500 goes with each body, including the successful one, which shows that the body
        // decides the result and not the HTTP status.
        transport->answer = HttpResponse{500, c.body};
        const BotApiClient client("1:tok", {"http://127.0.0.1:1", transport, {}});
        EXPECT_EQ(client.call("getMe", Json::object(), HttpTimeouts{}), c.expected) << c.body;
    }
}

TEST(BotApi, RequestShape) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->answer = HttpResponse{200, R"({"ok":true})"};
    // The base address ends in a slash here, and the expected URL shows that it must not be
    // doubled. The null parameters of the first call must be sent as an empty object.
    const BotApiClient client("1:tok", {"http://127.0.0.1:9/", transport, {}});
    client.call("getMe", nullptr, HttpTimeouts::uniform(20s));
    client.call("getUpdates", Json{{"timeout", 25}}, HttpTimeouts::uniform(40s));
    // This has to be an ASSERT, since the lines after it index both requests.
    ASSERT_EQ(transport->seen.size(), 2u);
    EXPECT_EQ(transport->seen[0].url, "http://127.0.0.1:9/bot1:tok/getMe");
    EXPECT_EQ(transport->seen[0].json_body, "{}");
    EXPECT_EQ(transport->seen[0].timeouts.read, 20s);
    EXPECT_EQ(transport->seen[1].json_body, R"({"timeout":25})");
    EXPECT_EQ(transport->seen[1].timeouts.connect, 40s);
}

// The token is in every request path; nothing that comes back to the caller may carry it.
TEST(BotApi, TokenNeverLeavesTheClient) {
    const std::string token = FAKE_BOT_TOKEN;
    auto transport = std::make_shared<ScriptedTransport>();
    // The transport's own error text carries the full URL, so the client must mask the token in it
    // and keep the rest of the message.
    transport->error = "URL rejected: http://127.0.0.1:1/bot" + token + "/getMe";
    const BotApiClient failing(token, {"http://127.0.0.1:1", transport, {}});
    try {
        failing.call("getMe", Json::object(), HttpTimeouts{});
        FAIL() << "expected a transport failure";
    } catch (const BotApiError& e) {
        EXPECT_EQ(std::string(e.what()).find(token), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("URL rejected"), std::string::npos);
    }

    // An error page that echoes the path, cut at 200 characters right inside the token.
    const std::string page = std::string(180, '.') + "/bot" + token + "/getMe";
    transport->answer = HttpResponse{404, page};
    const Json answer = failing.call("getMe", Json::object(), HttpTimeouts{});
    const std::string description = answer["description"].get<std::string>();
    EXPECT_EQ(description.find(token.substr(0, 12)), std::string::npos) << description;

    // A well-formed error answer takes the path that returns parsed JSON, so masking has to cover
    // its fields too.
    transport->answer =
        HttpResponse{400, Json{{"ok", false}, {"description", "bad " + token}}.dump()};
    EXPECT_EQ(
        failing.call("x", Json::object(), HttpTimeouts{})["description"].get<std::string>().find(
            token),
        std::string::npos);
}

TEST(BotApi, CurlTransportFailuresAreErrorsWithoutTheToken) {
    // A port held without listening: connects are refused, and no other process can take it.
    const test::HeldPort closed;
    const BotApiClient client(FAKE_BOT_TOKEN,
                              {"http://127.0.0.1:" + std::to_string(closed.port()), nullptr, {}});
    try {
        client.call("getMe", Json::object(), HttpTimeouts::uniform(2s));
        FAIL() << "expected a transport failure";
    } catch (const BotApiError& e) {
        EXPECT_EQ(std::string(e.what()).find(FAKE_BOT_TOKEN), std::string::npos) << e.what();
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST(BotApi, SlowAnswerHitsTheReadTimeout) {
    testing::FakeBotApi fake;
    fake.delay("getMe", 8s);
    const BotApiClient client(FAKE_BOT_TOKEN, {fake.base_url(), nullptr, {}});
    // The 300 ms limit runs out long before the 8 s delay. The second call shows that the timeout,
    // and not the address or the client, caused the failure.
    EXPECT_THROW(client.call("getMe", Json::object(), HttpTimeouts::uniform(300ms)), BotApiError);
    // Without the delay the same call answers.
    fake.delay("getMe", 0ms);
    EXPECT_EQ(client.call("getMe", Json::object(), HttpTimeouts::uniform(5s))["ok"], true);
}

// One byte every 100 ms never pauses long enough for the stall limits; only the overall deadline
// ends the call. The JSON call and the upload both keep to it.
TEST(BotApi, TricklingAnswerIsCutAtTheOverallDeadline) {
    testing::FakeBotApi fake;
    fake.trickle("*", 100ms);
    test::TempDir dir;
    test::write_file(dir / "scan.jpg", "jpeg bytes");
    const BotApiClient client(FAKE_BOT_TOKEN, {fake.base_url(), nullptr, {}});
    HttpTimeouts t = HttpTimeouts::uniform(5s);
    // The overall limit is set well below the 5 s given to the separate stages, so it is the one
    // that should end the call.
    t.total = 800ms;
    const auto json_call = [&] { client.call("getMe", Json::object(), t); };
    const auto upload = [&] {
        client.upload("sendPhoto", {{"chat_id", "1"}}, {"photo", dir / "scan.jpg", "scan.jpg"}, t);
    };
    // The two lambdas have different types; wrapping them in std::function lets one loop run both.
    for (const auto& call : {std::function<void()>(json_call), std::function<void()>(upload)}) {
        const auto start = std::chrono::steady_clock::now();
        try {
            call();
            // ADD_FAILURE records the problem without leaving the test, so the upload is still
            // tried if the JSON call fails.
            ADD_FAILURE() << "a trickled answer of about 10 s came back whole";
        } catch (const BotApiError& e) {
            EXPECT_NE(std::string(e.what()).find("Timed out"), std::string::npos) << e.what();
        }
        // Three seconds leaves room for a slow machine but stays under the 5 s stage limit, so a
        // call ended by that limit would not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // One aborted answer is expected from each call. The check polls because the server may notice
    // a closed connection only after the client has returned.
    EXPECT_TRUE(test::wait_until([&] { return fake.aborted_answers() == 2; }));
}

TEST(BotApi, CancelEventAbandonsATransfer) {
    testing::FakeBotApi fake;
    fake.delay("getUpdates", 20s);
    ManualResetEvent cancel;
    // The client is given the event's address, so the event is declared first and outlives it.
    const BotApiClient client(FAKE_BOT_TOKEN, {fake.base_url(), nullptr, {&cancel}});
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel.set();
    });
    // Without the cancel the call would answer after the fake's 20 s, within the 40 s time-out.
    EXPECT_THROW(client.call("getUpdates", Json::object(), HttpTimeouts::uniform(40s)),
                 BotApiError);
    // A std::thread destroyed while still joinable ends the process. The check above is an EXPECT,
    // so a failure there still reaches this join.
    canceller.join();
}

TEST(BotApi, BaseAddressFromTheEnvironment) {
    // The environment belongs to the whole process, so the earlier value, or its absence, is put
    // back at the end for the tests that follow.
    const auto saved = platform::get_env("ZOVIK_TELEGRAM_API_URL");
    platform::unset_env("ZOVIK_TELEGRAM_API_URL");
    EXPECT_EQ(api_base_url(), "https://api.telegram.org");
    platform::set_env("ZOVIK_TELEGRAM_API_URL", "http://127.0.0.1:8081/");
    EXPECT_EQ(api_base_url(), "http://127.0.0.1:8081");
    // A value of blanks alone counts as not set and gives the public address again.
    platform::set_env("ZOVIK_TELEGRAM_API_URL", "  ");
    EXPECT_EQ(api_base_url(), "https://api.telegram.org");
    if (saved) {
        platform::set_env("ZOVIK_TELEGRAM_API_URL", *saved);
    } else {
        platform::unset_env("ZOVIK_TELEGRAM_API_URL");
    }
}

}  // namespace
}  // namespace zovik
