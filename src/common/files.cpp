#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/file_lock.h"
#include "common/own_places.h"
#include "common/text.h"

namespace common {

namespace fs = std::filesystem;

std::expected<std::size_t, IoError> read_into(int fd, std::span<char> buffer, std::optional<std::uint64_t> offset) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    char* const to = buffer.data() + got;
    const std::size_t wanted = buffer.size() - got;
    const ssize_t n = offset ? ::pread(fd, to, wanted, static_cast<off_t>(*offset + got)) : ::read(fd, to, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<BoundedRead, IoError> read_at_most(int fd, ReadBound bound) {
  // The byte beyond the limit is read with the rest, into the same text:
  // a file that ended is then told by the read that finds its end, which a
  // read of up to the limit would have made anyway.
  const bool beyond = bound.look_beyond && bound.limit < std::numeric_limits<std::size_t>::max();
  const std::size_t limit = bound.limit + (beyond ? 1 : 0);
  // Read straight into the text, sized for what is expected (plus that
  // byte), so that a file of the expected size is read once, without being
  // copied or moved, and its end is seen without growing the text.
  const std::size_t first = bound.expected_size + (beyond ? 1 : 0);
  std::string out;
  std::size_t length = 0;
  std::size_t capacity = std::min(std::max<std::size_t>(first, 4096), limit);
  while (length < limit) {
    if (length == capacity) capacity = capacity > limit / 2 ? limit : capacity * 2;
    std::expected<std::size_t, IoError> got = 0;
    out.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
      const std::optional<std::uint64_t> at =
          bound.offset ? std::optional<std::uint64_t>(*bound.offset + length) : std::nullopt;
      got = read_into(fd, std::span<char>(data + length, capacity - length), at);
      return length + (got ? *got : 0);
    });
    if (!got) return std::unexpected(std::move(got.error()));
    length += *got;
    if (length < capacity) break;  // the end of the file
  }
  BoundedRead read;
  read.more = length > bound.limit;
  out.resize(std::min(length, bound.limit));
  read.bytes = std::move(out);
  return read;
}

std::expected<OpenedFile, IoError> open_regular_file(const fs::path& path, bool follow_links) {
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (!file.fd) return std::unexpected(IoError::last_os());
  if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(IoError::last_os());
  // A directory answers as reading one would.
  if (S_ISDIR(file.info.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(IoError::custom(IoErrorKind::Other, "not a regular file"));
  return file;
}

std::expected<std::string, IoError> read_opened(const OpenedFile& file, std::size_t max_bytes) {
  const auto too_large = [max_bytes] {
    return IoError::custom(IoErrorKind::Other,
                           "larger than the " + std::to_string(max_bytes) + " bytes such a file may have");
  };
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(file.info.st_size, 0));
  if (size > max_bytes) return std::unexpected(too_large());
  auto read = read_at_most(
      file.fd.get(), {.limit = max_bytes, .look_beyond = true, .expected_size = static_cast<std::size_t>(size)});
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->more) return std::unexpected(too_large());
  return std::move(read->bytes);
}

std::expected<std::string, IoError> read_file(const fs::path& path, FileReadLimits limits) {
  auto file = open_regular_file(path, limits.follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  // What was opened is what is judged, whatever stands at the path now.
  if (limits.own_only) {
    if (auto own = check_own_file(file->info); !own) return std::unexpected(std::move(own.error()));
  }
  return read_opened(*file, limits.max_bytes);
}

std::expected<void, IoError> create_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  return {};
}

fs::path temporary_beside(const fs::path& target, std::string_view fallback_name) {
  std::string name = target.has_filename() ? lossy_utf8(target.filename().native()) : std::string(fallback_name);
  name += ".tmp";
  return target.parent_path() / name;
}

std::expected<NewFile, IoError> NewFile::create_at(int directory, std::string name, NewFileOptions options) {
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os());
  const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return std::unexpected(IoError::last_os());
  // From here on the file is ours, and a failure removes it.
  NewFile file(directory, std::move(name), fd, options.sync);
  if (options.force_mode && ::fchmod(fd, options.mode) != 0) return std::unexpected(IoError::last_os());
  return file;
}

std::expected<NewFile, IoError> NewFile::create(const fs::path& path, NewFileOptions options) {
  return create_at(AT_FDCWD, path.native(), options);
}

NewFile::~NewFile() {
  fd_.reset();
  if (!closed_ && !name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
}

std::expected<void, IoError> NewFile::append(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> NewFile::close() {
  if (sync_ && ::fsync(fd_.get()) != 0) return std::unexpected(IoError::last_os());
  // Closed here rather than by the owner, for its error: a file system may
  // report a failed write only then.
  const int fd = fd_.release();
  if (::close(fd) != 0) return std::unexpected(IoError::last_os());
  closed_ = true;
  return {};
}

std::expected<void, IoError> write_new_file_at(int directory, const std::string& name, std::string_view bytes,
                                               NewFileOptions options) {
  auto file = NewFile::create_at(directory, name, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->append(bytes); !written) return written;
  return file->close();
}

std::expected<void, IoError> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os());
  return {};
}

namespace {

// Closes descriptors on a thread of its own, one after the other. The last
// close of a file that a rename replaced frees the file and its cached pages,
// waiting for any of them still being written out: for a store of tens of
// megabytes that is as long as writing the new one, and nobody needs to wait
// for it.
void close_later(int fd) {
  struct Closer {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> pending;
    bool running = false;
  };
  static Closer* const closer = new Closer;  // never destroyed: its thread may outlive main
  std::lock_guard lock(closer->mutex);
  closer->pending.push_back(fd);
  if (!closer->running) {
    try {
      std::thread([] {
        for (;;) {
          std::unique_lock wait(closer->mutex);
          closer->ready.wait(wait, [] { return !closer->pending.empty(); });
          const int next = closer->pending.front();
          closer->pending.pop_front();
          wait.unlock();
          ::close(next);
        }
      }).detach();
      closer->running = true;
    } catch (const std::system_error&) {
      // No thread to spare: close it here and now.
      closer->pending.pop_back();
      ::close(fd);
      return;
    }
  }
  closer->ready.notify_one();
}

}  // namespace

WriteTurn::WriteTurn(const fs::path& dir, std::chrono::milliseconds patience) {
  auto file = FileLock::open_owner_only((dir.empty() ? fs::path(".") : dir) / kWriteTurnFileName);
  if (!file) return;
  fd_ = std::move(*file);
  auto locked = lock_within(fd_.get(), patience);
  if (locked) {
    state_ = State::Held;
    return;
  }
  fd_.reset();
  if (locked.error().os_code == ETIMEDOUT) state_ = State::TimedOut;
}

FileIdentity identity_of(const struct stat& info) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      info.st_mtim.tv_sec * kBillion + info.st_mtim.tv_nsec,
                      info.st_ctim.tv_sec * kBillion + info.st_ctim.tv_nsec};
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::expected<void, IoError> replace_file(const fs::path& target, std::string_view bytes,
                                          std::string_view fallback_name, NewFileOptions options) {
  return replace_file_with(target, fallback_name, options, [bytes](NewFile& file) { return file.append(bytes); });
}

std::expected<void, IoError> replace_file_with(const fs::path& target, std::string_view fallback_name,
                                               NewFileOptions options,
                                               const std::function<std::expected<void, IoError>(NewFile&)>& write) {
  if (auto made = create_parent_directories(target); !made) return made;
  const WriteTurn turn(target.parent_path(), kWriteTurnPatience);
  return replace_file_with(turn, target, fallback_name, options, write);
}

std::expected<void, IoError> replace_file_with(const WriteTurn& held, const fs::path& target,
                                               std::string_view fallback_name, NewFileOptions options,
                                               const std::function<std::expected<void, IoError>(NewFile&)>& write) {
  (void)held;  // asked for only as the caller's word that it had its turn
  if (auto made = create_parent_directories(target); !made) return made;
  const fs::path temporary = temporary_beside(target, fallback_name);
  auto file = NewFile::create(temporary, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = write(*file); !written) return written;
  if (auto closed = file->close(); !closed) return closed;
  // The file being replaced stays open across the rename, so that freeing
  // it happens when it is closed, later and elsewhere.
  const int replaced = ::open(target.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  auto renamed = rename_file(temporary, target);
  if (!renamed) ::unlink(temporary.c_str());
  if (replaced >= 0) close_later(replaced);
  return renamed;
}

}  // namespace common
