// End-to-end figures of the real qx-zorvo binary on loopback:
//   1. latency from a journal record leaving the fake core to its sendMessage
//      arriving at the fake Bot API, 3 authorized chats, 1 record a second
//      (median and 99th percentile over every chat's message), timed on the
//      wire and, as a cross-check, through the harness's own threads. One a
//      second is what Telegram lets a private chat receive for long; a
//      faster stream only waits in the chats' queues;
//   2. start-up of the service with 0, 1 and 100 registered cores, each
//      connected to a fake core: resident memory, threads and the CPU time
//      spent from the start of the process until every connection stands.
// The service trusts what production trusts: the system's certificate bundle,
// here with the harness CA added so that the fakes verify.
// Usage: bench_bot_e2e [records]   (default 60, i.e. a minute of records)
#include <sys/types.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot_process.hpp"
#include "cert_paths.hpp"
#include "fake_bot_api.hpp"
#include "fake_core.hpp"
#include "process_cpu.hpp"
#include "service_up.hpp"

namespace {

using namespace std::chrono;
using qx_e2e::BotProcess;
using qx_e2e::ConfigRoot;
using qx_test::FakeCore;

const std::string PASSWORD = "bench-password";
// The pace of the records, within what one chat may be sent.
constexpr milliseconds RECORD_INTERVAL{1000};

FakeCore::Script core_script() {
  return {FakeCore::Action::text(qx_test::wire::handshake({"3", "core", "26.02.20.1006", " ", " "})),
          FakeCore::Action::text(qx_test::wire::ready()), FakeCore::Action::text(qx_test::wire::unit_id("17"))};
}

std::string record(std::size_t sequence) {
  return nlohmann::json::array({1, "2026-02-20 10:06:11", "bench", "13", "", "", "", "",
                                "seq=" + std::to_string(sequence)})
      .dump();
}

long status_field_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The system's certificate bundle followed by the harness CA, in a file of
// its own; the number of certificates it holds.
std::size_t write_trust_bundle(const std::filesystem::path& file) {
  std::ifstream system_bundle(X509_get_default_cert_file(), std::ios::binary);
  std::ifstream harness_ca(qx_test::CA_CERT, std::ios::binary);
  std::ostringstream text;
  text << system_bundle.rdbuf() << "\n" << harness_ca.rdbuf();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text.str();
  const std::string all = text.str();
  std::size_t certificates = 0;
  for (auto at = all.find("BEGIN CERTIFICATE"); at != std::string::npos; at = all.find("BEGIN CERTIFICATE", at + 1))
    ++certificates;
  return certificates;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void write_cores(const std::vector<unsigned short>& ports) {
  nlohmann::json cores = nlohmann::json::array();
  for (const auto port : ports) cores.push_back({{"host", "localhost"}, {"port", port}});
  ConfigRoot::write("cores.json", cores.dump());
}

struct Latencies {
  std::vector<double> all, first_chat, last_chat;
};

void report(const std::string& title, const Latencies& l) {
  std::cout << "  " << title << ":\n";
  std::cout << "    every message:       median " << percentile(l.all, 0.5) / 1000 << " ms, p99 "
            << percentile(l.all, 0.99) / 1000 << " ms\n";
  std::cout << "    first chat reached:  median " << percentile(l.first_chat, 0.5) / 1000 << " ms, p99 "
            << percentile(l.first_chat, 0.99) / 1000 << " ms\n";
  std::cout << "    last chat reached:   median " << percentile(l.last_chat, 0.5) / 1000 << " ms, p99 "
            << percentile(l.last_chat, 0.99) / 1000 << " ms\n";
}

std::size_t sequence_of(const std::string& text) {
  const auto at = text.rfind("seq=");
  return at == std::string::npos ? SIZE_MAX : std::stoul(text.substr(at + 4));
}

// Two clocks for one trip. On the wire: from the fake core handing the
// record to its socket to the fake Bot API having read the whole
// sendMessage request; this is the service's own time plus loopback.
// Through the harness: from the bench thread handing the record to the
// fake core to the bench's watcher thread seeing the call, which adds a
// thread wake-up in each fake.
int latency(std::size_t records) {
  const std::size_t warm_up = 5;
  const std::size_t total = warm_up + records;
  std::vector<steady_clock::time_point> handed(total), written(total);
  std::mutex written_mutex;
  FakeCore::Options options;
  options.on_write = [&](const std::string& data) {
    const std::size_t sequence = sequence_of(data);
    std::scoped_lock lock(written_mutex);
    if (sequence < total) written[sequence] = steady_clock::now();
  };
  qx_test::FakeBotApi api;
  FakeCore core(options);
  core.set_script(core_script());
  ConfigRoot::reset();
  ConfigRoot::write_configuration(api.token(), PASSWORD, api.base_url(), true);
  ConfigRoot::write("chatlist.json", "[1001,1002,1003]");
  write_cores({core.port()});
  BotProcess bot({"run"});
  if (!bot.wait_for_output("Long poll started", 20s) ||
      !core.wait_for([](const FakeCore::State& s) { return s.open() >= 1 && s.received.size() >= 2; }, 20s)) {
    std::cerr << "the service did not come up:\n" << bot.output();
    return 1;
  }

  struct Arrival {
    steady_clock::time_point read, seen;
  };
  std::map<std::size_t, std::vector<Arrival>> arrived;
  std::mutex arrived_mutex;
  // The predicate runs under the fake's own lock, which the fake needs for
  // every call it answers: it looks at the new calls only, so that the
  // watcher does not hold back the sends it measures.
  std::thread watcher([&] {
    std::size_t seen = 0;
    std::size_t messages = 0;
    api.wait_for(
        [&](const std::vector<qx_test::FakeCall>& calls) {
          const auto now = steady_clock::now();
          for (; seen < calls.size(); ++seen) {
            const auto& call = calls[seen];
            if (call.method != "sendMessage") continue;
            const std::size_t sequence = sequence_of(call.params["text"].get_ref<const std::string&>());
            if (sequence >= total) continue;
            std::scoped_lock lock(arrived_mutex);
            arrived[sequence].push_back({call.received, now});
            ++messages;
          }
          return messages >= 3 * total;
        },
        seconds(30) + RECORD_INTERVAL * total);
  });

  const auto start = steady_clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + RECORD_INTERVAL * i);
    handed[i] = steady_clock::now();
    core.push(qx_test::wire::journal(record(i)));
  }
  watcher.join();

  Latencies wire, harness;
  std::size_t missing = 0;
  {
    std::scoped_lock lock(arrived_mutex, written_mutex);
    const auto micros = [](steady_clock::duration d) { return duration<double, std::micro>(d).count(); };
    for (std::size_t i = warm_up; i < total; ++i) {
      auto& times = arrived[i];
      if (times.size() != 3 || written[i] == steady_clock::time_point{}) {
        ++missing;
        continue;
      }
      std::sort(times.begin(), times.end(), [](const Arrival& a, const Arrival& b) { return a.read < b.read; });
      for (const auto& t : times) {
        wire.all.push_back(micros(t.read - written[i]));
        harness.all.push_back(micros(t.seen - handed[i]));
      }
      wire.first_chat.push_back(micros(times.front().read - written[i]));
      wire.last_chat.push_back(micros(times.back().read - written[i]));
      const auto [first_seen, last_seen] = std::minmax_element(
          times.begin(), times.end(), [](const Arrival& a, const Arrival& b) { return a.seen < b.seen; });
      harness.first_chat.push_back(micros(first_seen->seen - handed[i]));
      harness.last_chat.push_back(micros(last_seen->seen - handed[i]));
    }
  }
  if (wire.all.empty()) {
    std::cerr << "nothing was relayed\n" << bot.output();
    return 1;
  }
  std::cout << "relay latency, " << records << " records at 1/s, 3 chats (" << wire.all.size() << " messages";
  if (missing) std::cout << ", " << missing << " records incomplete";
  std::cout << ")\n";
  report("on the wire: the core's write to the Bot API's read of the request", wire);
  report("through the harness: handed to the fake core to seen by the bench's watcher", harness);
  return missing == 0 ? 0 : 1;
}

int start_up(std::size_t cores_wanted) {
  qx_test::FakeBotApi api;
  std::vector<std::unique_ptr<FakeCore>> cores;
  std::vector<unsigned short> ports;
  for (std::size_t i = 0; i < cores_wanted; ++i) {
    cores.push_back(std::make_unique<FakeCore>());
    cores.back()->set_script(core_script());
    ports.push_back(cores.back()->port());
  }
  ConfigRoot::reset();
  ConfigRoot::write_configuration(api.token(), PASSWORD, api.base_url(), true);
  ConfigRoot::write("chatlist.json", "[1001,1002,1003]");
  write_cores(ports);
  BotProcess bot({"run"});
  if (!qx_bench::service_up(bot, cores, 60s)) return 1;
  const ProcessCpu cpu = process_cpu_seconds(bot.pid());
  std::cout << "start-up with " << cores_wanted << " registered cores, all connected: VmRSS "
            << status_field_kb(bot.pid(), "VmRSS") << " kB (peak " << status_field_kb(bot.pid(), "VmHWM")
            << " kB), " << status_field_kb(bot.pid(), "Threads") << " threads, CPU " << (cpu.user + cpu.system) * 1000 << " ms (user " << cpu.user * 1000
            << ", system " << cpu.system * 1000 << "), "
            << bot.count("[WebSocketClient] Connect procedure initiated") << " connection attempts\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto bundle = std::filesystem::temp_directory_path() / ("qx-bench-trust-" + std::to_string(getpid()) + ".pem");
  const std::size_t certificates = write_trust_bundle(bundle);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");  // as under the service manager: OpenSSL's default folder
  std::cout << "trust store: " << X509_get_default_cert_file() << " and the harness CA, " << certificates
            << " certificates\n";
  const std::size_t records = argc > 1 ? std::stoul(argv[1]) : 60;
  int status = latency(records);
  for (const std::size_t cores : {0, 1, 100}) status |= start_up(cores);
  std::filesystem::remove(bundle);
  return status;
}
