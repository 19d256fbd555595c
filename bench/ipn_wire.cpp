// Receive path of one broadcast journal record: the wire text parsed into a
// RawEvent, then the journal event built from it, as the relay does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/typical_record.hpp"
#include "ipn/journal_event.hpp"
#include "ipn/raw_event.hpp"

namespace {

using qx_bench::RECORD;

void BM_JournalRecordReceive(benchmark::State& state) {
  const std::string wire = "@44911\x1C" + RECORD;
  for (auto _ : state) {
    auto raw = std::make_shared<quvix::ipn::RawEvent>(wire);
    quvix::journal::IPN_BroadcastJournalEvent event(std::move(raw));
    benchmark::DoNotOptimize(event.value.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
  state.counters["record_bytes"] = static_cast<double>(RECORD.size());
}
BENCHMARK(BM_JournalRecordReceive);

}  // namespace

BENCHMARK_MAIN();
