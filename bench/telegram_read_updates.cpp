// getUpdates against the fake Bot API (in a process of its own, so that its
// work is not counted): this process's CPU time (getrusage) per call for an
// answer of 100 text messages, and for an empty answer over the same
// kept-alive connection, in interleaved rounds. The difference is what
// reading the 100 messages costs the client; the figures are medians of the
// rounds (the difference the median of each round's own difference).
//
//   bench_telegram_read_updates [calls per round, default 2000 [rounds, default 7]]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_bot_api.hpp"
#include "pipe_io.hpp"
#include "process_cpu.hpp"
#include "telegram/tgbot.hpp"

namespace {

constexpr int MESSAGES = 100;

// Journal texts as the bot's chats send them: some non-ASCII, a quote.
std::string text_of(int i) {
    return "Zone N" + std::to_string(i % 7) + ": door \"north-wing\" released for 5 s — badge 00" +
           std::to_string(4200 + i) + " (J. Smith)";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The child: one fake holding 100 unconfirmed text messages (asked with
// offset 0 it answers all of them every time) and one holding none, until
// the parent closes the pipe.
[[noreturn]] void serve_fakes(int port_fd, int quit_fd) {
    {
        qx_test::FakeBotApi full, empty;
        for (int i = 0; i < MESSAGES; ++i) full.push_text_message({-1001234567890 - i % 3, "Ann", "ann"}, text_of(i));
        const unsigned short ports[2] = {full.port(), empty.port()};
        if (!write_all(port_fd, ports, sizeof ports)) _exit(1);
        close(port_fd);
        char byte;
        while (read(quit_fd, &byte, 1) > 0) {
        }
    }
    _exit(0);
}

// CPU microseconds per getUpdates call; exits when an answer is not the
// `expected` number of text messages.
double cpu_per_call(TgBot::Bot& bot, int calls, std::size_t expected) {
    const double before = own_cpu_seconds();
    for (int i = 0; i < calls; ++i) {
        const auto updates = bot.getApi().getUpdates(0, 100, 0);
        if (updates.size() != expected || (expected > 0 && !updates.back()->message)) {
            std::fprintf(stderr, "getUpdates answered %zu updates, not %zu text messages\n", updates.size(), expected);
            std::exit(1);
        }
    }
    return (own_cpu_seconds() - before) / calls * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    const Child child = fork_child(serve_fakes);
    if (child.pid < 0) return 1;
    unsigned short ports[2] = {0, 0};
    if (!read_all(child.from_child, ports, sizeof ports)) {
        std::fprintf(stderr, "the fake Bot API did not start\n");
        return 1;
    }

    // The fakes' certificate is signed by the harness CA.
    setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);
    const std::string token = qx_test::FakeBotApiOptions().token;
    TgBot::ClientOptions options;
    options.retries = 0;
    TgBot::Bot full(token, "https://localhost:" + std::to_string(ports[0]), options);
    TgBot::Bot empty(token, "https://localhost:" + std::to_string(ports[1]), options);

    // Connections opened and the code warm, outside the figures.
    cpu_per_call(full, 100, MESSAGES);
    cpu_per_call(empty, 100, 0);

    std::vector<double> full_cpu, empty_cpu, reading;
    for (int round = 0; round < rounds; ++round) {
        const double f = cpu_per_call(full, calls, MESSAGES);
        const double e = cpu_per_call(empty, calls, 0);
        full_cpu.push_back(f);
        empty_cpu.push_back(e);
        reading.push_back(f - e);
    }
    std::printf("getUpdates over a kept-alive connection, fake Bot API in another process;\n"
                "%d calls per round, medians of %d interleaved rounds, client CPU us per call\n\n",
                calls, rounds);
    std::printf("%24s %12.1f\n", "100 text messages", median(full_cpu));
    std::printf("%24s %12.1f\n", "empty answer", median(empty_cpu));
    std::printf("%24s %12.1f\n", "reading the 100", median(reading));

    close(child.to_child);
    waitpid(child.pid, nullptr, 0);
    return 0;
}
