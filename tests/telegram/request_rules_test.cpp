// Retries, time-outs and error texts, driven by the fake's faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "telegram/tgbot.hpp"

namespace {
using namespace std::chrono_literals;
using qx_test::FakeBotApi;
using qx_test::FakeFault;
using testing::HasSubstr;
using testing::Not;

// One row of the fault table: the method that gets the fault, how many of its requests the fake
// spoils, and the expected count of requests and outcome. A row with no error expects success; one
// with an error expects that exact what() and the errorCode() in code.
struct FaultCase {
    const char* name;
    const char* method;
    FakeFault fault;
    int times;
    int tries;                         // requests the fake receives
    std::optional<std::string> error;  // the exception text; none: the call succeeds
    // The errorCode() expected with an error. Rows leave it at 0 for a transport time-out and for
    // a well-formed answer with wrong fields, where there is no HTTP status to give.
    int code = 0;
    // Only time_out_four_times lowers it, to 300ms, so the fake's 3 s delay outlasts every try.
    // With the default 10 s, the 300ms delay of slow_within_time_out fits in the first try.
    std::chrono::milliseconds timeout = 10s;  // of one try
};

// Lets gtest name a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultInjection : public testing::TestWithParam<FaultCase> {};

// Sets the per-try time-out, spoils the first c.times requests of the method, makes one call, then
// checks its outcome and how many requests reached the fake.
TEST_P(FaultInjection, TriesAndErrorText) {
    const auto& c = GetParam();
    FakeBotApi fake;
    auto options = qx_test::fast_options();
    options.requestTimeout = c.timeout;
    TgBot::Bot bot(fake.token(), fake.base_url(), options);
    fake.inject(c.method, c.fault, c.times);

    // Only getMe and sendMessage appear in the table, and any other name falls to sendMessage.
    // Chat 5 and text "t" are what sent_texts(5) is checked against below.
    const std::function<void()> call = std::string(c.method) == "getMe"
                                           ? std::function<void()>([&] { bot.getApi().getMe(); })
                                           : std::function<void()>([&] { bot.getApi().sendMessage(5, "t"); });
    if (c.error) {
        try {
            call();
            FAIL() << "the request succeeded";
        } catch (const TgBot::TgException& e) {
            EXPECT_EQ(e.what(), *c.error);
            EXPECT_EQ(e.errorCode(), c.code);
            // What the client tries again is what its callers may wait out.
            EXPECT_EQ(e.passing(), c.tries > 1);
        }
    } else {
        // A retried send must land exactly once. For server_error_once the first try gets a 500
        // and the second is taken, so sent_texts(5) is {"t"} and the fake counts 2 calls.
        EXPECT_NO_THROW(call());
        if (std::string(c.method) == "sendMessage") {
            EXPECT_EQ(fake.sent_texts(5), std::vector<std::string>{"t"});
        }
    }
    // Counts every request the fake received for the method, spoiled or not. With 4 faults the
    // client stops after 1 + 3 tries, so a fifth request never comes and tries is 4, not 5.
    EXPECT_EQ(fake.calls(c.method).size(), static_cast<std::size_t>(c.tries));
}

// The base text of a refused answer. An answer that is not the Bot API's JSON adds " (HTTP
// <status>)". A well-formed answer with wrong fields gives it bare with code 0, and
// ok_without_result gives it bare with code 200.
const char* const BAD = "Bad response from the Bot API";

// Rows with 4 tries are retried and so passing; rows with 1 try are not. Broken UTF-8 and a lone
// surrogate count as JSON that does not parse and are retried. A message_id beyond 32 bits is a
// field refusal, tried once.
INSTANTIATE_TEST_SUITE_P(
    Client, FaultInjection,
    testing::Values(
        // 5xx, 429 and transport failures are tried 3 more times.
        FaultCase{"server_error_once", "sendMessage", FakeFault::server_error(), 1, 2, std::nullopt},
        FaultCase{"server_error_three_times", "sendMessage", FakeFault::server_error(502, "Bad Gateway"), 3, 4,
                  std::nullopt},
        FaultCase{"server_error_four_times", "sendMessage", FakeFault::server_error(), 4, 4,
                  "Internal Server Error", 500},
        FaultCase{"too_many_requests_four_times", "sendMessage", FakeFault::too_many_requests(0), 4, 4,
                  "Too Many Requests: retry after 0", 429},
        FaultCase{"dropped_once", "sendMessage", FakeFault::drop(), 1, 2, std::nullopt},
        FaultCase{"slow_within_time_out", "getMe", FakeFault::delay(300ms), 1, 1, std::nullopt},
        FaultCase{"time_out_four_times", "getMe", FakeFault::delay(3s), 4, 4,
                  "The socket was closed due to a timeout", 0, 300ms},
        // Any other 4xx fails at once.
        FaultCase{"bad_request", "sendMessage", FakeFault::server_error(400, "Bad Request: chat not found"), 1, 1,
                  "Bad Request: chat not found", 400},
        FaultCase{"forbidden", "sendMessage", FakeFault::server_error(403, "Forbidden: bot was kicked"), 1, 1,
                  "Forbidden: bot was kicked", 403},
        // Answers that are not the Bot API's JSON: failed requests, not crashes.
        FaultCase{"html_gateway_error", "getMe", FakeFault::raw(502, "<html>502 Bad Gateway</html>"), 4, 4,
                  std::string(BAD) + " (HTTP 502)", 502},
        FaultCase{"html_not_found", "getMe", FakeFault::raw(404, "<html>Not Found</html>"), 1, 1,
                  std::string(BAD) + " (HTTP 404)", 404},
        FaultCase{"not_json_once", "getMe", FakeFault::raw(200, "ok"), 1, 2, std::nullopt},
        FaultCase{"empty_body", "getMe", FakeFault::raw(200, ""), 4, 4, std::string(BAD) + " (HTTP 200)", 200},
        FaultCase{"truncated_json", "getMe", FakeFault::raw(200, R"({"ok":true,"result":{"id":)"), 4, 4,
                  std::string(BAD) + " (HTTP 200)", 200},
        FaultCase{"array", "getMe", FakeFault::raw(200, "[true]"), 4, 4, std::string(BAD) + " (HTTP 200)", 200},
        FaultCase{"ok_not_boolean", "getMe", FakeFault::raw(200, R"({"ok":"yes","result":{}})"), 4, 4,
                  std::string(BAD) + " (HTTP 200)", 200},
        FaultCase{"ok_without_result", "getMe", FakeFault::raw(200, R"({"ok":true})"), 4, 4, BAD, 200},
        FaultCase{"error_without_description", "getMe", FakeFault::raw(400, R"({"ok":false})"), 1, 1,
                  "Bot API error 400", 400},
        // A well-formed answer whose fields are wrong: refused, not retried.
        FaultCase{"id_as_text", "getMe", FakeFault::raw(200, R"({"ok":true,"result":{"id":"12"}})"), 1, 1, BAD},
        FaultCase{"id_fractional", "getMe", FakeFault::raw(200, R"({"ok":true,"result":{"id":1.5}})"), 1, 1, BAD},
        FaultCase{"id_beyond_64_bits", "getMe",
                  FakeFault::raw(200, R"({"ok":true,"result":{"id":18446744073709551615}})"), 1, 1, BAD},
        FaultCase{"user_not_object", "getMe", FakeFault::raw(200, R"({"ok":true,"result":[1]})"), 1, 1, BAD},
        FaultCase{"message_without_chat", "sendMessage",
                  FakeFault::raw(200, R"({"ok":true,"result":{"message_id":1,"text":"t"}})"), 1, 1, BAD},
        FaultCase{"text_not_string", "sendMessage",
                  FakeFault::raw(200, R"({"ok":true,"result":{"message_id":1,"chat":{"id":5},"text":5}})"), 1, 1, BAD},
        FaultCase{"from_null", "sendMessage",
                  FakeFault::raw(200, R"({"ok":true,"result":{"message_id":1,"chat":{"id":5},"from":null}})"), 1, 1,
                  BAD},
        FaultCase{"chat_id_with_exponent", "sendMessage",
                  FakeFault::raw(200, R"({"ok":true,"result":{"message_id":1,"chat":{"id":5e0}}})"), 1, 1, BAD},
        FaultCase{"broken_utf8_in_answer", "sendMessage",
                  FakeFault::raw(200, "{\"ok\":true,\"result\":{\"message_id\":1,\"chat\":{\"id\":5},\"text\":\"\xFF\"}}"), 4,
                  4, std::string(BAD) + " (HTTP 200)", 200},
        FaultCase{"lone_surrogate_in_answer", "sendMessage",
                  FakeFault::raw(200, R"({"ok":true,"result":{"message_id":1,"chat":{"id":5},"text":"\ud83d"}})"), 4, 4,
                  std::string(BAD) + " (HTTP 200)", 200},
        FaultCase{"message_id_beyond_32_bits", "sendMessage",
                  FakeFault::raw(200, R"({"ok":true,"result":{"message_id":4294967296,"chat":{"id":5}}})"), 1, 1,
                  BAD}),
    [](const auto& info) { return std::string(info.param.name); });

// A transport failure reads as the transport's own text; nothing of the
// request (address, token) is in it.
TEST(Client, TransportErrorTextHoldsNothingOfTheRequest) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // Four drops use up the first try and all 3 retries, so the transport's text reaches the
    // caller.
    fake.inject("sendMessage", FakeFault::drop(), 4);
    try {
        bot.getApi().sendMessage(5, "t");
        FAIL() << "the request succeeded";
    } catch (const TgBot::TgException& e) {
        const std::string text = e.what();
        EXPECT_FALSE(text.empty());
        // Neither the token, the fake's host nor the path prefix the requests go to may show in
        // what().
        EXPECT_THAT(text, Not(HasSubstr(fake.token())));
        EXPECT_THAT(text, Not(HasSubstr("localhost")));
        EXPECT_THAT(text, Not(HasSubstr("/bot")));
        // A transport failure has no HTTP status, so the code stays 0.
        EXPECT_EQ(e.errorCode(), 0);
    }
    EXPECT_EQ(fake.calls("sendMessage").size(), 4u);
}

TEST(Client, NoServerIsATransportFailure) {
    std::string address;
    {
        // The fake ends with this block, so the address kept below is left with no server
        // listening.
        FakeBotApi gone;
        address = gone.base_url();
    }
    // There is no fake left to ask for a token, so one is written out.
    TgBot::Bot bot("123456:QX-test_token", address, qx_test::fast_options());
    try {
        bot.getApi().getMe();
        FAIL() << "the request succeeded";
    } catch (const TgBot::TgException& e) {
        EXPECT_STREQ(e.what(), "Connection refused");
        EXPECT_EQ(e.errorCode(), 0);
    }
}

TEST(Client, TooManyRequestsWaitsItsRetryAfter) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // One 429 asking for a 1 s wait, then normal answers.
    fake.inject("sendMessage", FakeFault::too_many_requests(1));

    const auto started = std::chrono::steady_clock::now();
    bot.getApi().sendMessage(5, "t");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The second try must wait at least the 1 s the 429 asked for. The 5 s bound shows it does not
    // wait much longer.
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(fake.calls("sendMessage").size(), 2u);
}

// The last 429's retry_after reaches the caller, who may have to wait it out.
TEST(Client, TooManyRequestsToTheEndGivesItsRetryAfter) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // Four 429s use up every try, so the failure reaches the caller.
    fake.inject("sendMessage", FakeFault::too_many_requests(1), 4);
    try {
        bot.getApi().sendMessage(5, "t");
        FAIL() << "the send succeeded";
    } catch (const TgBot::TgException& e) {
        EXPECT_TRUE(e.passing());
        // The last 429's retry_after comes back as a duration the caller can wait.
        EXPECT_EQ(e.retryAfter(), 1s);
    }
}

// A chat that blocked the bot fails at once with the Bot API's text; other
// chats are not affected.
TEST(Client, BlockedChatFailsAtOnce) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // The fake answers 403 for chat -7 only.
    fake.block_chat(-7);

    try {
        bot.getApi().sendSticker(-7, "s");
        FAIL() << "the send succeeded";
    } catch (const TgBot::TgException& e) {
        EXPECT_STREQ(e.what(), "Forbidden: bot was blocked by the user");
        EXPECT_EQ(e.errorCode(), 403);
    }
    bot.getApi().sendMessage(8, "to another chat");

    // A 403 is not retried: one call.
    EXPECT_EQ(fake.calls("sendSticker").size(), 1u);
    // The refused sticker was not recorded as sent to the chat.
    EXPECT_TRUE(fake.sent_stickers(-7).empty());
    EXPECT_EQ(fake.sent_texts(8), std::vector<std::string>{"to another chat"});
}

// A kept-alive connection the server closed while it was idle costs no
// pause: the next try goes at once, on a new connection.
TEST(Client, StaleKeptAliveConnectionIsReplacedAtOnce) {
    FakeBotApi fake;
    auto options = qx_test::fast_options();
    // A 20 s pause: had the resend waited it, the 10 s bound below would fail.
    options.retryPause = 20s;
    TgBot::Bot bot(fake.token(), fake.base_url(), options);
    // This first send leaves a kept-alive connection for the next one to reuse.
    bot.getApi().sendMessage(5, "first");
    // The next request on that connection is read and the connection closed without an answer.
    fake.inject("sendMessage", FakeFault::drop());

    const auto started = std::chrono::steady_clock::now();
    bot.getApi().sendMessage(5, "second");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    EXPECT_EQ(fake.sent_texts(5), (std::vector<std::string>{"first", "second"}));
    // Three calls: "first", the dropped "second" and its resend. Two connections: the first one
    // and the one the resend opened.
    EXPECT_EQ(fake.calls("sendMessage").size(), 3u);
    EXPECT_EQ(fake.connections_accepted(), 2u);
}

// One try for callers that wait failures out themselves: a 429 or a 5xx
// comes back at once, with what the caller needs to wait; only the at-once
// resend after a stale kept-alive connection remains.
TEST(Client, SingleTryReturnsAPassingFailureAtOnce) {
    FakeBotApi fake;
    auto options = qx_test::fast_options();
    options.retryPause = 20s;
    TgBot::Bot bot(fake.token(), fake.base_url(), options);
    const auto started = std::chrono::steady_clock::now();
    fake.inject("sendMessage", FakeFault::too_many_requests(5));
    try {
        // Retries::None: one try, and the 429 comes back without waiting its 5 s.
        bot.getApi().sendMessage(5, "t", TgBot::Retries::None);
        FAIL() << "the send succeeded";
    } catch (const TgBot::TgException& e) {
        EXPECT_TRUE(e.passing());
        EXPECT_EQ(e.retryAfter(), 5s);
    }
    fake.inject("sendSticker", FakeFault::server_error(502, "Bad Gateway"));
    EXPECT_THROW(bot.getApi().sendSticker(5, "s", TgBot::Retries::None), TgBot::TgException);
    // Under 5 s: neither the 429's 5 s nor the 20 s pause was waited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);
    EXPECT_EQ(fake.calls("sendSticker").size(), 1u);

    // Leaves a kept-alive connection so the drop below finds it stale.
    bot.getApi().sendMessage(5, "kept alive", TgBot::Retries::None);
    fake.inject("sendMessage", FakeFault::drop());
    bot.getApi().sendMessage(5, "after a stale connection", TgBot::Retries::None);
    EXPECT_EQ(fake.sent_texts(5), (std::vector<std::string>{"kept alive", "after a stale connection"}));
    // 1 for the 429, 1 for "kept alive", then 2 for the dropped try and its at-once resend: 4.
    EXPECT_EQ(fake.calls("sendMessage").size(), 4u);
}

// The parameter is how many connections sit idle in the pool before the dropped call.
class ReadAndDrop : public testing::TestWithParam<int> {};

// A server that reads every request and closes without an answer sees one
// call 4 times (1 + 3 retries), however many kept-alive connections are
// idle: the at-once resend happens once and counts as a try.
TEST_P(ReadAndDrop, OneCallReachesTheServerFourTimes) {
    const int idle = GetParam();
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // Sends held by the server at the same time each open a connection,
    // and leave it idle in the pool.
    fake.inject("sendMessage", FakeFault::delay(300ms), idle);
    std::vector<std::thread> senders;
    // The sends run at once and each is held 300ms, so none can reuse another's connection.
    for (int i = 0; i < idle; ++i) senders.emplace_back([&bot] { bot.getApi().sendMessage(1, "opens"); });
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(fake.connections_accepted(), static_cast<std::size_t>(idle));
    // Only the dropped call is counted below.
    fake.clear_calls();

    // 20 drops, more than any call can try, so every try is dropped.
    fake.inject("sendMessage", FakeFault::drop(), 20);
    EXPECT_THROW(bot.getApi().sendMessage(5, "dropped"), TgBot::TgException);
    // 4 whether 0, 1 or 4 connections are idle: the idle connections do not each earn a further
    // try.
    EXPECT_EQ(fake.calls("sendMessage").size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Client, ReadAndDrop, testing::Values(0, 1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_idle"; });

struct TokenEchoCase {
    const char* name;
    std::string description;  // "TOKEN" stands for the token as written
    std::string token_as;     // how the description writes it
};

void PrintTo(const TokenEchoCase& c, std::ostream* out) { *out << c.name; }

class TokenInErrorText : public testing::TestWithParam<TokenEchoCase> {};

// A description that echoes the request path holds the token: it is masked,
// raw or percent-encoded, every time it occurs; the rest stays.
TEST_P(TokenInErrorText, IsMasked) {
    const auto& c = GetParam();
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // Builds what the fake sends, each TOKEN written as token_as. Searching from the start again
    // ends, as no token_as holds "TOKEN".
    std::string description = c.description;
    for (auto at = description.find("TOKEN"); at != std::string::npos; at = description.find("TOKEN"))
        description.replace(at, 5, c.token_as);
    fake.inject("getMe", FakeFault::server_error(404, description));

    // The text the caller must see, every TOKEN as "<token>" and the rest unchanged.
    std::string expected = c.description;
    for (auto at = expected.find("TOKEN"); at != std::string::npos; at = expected.find("TOKEN"))
        expected.replace(at, 5, "<token>");
    try {
        bot.getApi().getMe();
        FAIL() << "the request succeeded";
    } catch (const TgBot::TgException& e) {
        EXPECT_EQ(e.what(), expected);
        // A 404 is not retried, so it comes back on the first try with its status.
        EXPECT_EQ(e.errorCode(), 404);
    }
}

// The cases write the token out, so they hold only while the fake's token is that text. They cover
// a raw token, the colon percent-encoded in upper and lower case hex, every byte encoded, and two
// tokens at both ends of the text.
INSTANTIATE_TEST_SUITE_P(
    Client, TokenInErrorText,
    testing::Values(TokenEchoCase{"raw", "Not Found: POST /botTOKEN/getMe", "123456:QX-test_token"},
                    TokenEchoCase{"colon_encoded", "Not Found: POST /botTOKEN/getMe", "123456%3AQX-test_token"},
                    TokenEchoCase{"lower_case_hex", "Not Found: POST /botTOKEN/getMe", "123456%3aQX-test_token"},
                    TokenEchoCase{"every_byte_encoded", "no route to /botTOKEN",
                                  "%31%32%33%34%35%36%3A%51%58%2D%74%65%73%74%5F%74%6F%6B%65%6E"},
                    TokenEchoCase{"twice_at_the_edges", "TOKEN is not TOKEN", "123456:QX-test_token"}),
    [](const auto& info) { return std::string(info.param.name); });

// The production rules: 25 s a try, 15 s once a long poll with time-out 10
// exists, 3 more tries 1 s apart.
TEST(Client, DefaultRules) {
    FakeBotApi fake;
    // No options given: the production rules.
    TgBot::Bot bot(fake.token(), fake.base_url());
    EXPECT_EQ(bot.options().retries, 3);
    EXPECT_EQ(bot.options().retryPause, 1s);
    EXPECT_EQ(bot.requestTimeout(), 25s);

    // One 500: the call succeeds on the second try, after the 1 s pause.
    fake.inject("getMe", FakeFault::server_error());
    const auto started = std::chrono::steady_clock::now();
    bot.getApi().getMe();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(fake.calls("getMe").size(), 2u);

    // Making the long poll is enough to change the bot's time-out, so requestTimeout is checked
    // before and after it.
    TgBot::TgLongPoll longPoll(bot, 100, 10);
    EXPECT_EQ(bot.requestTimeout(), 15s);
}

TEST(Client, BaseAddressMustBeHttps) {
    // Refused: plain http, https without a host, no scheme, a query, a user part and another
    // scheme.
    for (const char* address : {"http://localhost:1", "https://", "localhost:443", "https://h/x?a=b",
                                "https://user@h", "ftp://h"})
        EXPECT_THROW(TgBot::Bot("t", address), std::invalid_argument) << address;
    EXPECT_NO_THROW(TgBot::Bot("t"));  // the public endpoint
    // An IPv6 host with a port and a path prefix is accepted.
    EXPECT_NO_THROW(TgBot::Bot("t", "https://[::1]:8443/prefix/"));
}

}  // namespace
