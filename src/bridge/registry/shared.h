// The state that every copy of a DocumentRegistry shares.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/registry/entry.h"
#include "bridge/registry/persister.h"
#include "bridge/registry/registry.h"
#include "common/files.h"

namespace bridge::registry {

struct DocumentRegistry::Shared {
  Shared(std::string token_secret_in, std::optional<std::filesystem::path> store_path_in);

  std::mutex mutex;
  DocumentMap documents;

  const std::string token_secret;
  // None: the registry keeps its documents in memory only.
  const std::optional<std::filesystem::path> store_path;

  // Touched only by the store writes, which come one at a time: at start-up,
  // before anything is registered, and then on the persister's thread.
  //
  // What this registry last knew of its store file: the file it read or
  // wrote (another bridge's write puts another file there), and the secret
  // that file holds.
  std::optional<common::FileIdentity> store_seen;
  std::string store_secret;
  // The documents of the write in progress; kept from one write to the
  // next, so that a write need not ask for (and fault in) a block of memory
  // the size of the registry every time.
  std::vector<StoreItem> write_items;
  // The failure last logged: a write that keeps failing the same way says
  // so once.
  std::string logged_failure;

  // One write of the store: its turn at the store's directory, waited for a
  // bounded time, then what other bridges added to it, then the whole
  // registry. Whatever fails is a failed write, to be tried again.
  Persister::Outcome write_store();
  // The same for a caller that has had its turn.
  Persister::Outcome write_store_holding(const common::WriteTurn& turn);

  // Last, so that its thread has stopped before anything it writes goes.
  // None without a store path.
  std::unique_ptr<Persister> persister;

 private:
  // The secret to write, after adding to the map the stored entries that
  // another bridge wrote since this registry last read or wrote the store.
  // When the store cannot be read or set aside just now: why, and nothing
  // may be written over it.
  std::expected<std::string, std::string> take_in_entries_written_elsewhere();
  void log_failure(const std::string& reason);
};

}  // namespace bridge::registry
