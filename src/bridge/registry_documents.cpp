// Reading, saving and the status of registered documents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "bridge/registry.h"
#include "bridge/registry_hashes.h"
#include "bridge/registry_open.h"
#include "bridge/registry_paths.h"
#include "bridge/registry_temporaries.h"
#include "bridge/secrets.h"
#include "common/files.h"
#include "common/text.h"

namespace bridge::registry {

using enum RegistryErrorCase;

namespace {

// Saves of one file take turns within the process, so that the stale check,
// the write and the rename of one save are never interleaved with another's:
// of two saves that expect the same version, exactly one succeeds.
class SaveTurns {
 public:
  class Turn {
   public:
    Turn(SaveTurns& owner, std::string key) : owner_(owner), key_(std::move(key)) { owner_.enter(key_); }
    ~Turn() { owner_.leave(key_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    SaveTurns& owner_;
    std::string key_;
  };

 private:
  void enter(const std::string& key) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
  }
  void leave(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_set<std::string> busy_;
};

SaveTurns& save_turns() {
  static SaveTurns turns;
  return turns;
}

struct FileRead {
  DocumentSnapshot snapshot;
  mode_t mode = 0;
};

// The registered file's directory, opened without following a link in any
// component. A link on the way or a missing directory means the registered
// file is gone; a plain file in place of a directory, a lookup that may not
// search a directory and the like are I/O failures.
RegistryResult<files::Placed> open_document_directory(const DocumentCapability& document) {
  auto placed = files::open_parent(document.path);
  if (placed) return std::move(*placed);
  const int code = placed.error().os_code;
  if (code == ENOENT || code == ELOOP) return std::unexpected(RegistryError::of(FileGone));
  return std::unexpected(RegistryError::with_io(Io, std::move(placed.error())));
}

// What a read of the file is for, and so where its hash may come from.
enum class ReadFor {
  Answer,      // a read answered to the client: a remembered hash will do
  Status,      // the same, and the content itself is not needed
  StaleCheck,  // a save's check against lost updates: always hashed afresh
};

// The content, its hash and its time all come from the one opened file.
RegistryResult<FileRead> read_file_state(const DocumentCapability& document, const files::Placed& place,
                                         ReadFor purpose) {
  auto opened = files::open_regular_at(place.directory.get(), place.name);
  if (!opened) {
    switch (opened.error().failure) {
      case files::OpenFailure::Missing:
      case files::OpenFailure::NotRegular:
        return std::unexpected(RegistryError::of(FileGone));
      case files::OpenFailure::OpenFailed:
        return std::unexpected(RegistryError::with_io(ReadFailed, std::move(opened.error().io)));
      case files::OpenFailure::LookupFailed:
      case files::OpenFailure::InfoFailed:
        return std::unexpected(RegistryError::with_io(Io, std::move(opened.error().io)));
    }
  }
  FileRead read;
  read.snapshot.mtime = paths::mtime_ms(opened->info);
  read.snapshot.display_name = document.display_name;
  read.snapshot.display_path = document.display_path;
  read.snapshot.kind = document.kind;
  read.mode = opened->info.st_mode;

  const bool may_remember = purpose != ReadFor::StaleCheck && hashes::trusts_change_time(opened->fd.get());
  const auto settled = may_remember ? hashes::settled_stamp(opened->info, std::time(nullptr)) : std::nullopt;
  std::optional<std::string> known = settled ? hashes::find(*settled) : std::nullopt;
  // A remembered hash stands for content that was read whole and was valid
  // UTF-8, and nothing has changed the file since.
  if (purpose == ReadFor::Status && known) {
    read.snapshot.hash = std::move(*known);
    return read;
  }

  auto content = common::read_all(opened->fd.get(), static_cast<std::size_t>(std::max<off_t>(opened->info.st_size, 0)));
  if (!content) return std::unexpected(RegistryError::with_io(ReadFailed, std::move(content.error())));
  if (!common::is_valid_utf8(*content)) {
    return std::unexpected(RegistryError::with_io(
        ReadFailed, common::IoError::custom(common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  // The stamp counts only when the file did not change while it was read.
  struct stat after {};
  const bool unchanged =
      settled && ::fstat(opened->fd.get(), &after) == 0 && hashes::stamp_of(after) == *settled;
  if (known && unchanged) {
    read.snapshot.hash = std::move(*known);
  } else {
    read.snapshot.hash = sha256_hex(*content);
    if (unchanged) hashes::remember(*settled, read.snapshot.hash);
  }
  read.snapshot.content = std::move(*content);
  return read;
}

RegistryError write_failed(common::IoError error) { return RegistryError::with_io(WriteFailed, std::move(error)); }

// Editors refuse to overwrite a read-only file, and so does a save: the
// bridge's user must be allowed to write the file itself, not only its
// directory. Asked without opening the file for writing, which would tell
// watchers the file was written. Root may write anything, so for root a file
// without any write bit counts as read-only.
std::expected<void, common::IoError> may_write(const files::Placed& place, mode_t mode) {
  if (::faccessat(place.directory.get(), place.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(common::IoError::last_os());
  }
  if (::geteuid() == 0 && (mode & 0222) == 0) return std::unexpected(common::IoError::from_os(EACCES));
  return {};
}

// Writes the new content beside the file and renames it into its place,
// all within the opened directory. The new file keeps the old one's
// permission bits (a private note stays private) and reaches the disk
// before it takes the old one's place, so a crash leaves the old or the new
// document, never an empty one. No failure leaves the temporary file behind.
std::expected<void, common::IoError> replace_in_place(const files::Placed& place, std::string_view content,
                                                      mode_t mode) {
  const int directory = place.directory.get();
  temporaries::remove_abandoned(directory, place.name);
  const std::string temporary = temporaries::temporary_name(place.name, ::getpid());
  const common::NewFileOptions options{.mode = static_cast<mode_t>(mode & 0777), .force_mode = true, .sync = true};
  if (auto written = common::write_new_file_at(directory, temporary, content, options); !written) return written;
  if (::renameat(directory, temporary.c_str(), directory, place.name.c_str()) != 0) {
    const common::IoError error = common::IoError::last_os();
    ::unlinkat(directory, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

namespace {

RegistryResult<DocumentSnapshot> read_snapshot_for(const DocumentCapability& document, ReadFor purpose) {
  auto place = open_document_directory(document);
  if (!place) return std::unexpected(std::move(place.error()));
  auto read = read_file_state(document, *place, purpose);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->snapshot);
}

}  // namespace

RegistryResult<DocumentSnapshot> read_snapshot(const DocumentCapability& document) {
  return read_snapshot_for(document, ReadFor::Answer);
}

RegistryResult<DocumentSnapshot> DocumentRegistry::read_document(std::string_view token) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_snapshot(*document);
}

RegistryResult<DocumentSnapshot> DocumentRegistry::write_document(std::string_view token, std::string_view content,
                                                                  std::string_view expected_hash,
                                                                  json::u128 expected_mtime) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));

  SaveTurns::Turn turn(save_turns(), document->path.native());
  auto place = open_document_directory(*document);
  if (!place) return std::unexpected(std::move(place.error()));
  auto current = read_file_state(*document, *place, ReadFor::StaleCheck);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->snapshot.hash != expected_hash || current->snapshot.mtime != expected_mtime) {
    return std::unexpected(RegistryError::stale(std::move(current->snapshot)));
  }
  if (auto allowed = may_write(*place, current->mode); !allowed) {
    return std::unexpected(write_failed(std::move(allowed.error())));
  }
  if (auto replaced = replace_in_place(*place, content, current->mode); !replaced) {
    return std::unexpected(write_failed(std::move(replaced.error())));
  }
  auto written = read_file_state(*document, *place, ReadFor::Answer);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->snapshot);
}

RegistryResult<DocumentStatus> DocumentRegistry::status(std::string_view token) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto snapshot = read_snapshot_for(*document, ReadFor::Status);
  if (snapshot) {
    return DocumentStatus{std::move(snapshot->display_name),
                          std::move(snapshot->display_path),
                          snapshot->kind,
                          FileStatus::Ready,
                          std::move(snapshot->hash),
                          snapshot->mtime};
  }
  if (snapshot.error().error_case == FileGone) {
    return DocumentStatus{document->display_name, document->display_path, document->kind,
                          FileStatus::Deleted,    std::nullopt,           std::nullopt};
  }
  return std::unexpected(std::move(snapshot.error()));
}

}  // namespace bridge::registry
