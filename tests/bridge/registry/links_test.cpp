/*
 * Tests how the document registry answers wikilinks, relative document links and image assets
 * requested from a registered document, checking which file each request reaches, which note it
 * creates and which error case refuses it. The fixture registers docs/doc.md with the root folder
 * as its asset root, and each test lays out files, directories and symbolic links around it before
 * asking the registry. Wikilinks are searched for below the document's folder and, when not found,
 * created as an empty note beside it. Relative links and assets are resolved from the document's
 * folder and accepted only inside the asset root, for permitted file types, and never through a
 * link at the last step.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bridge/registry/registry.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentKind;
using bridge::registry::DocumentRegistry;
using bridge::registry::RegistryErrorCase;
using test_support::TempDir;

// Normalisation trims whitespace, including no-break and ideographic spaces, keeps only the last
// path component and drops a .md, .markdown or .mdown suffix in any case, then lowers ASCII
// letters only: "Ideas/Plan" gives "plan", ".mkd" is kept, and the É in the last case stays upper
// case.
TEST(WikilinkName, Normalisation) {
  struct Case {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"Plan", "plan"},
      {"plan.md", "plan"},
      {"PLAN.markdown", "plan"},
      {"Ideas/Plan", "plan"},
      {"  Plan.MD \t", "plan"},
      {"plan.mkd", "plan.mkd"},
      {"plan.mdown", "plan"},
      {".md", ""},
      {"a/b/", ""},
      {"\u00a0Caf\u00c9\u3000", "caf\u00c9"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::registry::normalized_wikilink_name(c.text), c.normalized) << c.text;
}

class LinksTest : public ::testing::Test {
 protected:
  // dir_ is declared before registry_ and token_, so the temporary directory already exists when
  // this body writes and registers doc.md.
  LinksTest() : registry_(std::string(64, 'f')) {
    test_support::write_file(root() / "docs" / "doc.md", "# Doc");
    // token_ names the linking document in every request the tests make.
    token_ = registry_.register_markdown_path_with_asset_root(root() / "docs" / "doc.md", root())->token;
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path docs() const { return root() / "docs"; }
  // The canonical path registered for a wikilink target.
  std::optional<fs::path> wikilink(const std::string& target) {
    // Any error becomes nullopt here; tests that care which error use wikilink_error instead.
    auto r = registry_.register_wikilink_target(token_, target);
    if (!r) return std::nullopt;
    return registry_.get(r->token)->path;
  }
  RegistryErrorCase wikilink_error(const std::string& target) {
    // Used only where the test expects the registration to fail.
    return registry_.register_wikilink_target(token_, target).error().error_case;
  }

  TempDir dir_;
  DocumentRegistry registry_;
  std::string token_;
};

TEST_F(LinksTest, WikilinkFindsANoteAnywhereBelowTheDocument) {
  // The note sits under a dot-directory and has the .mdown suffix, so the search enters hidden
  // directories and strips that suffix.
  test_support::write_file(docs() / "deep" / ".hidden" / "Plan.mdown", "plan");
  // All four spellings normalise to "plan" and so reach the same file.
  for (const char* target : {"Plan", "plan.md", "PLAN.markdown", "Ideas/Plan"}) {
    EXPECT_EQ(wikilink(target), docs() / "deep" / ".hidden" / "Plan.mdown") << target;
  }
  // .mkd is not a stripped suffix, so this note is found only by its full name.
  test_support::write_file(docs() / "other" / "plan.mkd", "mkd");
  EXPECT_EQ(wikilink("plan.mkd"), docs() / "other" / "plan.mkd");
  // A found note means nothing is created beside the document.
  EXPECT_FALSE(fs::exists(docs() / "plan.md"));
}

TEST_F(LinksTest, WikilinkCreatesAMissingNoteBesideTheDocument) {
  // The created name keeps only the last component, loses leading dots, becomes Untitled when
  // nothing else is left, turns each non-ASCII character and the tab into one "-", and gets .md
  // appended unless it already ends in a Markdown suffix in any case: "notes.txt" becomes
  // "notes.txt.md" while "Plan.MD" stays as it is.
  struct Case {
    const char* target;
    const char* created;
  } cases[] = {
      {"New Idea", "New Idea.md"},   {"../secret", "secret.md"}, {"a/b/", "Untitled.md"},
      {"...", "Untitled.md"},        {"   ", "Untitled.md"},     {".hidden", "hidden.md"},
      {"notes.txt", "notes.txt.md"}, {"Plan.MD", "Plan.MD"},     {"caf\u00e9 \u65e5", "caf- -.md"},
      {"tab\there", "tab-here.md"},
  };
  for (const auto& c : cases) {
    auto path = wikilink(c.target);
    ASSERT_TRUE(path) << c.target;
    EXPECT_EQ(*path, docs() / c.created) << c.target;
    // Each created note is an empty file.
    EXPECT_EQ(fs::file_size(*path), 0u) << c.target;
  }
  // "../secret" is cut to its last component, so nothing lands above the document's folder.
  EXPECT_FALSE(fs::exists(root() / "secret.md"));
}

TEST_F(LinksTest, WikilinkLeavesAnExistingNoteAlone) {
  // The search looks for "ex?isting" and misses; the new note's name
  // "Ex-isting.md" is taken, and the file there is registered as it is.
  test_support::write_file(docs() / "Ex-isting.md", "keep me");
  EXPECT_EQ(wikilink("Ex?isting"), docs() / "Ex-isting.md");
  // The bytes already there survive the registration.
  EXPECT_EQ(test_support::read_file(docs() / "Ex-isting.md"), "keep me");
}

TEST_F(LinksTest, WikilinkNeverFollowsSymbolicLinks) {
  test_support::write_file(dir_ / "elsewhere" / "far.md", "far");
  fs::create_directory_symlink(dir_ / "elsewhere", docs() / "linked");
  // The search does not descend into the symlinked directory, so "far" is not found and a new
  // far.md is made beside the document instead.
  EXPECT_EQ(wikilink("far"), docs() / "far.md");

  // A dangling link at the new note's name: nothing is created where it points.
  fs::create_symlink(dir_ / "elsewhere" / "planted.md", docs() / "planted.md");
  EXPECT_EQ(wikilink_error("planted"), RegistryErrorCase::Symlink);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "planted.md"));
}

TEST_F(LinksTest, WikilinkToADirectoryNamedLikeTheNote) {
  fs::create_directories(docs() / "Plan.md");
  // A directory at the new note's name is refused, not replaced, and stays a directory.
  EXPECT_EQ(wikilink_error("Plan"), RegistryErrorCase::WrongFileType);
  EXPECT_TRUE(fs::is_directory(docs() / "Plan.md"));
}

TEST_F(LinksTest, SearchSkipsDanglingLinksAndMissingDirectories) {
  test_support::write_file(docs() / "locked" / "x.md", "x");
  fs::create_symlink("nowhere", docs() / "dangling.md");
  // The inner search takes a start directory and a normalised name; the dangling link in that
  // directory is passed over rather than failing the search.
  auto found = bridge::registry::find_wikilink_target_inner(docs(), "x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, docs() / "locked" / "x.md");
  auto missing = bridge::registry::find_wikilink_target_inner(docs() / "no-such-dir", "x");
  ASSERT_TRUE(missing);
  // A start directory that does not exist is a success with no match, not an error.
  EXPECT_FALSE(*missing);
}

// A tree far deeper than the descriptors the process may hold: the search
// holds only a few at a time, finds the note at the bottom, and walks the
// whole tree down and up again for a note that is not there.
TEST_F(LinksTest, WikilinkSearchOfADeepTreeHoldsFewDescriptors) {
  // A search that held a descriptor per level would run out long before the bottom.
  constexpr int kDepth = 400;  // against a limit of 64
  // Made and removed level by level from descriptors: a path per level
  // would cost a look-up of every level above it.
  int level_fd = ::open(docs().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Each level is created relative to the previous level's O_PATH descriptor, and the old one is
  // closed, so only one descriptor is held while building.
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(level_fd, "d", 0755), 0) << level;
    const int next = ::openat(level_fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(level_fd);
    level_fd = next;
  }
  // The textual path is built only to compare against the result.
  std::string bottom = docs().native();
  for (int level = 0; level < kDepth; ++level) bottom += "/d";
  const int note = ::openat(level_fd, "Deep.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(note, 0);
  ::close(note);

  // The soft limit is lowered only around the two searches and restored before any check, so a
  // failed expectation does not leave the process at 64.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto found = wikilink("deep");
  // "nowhere" exists nowhere in the tree, so the search walks all of it before creating nowhere.md
  // beside the document.
  const auto created = wikilink("nowhere");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(found, fs::path(bottom) / "Deep.md");
  EXPECT_EQ(created, docs() / "nowhere.md");

  ::unlinkat(level_fd, "Deep.md", 0);
  // The tree is removed bottom-up by opening ".." from each level, again holding one descriptor at
  // a time.
  for (int level = 0; level < kDepth; ++level) {
    const int up = ::openat(level_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(level_fd);
    level_fd = up;
    ::unlinkat(level_fd, "d", AT_REMOVEDIR);
  }
  ::close(level_fd);
}

// Links are trimmed and resolved from the document's folder; absolute paths, fragments, embedded
// NUL bytes, the empty text, non-document types, symbolic links, directories and anything outside
// the root are LinkDenied, and a target that does not exist is LinkTargetMissing; "root-other"
// shows a name that merely shares the root's prefix is still outside.
TEST_F(LinksTest, RelativeLinks) {
  test_support::write_file(docs() / "other.md", "o");
  test_support::write_file(docs() / "sub" / "x.csv", "a,b");
  test_support::write_file(root() / "sibling.md", "s");
  test_support::write_file(dir_ / "outside.md", "out");
  test_support::write_file(dir_ / "root-other" / "next.md", "next");
  test_support::write_file(docs() / "a.txt", "t");
  // alias.md points at an accepted file and is still refused, as is the directory dir.md.
  fs::create_symlink(docs() / "other.md", docs() / "alias.md");
  fs::create_directories(docs() / "dir.md");
  struct Case {
    std::string link;
    std::optional<RegistryErrorCase> error;
    fs::path target;
  } cases[] = {
      {"other.md", std::nullopt, docs() / "other.md"},
      {" ./sub/x.csv ", std::nullopt, docs() / "sub" / "x.csv"},
      {"../sibling.md", std::nullopt, root() / "sibling.md"},
      {"sub/../other.md", std::nullopt, docs() / "other.md"},
      {"../../outside.md", RegistryErrorCase::LinkDenied, {}},
      {"../../root-other/next.md", RegistryErrorCase::LinkDenied, {}},
      {"a.txt", RegistryErrorCase::LinkDenied, {}},
      {(docs() / "other.md").native(), RegistryErrorCase::LinkDenied, {}},
      {"other.md#part", RegistryErrorCase::LinkDenied, {}},
      {std::string("other.md\0x.md", 13), RegistryErrorCase::LinkDenied, {}},
      {"", RegistryErrorCase::LinkDenied, {}},
      {"alias.md", RegistryErrorCase::LinkDenied, {}},
      {"dir.md", RegistryErrorCase::LinkDenied, {}},
      {"gone.md", RegistryErrorCase::LinkTargetMissing, {}},
      {"nowhere/gone.md", RegistryErrorCase::LinkTargetMissing, {}},
  };
  for (const auto& c : cases) {
    auto r = registry_.register_relative_markdown_target(token_, c.link);
    if (c.error) {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(r.error().error_case, *c.error) << c.link;
    } else {
      // The message after << is built only when the assertion fails, so r.error() is reached only
      // on a failed result.
      ASSERT_TRUE(r) << c.link << ": " << bridge::registry::error_case_name(r.error().error_case);
      auto document = registry_.get(r->token);
      EXPECT_EQ(document->path, c.target) << c.link;
      // The linked document inherits the linking document's asset root.
      EXPECT_EQ(document->asset_root, root()) << c.link;
    }
  }
  // The kind follows the target's extension: .md gives Markdown and .csv gives Csv.
  EXPECT_EQ(registry_.register_relative_markdown_target(token_, "other.md")->kind, DocumentKind::Markdown);
  EXPECT_EQ(registry_.register_relative_markdown_target(token_, "sub/x.csv")->kind, DocumentKind::Csv);
}

// The content type comes from the extension in any case; png, jpeg, webp and gif are served, svg
// and no extension are UnsupportedAsset, a missing file is AssetMissing, and the refusals mirror
// those of relative links.
TEST_F(LinksTest, DocumentImages) {
  test_support::write_file(docs() / "img" / "a.PNG", "png");
  test_support::write_file(docs() / "b.JpEg", "jpg");
  test_support::write_file(docs() / "c.webp", "webp");
  test_support::write_file(docs() / "g.gif", "gif");
  test_support::write_file(docs() / "d.svg", "svg");
  test_support::write_file(docs() / "noext", "x");
  test_support::write_file(dir_ / "outside.png", "out");
  test_support::write_file(dir_ / "root-other" / "next.png", "next");
  test_support::write_file(root() / "up.png", "up");
  // f.png is a link to a servable image, yet the link itself is denied.
  fs::create_symlink(docs() / "c.webp", docs() / "f.png");
  fs::create_directories(docs() / "dir.png");
  struct Case {
    std::string path;
    std::optional<RegistryErrorCase> error;
    std::string content_type;
    fs::path resolved;
  } cases[] = {
      {"img/a.PNG", std::nullopt, "image/png", docs() / "img" / "a.PNG"},
      {" b.JpEg", std::nullopt, "image/jpeg", docs() / "b.JpEg"},
      {"c.webp", std::nullopt, "image/webp", docs() / "c.webp"},
      {"g.gif", std::nullopt, "image/gif", docs() / "g.gif"},
      {"../up.png", std::nullopt, "image/png", root() / "up.png"},
      {"d.svg", RegistryErrorCase::UnsupportedAsset, "", {}},
      {"noext", RegistryErrorCase::UnsupportedAsset, "", {}},
      {"e.png", RegistryErrorCase::AssetMissing, "", {}},
      {"../../outside.png", RegistryErrorCase::AssetDenied, "", {}},
      {"../../root-other/next.png", RegistryErrorCase::AssetDenied, "", {}},  // shares the root's name as a prefix
      {"f.png", RegistryErrorCase::AssetDenied, "", {}},
      {"dir.png", RegistryErrorCase::AssetDenied, "", {}},
      {(docs() / "c.webp").native(), RegistryErrorCase::AssetDenied, "", {}},
      {"  ", RegistryErrorCase::AssetDenied, "", {}},
      {std::string("noext\0.png", 10), RegistryErrorCase::AssetDenied, "", {}},
  };
  for (const auto& c : cases) {
    auto r = registry_.resolve_asset(token_, c.path);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().error_case, *c.error) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << bridge::registry::error_case_name(r.error().error_case);
      EXPECT_EQ(r->content_type, c.content_type) << c.path;
      EXPECT_EQ(r->path, c.resolved) << c.path;
    }
  }
}

// Links to directories on the way are followed as the file system follows
// them, ".." after one included; only where the path ends up counts. Here
// the document's asset root is its own folder d.
TEST_F(LinksTest, DirectoryLinksOnTheWayAreFollowed) {
  // d lies outside root, so none of these requests could succeed against the fixture's asset root.
  const fs::path d = dir_ / "d";
  test_support::write_file(d / "doc.md", "# D");
  test_support::write_file(d / "other.md", "o");
  test_support::write_file(d / "a.PNG", "png");
  test_support::write_file(d / "sub" / "y.md", "y");
  test_support::write_file(d / "sub" / "s.png", "s");
  test_support::write_file(dir_ / "outside" / "x.md", "out");
  test_support::write_file(dir_ / "outside" / "p.png", "out");
  fs::create_directories(dir_ / "img2" / "assets");
  fs::create_directory_symlink("sub", d / "imglink");
  fs::create_directory_symlink("sub", d / "linkdir");
  // linkout leads out of d and imgout to dir_/img2/assets; ".." after either steps up from where
  // the link leads, not back into d.
  fs::create_directory_symlink("../outside", d / "linkout");
  fs::create_directory_symlink("../img2/assets", d / "imgout");
  const std::string token = registry_.register_markdown_path_with_asset_root(d / "doc.md", std::nullopt)->token;
  // Taken after d/doc.md is registered, so only the link requests below can add to it.
  const std::size_t registered = registry_.size();

  // The outcome of a request: the path it resolved to, or its error case.
  const auto link = [&](const std::string& text) -> std::string {
    // Trace: "linkout/../other.md" goes to dir_/outside, up to dir_, and finds no dir_/other.md,
    // so it is missing rather than denied; "imgout/../../d/a.PNG" climbs from dir_/img2/assets to
    // dir_ and ends at d/a.PNG.
    auto r = registry_.register_relative_markdown_target(token, text);
    if (!r) return std::string(bridge::registry::error_case_name(r.error().error_case));
    auto linked = registry_.get(r->token);
    // The linked document inherits the linking document's asset root.
    EXPECT_EQ(linked->asset_root, d) << text;
    return linked->path;
  };
  const auto image = [&](const std::string& text) -> std::string {
    auto r = registry_.resolve_asset(token, text);
    return r ? r->path.native() : std::string(bridge::registry::error_case_name(r.error().error_case));
  };
  struct Case {
    std::function<std::string(const std::string&)> request;
    std::string path;
    std::string outcome;
  } cases[] = {
      {image, "imglink/s.png", d / "sub" / "s.png"},
      {link, "linkdir/y.md", d / "sub" / "y.md"},
      {link, "linkout/../other.md", "LinkTargetMissing"},
      {link, "linkout/../d/other.md", d / "other.md"},
      {image, "imgout/../a.PNG", "AssetMissing"},
      {image, "imgout/../../d/a.PNG", d / "a.PNG"},
      {link, "linkout/x.md", "LinkDenied"},
      {image, "linkout/p.png", "AssetDenied"},
      {link, "nowhere/../other.md", "LinkTargetMissing"},
      {image, "nowhere/../a.PNG", "AssetMissing"},
  };
  // "nowhere/../other.md" fails because the kernel cannot enter a missing directory, even though
  // removing "nowhere/.." as text would name other.md.
  for (const auto& c : cases) EXPECT_EQ(c.request(c.path), c.outcome) << c.path;
  // Only the two links that were answered left an entry.
  EXPECT_EQ(registry_.size(), registered + 2);
}

// Even the empty text, which is otherwise refused, yields UnknownToken when the token is unknown.
TEST_F(LinksTest, UnknownTokenComesBeforeTheText) {
  EXPECT_EQ(registry_.register_wikilink_target("nope", "").error().error_case, RegistryErrorCase::UnknownToken);
  EXPECT_EQ(registry_.register_relative_markdown_target("nope", "").error().error_case,
            RegistryErrorCase::UnknownToken);
  EXPECT_EQ(registry_.resolve_asset("nope", "").error().error_case, RegistryErrorCase::UnknownToken);
}

}  // namespace
