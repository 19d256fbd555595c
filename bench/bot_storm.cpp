// The storm of a busy day, end to end through the real qx-zorvo binary: 3
// cores each send 50 code-13 records within one second, to two private
// chats and a group, while the fake Bot API holds the service to Telegram's
// published limits (about 1 a second in a chat with short bursts, 20 a
// minute in a group, 30 a second in all; 429 with retry_after past them).
// Prints, for each chat, when its first and its last alert arrived, what
// was lost, sent twice or out of order, and how many sends met a 429;
// beside it what the limits allow: 150 messages at one a second (about
// 2.5 min) in a private chat, at 20 a minute (7.5 min) in the group.
// Usage: bench_bot_storm [records a core]   (default 50); runs once.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot_process.hpp"
#include "cert_paths.hpp"
#include "fake_bot_api.hpp"
#include "fake_core.hpp"
#include "service_up.hpp"

namespace {

using namespace std::chrono;
using qx_e2e::BotProcess;
using qx_e2e::ConfigRoot;
using qx_test::FakeCore;

constexpr int CORES = 3;
const std::array<std::int64_t, 3> CHATS{-100, 1001, 1002};

std::string record(int core, int n) {
  return nlohmann::json::array({1, "2026-02-20 10:06:11", "storm", "13", "", "", "", "",
                                "core " + std::to_string(core) + " record " + std::to_string(n)})
      .dump();
}

// "core <c> record <n>" at the end of a relayed message; {-1, -1} otherwise.
std::pair<int, int> record_of(const std::string& text) {
  const auto at = text.rfind("\ncore ");
  if (at == std::string::npos) return {-1, -1};
  int core = -1, n = -1;
  if (std::sscanf(text.c_str() + at + 1, "core %d record %d", &core, &n) != 2) return {-1, -1};
  return {core, n};
}

}  // namespace

int main(int argc, char** argv) {
  // The fakes' certificates are the harness CA's: the service trusts it.
  ::setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);
  const int per_core = argc > 1 ? std::stoi(argv[1]) : 50;
  const std::size_t all = static_cast<std::size_t>(CORES * per_core);
  qx_test::FakeBotApi api;
  std::vector<std::unique_ptr<FakeCore>> cores;
  nlohmann::json list = nlohmann::json::array();
  for (int c = 0; c < CORES; ++c) {
    cores.push_back(std::make_unique<FakeCore>());
    cores.back()->set_script({FakeCore::Action::text(qx_test::wire::handshake({"3", "core", "26.02.20.1006", " ", " "})),
                              FakeCore::Action::text(qx_test::wire::ready()),
                              FakeCore::Action::text(qx_test::wire::unit_id("17"))});
    list.push_back({{"host", "localhost"}, {"port", cores.back()->port()}});
  }
  ConfigRoot::reset();
  ConfigRoot::write_configuration(api.token(), "bench-password", api.base_url(), true);
  ConfigRoot::write("chatlist.json", "[-100,1001,1002]");
  ConfigRoot::write("cores.json", list.dump());
  api.apply_limits();
  BotProcess bot({"run"});
  if (!qx_bench::service_up(bot, cores, 20s)) return 1;

  const auto start = steady_clock::now();
  for (int n = 0; n < per_core; ++n) {
    std::this_thread::sleep_until(start + milliseconds(1000) * n / per_core);
    for (int c = 0; c < CORES; ++c) cores[c]->push(qx_test::wire::journal(record(c, n)));
  }
  const auto delivered = [&](const std::vector<qx_test::FakeCall>& calls, std::int64_t chat) {
    std::size_t count = 0;
    for (const auto& call : calls)
      if (call.method == "sendMessage" && call.status == 200 && call.params.value("chat_id", std::int64_t{0}) == chat)
        ++count;
    return count;
  };
  // Long enough for the group at 20 a minute, and a margin.
  const bool complete = api.wait_for(
      [&](const auto& calls) {
        return std::all_of(CHATS.begin(), CHATS.end(), [&](auto chat) { return delivered(calls, chat) >= all; });
      },
      seconds(3 * all + 120));

  const auto calls = api.calls("sendMessage");
  std::cout << "storm: " << CORES << " cores x " << per_core << " records in 1 s, " << CHATS.size()
            << " chats, the fake's limits on" << (complete ? "" : " (NOT COMPLETE)") << "\n";
  int status = complete ? 0 : 1;
  for (const auto chat : CHATS) {
    std::map<std::pair<int, int>, int> seen;
    std::array<int, CORES> last{-1, -1, -1};
    std::size_t out_of_order = 0, too_many = 0;
    steady_clock::time_point first{}, final{};
    for (const auto& call : calls) {
      if (call.params.value("chat_id", std::int64_t{0}) != chat) continue;
      if (call.status == 429) ++too_many;
      if (call.status != 200) continue;
      const auto id = record_of(call.params.value("text", ""));
      if (id.first < 0) continue;
      if (first == steady_clock::time_point{}) first = call.received;
      final = call.received;
      ++seen[id];
      if (id.second <= last[id.first]) ++out_of_order;
      last[id.first] = id.second;
    }
    std::size_t lost = all - seen.size(), twice = 0;
    for (const auto& [id, times] : seen) twice += times > 1 ? 1 : 0;
    const auto secs = [&](steady_clock::time_point t) { return duration<double>(t - start).count(); };
    const double allowed = chat < 0 ? 3.0 * static_cast<double>(all) : static_cast<double>(all);
    std::cout << "  chat " << chat << (chat < 0 ? " (group):   " : " (private): ") << "first alert "
              << secs(first) << " s, last " << secs(final) << " s (the limits allow " << allowed << " s: "
              << secs(final) / allowed << "x); " << lost << " lost, " << twice << " twice, " << out_of_order
              << " out of order, " << too_many << " sends met a 429\n";
    if (lost || twice || out_of_order) status = 1;
  }
  std::cout << "  the service " << (bot.wait_exit(milliseconds(0)) ? "ENDED" : "still runs") << "\n";
  return status;
}
