// The fake Bot API's own promises that the client's tests do not reach:
// form bodies (the client always sends JSON), the long-poll wait and the
// outages.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "telegram/tgbot.hpp"

namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using qx_test::FakeBotApi;

// One POST with a form body, as curl or another client library sends it.
http::response<http::string_body> post_form(const FakeBotApi& fake, const std::string& target,
                                            const std::string& form) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(stream).connect(resolver.resolve("localhost", std::to_string(fake.port())));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> request(http::verb::post, target, 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = form;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
}

TEST(FakeBotApi, AcceptsFormBodiesAndQueryParameters) {
    FakeBotApi fake;
    const auto prefix = "/bot" + fake.token();

    const auto sent = post_form(fake, prefix + "/sendMessage?chat_id=-5", "text=a+b%26c%20%F0%9F%98%80&x=");
    EXPECT_EQ(sent.result_int(), 200u);
    EXPECT_EQ(nlohmann::json::parse(sent.body()).at("result").at("text"), "a b&c \xF0\x9F\x98\x80");
    EXPECT_EQ(fake.sent_texts(-5), std::vector<std::string>{"a b&c \xF0\x9F\x98\x80"});

    const auto sticker = post_form(fake, prefix + "/sendSticker", "chat_id=9&sticker=CAAC");
    EXPECT_EQ(sticker.result_int(), 200u);
    EXPECT_EQ(fake.sent_stickers(9), std::vector<std::string>{"CAAC"});

    EXPECT_EQ(post_form(fake, prefix + "/sendMessage", "chat_id=9").result_int(), 400u);
    EXPECT_EQ(post_form(fake, "/bot1:other/getMe", "").result_int(), 401u);
    EXPECT_EQ(post_form(fake, prefix + "/noSuchMethod", "").result_int(), 404u);
}

// getUpdates with nothing queued holds the request for its timeout; a push
// ends the wait at once (see the long-poll tests of the client).
TEST(FakeBotApi, EmptyGetUpdatesWaitsItsTimeout) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(bot.getApi().getUpdates(0, 100, 1).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

// One try per call, so each request shows the fake as it is at that moment.
TgBot::ClientOptions single_try() {
    auto options = qx_test::fast_options();
    options.retries = 0;
    return options;
}

// Polls `call` until it returns, 50 ms apart, for up to `timeout`.
bool answers_within(const std::function<void()>& call, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            call();
            return true;
        } catch (const TgBot::TgException&) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
}

// A poll the fake holds (nothing is queued) when `outage` begins: how it
// failed, and how long after the outage began.
struct HeldPoll {
    std::optional<TgBot::TgException> failure;
    std::chrono::steady_clock::duration after;
};

HeldPoll held_poll_meets(const TgBot::Bot& bot, const FakeBotApi& fake, const std::function<void()>& outage) {
    const auto polls = fake.calls("getUpdates").size();
    HeldPoll held;
    std::thread poll([&] {
        try {
            bot.getApi().getUpdates(0, 100, 10);
        } catch (const TgBot::TgException& e) {
            held.failure = e;
        }
    });
    const bool arrived = fake.wait_for(
        [&](const auto& calls) {
            return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == "getUpdates"; }) >
                   static_cast<std::ptrdiff_t>(polls);
        },
        5s);
    const auto started = std::chrono::steady_clock::now();
    if (arrived) outage();
    poll.join();
    held.after = std::chrono::steady_clock::now() - started;
    return held;
}

// Every request meets a 502 "Bad Gateway", a poll held when the outage
// starts included, whatever the method or the token; afterwards the fake
// answers as before.
TEST(FakeBotApi, BadGatewayOutageAnswersEveryRequestUntilItEnds) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), single_try());
    TgBot::Bot stranger("1:other", fake.base_url(), single_try());

    const auto started = std::chrono::steady_clock::now();
    const auto held = held_poll_meets(bot, fake, [&] { fake.answer_bad_gateway_for(1s); });
    ASSERT_TRUE(held.failure.has_value());
    EXPECT_LT(held.after, 1s);
    fake.push_text_message({42, "Ann"}, "/list");

    for (const auto& call : std::vector<std::function<void()>>{
             [&] { bot.getApi().getMe(); }, [&] { bot.getApi().sendMessage(42, "x"); },
             [&] { bot.getApi().getUpdates(0, 100, 0); }, [&] { stranger.getApi().getMe(); }}) {
        try {
            call();
            ADD_FAILURE() << "answered during the outage";
        } catch (const TgBot::TgException& e) {
            EXPECT_EQ(std::string(e.what()), "Bad Gateway");
            EXPECT_EQ(e.errorCode(), 502);
            EXPECT_TRUE(e.passing());
        }
    }
    EXPECT_EQ(std::string(held.failure->what()), "Bad Gateway");
    for (const auto& call : fake.calls()) EXPECT_EQ(call.status, 502) << call.method;
    EXPECT_TRUE(fake.sent_texts(42).empty());

    ASSERT_TRUE(answers_within([&] { bot.getApi().getMe(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(bot.getApi().getUpdates(0, 100, 0).size(), 1u);
    EXPECT_THROW(stranger.getApi().getMe(), TgBot::TgException);
    EXPECT_EQ(fake.calls().back().status, 401);
}

// Nothing connects: the open connections are closed and the port refuses;
// afterwards the same port listens again.
TEST(FakeBotApi, RefusedConnectionsOutageListensAgainOnTheSamePort) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), single_try());
    bot.getApi().getMe();
    // A process started meanwhile does not keep the port listening.
    pid_t child = -1;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* child_argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, child_argv, environ), 0);
    const std::unique_ptr<pid_t, void (*)(pid_t*)> reaped(&child, [](pid_t* pid) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    });
    const auto accepted = fake.connections_accepted();
    const auto started = std::chrono::steady_clock::now();
    const auto held = held_poll_meets(bot, fake, [&] { fake.refuse_connections_for(1s); });
    ASSERT_TRUE(held.failure.has_value());
    EXPECT_LT(held.after, 1s);
    EXPECT_EQ(held.failure->errorCode(), 0) << held.failure->what();

    try {
        bot.getApi().getMe();
        ADD_FAILURE() << "answered during the outage";
    } catch (const TgBot::TgException& e) {
        EXPECT_EQ(e.errorCode(), 0) << e.what();
        EXPECT_TRUE(e.passing());
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), fake.port()}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    EXPECT_EQ(fake.calls("getMe").size(), 1u);

    ASSERT_TRUE(answers_within([&] { bot.getApi().getMe(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_GT(fake.connections_accepted(), accepted);
    EXPECT_EQ(fake.calls("getMe").size(), 2u);
}

}  // namespace

namespace {

// Sends with one try each; the status the fake answered.
int send_once(TgBot::Bot& bot, std::int64_t chat) {
    try {
        bot.getApi().sendMessage(chat, "t", TgBot::Retries::None);
        return 200;
    } catch (const TgBot::TgException& e) {
        return e.errorCode();
    }
}

// Off by default; once applied, a chat's burst passes and the next send
// gets a 429 with the seconds until it would pass; other chats are not
// held by it, and a group is held to its slower bucket as well.
TEST(FakeBotApi, LimitsModelRefusesSendsOverABucket) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send_once(bot, 7), 200) << "limits are off";
    fake.apply_limits();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send_once(bot, 8), 200);
    try {
        bot.getApi().sendMessage(8, "over", TgBot::Retries::None);
        FAIL() << "the send passed the chat's limit";
    } catch (const TgBot::TgException& e) {
        EXPECT_STREQ(e.what(), "Too Many Requests: retry after 1");
        EXPECT_EQ(e.retryAfter(), 1s);
    }
    EXPECT_EQ(send_once(bot, 9), 200);
    qx_test::FakeLimits group_only;
    group_only.chat_burst = 10;
    fake.apply_limits(group_only);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send_once(bot, -100), 200);
    try {
        bot.getApi().sendMessage(-100, "over", TgBot::Retries::None);
        FAIL() << "the send passed the group's limit";
    } catch (const TgBot::TgException& e) {
        EXPECT_EQ(e.retryAfter(), 3s);
    }
    EXPECT_EQ(fake.sends_over_limits(), 2U);
}

}  // namespace
