// The registry with 100,000 stored documents in a fresh process, as at bridge
// start-up: how long the store takes to load, the resident bytes each loaded
// document costs, and how resident memory grows over 22 registrations (each
// with its store write) made by a pool of worker threads, as the bridge's
// request handlers make them.
//
// Prints one line per figure; run it a few times on a busy machine.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/registry/registry.h"
#include "store_fixture.h"

namespace {

using bridge::registry::DocumentRegistry;

constexpr int kDocuments = 100000;
constexpr int kRegistrations = 22;
constexpr int kWorkers = 8;

// VmRSS of this process in bytes.
long resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  std::abort();
}

// Registration `i` runs on worker `i % kWorkers`, one at a time and in order,
// so that every worker thread (and its allocator arena) takes part.
void register_on_workers(const DocumentRegistry& registry, const std::vector<std::filesystem::path>& notes) {
  std::mutex mutex;
  std::condition_variable turn_changed;
  int turn = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < kRegistrations; i += kWorkers) {
        std::unique_lock lock(mutex);
        turn_changed.wait(lock, [&] { return turn == i; });
        // Each is answered once its store write holds it, as the bridge
        // answers a registration.
        const auto registered =
            registry.register_markdown_path_with_asset_root(notes[static_cast<std::size_t>(i)], std::nullopt);
        if (!registered || !registry.wait_persisted(registered->store_ticket, std::chrono::seconds(10))) {
          std::abort();
        }
        ++turn;
        turn_changed.notify_all();
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

int main() {
  bench::StoreFixture fixture(0, kRegistrations);
  // The large store is written by a child, so that none of its making is in
  // this process's heap.
  const pid_t child = ::fork();
  if (child == 0) {
    bench::write_store(fixture.store(), kDocuments);
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) return 1;

  const long before = resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  DocumentRegistry registry = DocumentRegistry::load_or_create(fixture.store());
  const std::chrono::duration<double, std::milli> load_time = std::chrono::steady_clock::now() - start;
  if (registry.size() != static_cast<std::size_t>(kDocuments)) return 1;
  const long loaded = resident_bytes();
  register_on_workers(registry, fixture.notes());
  const long registered = resident_bytes();

  std::printf("load_ms %.0f\n", load_time.count());
  std::printf("rss_before_load_mb %.1f\n", before / 1048576.0);
  std::printf("rss_after_load_mb %.1f\n", loaded / 1048576.0);
  std::printf("bytes_per_document %.0f\n", static_cast<double>(loaded - before) / kDocuments);
  std::printf("rss_after_%d_registrations_mb %.1f\n", kRegistrations, registered / 1048576.0);
  std::printf("rss_ratio_after_registrations %.2f\n", static_cast<double>(registered) / static_cast<double>(loaded));
  return 0;
}
