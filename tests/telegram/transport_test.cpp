// The transport: certificate checks, kept-alive connections, and requests
// of several threads running at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "scripted_tls_server.hpp"
#include "telegram/connection_pool.hpp"
#include "telegram/endpoint.hpp"
#include "telegram/tgbot.hpp"

namespace {
using namespace std::chrono_literals;
using qx_test::FakeBotApi;
using qx_test::FakeCall;
using qx_test::FakeFault;
using qx_test::ScriptedTlsOptions;
using qx_test::ScriptedTlsServer;
using Reply = ScriptedTlsOptions::Reply;
using Clock = std::chrono::steady_clock;

std::string certificate(const char* name) { return std::string(qx_test::CERT_DIR) + "/" + name; }

struct ServerCase {
    const char* name;
    std::string cert;
    std::string key;
    bool by_address;  // https://127.0.0.1:port instead of https://localhost:port
    const char* refusal;  // the text a refused certificate gives; null: trusted
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class ServerCertificate : public testing::TestWithParam<ServerCase> {};

constexpr const char* MISMATCH = "certificate verify failed (hostname mismatch)";

// Only a server whose chain leads to a trusted CA and whose certificate
// names the host asked for in its subjectAltName gets a request; a refusal
// says why.
TEST_P(ServerCertificate, IsVerified) {
    const auto& c = GetParam();
    FakeBotApi fake({.cert_file = c.cert, .key_file = c.key});
    auto options = qx_test::fast_options();
    options.retries = 0;
    const std::string address =
        c.by_address ? "https://127.0.0.1:" + std::to_string(fake.port()) : fake.base_url();
    TgBot::Bot bot(fake.token(), address, options);

    if (!c.refusal) {
        EXPECT_EQ(bot.getApi().getMe()->username, fake.bot_username());
        return;
    }
    try {
        bot.getApi().getMe();
        FAIL() << "the server was accepted";
    } catch (const TgBot::TgException& e) {
        EXPECT_STREQ(e.what(), c.refusal);
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(fake.connections_accepted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ServerCertificate,
    testing::Values(
        ServerCase{"localhost", qx_test::LOCALHOST_CERT, qx_test::LOCALHOST_KEY, false, nullptr},
        ServerCase{"loopback_address", qx_test::LOCALHOST_CERT, qx_test::LOCALHOST_KEY, true, nullptr},
        ServerCase{"issued_for_another_name", qx_test::OTHERNAME_CERT, qx_test::OTHERNAME_KEY, false, MISMATCH},
        ServerCase{"another_name_by_address", qx_test::OTHERNAME_CERT, qx_test::OTHERNAME_KEY, true,
                   "certificate verify failed (IP address mismatch)"},
        // The subject's common name is no name of the host (RFC 9110 4.3.4).
        ServerCase{"host_in_the_common_name_only", certificate("cnonly.crt"), certificate("cnonly.key"), false,
                   MISMATCH},
        ServerCase{"expired", certificate("expired.crt"), certificate("expired.key"), false,
                   "certificate verify failed (certificate has expired)"},
        ServerCase{"unknown_issuer", certificate("otherca.crt"), certificate("otherca.key"), false,
                   "certificate verify failed (unable to get local issuer certificate)"},
        ServerCase{"self_signed", qx_test::SELFSIGNED_CERT, qx_test::SELFSIGNED_KEY, false,
                   "certificate verify failed (self-signed certificate)"}),
    [](const auto& info) { return std::string(info.param.name); });

// For the tests that run in a child process: a step that failed ends it.
[[noreturn]] void failedStep(const char* step) {
    std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
    std::_Exit(2);
}

// Namespaces of this process's own (`which`: CLONE_NEW* flags, the mount
// namespace among them), whose mounts the rest of the system does not see.
void enterPrivateNamespaces(int which) {
    if (::unshare(which) != 0) failedStep("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failedStep("mount private");
}

// `target` reads as `contents` from now on, in this mount namespace.
void bindFileOver(const char* target, const std::string& contents) {
    char file[] = "/tmp/qx-bound-XXXXXX";
    const int fd = ::mkstemp(file);
    if (fd < 0 || ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
        failedStep(target);
    ::close(fd);
    if (::mount(file, target, nullptr, MS_BIND, nullptr) != 0) failedStep(target);
    ::unlink(file);
}

// In a private mount namespace whose /etc/hosts gives "api.qx-zorvo.test"
// to 127.0.0.1, a server whose certificate names "*.qx-zorvo.test" in its
// common name alone is refused like one for another name. Runs in a child
// process (the namespace would otherwise be the whole test program's).
void connectToCommonNameWildcard() {
    enterPrivateNamespaces(CLONE_NEWNS);
    bindFileOver("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 api.qx-zorvo.test\n");

    FakeBotApi fake({.cert_file = certificate("cnwildcard.crt"), .key_file = certificate("cnwildcard.key")});
    auto options = qx_test::fast_options();
    options.retries = 0;
    TgBot::Bot bot(fake.token(), "https://api.qx-zorvo.test:" + std::to_string(fake.port()), options);
    try {
        bot.getApi().getMe();
    } catch (const TgBot::TgException& e) {
        std::fprintf(stderr, "refused: %s\n", e.what());
        std::_Exit(fake.calls().empty() ? 0 : 1);
    }
    std::fprintf(stderr, "accepted\n");
    std::_Exit(3);
}

TEST(Transport, CommonNameWildcardIsNoNameOfTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(connectToCommonNameWildcard(), testing::ExitedWithCode(0),
                "refused: certificate verify failed \\(hostname mismatch\\)");
}

// The client's end of a connection to `port` in this process: the socket
// whose peer is it.
int clientSocketTo(unsigned short port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// A request or a TLS record sent in two pieces does not wait for the
// server's delayed acknowledgement of the first.
TEST(Transport, BotApiSocketSendsWithoutDelay) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    bot.getApi().getMe();

    const int fd = clientSocketTo(fake.port());
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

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
    enterPrivateNamespaces(CLONE_NEWNET | CLONE_NEWNS);
    if (!loopbackUp()) failedStep("loopback up");
    const int nameServer = ::socket(AF_INET, SOCK_DGRAM, 0);  // bound, never read
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(nameServer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) failedStep("bind port 53");
    bindFileOver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:4\n");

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
    if (::unshare(CLONE_NEWNET) != 0) failedStep("unshare");
    if (!loopbackUp()) failedStep("loopback up");
    for (const char* sysctl : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        FILE* file = std::fopen(sysctl, "w");
        if (!file || std::fputs("4096 4096 4096\n", file) < 0 || std::fclose(file) != 0) failedStep(sysctl);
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

// How late a try may end after its deadline.
constexpr auto DEADLINE_SLACK = 10ms;

// A request for the scripted server, with a body of `size` bytes.
std::string request(std::size_t size = 2) {
    return "POST /bot123456:QX-test_token/getMe HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(size) + "\r\n\r\n" + std::string(size, ' ');
}

// While it lives, the thread that made it gets a signal every 100 ms, from a
// handler installed without SA_RESTART: every wait it is in ends with EINTR.
class SignalsEvery100ms {
public:
    SignalsEvery100ms() : target_(::pthread_self()) {
        struct sigaction caught {};
        caught.sa_handler = [](int) {};
        sigemptyset(&caught.sa_mask);
        caught.sa_flags = 0;
        ::sigaction(SIGUSR1, &caught, &before_);
        sender_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!wake_.wait_for(lock, 100ms, [this] { return stopped_; })) ::pthread_kill(target_, SIGUSR1);
        });
    }
    ~SignalsEvery100ms() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        sender_.join();
        ::sigaction(SIGUSR1, &before_, nullptr);
    }

private:
    const pthread_t target_;
    struct sigaction before_ {};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread sender_;
};

struct DeadlineCase {
    const char* name;
    ScriptedTlsOptions server;
    // A first try on the connection, answered at once, with this time-out;
    // 0: none.
    std::chrono::milliseconds before;
    std::chrono::milliseconds timeout;  // of the try that must end by its deadline
    std::size_t body;                   // of its request
    bool signals;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

class TryDeadline : public testing::TestWithParam<DeadlineCase> {};

// However the server paces its bytes or drains ours, and whatever a signal
// does, a try ends within a few milliseconds of its deadline, as a time-out.
TEST_P(TryDeadline, EndsTheTryByItsDeadline) {
    const auto& c = GetParam();
    ScriptedTlsServer server(c.server);
    TgBot::ConnectionPool pool(TgBot::parseBaseUrl(server.base_url()));
    boost::system::error_code ec;
    auto connection = pool.open(Clock::now() + 10s, ec);
    ASSERT_TRUE(connection) << ec.message();
    if (c.before.count() != 0) {
        ASSERT_FALSE(connection->exchange(request(), Clock::now() + c.before));
        ASSERT_EQ(connection->answer().status, 200);
    }
    const std::string sent = request(c.body);

    std::optional<SignalsEvery100ms> signals;
    if (c.signals) signals.emplace();
    const auto deadline = Clock::now() + c.timeout;
    ec = connection->exchange(sent, deadline);
    const auto ended = Clock::now();
    signals.reset();

    EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
    EXPECT_LT(ended - deadline, DEADLINE_SLACK)
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - deadline).count() << " ms late";
}

ScriptedTlsOptions replying(std::vector<Reply> replies, std::chrono::milliseconds pause = 0ms) {
    ScriptedTlsOptions options;
    options.replies = std::move(replies);
    options.pause = pause;
    return options;
}

ScriptedTlsOptions drainingSlowly() {
    ScriptedTlsOptions options;
    options.drain_bytes = 4096;
    options.pace = 5ms;
    options.give_up_after = 3s;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Transport, TryDeadline,
    testing::Values(
        // Each byte comes well within any wait, and a record is whole only
        // after seconds.
        DeadlineCase{"answer_trickled_a_byte_at_a_time", replying({Reply::Trickled}), 0ms, 300ms, 2, false},
        // The socket takes the request a little at a time, far slower than
        // it is written.
        DeadlineCase{"request_drained_slowly", drainingSlowly(), 0ms, 300ms, 16 * 1024 * 1024, false},
        // The answer's head comes with most of the try gone; a longer try
        // went before it on the same connection.
        DeadlineCase{"stall_after_the_head", replying({Reply::Normal, Reply::HeadThenStall}, 400ms), 1s, 800ms, 2,
                     false},
        DeadlineCase{"no_answer_and_a_signal_every_100ms", replying({Reply::Silent}), 0ms, 500ms, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS 1.3 session tickets and key updates on a kept connection, after each
// answer, are taken in: every call goes on the one connection.
TEST(Transport, RecordsWithoutDataKeepTheConnection) {
    ScriptedTlsOptions scripted;
    scripted.control_records_after_answer = true;
    ScriptedTlsServer server(scripted);
    auto options = qx_test::fast_options();
    options.retries = 0;
    TgBot::Bot bot("123456:QX-test_token", server.base_url(), options);

    constexpr std::size_t CALLS = 10;
    for (std::size_t i = 1; i <= CALLS; ++i) {
        EXPECT_EQ(bot.getApi().getMe()->username, "scripted_bot");
        // The records have gone out before the next call takes the
        // connection.
        ASSERT_TRUE(server.wait_for_answers(i, 5s));
    }
    EXPECT_EQ(server.requests_read(), CALLS);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

}  // namespace
