/*
 * Maps a path to a document kind through the file-kind table, refusing any row that is disabled or
 * not opened by the bridge.
 */
#include "bridge/registry/document_kind.h"

#include "file_kinds/file_kinds.h"

namespace bridge::registry {

std::optional<DocumentKind> document_kind_of_path(const std::filesystem::path& path) {
  auto row = file_kinds::file_kind_of(path);
  if (!row || !row->enabled || !row->bridge) return std::nullopt;
  return json::enum_from_name<DocumentKind>(row->kind);
}

}  // namespace bridge::registry
