/*
 * Remembers the content hash of a file under a stamp of its stat facts (device, inode, size,
 * modification and change times), in one process-wide map guarded by one mutex. settled_stamp
 * gives a stamp only for a file whose change time lies at least kSettledSeconds in the past; find
 * and remember look up and store a hash under such a stamp. An escaped length can be attached
 * later, but only to a stamp that already has a hash. When the map is full, all entries are
 * dropped at once.
 */
#include "bridge/registry_hashes.h"

#include <boost/container_hash/hash.hpp>

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace bridge::registry::hashes {

namespace {

// More files than anyone keeps open in the app; when full it starts over.
constexpr std::size_t kCapacity = 4096;

// Writes land in the change time at the clock's coarse granularity; a
// second is far beyond it, and beyond small corrections of the clock.
constexpr std::time_t kSettledSeconds = 1;

// Feeds all seven fields that operator== compares into hash_combine, so equal stamps always hash
// equally.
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

// escaped_length starts empty; only remember_escaped_length fills it in.
struct Facts {
  std::string hash;
  std::optional<std::uint64_t> escaped_length;
};

struct Remembered {
  std::mutex mutex;
  std::unordered_map<Stamp, Facts, StampHash> hashes;
};

Remembered& remembered() {
  static Remembered instance;
  return instance;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

Stamp stamp_of(const struct stat& info) {
  return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<Stamp> settled_stamp(const struct stat& info, std::time_t now) {
  // With a change time of 100 s, now = 100 gives 100 > 99 and no stamp, while now = 101 gives a
  // stamp; a file changed this recently could be written again within the same clock tick without
  // its stamp moving.
  if (info.st_ctim.tv_sec > now - kSettledSeconds) return std::nullopt;
  return stamp_of(info);
}

std::optional<std::string> find(const Stamp& stamp) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  const auto found = r.hashes.find(stamp);
  if (found == r.hashes.end()) return std::nullopt;
  return found->second.hash;
}

void remember(const Stamp& stamp, std::string_view hash) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  // Clearing everything instead of evicting one entry keeps the map at kCapacity entries or fewer.
  if (r.hashes.size() >= kCapacity) r.hashes.clear();
  // Re-remembering a stamp replaces its hash and drops any escaped length it had.
  r.hashes.insert_or_assign(stamp, Facts{std::string(hash), std::nullopt});
}

std::optional<std::uint64_t> find_escaped_length(const Stamp& stamp) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  const auto found = r.hashes.find(stamp);
  if (found == r.hashes.end()) return std::nullopt;
  return found->second.escaped_length;
}

void remember_escaped_length(const Stamp& stamp, std::uint64_t length) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  const auto found = r.hashes.find(stamp);
  // A stamp without a remembered hash gets no length.
  if (found != r.hashes.end()) found->second.escaped_length = length;
}

}  // namespace bridge::registry::hashes
