// Receive path of one broadcast journal record: the wire text parsed into a
// RawEvent, then the journal event built from it, as the relay does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ipn/journal_event.hpp"
#include "ipn/raw_event.hpp"

namespace {

// A typical record as cores send it: about 300 bytes of JSON.
const std::string RECORD =
    R"(["2026-02-20T10:06:11.005Z",1771582000,"core-a","13","door","north-wing",)"
    R"("controller-07","reader-2","Access granted: badge 004217 (J. Smith) at North )"
    R"(Wing entrance, door released for 5 s",{"zone":"N1","level":2,"badge":"004217",)"
    R"("operator":"auto"},"e8c1f0a2-5b7d-4c3e-9a41-7f2d6b90c3aa","info"])";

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
