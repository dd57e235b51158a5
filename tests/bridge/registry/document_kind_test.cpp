/*
 * Checks that a path's extension gives the same answer through the file_kinds lookup, the
 * bridge-document test and the registry's document_kind_of_path. It also checks that the kinds
 * list holds its rows in order with their flags, and that a document kind goes to and from JSON
 * only under its lower-case name.
 */
#include "file_kinds/file_kinds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/registry/document_kind.h"

namespace {

using bridge::registry::DocumentKind;

// One expected outcome per path: file_kind is the kind name, or nullopt when no row matches, and
// in this table document_kind is set exactly for the paths marked as bridge documents.
struct KindCase {
  std::string path;
  std::optional<std::string> file_kind;
  bool bridge_document;
  std::optional<DocumentKind> document_kind;
};

TEST(FileKinds, LookupTable) {
  const KindCase cases[] = {
      {"/n/NOTES.MD", "markdown", true, DocumentKind::Markdown},
      {"a.Md", "markdown", true, DocumentKind::Markdown},
      {"b.mD", "markdown", true, DocumentKind::Markdown},
      {"x.markdown", "markdown", true, DocumentKind::Markdown},
      {"x.mdown", "markdown", true, DocumentKind::Markdown},
      {"x.mkd", "markdown", true, DocumentKind::Markdown},
      {"data.TSV", "csv", true, DocumentKind::Csv},
      {"data.csv", "csv", true, DocumentKind::Csv},
      {"d.json", "json", true, DocumentKind::Json},
      {"x.NDJSON", "jsonl", true, DocumentKind::Jsonl},
      {"x.jsonl", "jsonl", true, DocumentKind::Jsonl},
      {"notes.txt", "text", false, std::nullopt},
      {".md", std::nullopt, false, std::nullopt},
      {"/dir/.md", std::nullopt, false, std::nullopt},
      {"README", std::nullopt, false, std::nullopt},
      {"ends.", std::nullopt, false, std::nullopt},
      {"archive.tar.md", "markdown", true, DocumentKind::Markdown},
      {"dir.md/file", std::nullopt, false, std::nullopt},
      // A trailing separator or "." still names the directory itself.
      {"/work/notes.md/", "markdown", true, DocumentKind::Markdown},
      {"/work/notes.md/.", "markdown", true, DocumentKind::Markdown},
      {"/work/..", std::nullopt, false, std::nullopt},
      {"x.pdf", std::nullopt, false, std::nullopt},
      // Only ASCII letters fold: a capital non-ASCII letter stays as it is.
      {"x.m\xC3\x90", std::nullopt, false, std::nullopt},
      // An extension that is not valid UTF-8 has no kind.
      {"x.md\xff", std::nullopt, false, std::nullopt},
  };
  // Each path is checked against all three lookups, so they cannot drift apart; for example
  // "notes.txt" has kind "text" but is no bridge document, so it has no DocumentKind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto row = file_kinds::file_kind_of(c.path);
    // Turns the found row into its kind name, so that a missing row compares equal to an expected
    // nullopt.
    EXPECT_EQ(row ? std::optional<std::string>(row->kind) : std::nullopt, c.file_kind);
    EXPECT_EQ(file_kinds::is_bridge_document(c.path), c.bridge_document);
    EXPECT_EQ(bridge::registry::document_kind_of_path(c.path), c.document_kind);
  }
}

// Only rows 0, 1 and 4 are checked field by field, but every row must be enabled.
TEST(FileKinds, ListHasTheFiveRowsInOrderWithTheirFlags) {
  const auto& rows = file_kinds::kinds().kinds;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].kind, "markdown");
  EXPECT_EQ(rows[0].extensions, (std::vector<std::string>{"md", "markdown", "mdown", "mkd"}));
  EXPECT_FALSE(rows[0].show_extension);
  EXPECT_EQ(rows[1].kind, "text");
  EXPECT_FALSE(rows[1].bridge);
  EXPECT_EQ(rows[4].extensions, (std::vector<std::string>{"jsonl", "ndjson"}));
  for (const auto& row : rows) EXPECT_TRUE(row.enabled) << row.kind;
}

TEST(DocumentKindJson, WritesLowerCaseNamesAndRejectsOtherSpellings) {
  EXPECT_EQ(json::to_compact(DocumentKind::Jsonl), "\"jsonl\"");
  EXPECT_EQ(json::to_compact(DocumentKind::Markdown), "\"markdown\"");
  // A capitalised spelling is rejected, and the whole parser message is compared, position
  // included, so any change in its wording or in the accepted names fails here.
  auto r = json::from_text<DocumentKind>("\"Markdown\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown variant `Markdown`, expected one of `markdown`, `csv`, `json`, `jsonl` at line 1 column 10");
}

}  // namespace
