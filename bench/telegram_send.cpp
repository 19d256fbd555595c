// sendMessage against the fake Bot API, which runs in a child process so
// that its own work is not counted: this process's CPU time (getrusage)
// per request, with 1 and 4 sending threads, for our client and for a raw
// synchronous Beast loop (raw_beast_send.hpp) measured in the same run, in
// interleaved rounds; the figures are the medians of the rounds, the ratio
// the median of each round's client / raw (so that a change of the
// machine's load between rounds counts least). Then the
// cost of a new TLS connection (resolve, connect, handshake) per request.
//
//   bench_telegram_send [requests per thread and round, default 2000 [rounds, default 5]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_beast_send.hpp"
#include "fake_bot_api.hpp"
#include "pipe_io.hpp"
#include "process_cpu.hpp"
#include "telegram/tgbot.hpp"

namespace {
using Clock = std::chrono::steady_clock;

const std::string TEXT = "journal record relayed by a sender of the benchmark";

struct Figures {
    double cpu_us = 0;    // this process's CPU time per request
    double per_second = 0;
};

// Runs `send(thread, requests)` on `threads` threads at once; CPU and wall
// time around the whole loop.
Figures measure(int threads, int requests, const std::function<bool(int, int)>& send) {
    std::atomic<bool> ok{true};
    const double cpu_before = own_cpu_seconds();
    const auto started = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            if (!send(t, requests)) ok = false;
        });
    for (auto& sender : senders) sender.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = own_cpu_seconds() - cpu_before;
    if (!ok) {
        std::fprintf(stderr, "a request failed\n");
        std::exit(1);
    }
    const double total = static_cast<double>(threads) * requests;
    return {cpu / total * 1e6, total / seconds};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The child: the fake Bot API, until the parent closes the pipe.
[[noreturn]] void serve_fake(int port_fd, int quit_fd) {
    {
        qx_test::FakeBotApi fake;
        const unsigned short port = fake.port();
        if (!write_all(port_fd, &port, sizeof port)) _exit(1);
        close(port_fd);
        char byte;
        while (read(quit_fd, &byte, 1) > 0) {
        }
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const Child child = fork_child(serve_fake);
    if (child.pid < 0) return 1;
    unsigned short port = 0;
    if (!read_all(child.from_child, &port, sizeof port)) {
        std::fprintf(stderr, "the fake Bot API did not start\n");
        return 1;
    }

    // The fake's certificate is signed by the harness CA.
    setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);
    const std::string token = qx_test::FakeBotApiOptions().token;
    const std::string base_url = "https://localhost:" + std::to_string(port);

    std::printf("sendMessage over kept-alive connections, fake Bot API in another process;\n"
                "%d requests per thread and round, medians of %d interleaved rounds\n\n",
                requests, rounds);
    std::printf("%8s %14s %14s %8s %14s %14s\n", "threads", "client CPU us", "raw CPU us", "ratio", "client req/s",
                "raw req/s");
    for (const int threads : {1, 4}) {
        TgBot::ClientOptions options;
        options.retries = 0;
        TgBot::Bot bot(token, base_url, options);
        const auto client = [&](int t, int n) {
            for (int i = 0; i < n; ++i) bot.getApi().sendMessage(t + 1, TEXT);
            return true;
        };
        std::vector<std::unique_ptr<qx_bench::RawBeastSender>> raw_senders;
        for (int t = 0; t < threads; ++t) raw_senders.push_back(std::make_unique<qx_bench::RawBeastSender>(port, token));
        const auto raw = [&](int t, int n) { return raw_senders[t]->send(t + 1, TEXT, n); };
        // Connections opened and the code warm, outside the figures.
        measure(threads, 200, client);
        measure(threads, 200, raw);

        std::vector<double> client_cpu, raw_cpu, ratio, client_rate, raw_rate;
        for (int round = 0; round < rounds; ++round) {
            const auto c = measure(threads, requests, client);
            const auto r = measure(threads, requests, raw);
            client_cpu.push_back(c.cpu_us);
            client_rate.push_back(c.per_second);
            raw_cpu.push_back(r.cpu_us);
            raw_rate.push_back(r.per_second);
            ratio.push_back(c.cpu_us / r.cpu_us);
        }
        std::printf("%8d %14.1f %14.1f %8.2f %14.0f %14.0f\n", threads, median(client_cpu), median(raw_cpu),
                    median(ratio), median(client_rate), median(raw_rate));
    }

    std::printf("\nsendMessage with a new TLS connection per request (client only)\n");
    std::printf("%8s %14s %14s\n", "threads", "client CPU us", "client req/s");
    for (const int threads : {1, 4}) {
        TgBot::ClientOptions options;
        options.retries = 0;
        options.keepAlive = false;
        TgBot::Bot bot(token, base_url, options);
        const auto client = [&](int t, int n) {
            for (int i = 0; i < n; ++i) bot.getApi().sendMessage(t + 1, TEXT);
            return true;
        };
        measure(threads, 20, client);
        const auto f = measure(threads, std::max(1, requests / 4), client);
        std::printf("%8d %14.1f %14.0f\n", threads, f.cpu_us, f.per_second);
    }

    close(child.to_child);
    waitpid(child.pid, nullptr, 0);
    return 0;
}
