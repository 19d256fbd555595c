// Journal records from the fake core through one IPN client to a subscription
// callback: records per second in batches, and the time of one record alone.
// Both ends run in this process over loopback TLS, so the figure includes the
// fake core's sending.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "cert_paths.hpp"
#include "common/console.hpp"
#include "fake_core.hpp"
#include "ipn/client.hpp"
#include "bench/typical_record.hpp"
#include "ipn/journal_event.hpp"

namespace {

using qx_bench::RECORD;

// The client's connection log lines go nowhere while it starts and stops; the
// benchmark's own report, also on standard output, is written in between.
class QuietConsole {
 public:
  QuietConsole() {
    std::lock_guard lock(quvix::console::stdout_mtx);
    previous_ = std::cout.rdbuf(sink_.rdbuf());
  }
  ~QuietConsole() {
    std::lock_guard lock(quvix::console::stdout_mtx);
    std::cout.rdbuf(previous_);
  }

 private:
  std::ostringstream sink_;
  std::streambuf* previous_ = nullptr;
};

// One fake core and one connected client whose callback counts the records.
class Rig {
 public:
  Rig() {
    QuietConsole quiet;
    client_ = std::make_unique<quvix::ipn::Client>(quvix::application::ZORVO, "zorvo", "localhost",
                                                   core_.port(), "zorvo", "", "");
    client_->subscribe(quvix::journal::IPN_BroadcastJournalEvent::topic,
                       [this](quvix::ipn::Client*, std::shared_ptr<quvix::ipn::RawEvent> event) {
                         benchmark::DoNotOptimize(event->payload.data());
                         if (++delivered_ == target_.load()) {
                           { std::lock_guard lock(mtx_); }
                           cv_.notify_one();
                         }
                       });
    client_->run();
    ok_ = core_.wait_for([](const qx_test::FakeCore::State& s) { return !s.received.empty(); });
  }
  ~Rig() {
    QuietConsole quiet;
    client_.reset();
  }

  bool ok() const { return ok_; }

  // Sends `count` records and returns once the callback has seen them all.
  void deliver(std::uint64_t count) {
    target_ = delivered_.load() + count;
    for (std::uint64_t i = 0; i < count; ++i) core_.push(wire_);
    std::unique_lock lock(mtx_);
    cv_.wait(lock, [&] { return delivered_.load() >= target_.load(); });
  }

 private:
  const std::string wire_ = "@44911\x1C" + RECORD;
  qx_test::FakeCore core_;
  std::unique_ptr<quvix::ipn::Client> client_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> target_{0};
  std::mutex mtx_;
  std::condition_variable cv_;
  bool ok_ = false;
};

void BM_JournalRecordsThroughClient(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the client did not connect");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) rig.deliver(batch);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JournalRecordsThroughClient)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneJournalRecordThroughClient(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the client did not connect");
    return;
  }
  for (auto _ : state) rig.deliver(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneJournalRecordThroughClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The fake core's certificate is issued by the harness CA, whatever trust
  // store the environment names.
  setenv("SSL_CERT_FILE", qx_test::CA_CERT, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
