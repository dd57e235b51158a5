// Whole-file reads and the pieces of atomic file replacement.
//
// Temporary files have predictable names beside their targets, so they are
// always created fresh: a leftover is removed first and the new file is
// opened exclusively without following a symbolic link. A link planted at the
// temporary name can then never redirect a write outside its directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace common {

// How a whole file is read: at most `max_bytes` of it, and through a
// symbolic link in its last component only when `follow_links`.
struct FileReadLimits {
  std::size_t max_bytes = 0;
  bool follow_links = true;
  // Only a file of the effective user's that neither group nor others may
  // write (PermissionDenied otherwise): the program's own state, which
  // another user must not be able to put in its place.
  bool own_only = false;
};

// A regular file opened for reading, with what fstat said of it.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens a regular file for reading. The open never waits (a FIFO put at the
// path would make it block until somebody writes to it), and anything but a
// regular file is refused (a device may read without end). A missing file
// is NotFound, a directory EISDIR; another refusal is Other, with its reason.
std::expected<OpenedFile, IoError> open_regular_file(const std::filesystem::path& path, bool follow_links);

// Reads an opened file from its current offset to its end; a file of more
// than `max_bytes`, or one that grows past them while it is read (the byte
// beyond them tells), is refused (Other, with the reason).
std::expected<std::string, IoError> read_opened(const OpenedFile& file, std::size_t max_bytes);

// Both: a whole regular file, within `limits`.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, FileReadLimits limits);

// Reads `fd` into `buffer` until it is full or the file ends, so that fewer
// bytes than asked for always mean the end. At `offset` when one is given
// (pread: the descriptor's own offset stays where it was), else from where
// the descriptor stands (for files such as /proc's, made to be read in turn).
std::expected<std::size_t, IoError> read_into(int fd, std::span<char> buffer,
                                              std::optional<std::uint64_t> offset = std::nullopt);

// How far a read of a whole file may go.
struct ReadBound {
  std::size_t limit = 0;  // never more bytes than these
  // Whether to ask for one byte more, which is never kept: it only tells
  // that the file held more than `limit` (it grew past it, say). A file of
  // `expected_size` then takes one call more, which finds its end.
  bool look_beyond = false;
  // Only sizes the first read: a file of this size is read by one call.
  std::size_t expected_size = 0;
  std::optional<std::uint64_t> offset = std::nullopt;  // where to start; none: where the descriptor stands
};

// What a bounded read found.
struct BoundedRead {
  std::string bytes;  // never more than the limit
  bool more = false;  // the byte past the limit was there (only when looked for)
};

// Reads an open descriptor until its end, but never past its bound: a file
// that grows while it is read cannot make the read go on for ever.
std::expected<BoundedRead, IoError> read_at_most(int fd, ReadBound bound);

// Creates the parent directory of `path` and its missing ancestors (mode 0777
// before the umask). A path without a directory part needs nothing.
std::expected<void, IoError> create_parent_directories(const std::filesystem::path& path);

// The temporary file beside `target`: its file name (lossily decoded) with
// ".tmp" appended, or `fallback_name` + ".tmp" when the target has none.
std::filesystem::path temporary_beside(const std::filesystem::path& target, std::string_view fallback_name);

struct NewFileOptions {
  mode_t mode = 0666;       // before the umask
  bool force_mode = false;  // set `mode` exactly after creation, whatever the umask
  bool sync = false;        // flush to disk before closing
};

// A newly created file (see above) that is written chunk by chunk. Until
// it is closed successfully it is removed when it goes: a write that fails
// part-way (a full disk) leaves nothing behind.
class NewFile {
 public:
  // The file `name` in the open directory `directory` (AT_FDCWD: a path).
  static std::expected<NewFile, IoError> create_at(int directory, std::string name, NewFileOptions options);
  static std::expected<NewFile, IoError> create(const std::filesystem::path& path, NewFileOptions options);
  NewFile(NewFile&& other) noexcept
      : directory_(other.directory_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)),
        sync_(other.sync_) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  std::expected<void, IoError> append(std::string_view bytes);
  // Flushes to disk when asked to, and closes; from then on the file stays.
  std::expected<void, IoError> close();

 private:
  NewFile(int directory, std::string name, int fd, bool sync)
      : directory_(directory), name_(std::move(name)), fd_(fd), sync_(sync) {}
  int directory_ = -1;
  std::string name_;
  UniqueFd fd_;  // none once closed (or moved from)
  bool sync_ = false;
  bool closed_ = false;
};

// Writes `bytes` to the newly created file `name` in the open directory
// `directory` (see above).
std::expected<void, IoError> write_new_file_at(int directory, const std::string& name, std::string_view bytes,
                                               NewFileOptions options);

std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The lock file by which this program's processes take turns at replacing
// files in one directory (the app-data directory): the registry store, whose
// writes read it first and must not drop what another bridge adds between
// that read and the rename, and the discovery file and the settings, whose
// writers must not take each other's half-written temporary file. One file
// for the directory, named after the store, which needs it most.
inline constexpr std::string_view kWriteTurnFileName = "document_registry.lock";

// How long a replacement waits for its turn. A holder keeps the turn for one
// replacement, a few milliseconds; one that keeps it longer is stopped, or
// stuck.
inline constexpr std::chrono::milliseconds kWriteTurnPatience{2000};

// Holds the turn at replacing files in a directory for as long as it lives:
// an exclusive lock (flock) on the file kWriteTurnFileName in it, which only
// the effective user can take (see FileLock::open_owner_only). The directory
// itself is never locked: any user who may read it could lock it too, and
// keep every write waiting. A turn that cannot be had at all (the lock
// file cannot be made, or another user's file or something else stands at
// its name) is no reason not to write, so nothing another user does can
// hold a writer up or stop it; a process of this user that keeps the turn
// holds the others up for their patience at most.
class WriteTurn {
 public:
  enum class State {
    Held,
    Unlockable,  // the lock file cannot be had: writers go on without it
    TimedOut,    // another process of this user kept it the whole patience
  };

  WriteTurn(const std::filesystem::path& dir, std::chrono::milliseconds patience);
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  State state() const { return state_; }

 private:
  UniqueFd fd_;
  State state_ = State::Unlockable;
};

// What tells one version of a file from another, since the replacement
// below puts a new file in place every time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& info);
// None when the file cannot be looked at (it is missing, say). A symbolic
// link is looked at itself, not followed.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// The whole replacement: parent directories, the temporary file, the rename,
// the last two in the WriteTurn of the target's directory, or without it
// when it cannot be had within its patience (a file nobody else writes is
// better replaced unguarded than not at all). A failed rename removes the
// temporary file.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                          std::string_view fallback_name, NewFileOptions options);

// The same replacement with content that `write` appends to the temporary
// file chunk by chunk, so that it never has to be whole in memory. A failure
// of `write` is returned and leaves the target as it was.
std::expected<void, IoError> replace_file_with(const std::filesystem::path& target, std::string_view fallback_name,
                                               NewFileOptions options,
                                               const std::function<std::expected<void, IoError>(NewFile&)>& write);
// The same for a caller that already had its turn at the target's
// directory, for more than the replacement.
std::expected<void, IoError> replace_file_with(const WriteTurn& held, const std::filesystem::path& target,
                                               std::string_view fallback_name, NewFileOptions options,
                                               const std::function<std::expected<void, IoError>(NewFile&)>& write);

}  // namespace common
