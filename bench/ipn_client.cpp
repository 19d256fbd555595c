// Journal records from a fake core through one IPN client to a subscription
// callback: the CPU the client's process spends per record. The fake core
// runs in a child process, so its sending is not in the figure; the figure is
// the CPU time (user + system, every thread) of the client's process alone.
//
//   bench_ipn_client [records [rounds]]   (default 200000 records, 3 rounds)
//
// Two ways of sending: in bursts (the fake core queues all records at once,
// as a busy core does) and one at a time (each record waits until the one
// before has reached the callback, as records trickle in from a quiet core:
// every record then costs its own wake-ups).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/typical_record.hpp"
#include "cert_paths.hpp"
#include "common/console.hpp"
#include "fake_core.hpp"
#include "ipn/client.hpp"
#include "ipn/journal_event.hpp"
#include "pipe_io.hpp"
#include "process_cpu.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The child: one fake core; reports its port, then sends as many records as
// each request from the parent asks for, until the parent closes the pipe.
[[noreturn]] void serve_fake_core(int port_fd, int request_fd) {
  const std::string wire = qx_test::wire::journal(qx_bench::RECORD);
  {
    qx_test::FakeCore core;
    const unsigned short port = core.port();
    if (!write_all(port_fd, &port, sizeof port)) _exit(1);
    close(port_fd);
    std::uint64_t count = 0;
    while (read_all(request_fd, &count, sizeof count))
      for (std::uint64_t i = 0; i < count; ++i) core.push(wire);
  }
  _exit(0);
}

class Receiver {
 public:
  void on_connected() {
    { std::lock_guard lock(mtx_); connected_ = true; }
    cv_.notify_one();
  }
  bool wait_connected() {
    std::unique_lock lock(mtx_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_; });
  }
  void on_record() {
    if (++delivered_ >= target_.load()) {
      { std::lock_guard lock(mtx_); }
      cv_.notify_one();
    }
  }
  // Asks the fake core for `count` records and returns once all have reached
  // the callback, or false after the timeout.
  bool receive(int request_fd, std::uint64_t count) {
    target_ = delivered_.load() + count;
    if (!write_all(request_fd, &count, sizeof count)) return false;
    std::unique_lock lock(mtx_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return delivered_.load() >= target_.load(); });
  }

 private:
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
  std::mutex mtx_;
  std::condition_variable cv_;
  bool connected_ = false;
};

struct Round {
  double wall = 0;
  double cpu = 0;
};

void report(const char* what, std::uint64_t records, std::vector<Round> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.cpu < b.cpu; });
  const Round& median = rounds[rounds.size() / 2];
  const double n = static_cast<double>(records);
  std::printf("  %-13s %8llu records: client CPU %.2f us per record = %.0f records/s per core of client CPU"
              " (wall %.0f records/s; CPU per record over the rounds %.2f..%.2f us)\n",
              what, static_cast<unsigned long long>(records), median.cpu / n * 1e6, n / median.cpu,
              n / median.wall, rounds.front().cpu / n * 1e6, rounds.back().cpu / n * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const long records_arg = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (records_arg <= 0 || rounds <= 0) {
    std::cerr << "usage: bench_ipn_client [records [rounds]]\n";
    return 2;
  }
  const auto records = static_cast<std::uint64_t>(records_arg);
  // The fake core's certificate is issued by the harness CA.
  setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);

  const Child child = fork_child(serve_fake_core);
  if (child.pid < 0) return 1;
  unsigned short port = 0;
  if (!read_all(child.from_child, &port, sizeof port)) {
    std::cerr << "the fake core did not start\n";
    return 1;
  }

  // The client's connection log lines are not part of the figures.
  std::ostringstream sink;
  std::streambuf* terminal;
  {
    std::lock_guard lock(quvix::console::stdout_mtx);
    terminal = std::cout.rdbuf(sink.rdbuf());
  }

  Receiver receiver;
  int status = 0;
  {
    quvix::ipn::Client client(quvix::application::ZORVO, "zorvo", "localhost", port, "zorvo", "", "");
    client.subscribe(quvix::journal::IPN_BroadcastJournalEvent::topic,
                     [&](quvix::ipn::Client*, std::shared_ptr<quvix::ipn::RawEvent> event) {
                       if (!event->payload.empty()) receiver.on_record();
                     });
    client.hook_on_connected_callback([&](quvix::ipn::Client*) { receiver.on_connected(); });
    client.run();

    // The first records warm the client up.
    std::vector<Round> burst, single;
    if (!receiver.wait_connected() || !receiver.receive(child.to_child, 1000)) {
      status = 1;
    } else {
      for (int r = 0; r < rounds && status == 0; ++r) {
        const double cpu = own_cpu_seconds();
        const auto start = Clock::now();
        if (!receiver.receive(child.to_child, records)) status = 1;
        burst.push_back({std::chrono::duration<double>(Clock::now() - start).count(), own_cpu_seconds() - cpu});
      }
      const std::uint64_t one_by_one = std::max<std::uint64_t>(records / 100, 100);
      for (int r = 0; r < rounds && status == 0; ++r) {
        const double cpu = own_cpu_seconds();
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < one_by_one && status == 0; ++i)
          if (!receiver.receive(child.to_child, 1)) status = 1;
        single.push_back({std::chrono::duration<double>(Clock::now() - start).count(), own_cpu_seconds() - cpu});
      }
      {
        std::lock_guard lock(quvix::console::stdout_mtx);
        std::cout.rdbuf(terminal);
      }
      if (status == 0) {
        std::printf("journal records of %zu bytes through one IPN client, fake core in another process,"
                    " median of %d rounds:\n",
                    qx_bench::RECORD.size(), rounds);
        report("in bursts", records, burst);
        report("one at a time", one_by_one, single);
      }
      std::lock_guard lock(quvix::console::stdout_mtx);
      terminal = std::cout.rdbuf(sink.rdbuf());
    }
  }
  {
    std::lock_guard lock(quvix::console::stdout_mtx);
    std::cout.rdbuf(terminal);
  }
  if (status != 0)
    std::cerr << "records went missing (the client did not connect or lost its connection):\n" << sink.str();
  close(child.to_child);
  waitpid(child.pid, nullptr, 0);
  return status;
}
