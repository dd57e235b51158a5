// The browser app's files as the bridge serves them: a one-operation source
// of files, its directory implementation, and the path test that keeps every
// request inside the app's directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::http {

// One file of the browser app: its whole content and the media type to send.
struct BridgeAsset {
  std::string bytes;
  std::string content_type;
};

// A source of the browser app's files. Called from any number of request
// handlers at once, so implementations must be safe to share read-only.
class BridgeAssetProvider {
 public:
  virtual ~BridgeAssetProvider() = default;
  // The file at `asset_path` relative to the app's root, or none when the path
  // is refused or the file cannot be read.
  virtual std::optional<BridgeAsset> get(std::string_view asset_path) const = 0;
};

// The app's files in one directory, read from disk on every call.
class DirectoryBridgeAssetProvider final : public BridgeAssetProvider {
 public:
  explicit DirectoryBridgeAssetProvider(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<BridgeAsset> get(std::string_view asset_path) const override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A relative path made only of non-empty components other than "." and "..":
// nothing that could name a file outside the root it is joined to.
bool is_safe_asset_path(std::string_view path);

// The media type of a file by the extension of its last component, compared
// exactly (so "APP.JS" is "application/octet-stream").
std::string_view asset_content_type(std::string_view path);

}  // namespace bridge::http
