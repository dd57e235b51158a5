/*
 * Builds, writes and reads the discovery record, which carries the bridge's port, this run's two
 * secrets, the start time, the owner metadata and the process id. create fills a version-1 record.
 * discovery_path puts kDiscoveryFileName inside the app data directory. persist_to replaces that
 * file with the record's pretty JSON, created with mode 0600. load_from parses it back, with
 * kDiscoveryReadLimit as max_bytes and own_only set.
 */
#include "bridge/startup/discovery.h"

#include <unistd.h>

#include "common/files.h"
#include "json/record_file.h"

namespace bridge::discovery {

namespace fs = std::filesystem;

DiscoveryRecord DiscoveryRecord::create(std::uint16_t port, std::string registration_secret, std::string proxy_secret,
                                        json::u128 started_at_unix_ms, runtime::BridgeRuntimeMetadata owner) {
  DiscoveryRecord record;
  record.version = 1;
  record.port = port;
  record.registration_secret = std::move(registration_secret);
  record.proxy_secret = std::move(proxy_secret);
  // Read from getpid when the record is made, so it names the process that created it.
  record.process_id = static_cast<std::uint32_t>(::getpid());
  record.started_at_unix_ms = started_at_unix_ms;
  record.owner = std::move(owner);
  return record;
}

fs::path discovery_path(const fs::path& app_data_dir) { return app_data_dir / kDiscoveryFileName; }

std::string to_file_text(const DiscoveryRecord& record) { return json::to_pretty(record); }

std::expected<void, common::IoError> persist_to(const DiscoveryRecord& record, const fs::path& path) {
  // The file holds this run's secrets: it is private from the moment it
  // exists, not only after a later chmod.
  return common::replace_file(path, to_file_text(record), kDiscoveryFileName,
                              common::NewFileOptions{.mode = 0600, .force_mode = true, .sync = false});
}

std::expected<DiscoveryRecord, common::IoError> load_from(const fs::path& path) {
  return json::load_record_file<DiscoveryRecord>(path, {.max_bytes = kDiscoveryReadLimit, .own_only = true});
}

}  // namespace bridge::discovery
