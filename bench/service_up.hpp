// The benchmarks of the real binary wait for it the same way: its first long
// poll under way, then every core's connector past its greeting.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "bot_process.hpp"
#include "fake_core.hpp"

namespace qx_bench {

// False, after saying why on the standard error, when the service did not
// come up within the time-outs.
inline bool service_up(qx_e2e::BotProcess& bot, const std::vector<std::unique_ptr<qx_test::FakeCore>>& cores,
                       std::chrono::seconds connect_timeout) {
  if (!bot.wait_for_output("Long poll started", std::chrono::seconds(20))) {
    std::cerr << "the service did not start:\n" << bot.output();
    return false;
  }
  for (const auto& core : cores)
    if (!core->wait_for([](const qx_test::FakeCore::State& s) { return s.open() >= 1 && s.received.size() >= 2; },
                        connect_timeout)) {
      std::cerr << "a connector did not connect\n";
      return false;
    }
  return true;
}

}  // namespace qx_bench
