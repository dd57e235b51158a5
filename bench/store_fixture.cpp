/*
 * Builds benchmark data: write_store fills a registry store with generated entries and answers
 * each entry's token in entry order, and StoreFixture makes a fresh temporary directory holding
 * small Markdown notes and that store, removing the directory when destroyed.
 */
#include "store_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bridge/registry/store.h"
#include "bridge/secrets/secrets.h"

namespace bench {

namespace fs = std::filesystem;
using bridge::registry_store::RegistryStoreFile;
using bridge::registry_store::StoredEntry;

std::vector<std::string> write_store(const fs::path& store, int documents) {
  const std::string secret = *bridge::random_secret();
  std::vector<std::string> tokens;
  RegistryStoreFile file{1, secret, {}};
  file.entries.reserve(static_cast<std::size_t>(documents));
  for (int i = 0; i < documents; ++i) {
    // Folders hold 100 documents each; for example, i = 250 goes in folder p2.
    const std::string folder = "p" + std::to_string(i / 100);
    const std::string name = "n-" + std::to_string(i) + ".md";
    const std::string root = "/Users/ann/Notes/" + folder;
    std::string path = root + "/" + name;
    // Each token is derived from the same secret that is written into the file.
    std::string token = bridge::derive_document_token(secret, path);
    tokens.push_back(token);
    std::string display_path = "~/Notes/" + folder + "/" + name;
    file.entries.push_back(
        StoredEntry{std::move(token), std::move(path), root, {}, name, std::move(display_path), 1700000000000});
  }
  // The process ends if the store cannot be written.
  if (!bridge::registry_store::persist_to(file, store)) std::abort();
  return tokens;
}

StoreFixture::StoreFixture(int documents, int notes) {
  std::string pattern = (fs::temp_directory_path() / "marl-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir_ = fs::canonical(pattern);
  store_ = dir_ / "document_registry.json";
  for (int i = 0; i < notes; ++i) {
    notes_.push_back(dir_ / "notes" / ("note-" + std::to_string(i) + ".md"));
    fs::create_directories(notes_.back().parent_path());
    std::ofstream(notes_.back()) << "# Note " << i << "\n";
  }

  tokens_ = write_store(store_, documents);
}

StoreFixture::~StoreFixture() {
  std::error_code ec;
  // The error code overload keeps the destructor from throwing.
  fs::remove_all(dir_, ec);
}

}  // namespace bench
