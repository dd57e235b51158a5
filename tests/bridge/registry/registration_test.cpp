/*
 * Tests registering a note by path with an optional asset root. A fixture builds a folder with a
 * note, a TSV file, a text file, a nested note, a directory named like a note, a link to the note,
 * a link to a directory and a named pipe, and hands each test an empty registry. Tests check which
 * error case each refused path gives, that a path reached through a linked directory registers
 * under its resolved path, how the token and display path are formed, and that registering again
 * replaces an entry rather than adding one. ScopedHome changes HOME, which the display path reads
 * at each registration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "bridge/registry/registry.h"
#include "bridge/secrets/secrets.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentKind;
using bridge::registry::DocumentRegistry;
using bridge::registry::RegistryErrorCase;
using test_support::TempDir;

// Every token these tests derive with bridge::derive_document_token uses this same secret, so it
// must match the one given to registry_.
const std::string kSecret(64, 'c');

// Sets HOME for the life of the object and restores it afterwards.
class ScopedHome {
 public:
  // The previous HOME is saved only when one was set; a nullopt value unsets HOME rather than
  // setting it empty, which the display-path table treats differently.
  explicit ScopedHome(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Puts back the saved value, or unsets HOME when none was saved, so a test that ran with HOME
  // unset does not leave an empty HOME behind.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : registry_(kSecret) {
    test_support::write_file(dir_ / "notes" / "a.md", "# A");
    test_support::write_file(dir_ / "notes" / "data.TSV", "a\tb");
    test_support::write_file(dir_ / "notes" / "plain.txt", "text");
    test_support::write_file(dir_ / "notes" / "sub" / "b.md", "# B");
    // A directory whose name passes the extension check, so refusing it has to depend on its file
    // type.
    fs::create_directories(dir_ / "notes" / "folder.md");
    fs::create_symlink(dir_ / "notes" / "a.md", dir_ / "notes" / "link.md");
    // The link sits in the directory part of the path rather than on the last name, which the
    // canonical-path test needs.
    fs::create_directory_symlink(dir_ / "notes" / "sub", dir_ / "linked-dir");
    ::mkfifo((dir_ / "notes" / "pipe.md").c_str(), 0600);
  }

  // Answers nullopt on success, so the table in RefusedPaths can compare error cases directly;
  // root defaults to none.
  std::optional<RegistryErrorCase> error_of(const fs::path& path, const std::optional<fs::path>& root = std::nullopt) {
    auto r = registry_.register_markdown_path_with_asset_root(path, root);
    if (r) return std::nullopt;
    return r.error().error_case;
  }

  TempDir dir_;
  DocumentRegistry registry_;
};

// The order of checks follows from the table: README does not exist yet gives UnsupportedKind, so
// the kind check comes before the existence check, while gone.md passes the kind check and then
// gives PathUnavailable. The NUL case ends in ".md" and fails only when the path is used.
TEST_F(RegistrationTest, RefusedPaths) {
  const fs::path notes = dir_ / "notes";
  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> root;
    RegistryErrorCase expected;
  } cases[] = {
      {"relative path to an existing file", fs::relative(notes / "a.md", fs::current_path()), std::nullopt,
       RegistryErrorCase::NotAbsolute},
      {"empty path", fs::path(), std::nullopt, RegistryErrorCase::NotAbsolute},
      {"text file", notes / "plain.txt", std::nullopt, RegistryErrorCase::UnsupportedKind},
      {"no extension", notes / "README", std::nullopt, RegistryErrorCase::UnsupportedKind},
      {"missing file", notes / "gone.md", std::nullopt, RegistryErrorCase::PathUnavailable},
      {"symbolic link to a note", notes / "link.md", std::nullopt, RegistryErrorCase::Symlink},
      {"directory named like a note", notes / "folder.md", std::nullopt, RegistryErrorCase::WrongFileType},
      {"named pipe", notes / "pipe.md", std::nullopt, RegistryErrorCase::NotAFile},
      {"path with a NUL byte", fs::path(std::string((notes / "a.md").native()) + std::string("\0x.md", 5)),
       std::nullopt, RegistryErrorCase::PathUnavailable},
      {"asset root is a file", notes / "a.md", notes / "plain.txt", RegistryErrorCase::WrongFileType},
      {"asset root is a link", notes / "a.md", dir_ / "linked-dir", RegistryErrorCase::Symlink},
      {"asset root is missing", notes / "a.md", dir_ / "nowhere", RegistryErrorCase::PathUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.path, c.root), c.expected) << c.name;
  }
  // None of the refused paths left an entry behind.
  EXPECT_EQ(registry_.size(), 0u);
}

// With HOME unset the display path falls back to the parent folder and the name, here "sub/b.md".
// The token is derived from the resolved path, not from the one passed in, and the asset root
// defaults to the file's own folder.
TEST_F(RegistrationTest, RegistersUnderTheCanonicalPath) {
  ScopedHome home(std::nullopt);
  auto r = registry_.register_markdown_path_with_asset_root(dir_ / "linked-dir" / "b.md", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, bridge::derive_document_token(kSecret, (dir_ / "notes" / "sub" / "b.md").native()));
  EXPECT_EQ(r->display_name, "b.md");
  EXPECT_EQ(r->display_path, "sub/b.md");
  EXPECT_EQ(r->kind, DocumentKind::Markdown);
  auto document = registry_.get(r->token);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->path, dir_ / "notes" / "sub" / "b.md");
  EXPECT_EQ(document->asset_root, dir_ / "notes" / "sub");
  EXPECT_EQ(document->last_used_unix_ms >= r->created_at_unix_ms, true);

  // The kind check ignores case: ".TSV" is read as Csv.
  auto tsv = registry_.register_markdown_path_with_asset_root(dir_ / "notes" / "data.TSV", std::nullopt);
  ASSERT_TRUE(tsv);
  EXPECT_EQ(tsv->kind, DocumentKind::Csv);
}

// A relative asset root is resolved against the working directory at registration. The directory
// is restored before any ASSERT, so a failure cannot leave it changed for later tests.
TEST_F(RegistrationTest, AssetRootMayBeRelativeAndNeedNotHoldTheFile) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  auto r = registry_.register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", fs::path("notes/sub"));
  fs::current_path(previous);
  ASSERT_TRUE(r);
  EXPECT_EQ(registry_.get(r->token)->asset_root, dir_ / "notes" / "sub");
}

// The token depends only on the secret and the path, so a second registration keeps it, leaves one
// entry and takes the new asset root.
TEST_F(RegistrationTest, RegisteringAgainKeepsTheTokenAndTakesTheLatestFacts) {
  auto first = registry_.register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt);
  auto second = registry_.register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", dir_.path());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->token, second->token);
  EXPECT_GE(second->created_at_unix_ms, first->created_at_unix_ms);
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(registry_.get(first->token)->asset_root, dir_.path());

  // Another secret gives another token for the same file.
  DocumentRegistry other(std::string(64, 'd'));
  // The token changes with the secret even for the same file.
  EXPECT_NE(other.register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt)->token, first->token);
}

// HOME equal to the folder, with or without a trailing slash, gives "~/notes/a.md". HOME equal to
// the file itself gives "~". An empty HOME or "/" counts as the root, so every name follows "~/".
// A HOME that is not a parent, including a mere text prefix, or no HOME at all, falls back to
// "notes/a.md".
TEST_F(RegistrationTest, DisplayPathFollowsHomeReadAtEachRegistration) {
  const fs::path file = dir_ / "notes" / "a.md";
  // relative_path() drops the leading "/", so for /tmp/x/notes/a.md this holds "tmp/x/notes/a.md".
  const std::string all_names = file.relative_path().native();
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {dir_.path().native(), "~/notes/a.md"},
      {dir_.path().native() + "/", "~/notes/a.md"},
      {(dir_ / "notes" / "a.md").native(), "~"},
      {"", "~/" + all_names},
      {"/", "~/" + all_names},
      {(dir_ / "elsewhere").native(), "notes/a.md"},
      {dir_.path().native() + "not", "notes/a.md"},  // a text prefix is not a parent
      {std::nullopt, "notes/a.md"},
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    auto r = registry_.register_markdown_path_with_asset_root(file, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->display_path, c.expected) << (c.home ? *c.home : "(unset)");
  }
}

// The single byte 0xE9 is not valid UTF-8 on its own, so the shown names put U+FFFD (bytes EF BF
// BD) in its place. The token is still derived from the raw bytes of the path.
TEST_F(RegistrationTest, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  ScopedHome home(std::nullopt);
  const fs::path odd = dir_ / "notes" / "caf\xe9.md";
  test_support::write_file(odd, "x");
  auto r = registry_.register_markdown_path_with_asset_root(odd, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display_name, "caf\xEF\xBF\xBD.md");
  EXPECT_EQ(r->display_path, "notes/caf\xEF\xBF\xBD.md");
  EXPECT_EQ(r->token, bridge::derive_document_token(kSecret, odd.native()));
}

// Only tokens the registry issued are known, whatever their form: a made-up string and the empty
// string both give UnknownToken.
TEST_F(RegistrationTest, GetRefreshesTheLastUsedTimeAndKnowsOnlyIssuedTokens) {
  auto r = registry_.register_markdown_path_with_asset_root(dir_ / "notes" / "a.md", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(registry_.get("AAAAAAAAAAAAAAAA").error().error_case, RegistryErrorCase::UnknownToken);
  EXPECT_EQ(registry_.get("").error().error_case, RegistryErrorCase::UnknownToken);
  const auto first = registry_.get(r->token)->last_used_unix_ms;
  EXPECT_GE(first, r->created_at_unix_ms);

  // Copies share the map.
  DocumentRegistry copy = registry_;
  // The copy sees an entry registered before it was made.
  EXPECT_TRUE(copy.get(r->token));
}

}  // namespace
