/*
 * Reads, checks, writes and sets aside the registry store file. load_from reads it through the
 * record-file layer under kStoreReadLimit. load_if_changed opens the file itself, checks its
 * owner, and skips reading and parsing when the file's identity matches the one last seen. Both
 * writers first refuse any entry whose path or asset root is not valid UTF-8, then stream the
 * entries through StoreTextWriter, either into a string (to_file_text) or into a replacement file
 * (persist_to). A damaged store is renamed aside under a millisecond stamp without replacing
 * anything, and the oldest such copies beyond kKeptDamagedStores are removed.
 */
#include "bridge/registry/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "bridge/registry/store_writer.h"
#include "bridge/runtime/runtime.h"
#include "common/files.h"
#include "common/own_places.h"
#include "json/record_file.h"
#include "common/text.h"

namespace bridge::registry_store {

namespace fs = std::filesystem;

namespace {

// A rename that fails instead of replacing an existing file.
std::expected<void, common::IoError> rename_without_replacing(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS means this system or filesystem does not offer the no-replace rename, so the
  // link below is tried instead; any other error, such as an existing target, is final.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(common::IoError::last_os());
#endif
  // Where that rename is missing, a hard link refuses an existing name too;
  // once it stands the damaged content is safe, whatever the unlink does.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(common::IoError::last_os());
  ::unlink(from.c_str());
  return {};
}

// Removes all but the newest kKeptDamagedStores files named `prefix` followed
// by a time stamp in `dir`; a file that cannot be removed stays.
void remove_older_damaged_stores(const fs::path& dir, std::string_view prefix) {
  // The stamp and path of each file whose name is the prefix followed only by decimal digits.
  std::vector<std::pair<std::uint64_t, fs::path>> kept;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // A name that is exactly the prefix carries no stamp.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::uint64_t stamp = 0;
    const char* last = name.data() + name.size();
    // The whole rest of the name must parse as one 64-bit number: with the prefix "s.corrupt-",
    // "s.corrupt-1700" gives 1700, while "s.corrupt-12x" stops before the x and is skipped.
    const auto [stop, error] = std::from_chars(name.data() + prefix.size(), last, stamp);
    if (error != std::errc{} || stop != last) continue;
    kept.emplace_back(stamp, it->path());
  }
  if (kept.size() <= kKeptDamagedStores) return;
  // Newest stamp first, so every file from index kKeptDamagedStores on is older than the kept
  // ones: with seven files, the two smallest stamps go. Removal errors land in ec and are ignored.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptDamagedStores; i < kept.size(); ++i) fs::remove(kept[i].second, ec);
}

}  // namespace

// Accepts a bare string or a one-member object whose value is null; any name that enum_from_name
// does not know also falls back to Markdown.
registry::DocumentKind lenient_kind(const json::Value& value) {
  const std::string* name = nullptr;
  if (value.kind == json::Kind::String) {
    name = &value.text;
  } else if (value.kind == json::Kind::Object && value.members.size() == 1 &&
             value.members[0].second.kind == json::Kind::Null) {
    name = &value.members[0].first;
  }
  if (name == nullptr) return registry::DocumentKind::Markdown;
  return json::enum_from_name<registry::DocumentKind>(*name).value_or(registry::DocumentKind::Markdown);
}

fs::path registry_store_path(const fs::path& app_data_dir) { return app_data_dir / kRegistryStoreFileName; }

std::expected<fs::path, common::IoError> keep_damaged_store(const fs::path& store) {
  return keep_damaged_store(store, static_cast<std::uint64_t>(runtime::unix_time_ms_now()));
}

std::expected<fs::path, common::IoError> keep_damaged_store(const fs::path& store, std::uint64_t unix_ms) {
  // The cleanup below uses the same prefix, so it only counts copies of this store.
  const std::string prefix = store.filename().native() + ".corrupt-";
  const fs::path kept = store.parent_path() / (prefix + std::to_string(unix_ms));
  if (auto moved = rename_without_replacing(store, kept); !moved) return std::unexpected(std::move(moved.error()));
  // A store given as a bare file name has an empty parent path, so its directory is searched as
  // ".".
  remove_older_damaged_stores(store.has_parent_path() ? store.parent_path() : fs::path("."), prefix);
  return kept;
}

// Only a missing file or content that fails to parse lets the store be made anew; every other
// error leaves the file alone.
ReadFailure read_failure_of(const common::IoError& error) {
  switch (error.kind) {
    case common::IoErrorKind::NotFound:
      return ReadFailure::Missing;
    case common::IoErrorKind::InvalidData:
    case common::IoErrorKind::UnexpectedEof:
      return ReadFailure::Damaged;
    default:
      return ReadFailure::Unreadable;
  }
}

std::expected<RegistryStoreFile, common::IoError> load_from(const fs::path& path) {
  return json::load_record_file<RegistryStoreFile>(path, {kStoreReadLimit, false, true});
}

std::expected<std::optional<LoadedStore>, common::IoError> load_if_changed(
    const fs::path& path, const std::optional<common::FileIdentity>& seen) {
  auto opened = common::open_regular_file(path, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The owner check uses the opened descriptor's information, so it and the read concern the same
  // file.
  if (auto own = common::check_own_file(opened->info); !own) return std::unexpected(std::move(own.error()));
  const common::FileIdentity identity = common::identity_of(opened->info);
  // The same file as last read or written: nothing is read or parsed.
  if (seen && identity == *seen) return std::nullopt;
  auto text = common::read_opened(*opened, kStoreReadLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = json::from_text<RegistryStoreFile>(*text);
  // A parse error becomes an IoError, so read_failure_of can classify it as damage.
  if (!record) return std::unexpected(json::file_error(std::move(record.error())));
  return LoadedStore{std::move(*record), identity};
}

bool storable_path(std::string_view path) {
  // Most paths are plain ASCII; only the others need the full check.
  for (const char c : path) {
    if (static_cast<unsigned char>(c) >= 0x80) return common::is_valid_utf8(path);
  }
  return true;
}

namespace {

// The writer would quietly repair a path that is not UTF-8, and the stored
// entry would then name another file: refuse the whole write instead, before
// anything on disk changes.
std::expected<void, common::IoError> check_storable(const RegistryStoreFile& store) {
  // Only path and asset root are checked here; the display texts are not.
  for (const StoredEntry& entry : store.entries) {
    if (!storable_path(entry.path) || !storable_path(entry.asset_root)) {
      return std::unexpected(
          common::IoError::custom(common::IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
  }
  return {};
}

void add_entries(const RegistryStoreFile& store, StoreTextWriter& writer) {
  // Copies each entry's fields into an EntryText, in store order.
  for (const StoredEntry& e : store.entries) {
    writer.add(EntryText{e.token, e.path, e.asset_root, e.kind.value, e.display_name, e.display_path,
                         e.last_used_unix_ms});
  }
}

}  // namespace

std::expected<std::string, common::IoError> to_file_text(const RegistryStoreFile& store) {
  if (auto checked = check_storable(store); !checked) return std::unexpected(std::move(checked.error()));
  std::string text;
  // The sink only appends and never fails, so the check or finish is the only possible failure.
  StoreTextWriter writer(store.version, store.token_secret, [&text](std::string_view chunk) {
    text += chunk;
    return std::expected<void, common::IoError>{};
  });
  add_entries(store, writer);
  if (auto finished = writer.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return text;
}

std::expected<void, common::IoError> persist_to(const RegistryStoreFile& store, const fs::path& path) {
  // Checked first, so a refused store never reaches the file.
  if (auto checked = check_storable(store); !checked) return checked;
  return write_store(path, store.version, store.token_secret,
                     [&store](StoreTextWriter& writer) { add_entries(store, writer); });
}

}  // namespace bridge::registry_store
