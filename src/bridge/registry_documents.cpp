// Reading, saving and the status of registered documents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "bridge/registry.h"
#include "bridge/registry_paths.h"
#include "bridge/secrets.h"
#include "common/files.h"
#include "common/text.h"

namespace bridge::registry {

namespace fs = std::filesystem;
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

bool not_found(const common::IoError& error) { return error.kind == common::IoErrorKind::NotFound; }

RegistryResult<FileRead> read_file_state(const DocumentCapability& document) {
  auto canonical = paths::canonicalize(document.path);
  if (!canonical) {
    if (not_found(canonical.error())) return std::unexpected(RegistryError::of(FileGone));
    return std::unexpected(RegistryError::with_io(Io, std::move(canonical.error())));
  }
  // Something else now answers at the registered place (a link, a move).
  // A stored path spelled with redundant separators still names the file.
  if (!paths::same_path(*canonical, document.path)) return std::unexpected(RegistryError::of(FileGone));
  auto info = paths::stat_path(document.path);
  if (!info) {
    if (not_found(info.error())) return std::unexpected(RegistryError::of(FileGone));
    return std::unexpected(RegistryError::with_io(Io, std::move(info.error())));
  }
  if (!S_ISREG(info->st_mode)) return std::unexpected(RegistryError::of(FileGone));

  // The content, its hash and its time all come from the one opened file,
  // and a file swapped for a pipe meanwhile can never block the read.
  const int fd = ::open(document.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ELOOP) return std::unexpected(RegistryError::of(FileGone));
    return std::unexpected(RegistryError::with_io(ReadFailed, common::IoError::from_os(code)));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const common::IoError error = common::IoError::last_os();
    ::close(fd);
    return std::unexpected(RegistryError::with_io(Io, error));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(RegistryError::of(FileGone));
  }
  auto content = common::read_all(fd);
  ::close(fd);
  if (!content) return std::unexpected(RegistryError::with_io(ReadFailed, std::move(content.error())));
  if (!common::is_valid_utf8(*content)) {
    return std::unexpected(RegistryError::with_io(
        ReadFailed, common::IoError::custom(common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  const auto digest = sha256(*content);
  FileRead read;
  read.snapshot.mtime = paths::mtime_ms(opened);
  read.snapshot.display_name = document.display_name;
  read.snapshot.display_path = document.display_path;
  read.snapshot.hash = hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  read.snapshot.content = std::move(*content);
  read.snapshot.kind = document.kind;
  read.mode = opened.st_mode;
  return read;
}

RegistryError write_failed(common::IoError error) { return RegistryError::with_io(WriteFailed, std::move(error)); }

}  // namespace

RegistryResult<DocumentSnapshot> read_snapshot(const DocumentCapability& document) {
  auto read = read_file_state(document);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->snapshot);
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
  auto current = read_file_state(*document);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->snapshot.hash != expected_hash || current->snapshot.mtime != expected_mtime) {
    return std::unexpected(RegistryError::stale(std::move(current->snapshot)));
  }

  auto directory = paths::parent_of(document->path);
  if (!directory) {
    return std::unexpected(write_failed(
        common::IoError::custom(common::IoErrorKind::InvalidInput, "registered file has no parent directory")));
  }
  const auto name = paths::file_name_of(document->path);
  std::string temporary_name = ".";
  temporary_name += name ? common::lossy_utf8(*name) : std::string("document.md");
  temporary_name += ".marl-bridge-";
  temporary_name += std::to_string(::getpid());
  temporary_name += ".tmp";
  const fs::path temporary = paths::join(*directory, temporary_name);

  // The new file keeps the old one's permission bits (a private note stays
  // private) and reaches the disk before it takes the old one's place, so a
  // crash leaves the old or the new document, never an empty one.
  const common::NewFileOptions options{
      .mode = static_cast<mode_t>(current->mode & 0777), .force_mode = true, .sync = true};
  if (auto written = common::write_new_file(temporary, content, options); !written) {
    return std::unexpected(write_failed(std::move(written.error())));
  }
  if (auto renamed = common::rename_file(temporary, document->path); !renamed) {
    return std::unexpected(write_failed(std::move(renamed.error())));
  }
  return read_snapshot(*document);
}

RegistryResult<DocumentStatus> DocumentRegistry::status(std::string_view token) const {
  auto document = get(token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto snapshot = read_snapshot(*document);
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
