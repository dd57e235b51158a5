// The discovery file: where a running bridge announces its port, the secrets
// of this run and its owner, for clients and for would-be owners to read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/runtime/runtime.h"
#include "common/io_error.h"
#include "json/record.h"

namespace bridge::discovery {

inline constexpr std::string_view kDiscoveryFileName = "browser_bridge.json";
// A record is a few hundred bytes; a far larger file is no discovery file.
inline constexpr std::size_t kDiscoveryReadLimit = 64 * 1024;

struct DiscoveryRecord {
  std::uint32_t version = 1;
  std::uint16_t port = 0;
  std::string registration_secret;
  std::string proxy_secret;
  std::uint32_t process_id = 0;
  json::u128 started_at_unix_ms = 0;
  runtime::BridgeRuntimeMetadata owner;

  // Version 1, stamped with the current process's id.
  static DiscoveryRecord create(std::uint16_t port, std::string registration_secret, std::string proxy_secret,
                                json::u128 started_at_unix_ms, runtime::BridgeRuntimeMetadata owner);

  bool operator==(const DiscoveryRecord&) const = default;
};

std::filesystem::path discovery_path(const std::filesystem::path& app_data_dir);

// The file's text: indented two spaces a level, no newline at the end.
std::string to_file_text(const DiscoveryRecord& record);

// Replaces the file atomically; the file has mode 0600 from its creation on.
std::expected<void, common::IoError> persist_to(const DiscoveryRecord& record, const std::filesystem::path& path);

// Reads the file without judging its content (another version, empty
// secrets, a dead process all read). Content that does not parse is an error
// of kind InvalidData, or UnexpectedEof when the text ends early. A file
// that is not the effective user's own, or that group or others may write,
// is not read (PermissionDenied): another user could make it name any
// process or server.
std::expected<DiscoveryRecord, common::IoError> load_from(const std::filesystem::path& path);

}  // namespace bridge::discovery

template <>
struct json::RecordTraits<bridge::discovery::DiscoveryRecord> {
  using R = bridge::discovery::DiscoveryRecord;
  static constexpr std::string_view name = "DiscoveryRecord";
  static constexpr auto fields =
      std::make_tuple(json::required("version", &R::version), json::required("port", &R::port),
                      json::required("registrationSecret", &R::registration_secret),
                      json::defaulted("proxySecret", &R::proxy_secret), json::required("processId", &R::process_id),
                      json::required("startedAtUnixMs", &R::started_at_unix_ms), json::required("owner", &R::owner));
};
