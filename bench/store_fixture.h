// A scratch directory with a registry store of many documents, shaped like a
// real one (about 290 bytes an entry on disk), and real notes to register.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Writes a store of `documents` entries at `store` and answers their tokens.
std::vector<std::string> write_store(const std::filesystem::path& store, int documents);

class StoreFixture {
 public:
  // Writes a store of `documents` entries and `notes` real Markdown files.
  StoreFixture(int documents, int notes);
  ~StoreFixture();
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  const std::filesystem::path& store() const { return store_; }
  const std::vector<std::string>& tokens() const { return tokens_; }
  const std::vector<std::filesystem::path>& notes() const { return notes_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path store_;
  std::vector<std::string> tokens_;
  std::vector<std::filesystem::path> notes_;
};

}  // namespace bench
