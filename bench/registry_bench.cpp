// The registry with 10,000 registered documents: loading its store at
// start-up, one registration with its store write, and a token lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "bridge/registry_store.h"
#include "bridge/secrets.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentRegistry;
using bridge::registry_store::RegistryStoreFile;
using bridge::registry_store::StoredEntry;

constexpr int kDocuments = 10000;

// A scratch directory holding a store of kDocuments entries and one real
// note to register; removed at exit.
struct Fixture {
  fs::path dir;
  fs::path store;
  fs::path note;
  std::vector<std::string> tokens;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "marl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = fs::canonical(pattern);
    store = dir / "document_registry.json";
    note = dir / "notes" / "note.md";
    fs::create_directories(note.parent_path());
    std::ofstream(note) << "# Note\n";

    const std::string secret = *bridge::random_secret();
    RegistryStoreFile file{1, secret, {}};
    for (int i = 0; i < kDocuments; ++i) {
      const std::string path =
          "/Users/someone/Documents/Notes/project-" + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md";
      std::string token = bridge::derive_document_token(secret, path);
      tokens.push_back(token);
      file.entries.push_back(StoredEntry{token,
                                         path,
                                         "/Users/someone/Documents/Notes",
                                         {},
                                         "note-" + std::to_string(i) + ".md",
                                         "~/Documents/Notes/note-" + std::to_string(i) + ".md",
                                         1700000000000});
    }
    if (!bridge::registry_store::persist_to(file, store)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadStore(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    DocumentRegistry registry = DocumentRegistry::load_or_create(f.store);
    if (registry.size() != kDocuments) state.SkipWithError("store did not load");
    benchmark::DoNotOptimize(registry);
  }
  state.counters["store_bytes"] = static_cast<double>(fs::file_size(f.store));
}
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond);

void BM_RegisterWithStoreWrite(benchmark::State& state) {
  Fixture& f = fixture();
  DocumentRegistry registry = DocumentRegistry::load_or_create(f.store);
  for (auto _ : state) {
    auto registered = registry.register_markdown_path_with_asset_root(f.note, std::nullopt);
    if (!registered) state.SkipWithError("registration failed");
    benchmark::DoNotOptimize(registered);
  }
  state.counters["documents"] = static_cast<double>(registry.size());
}
BENCHMARK(BM_RegisterWithStoreWrite)->Unit(benchmark::kMillisecond);

void BM_GetToken(benchmark::State& state) {
  Fixture& f = fixture();
  DocumentRegistry registry = DocumentRegistry::load_or_create(f.store);
  std::size_t i = 0;
  for (auto _ : state) {
    auto document = registry.get(f.tokens[i++ % f.tokens.size()]);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_GetToken);

}  // namespace

BENCHMARK_MAIN();
