// Serving the packed front end: every entry of the table built into corvane, decompressed and
// answered the way the page's requests are.

#include <benchmark/benchmark.h>

#include <string>

#include "core/desktop/packed_assets.h"

namespace corvane {
PackedTable packed_front_end();  // generated with the front end's build
}

namespace {

using corvane::PackedTable;

void serve_whole_table(benchmark::State& state) {
    const PackedTable table = corvane::packed_front_end();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const corvane::PackedAsset& entry : table) {
            auto served = corvane::serve_asset(table, entry.key);
            if (!served.ok()) {
                state.SkipWithError(("cannot serve " + std::string(entry.key)).c_str());
                return;
            }
            bytes += served.value().body.size();
            benchmark::DoNotOptimize(served);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["entries"] = static_cast<double>(table.size());
}
BENCHMARK(serve_whole_table)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The largest entry alone: the script bundle dominates the whole table.
void serve_largest_entry(benchmark::State& state) {
    const PackedTable table = corvane::packed_front_end();
    const corvane::PackedAsset* largest = &table.front();
    for (const corvane::PackedAsset& entry : table) {
        if (entry.size > largest->size)
            largest = &entry;
    }
    state.SetLabel(std::string(largest->key));
    for (auto _ : state) {
        auto served = corvane::serve_asset(table, largest->key);
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest->size));
}
BENCHMARK(serve_largest_entry)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
