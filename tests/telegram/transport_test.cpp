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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// In a new network namespace, whose loopback interface starts down.
bool loopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return false;
    loopback.ifr_flags |= IFF_UP;
    const bool up = ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    ::close(control);
    return up;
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
    if (!loopbackUp()) fail("loopback up");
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

// Leaves `count` kept-alive connections idle in the client's pool: sends
// the server holds at the same time each open one.
void openIdleConnections(FakeBotApi& fake, TgBot::Bot& bot, int count) {
    fake.inject("sendMessage", FakeFault::delay(300ms), count);
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i) senders.emplace_back([&bot] { bot.getApi().sendMessage(1, "opens"); });
    for (auto& sender : senders) sender.join();
}

// Four idle connections the server then closes, and a first request on a
// new connection that it drops.
std::function<void(FakeBotApi&, TgBot::Bot&)> closedIdleConnections(FakeBotApi::IdleClose how) {
    return [how](FakeBotApi& fake, TgBot::Bot& bot) {
        openIdleConnections(fake, bot, 4);
        fake.close_open_connections(how);
        fake.inject("sendMessage", FakeFault::drop());
    };
}

struct ServerShapeCase {
    const char* name;
    bool renegotiating;                           // a TLS 1.2 server that asks for renegotiation
    std::function<void(FakeBotApi&, TgBot::Bot&)> prime;  // before the three sends
    std::size_t requests;                         // sendMessage requests the server gets for them
    std::size_t connections;                      // accepted in all; 0: not checked
};

void PrintTo(const ServerShapeCase& c, std::ostream* out) { *out << c.name; }

class ServerShape : public testing::TestWithParam<ServerShapeCase> {};

// Servers that send more than was asked for, close what the client keeps,
// or renegotiate: every send still gets its own answer, and reaches the
// server once (twice for a send whose first request the server dropped).
TEST_P(ServerShape, EverySendGetsItsOwnAnswer) {
    const auto& c = GetParam();
    FakeBotApi fake({.renegotiate = c.renegotiating});
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    c.prime(fake, bot);
    fake.clear_calls();

    std::vector<std::string> returned;
    for (const char* text : {"A", "B", "C"}) {
        try {
            returned.push_back(bot.getApi().sendMessage(5, text)->text);
        } catch (const TgBot::TgException& e) {
            returned.push_back(std::string("failed: ") + e.what());
        }
        // Whatever the server sends after the answer has arrived before the
        // next send begins.
        ASSERT_TRUE(fake.wait_for(
            [](const std::vector<FakeCall>& calls) {
                return std::all_of(calls.begin(), calls.end(),
                                   [](const FakeCall& call) { return call.written || call.status == 0; });
            },
            5s));
    }

    EXPECT_EQ(returned, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(fake.sent_texts(5), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(fake.calls("sendMessage").size(), c.requests);
    if (c.connections != 0) {
        EXPECT_EQ(fake.connections_accepted(), c.connections);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ServerShape,
    testing::Values(
        ServerShapeCase{"answer_sent_twice", false,
                        [](FakeBotApi& fake, TgBot::Bot&) { fake.inject("sendMessage", FakeFault::twice()); }, 3,
                        0},
        ServerShapeCase{"bytes_after_the_answer", false,
                        [](FakeBotApi& fake, TgBot::Bot&) {
                            fake.inject("sendMessage", FakeFault::trailing("<html>surplus</html>\r\n"));
                        },
                        3, 0},
        // The server closed the idle connections, and drops the first request
        // on a new one.
        ServerShapeCase{"idle_connections_closed", false, closedIdleConnections(FakeBotApi::IdleClose::Now), 4, 0},
        ServerShapeCase{"idle_connections_closed_as_requests_come", false,
                        closedIdleConnections(FakeBotApi::IdleClose::AtNextRequest), 4, 0},
        // The client meets the renegotiation in the middle of its next write.
        ServerShapeCase{"renegotiation", true, [](FakeBotApi&, TgBot::Bot&) {}, 3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that closes a connection while a long request is still being
// written resets it: the write fails (the process is not stopped by
// SIGPIPE), and the request goes again at once on a new connection.
TEST(Transport, ConnectionResetDuringAWriteIsRetriedAtOnce) {
    FakeBotApi fake;
    auto options = qx_test::fast_options();
    options.retryPause = 20s;
    options.requestTimeout = 120s;  // a megabyte each way is slow under the sanitizers
    TgBot::Bot bot(fake.token(), fake.base_url(), options);
    bot.getApi().sendMessage(5, "opens");
    fake.close_open_connections(FakeBotApi::IdleClose::AtNextRequest);
    fake.clear_calls();

    const std::string text(1024 * 1024, 'r');
    EXPECT_EQ(bot.getApi().sendMessage(5, text)->text, text);
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);
    EXPECT_EQ(fake.connections_accepted(), 2u);
}

struct EndlessCase {
    const char* name;
    FakeFault fault;  // goes on for 5 s
};

void PrintTo(const EndlessCase& c, std::ostream* out) { *out << c.name; }

class EndlessAnswer : public testing::TestWithParam<EndlessCase> {};

// A server that never stops sending, and never finishes an answer, holds a
// try no longer than its time-out.
TEST_P(EndlessAnswer, EndsTheTryAtItsDeadline) {
    FakeBotApi fake;
    auto options = qx_test::fast_options();
    options.requestTimeout = 300ms;
    options.retries = 0;
    TgBot::Bot bot(fake.token(), fake.base_url(), options);
    bot.getApi().getMe();  // the connection is open: the time-out is all the exchange's
    fake.inject("sendMessage", GetParam().fault);

    const auto started = std::chrono::steady_clock::now();
    try {
        bot.getApi().sendMessage(5, "t");
        FAIL() << "the send succeeded";
    } catch (const TgBot::TgException& e) {
        EXPECT_STREQ(e.what(), "The socket was closed due to a timeout");
    }
    // The server goes on for 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
}

INSTANTIATE_TEST_SUITE_P(Transport, EndlessAnswer,
                         testing::Values(EndlessCase{"interim_answers", FakeFault::interim_flood(5s)},
                                         EndlessCase{"chunks_with_extensions", FakeFault::chunk_flood(5s, 16)}),
                         [](const auto& info) { return std::string(info.param.name); });

// In a private network namespace whose TCP buffers are a few kilobytes: a
// request several times their size, whose server pauses after its head,
// goes out whole once the server reads on. Runs in a child process.
void sendThroughFullBuffers() {
    const auto fail = [](const char* step) {
        std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
        std::_Exit(2);
    };
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
    if (!loopbackUp()) fail("loopback up");
    for (const char* sysctl : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        FILE* file = std::fopen(sysctl, "w");
        if (!file || std::fputs("4096 4096 4096\n", file) < 0 || std::fclose(file) != 0) fail(sysctl);
    }

    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    bot.getApi().sendMessage(5, "opens");
    const std::string text(7000, 'w');  // a request below 8 KB
    fake.inject("sendMessage", FakeFault::stall_body(300ms));
    try {
        const auto sent = bot.getApi().sendMessage(5, text);
        const bool whole = sent->text == text && fake.sent_texts(5).size() == 2 &&
                           fake.calls("sendMessage").size() == 2 && fake.connections_accepted() == 1;
        std::fprintf(stderr, "sent %s\n", whole ? "once, whole" : "but not once on one connection");
        std::_Exit(whole ? 0 : 1);
    } catch (const TgBot::TgException& e) {
        std::fprintf(stderr, "send failed: %s\n", e.what());
        std::_Exit(3);
    }
}

TEST(Transport, WriteWaitsForFullSocketBuffers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sendThroughFullBuffers(), testing::ExitedWithCode(0), "sent once, whole");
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
