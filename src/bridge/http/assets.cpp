#include "bridge/http/assets.h"

#include <array>
#include <utility>

#include "common/files.h"

namespace bridge::http {

namespace {

// Far more than any file of the browser app; a larger one is not served.
constexpr std::size_t kAssetReadLimit = 64 * 1024 * 1024;

}  // namespace

bool is_safe_asset_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it (".env") has no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

std::optional<BridgeAsset> DirectoryBridgeAssetProvider::get(std::string_view asset_path) const {
  if (!is_safe_asset_path(asset_path)) return std::nullopt;
  // The system would read the name only up to a NUL byte: another file than
  // the one asked for, sent under the asked name's content type.
  if (asset_path.find('\0') != std::string_view::npos) return std::nullopt;
  auto bytes = common::read_file(root_ / std::filesystem::path(std::string(asset_path)), {kAssetReadLimit});
  if (!bytes) return std::nullopt;
  return BridgeAsset{std::move(*bytes), std::string(asset_content_type(asset_path))};
}

}  // namespace bridge::http
