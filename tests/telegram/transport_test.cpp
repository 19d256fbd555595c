// The transport: certificate checks, kept-alive connections, and requests
// of several threads running at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Interim (1xx) answers, any number of them, come before the final answer:
// each request reaches the server once and returns its own answer, and the
// connection stays in step.
TEST(Transport, InterimAnswersAreReadPast) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    fake.inject("sendMessage", FakeFault::interim({100}));
    fake.inject("sendMessage", FakeFault::interim({103}));
    fake.inject("sendMessage", FakeFault::interim({100, 103, 103}));
    const auto first = fake.push_text_message(1, "update");
    fake.inject("getUpdates", FakeFault::interim({100}));

    std::vector<std::string> returned;
    for (const char* text : {"A", "B", "C"}) returned.push_back(bot.getApi().sendMessage(5, text)->text);
    const auto updates = bot.getApi().getUpdates(0, 100, 0);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->updateId, first);
    EXPECT_TRUE(bot.getApi().getUpdates(first + 1, 100, 0).empty());

    EXPECT_EQ(returned, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(fake.sent_texts(5), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(fake.calls("getUpdates").size(), 2u);
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

// In a private network namespace whose only name server reads queries and
// never answers: the request ends at its deadline, not at the system
// resolver's time-outs (here 4 x 5 s). Runs in a child process (the
// namespaces would otherwise be the whole test program's).
void resolveWithSilentNameServer() {
    const auto fail = [](const char* step) {
        std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
        std::_Exit(2);
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) fail("loopback flags");
    loopback.ifr_flags |= IFF_UP;
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) fail("loopback up");
    const int nameServer = ::socket(AF_INET, SOCK_DGRAM, 0);  // bound, never read
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(nameServer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind port 53");
    char resolvConf[] = "/tmp/qx-resolv-XXXXXX";
    const int file = ::mkstemp(resolvConf);
    const std::string conf = "nameserver 127.0.0.1\noptions timeout:5 attempts:4\n";
    if (file < 0 || ::write(file, conf.data(), conf.size()) != static_cast<ssize_t>(conf.size())) fail("resolv.conf");
    ::close(file);
    if (::mount(resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("mount resolv.conf");
    ::unlink(resolvConf);

    auto options = qx_test::fast_options();
    options.requestTimeout = 300ms;
    options.retries = 0;
    TgBot::Bot bot("123456:QX-test_token", "https://bot-api.qx-zorvo.test", options);
    const auto started = std::chrono::steady_clock::now();
    try {
        bot.getApi().getMe();
    } catch (const TgBot::TgException& e) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::fprintf(stderr, "getMe failed after %lld ms: %s\n", static_cast<long long>(ms.count()), e.what());
        std::_Exit(ms < 2s ? 0 : 1);
    }
    std::fprintf(stderr, "getMe succeeded\n");
    std::_Exit(3);
}

TEST(Transport, NameResolutionEndsAtTheDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(resolveWithSilentNameServer(), testing::ExitedWithCode(0),
                "getMe failed after [0-9]+ ms: name resolution timed out");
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
