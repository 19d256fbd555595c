// Idle cost of running IPN clients: N clients (100 by default), each connected
// to a fake core of its own, nothing sent for a while (60 s by default); the
// CPU time this process spends meanwhile, as CPU seconds per minute, and its
// resident memory. The fake cores run in a child process, so that their own
// cost (answering the clients' keep-alive pings) is counted apart.
//
//   bench_ipn_client_idle [seconds [clients]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cert_paths.hpp"
#include "common/console.hpp"
#include "fake_core.hpp"
#include "ipn/client.hpp"
#include "pipe_io.hpp"
#include "process_cpu.hpp"

namespace {

// A line of /proc/self/status such as "VmRSS:" or "Threads:", as a number.
long status_value(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The child: starts the fake cores, reports their ports, and keeps them until
// the parent closes its end of the pipe.
[[noreturn]] void serve_fake_cores(int clients, int ports_fd, int quit_fd) {
  std::vector<std::unique_ptr<qx_test::FakeCore>> cores;
  for (int i = 0; i < clients; ++i) {
    cores.push_back(std::make_unique<qx_test::FakeCore>());
    const unsigned short port = cores.back()->port();
    if (write(ports_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(1);
  }
  close(ports_fd);
  char byte;
  while (read(quit_fd, &byte, 1) > 0) {
  }
  cores.clear();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 100;
  if (seconds <= 0 || clients <= 0) {
    std::cerr << "usage: bench_ipn_client_idle [seconds [clients]]\n";
    return 2;
  }
  setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);

  const Child child = fork_child([clients](int ports, int quit) { serve_fake_cores(clients, ports, quit); });
  if (child.pid < 0) return 1;

  std::vector<unsigned short> core_ports(static_cast<std::size_t>(clients));
  for (auto& port : core_ports) {
    if (!read_all(child.from_child, &port, sizeof port)) {
      std::cerr << "the fake cores did not start\n";
      return 1;
    }
  }

  // The clients' connection log lines are not part of the figure.
  std::ostringstream sink;
  std::streambuf* terminal;
  {
    std::lock_guard lock(quvix::console::stdout_mtx);
    terminal = std::cout.rdbuf(sink.rdbuf());
  }

  const long rss_before = status_value("VmRSS:");
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::vector<std::unique_ptr<quvix::ipn::Client>> running;
  for (const unsigned short port : core_ports) {
    running.push_back(std::make_unique<quvix::ipn::Client>(quvix::application::ZORVO, "zorvo",
                                                           "localhost", port, "zorvo", "", ""));
    running.back()->hook_on_connected_callback([&](quvix::ipn::Client*) { ++connected; });
    running.back()->hook_on_disconnected_callback([&](quvix::ipn::Client*) { ++disconnected; });
    running.back()->run();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (connected < clients && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (connected < clients) {
    std::cerr << "only " << connected << " of " << clients << " clients connected\n";
    return 1;
  }
  // Let the connection set-up settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const double own_start = own_cpu_seconds();
  const double cores_start = process_cpu_seconds(child.pid).total();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double own = own_cpu_seconds() - own_start;
  const double cores = process_cpu_seconds(child.pid).total() - cores_start;
  const long rss_after = status_value("VmRSS:");
  const long threads = status_value("Threads:");
  const int drops = disconnected;

  running.clear();
  {
    std::lock_guard lock(quvix::console::stdout_mtx);
    std::cout.rdbuf(terminal);
  }
  close(child.to_child);
  waitpid(child.pid, nullptr, 0);

  std::printf("idle IPN clients: %d, measured for %.1f s, disconnections meanwhile: %d\n", clients,
              elapsed, drops);
  std::printf("  clients' process: %.3f CPU s per minute (%.2f ms per client per minute)\n",
              own * 60.0 / elapsed, own * 60.0 / elapsed * 1000.0 / clients);
  std::printf("  fake cores' process: %.3f CPU s per minute\n", cores * 60.0 / elapsed);
  std::printf("  resident memory: %ld kB before the clients, %ld kB with them (%.1f kB per client)\n",
              rss_before, rss_after,
              static_cast<double>(rss_after - rss_before) / static_cast<double>(clients));
  std::printf("  threads: %ld\n", threads);
  return 0;
}
