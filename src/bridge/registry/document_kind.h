// The four kinds of document that the bridge registers and reports.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "json/record.h"

namespace bridge::registry {

enum class DocumentKind { Markdown, Csv, Json, Jsonl };

// None when the path's file kind is unknown, disabled, not opened by the
// bridge, or has no document kind of its name.
std::optional<DocumentKind> document_kind_of_path(const std::filesystem::path& path);

}  // namespace bridge::registry

template <>
struct json::EnumTraits<bridge::registry::DocumentKind> {
  using K = bridge::registry::DocumentKind;
  static constexpr std::string_view name = "DocumentKind";
  static constexpr std::array<std::pair<K, std::string_view>, 4> names{
      {{K::Markdown, "markdown"}, {K::Csv, "csv"}, {K::Json, "json"}, {K::Jsonl, "jsonl"}}};
};
