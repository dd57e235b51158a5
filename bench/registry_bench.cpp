// The registry with 10,000 and 100,000 stored documents: loading its store at
// start-up, one registration with its store write, and a token lookup.
#include <benchmark/benchmark.h>

#include <chrono>
#include <malloc.h>

#include <filesystem>
#include <map>
#include <memory>

#include "bridge/registry/registry.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentRegistry;

constexpr int kNotes = 22;

// One fixture per store size, built on first use and removed at exit.
bench::StoreFixture& fixture(int documents) {
  static std::map<int, std::unique_ptr<bench::StoreFixture>> fixtures;
  auto& f = fixtures[documents];
  if (!f) f = std::make_unique<bench::StoreFixture>(documents, kNotes);
  return *f;
}

// The bridge loads its store once, at start-up, into a heap that holds no
// free pages yet: each round starts from a heap whose free pages have been
// given back, not from the pages the last round left behind.
void BM_LoadStore(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  bench::StoreFixture& f = fixture(documents);
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    state.ResumeTiming();
    DocumentRegistry registry = DocumentRegistry::load_or_create(f.store());
    if (registry.size() != static_cast<std::size_t>(documents)) state.SkipWithError("store did not load");
    benchmark::DoNotOptimize(registry);
    state.PauseTiming();
    registry = DocumentRegistry(std::string());
    state.ResumeTiming();
  }
  state.counters["store_bytes"] = static_cast<double>(fs::file_size(f.store()));
}
BENCHMARK(BM_LoadStore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Each iteration registers one of a few real notes, alternating, so that the
// store always holds the stored documents and those notes.
void BM_RegisterWithStoreWrite(benchmark::State& state) {
  bench::StoreFixture& f = fixture(static_cast<int>(state.range(0)));
  DocumentRegistry registry = DocumentRegistry::load_or_create(f.store());
  std::size_t i = 0;
  for (auto _ : state) {
    auto registered = registry.register_markdown_path_with_asset_root(f.notes()[i++ % f.notes().size()], std::nullopt);
    if (!registered) state.SkipWithError("registration failed");
    // The store is written on a thread of its own; a registration is
    // answered once the write holds it, as here.
    if (registered && !registry.wait_persisted(registered->store_ticket, std::chrono::seconds(10))) {
      state.SkipWithError("store write failed");
    }
    benchmark::DoNotOptimize(registered);
  }
  state.counters["documents"] = static_cast<double>(registry.size());
}
BENCHMARK(BM_RegisterWithStoreWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GetToken(benchmark::State& state) {
  bench::StoreFixture& f = fixture(static_cast<int>(state.range(0)));
  DocumentRegistry registry = DocumentRegistry::load_or_create(f.store());
  std::size_t i = 0;
  for (auto _ : state) {
    auto document = registry.get(f.tokens()[i++ % f.tokens().size()]);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_GetToken)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
