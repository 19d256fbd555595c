// sendMessage against the fake Bot API on loopback: throughput and median
// latency with 1 and 4 sending threads, over kept-alive connections and with
// a new TLS connection (resolve, connect, handshake) for every request.
//
//   bench_telegram_send [requests per thread, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_bot_api.hpp"
#include "telegram/tgbot.hpp"

namespace {
using Clock = std::chrono::steady_clock;

struct Result {
    double per_second;
    double median_us;
    double p99_us;
};

Result run(bool keep_alive, int threads, int requests_per_thread) {
    qx_test::FakeBotApi fake;
    TgBot::ClientOptions options;
    options.keepAlive = keep_alive;
    options.retries = 0;
    TgBot::Bot bot(fake.token(), fake.base_url(), options);
    bot.getApi().sendMessage(1, "warm-up");  // the trust store is loaded once, outside the figures

    std::vector<std::vector<double>> latencies(threads);
    const auto started = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            auto& mine = latencies[t];
            mine.reserve(requests_per_thread);
            const std::string text = "journal record relayed by sender " + std::to_string(t);
            for (int i = 0; i < requests_per_thread; ++i) {
                const auto before = Clock::now();
                bot.getApi().sendMessage(t + 1, text);
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            }
        });
    for (auto& sender : senders) sender.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    return {static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    // The fake's certificate is signed by the harness CA.
    setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    std::printf("%-34s %8s %12s %12s %12s\n", "sendMessage", "threads", "requests/s", "median us", "p99 us");
    for (const bool keep_alive : {true, false})
        for (const int threads : {1, 4}) {
            const auto r = run(keep_alive, threads, keep_alive ? requests : requests / 4);
            std::printf("%-34s %8d %12.0f %12.1f %12.1f\n",
                        keep_alive ? "kept-alive connections" : "new TLS connection per request", threads,
                        r.per_second, r.median_us, r.p99_us);
        }
    return 0;
}
