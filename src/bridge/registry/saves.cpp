#include "bridge/registry/saves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "bridge/registry/temporaries.h"
#include "common/files.h"
#include "common/no_destructor.h"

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

// Never destroyed: a save on the blocking pool may still take its turn
// while the process exits.
SaveTurns& save_turns() {
  static common::NoDestructor<SaveTurns> turns;
  return *turns;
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

RegistryResult<SaveOutcome> save_document(const DocumentCapability& document, std::string_view content,
                                          std::string_view expected_hash, json::u128 expected_mtime) {
  SaveTurns::Turn turn(save_turns(), document.path.native());
  auto place = open_document_directory(document);
  if (!place) return std::unexpected(std::move(place.error()));
  auto current = open_document_in(document, *place, Hashing::Always);
  if (!current) return std::unexpected(std::move(current.error()));
  auto hash = scan_hash(*current);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // A file that grew while it was checked has changed, whatever its first
  // bytes are: saving over it would lose what was added.
  if (hash->hash != expected_hash || current->snapshot.mtime != expected_mtime || hash->grew) {
    return SaveOutcome{true, std::move(*current)};
  }
  const mode_t mode = current->info.st_mode;
  if (auto allowed = may_write(*place, mode); !allowed) return std::unexpected(write_failed(std::move(allowed.error())));
  if (auto replaced = replace_in_place(*place, content, mode); !replaced) {
    return std::unexpected(write_failed(std::move(replaced.error())));
  }
  auto written = open_document_in(document, *place, Hashing::UnlessRemembered);
  if (!written) return std::unexpected(std::move(written.error()));
  return SaveOutcome{false, std::move(*written)};
}

}  // namespace bridge::registry
