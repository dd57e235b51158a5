// The file kinds this system knows, from the list built into the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace file_kinds {

struct FileKind {
  std::string kind;
  std::vector<std::string> extensions;
  bool enabled = false;
  bool bridge = false;
  bool show_extension = false;
};

struct Registry {
  std::vector<FileKind> kinds;
};

// The parsed list; built on first use, then shared read-only by all threads.
const Registry& kinds();

// The row whose extension matches the path's, ignoring the flags; null when
// none does. The row lives as long as the program.
const FileKind* file_kind_of(const std::filesystem::path& path);

// True when the path's kind is both enabled and opened by the bridge.
bool is_bridge_document(const std::filesystem::path& path);

// The extension of the last path component: the text after its last dot;
// none without a dot or when the only dot leads the name; empty when the
// name ends in a dot.
std::optional<std::string> extension_of(const std::filesystem::path& path);

}  // namespace file_kinds

template <>
struct json::RecordTraits<file_kinds::FileKind> {
  static constexpr std::string_view name = "FileKind";
  static constexpr auto fields = std::make_tuple(json::required("kind", &file_kinds::FileKind::kind),
                                                 json::required("extensions", &file_kinds::FileKind::extensions),
                                                 json::required("enabled", &file_kinds::FileKind::enabled),
                                                 json::required("bridge", &file_kinds::FileKind::bridge),
                                                 json::required("showExtension", &file_kinds::FileKind::show_extension));
};

template <>
struct json::RecordTraits<file_kinds::Registry> {
  static constexpr std::string_view name = "Registry";
  static constexpr auto fields = std::make_tuple(json::required("kinds", &file_kinds::Registry::kinds));
};
