// The transport: certificate checks, kept-alive connections, and requests
// of several threads running at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "telegram/tgbot.hpp"

namespace {
using namespace std::chrono_literals;
using qx_test::FakeBotApi;
using qx_test::FakeCall;
using qx_test::FakeFault;
using testing::HasSubstr;

struct ServerCase {
    const char* name;
    const char* cert;
    const char* key;
    bool by_address;  // https://127.0.0.1:port instead of https://localhost:port
    bool trusted;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class ServerCertificate : public testing::TestWithParam<ServerCase> {};

// Only a server whose chain leads to a trusted CA and whose certificate
// names the host asked for gets a request.
TEST_P(ServerCertificate, IsVerified) {
    const auto& c = GetParam();
    FakeBotApi fake({.cert_file = c.cert, .key_file = c.key});
    auto options = qx_test::fast_options();
    options.retries = 0;
    const std::string address =
        c.by_address ? "https://127.0.0.1:" + std::to_string(fake.port()) : fake.base_url();
    TgBot::Bot bot(fake.token(), address, options);

    if (c.trusted) {
        EXPECT_EQ(bot.getApi().getMe()->username, fake.bot_username());
        return;
    }
    try {
        bot.getApi().getMe();
        FAIL() << "the server was accepted";
    } catch (const TgBot::TgException& e) {
        EXPECT_THAT(e.what(), HasSubstr("certificate verify failed"));
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ServerCertificate,
    testing::Values(
        ServerCase{"localhost", qx_test::LOCALHOST_CERT, qx_test::LOCALHOST_KEY, false, true},
        ServerCase{"loopback_address", qx_test::LOCALHOST_CERT, qx_test::LOCALHOST_KEY, true, true},
        ServerCase{"issued_for_another_name", qx_test::OTHERNAME_CERT, qx_test::OTHERNAME_KEY, false, false},
        ServerCase{"another_name_by_address", qx_test::OTHERNAME_CERT, qx_test::OTHERNAME_KEY, true, false},
        ServerCase{"self_signed", qx_test::SELFSIGNED_CERT, qx_test::SELFSIGNED_KEY, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transport, RequestsShareOneKeptAliveConnection) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());

    bot.getApi().getMe();
    for (int i = 0; i < 20; ++i) bot.getApi().sendMessage(1, "m" + std::to_string(i));
    bot.getApi().getUpdates(0, 100, 0);

    EXPECT_EQ(fake.calls().size(), 22u);
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST(Transport, WithoutKeepAliveEveryRequestConnects) {
    FakeBotApi fake;
    auto options = qx_test::fast_options();
    options.keepAlive = false;
    TgBot::Bot bot(fake.token(), fake.base_url(), options);

    for (int i = 0; i < 3; ++i) bot.getApi().sendMessage(1, "m");

    EXPECT_EQ(fake.sent_texts(1).size(), 3u);
    EXPECT_EQ(fake.connections_accepted(), 3u);
}

// The long poll the server holds for 10 s does not hold back a send from
// another thread.
TEST(Transport, SendCompletesWhileALongPollIsPending) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    TgBot::TgLongPoll longPoll(bot, 100, 10);
    bot.getApi().getMe();  // a kept-alive connection exists: the poll takes it

    auto poll = std::async(std::launch::async, [&] { return bot.getApi().getUpdates(0, 100, 10); });
    ASSERT_TRUE(fake.wait_for([](const std::vector<FakeCall>& calls) { return calls.size() == 2; }, 5s));

    const auto started = std::chrono::steady_clock::now();
    bot.getApi().sendMessage(3, "while polling");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const auto polls = fake.calls("getUpdates");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].status, 0) << "the long poll was answered before the send completed";
    EXPECT_LT(elapsed, 1s);
    EXPECT_EQ(fake.sent_texts(3), std::vector<std::string>{"while polling"});

    fake.push_text_message(3, "ends the poll");
    EXPECT_EQ(poll.get().size(), 1u);
}

// Four sends held 2 s each by the server are all in flight at once.
TEST(Transport, SendsOfSeveralThreadsRunAtOnce) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    fake.inject("sendMessage", FakeFault::delay(2s), 4);

    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) senders.emplace_back([&bot, i] { bot.getApi().sendMessage(i, "held"); });
    const bool together = fake.wait_for([](const std::vector<FakeCall>& calls) { return calls.size() == 4; }, 1900ms);
    const auto calls = fake.calls();
    for (auto& sender : senders) sender.join();

    EXPECT_TRUE(together) << "only " << calls.size() << " of 4 sends reached the server within the delay";
    for (const auto& call : calls) EXPECT_EQ(call.status, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fake.sent_texts(i), std::vector<std::string>{"held"});
}

TEST(Transport, ManyThreadsManySends) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    constexpr int THREADS = 8;
    constexpr int SENDS = 25;

    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t)
        senders.emplace_back([&bot, t] {
            for (int i = 0; i < SENDS; ++i) bot.getApi().sendMessage(t, std::to_string(i));
        });
    for (auto& sender : senders) sender.join();

    for (int t = 0; t < THREADS; ++t) {
        const auto texts = fake.sent_texts(t);
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(SENDS));
        for (int i = 0; i < SENDS; ++i) EXPECT_EQ(texts[i], std::to_string(i));
    }
    EXPECT_LE(fake.connections_accepted(), static_cast<std::size_t>(THREADS));
}

}  // namespace
