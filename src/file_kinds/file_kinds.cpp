#include "file_kinds/file_kinds.h"

#include <cstdio>
#include <cstdlib>

#include "common/no_destructor.h"
#include "common/text.h"
#include "file_kinds_text.h"

namespace file_kinds {

namespace fs = std::filesystem;

const Registry& kinds() {
  // Never destroyed: the server threads ask it while the process exits.
  static const common::NoDestructor<Registry> KINDS([] {
    auto parsed = json::from_text<Registry>(kFileKindsText);
    if (!parsed) {
      // The text is part of the build; a text that does not parse is a build
      // fault, never a run-time condition.
      std::fprintf(stderr, "src/shared/fileKinds.json is valid: %s\n", parsed.error().message.c_str());
      std::abort();
    }
    return std::move(*parsed);
  }());
  return *KINDS;
}

std::optional<std::string> extension_of(const fs::path& path) {
  // The last component as the operating system spells it. Trailing
  // separators and "." components name the same thing ("notes.md/" and
  // "notes.md/." are notes.md), so they are passed over.
  std::string_view rest = path.native();
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.ends_with("/.")) {
      rest.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = rest.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

const FileKind* file_kind_of(const fs::path& path) {
  auto extension = extension_of(path);
  if (!extension || extension->empty() || !common::is_valid_utf8(*extension)) return nullptr;
  common::ascii_lowercase(*extension);
  for (const FileKind& row : kinds().kinds) {
    for (const std::string& candidate : row.extensions) {
      if (candidate.size() == extension->size() && candidate == *extension) return &row;
    }
  }
  return nullptr;
}

bool is_bridge_document(const fs::path& path) {
  auto row = file_kind_of(path);
  return row && row->enabled && row->bridge;
}

}  // namespace file_kinds
