#include "bridge/registry/hashes.h"

#include <linux/magic.h>

#include <boost/container_hash/hash.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/no_destructor.h"

namespace bridge::registry::hashes {

namespace {

// More files than anyone keeps open in the app; when full it starts over.
constexpr std::size_t kCapacity = 4096;

// Writes land in the change time at the clock's coarse granularity; a
// second is far beyond it, and beyond small corrections of the clock.
constexpr std::time_t kSettledSeconds = 1;

struct StampHash {
  std::size_t operator()(const Stamp& s) const {
    std::size_t h = 0;
    for (const long long part : {static_cast<long long>(s.inode), static_cast<long long>(s.device),
                                 static_cast<long long>(s.size), static_cast<long long>(s.modified.tv_sec),
                                 static_cast<long long>(s.modified.tv_nsec), static_cast<long long>(s.changed.tv_sec),
                                 static_cast<long long>(s.changed.tv_nsec)}) {
      boost::hash_combine(h, part);
    }
    return h;
  }
};

struct Facts {
  std::string hash;
  std::optional<std::uint64_t> escaped_length;
};

struct Remembered {
  std::mutex mutex;
  std::unordered_map<Stamp, Facts, StampHash> hashes;
};

// Never destroyed: reads on the server threads and the blocking pool use it
// while the process exits.
Remembered& remembered() {
  static common::NoDestructor<Remembered> instance;
  return *instance;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool trusts_change_time_of(decltype(statfs::f_type) type) {
  // Magic numbers are 32 bits; where f_type is a signed 32-bit field the
  // larger ones arrive negative.
  switch (static_cast<std::uint32_t>(type)) {
    // Local kernel file systems whose writes go through the kernel's own
    // update of the change time, which no call can set back.
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return true;
    // Everything else, and in particular: FUSE (times are what the daemon
    // says; exFAT and FAT keep no change time, so theirs follows the
    // modification time that anyone may set back), NFS, SMB and 9p (times are whatever the server reports, and
    // another client's write may come with a stamp seen before), the
    // kernel's FAT and exFAT (no change time on disk), and overlayfs: it
    // reports the times of whichever layer holds the file, a lower layer may
    // be a network file system, and statfs on the overlay does not tell
    // which layers lie beneath.
    default:
      return false;
  }
}

bool trusts_change_time(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && trusts_change_time_of(info.f_type);
}

bool trusts_change_time(int fd, std::uint64_t mount) {
  if (mount == 0) return trusts_change_time(fd);
  // A mount keeps its file system for as long as it stands, and its id is
  // never given to another: what one file on it told holds for all of them.
  // Few mounts hold documents; when many have come and gone it starts over.
  constexpr std::size_t kMounts = 256;
  struct Mounts {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, bool> trusted;
  };
  // Never destroyed, like the remembered hashes.
  static common::NoDestructor<Mounts> mounts;
  auto& [mutex, trusted] = *mounts;
  {
    std::lock_guard lock(mutex);
    const auto found = trusted.find(mount);
    if (found != trusted.end()) return found->second;
  }
  struct statfs info {};
  // A failure to tell is not remembered: the next read asks again.
  if (::fstatfs(fd, &info) != 0) return false;
  const bool trusts = trusts_change_time_of(info.f_type);
  std::lock_guard lock(mutex);
  if (trusted.size() >= kMounts) trusted.clear();
  trusted.insert_or_assign(mount, trusts);
  return trusts;
}

bool Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

Stamp stamp_of(const struct stat& info) {
  return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

namespace {
std::atomic<Clock> clock_in_use{nullptr};
}  // namespace

void set_clock(Clock clock) { clock_in_use.store(clock); }

std::time_t now() {
  const Clock clock = clock_in_use.load(std::memory_order_relaxed);
  return clock ? clock() : std::time(nullptr);
}

std::optional<Stamp> settled_stamp(const struct stat& info, std::time_t now) {
  if (info.st_ctim.tv_sec > now - kSettledSeconds) return std::nullopt;
  return stamp_of(info);
}

namespace {

std::optional<Facts> facts_of(const Stamp& stamp) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  const auto found = r.hashes.find(stamp);
  if (found == r.hashes.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<std::string> find(const Stamp& stamp) {
  auto facts = facts_of(stamp);
  if (!facts) return std::nullopt;
  return std::move(facts->hash);
}

void remember(const Stamp& stamp, std::string_view hash) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  if (r.hashes.size() >= kCapacity) r.hashes.clear();
  r.hashes.insert_or_assign(stamp, Facts{std::string(hash), std::nullopt});
}

std::optional<std::uint64_t> find_escaped_length(const Stamp& stamp) {
  const auto facts = facts_of(stamp);
  return facts ? facts->escaped_length : std::nullopt;
}

void remember_escaped_length(const Stamp& stamp, std::uint64_t length) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  const auto found = r.hashes.find(stamp);
  if (found != r.hashes.end()) found->second.escaped_length = length;
}

}  // namespace bridge::registry::hashes
