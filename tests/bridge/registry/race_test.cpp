// Another process that may write in the document's folder swaps a directory
// of the document's path, and an image, with links to a folder outside while
// a client reads, saves and fetches images. Whatever the timing, every answer
// is one the bridge gives for a link or a gone file, and nothing outside is
// ever read, changed or registered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "bridge/http/document_answers.h"
#include "bridge/http/handlers.h"
#include "bridge/registry/registry.h"
#include "bridge/secrets/secrets.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::RegistryErrorCase;

// Swaps two names atomically, again and again, until stopped.
class Flipper {
 public:
  explicit Flipper(std::vector<std::pair<fs::path, fs::path>> pairs)
      : thread_([this, pairs = std::move(pairs)] {
          while (!stop_) {
            for (const auto& [a, b] : pairs) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          }
        }) {}
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RegistryRace, LinksSwappedIntoThePathNeverLeadOutside) {
  test_support::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  test_support::write_file(root / "notes" / "a.md", "inside\n");
  test_support::write_file(root / "notes" / "pic.png", "INSIDE-NOTES-PNG");
  test_support::write_file(root / "img" / "pic.png", "INSIDE-IMG-PNG");
  test_support::write_file(outside / "a.md", "OUTSIDE\n");
  test_support::write_file(outside / "pic.png", "OUTSIDE-PNG");
  test_support::write_file(outside / "secret.md", "OUTSIDE-SECRET");
  // What takes the real things' places, turn by turn.
  fs::create_directory_symlink(outside, root / "notes-swap");
  fs::create_symlink(outside / "pic.png", root / "img" / "pic-swap.png");

  const std::string secret(64, 'd');
  const fs::path store = dir / "document_registry.json";
  bridge::registry::DocumentRegistry registry(secret, store);
  const std::string token = registry.register_markdown_path_with_asset_root(root / "notes" / "a.md", root)->token;

  int reads = 0, saves = 0, images = 0, links = 0;
  std::set<RegistryErrorCase> read_errors;
  {
    const Flipper flipper(
        {{root / "notes", root / "notes-swap"}, {root / "img" / "pic.png", root / "img" / "pic-swap.png"}});
    std::optional<bridge::registry::DocumentSnapshot> last;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
      auto read = registry.read_document(token);
      if (read) {
        ASSERT_TRUE(read->content.starts_with("inside")) << read->content;
        last = *read;
        ++reads;
      } else {
        read_errors.insert(read.error().error_case);
      }
      if (last) {
        auto saved = registry.write_document(token, "inside " + std::to_string(round) + "\n", last->hash, last->mtime);
        if (saved) {
          ASSERT_TRUE(saved->content.starts_with("inside")) << saved->content;
          ++saves;
        }
      }
      for (const char* image : {"pic.png", "../img/pic.png"}) {
        auto resolved = registry.resolve_asset(token, image);
        if (!resolved) continue;
        const auto response = bridge::http::asset_file_response(std::move(*resolved));
        ASSERT_NE(response.body(), "OUTSIDE-PNG") << image;
        images += response.result_int() == 200;
      }
      // The wikilink finds no "secret" inside and creates it there; both
      // links only ever register files inside.
      for (auto linked : {registry.register_wikilink_target(token, "secret"),
                          registry.register_relative_markdown_target(token, "secret.md")}) {
        if (!linked) continue;
        const fs::path path = registry.get(linked->token)->path;
        ASSERT_FALSE(path.native().starts_with(outside.native())) << path;
        ++links;
      }
    }
  }
  EXPECT_EQ(test_support::read_file(outside / "a.md"), "OUTSIDE\n");
  EXPECT_EQ(test_support::read_file(outside / "pic.png"), "OUTSIDE-PNG");
  std::set<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(outside)) outside_names.insert(entry.path().filename());
  EXPECT_EQ(outside_names, (std::set<std::string>{"a.md", "pic.png", "secret.md"}));
  EXPECT_EQ(test_support::read_file(outside / "secret.md"), "OUTSIDE-SECRET");
  // A link refused because it led outside registered nothing there, neither
  // in memory nor in the store.
  for (const char* name : {"a.md", "secret.md"}) {
    const std::string path = (outside / name).native();
    EXPECT_FALSE(registry.get(bridge::derive_document_token(secret, path))) << path;
  }
  ASSERT_TRUE(registry.wait_persisted(registry.persist(), std::chrono::seconds(10)));
  EXPECT_EQ(test_support::read_file(store).find(outside.native()), std::string::npos);
  // A swapped document is gone for as long as it is swapped; nothing else.
  for (const RegistryErrorCase error : read_errors) {
    EXPECT_EQ(error, RegistryErrorCase::FileGone) << bridge::registry::error_case_name(error);
  }
  EXPECT_GT(reads, 0);
  EXPECT_GT(saves, 0);
  EXPECT_GT(images, 0);
  EXPECT_GT(links, 0);
}

}  // namespace
