#include "bridge/registry/temporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "bridge/registry/open.h"
#include "bridge/secrets/secrets.h"
#include "common/text.h"

namespace bridge::registry::temporaries {

namespace {

constexpr std::string_view kMarker = ".marl-bridge-";
constexpr std::string_view kSuffix = ".tmp";

// The longest name of a directory entry on Linux file systems.
constexpr std::size_t kNameMax = 255;
// Enough of the name's hash that two long names sharing their start never
// meet.
constexpr std::size_t kHashLength = 16;
// The longest process id (pid_t) in decimal.
constexpr std::size_t kPidDigits = 10;
// The start of a long name that is kept: whatever the process id, the short
// form fits.
constexpr std::size_t kKeptLength = kNameMax - 1 - 1 - kHashLength - kMarker.size() - kPidDigits - kSuffix.size();

// Entries looked at per save; far more than a folder of notes holds.
constexpr std::size_t kEntriesLooked = 100'000;

// The short form's part before the marker. The kept start ends on a
// character boundary, so the name stays valid UTF-8.
std::string short_stem(std::string_view name, std::string_view text) {
  std::size_t kept = kKeptLength;
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  std::string out = ".";
  out += text.substr(0, kept);
  out += '~';
  out += sha256_hex(name).substr(0, kHashLength);
  return out;
}

// The process id between `prefix` and the suffix of `entry`.
std::optional<pid_t> owner_after(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || !entry.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// What the temporary names of one file begin with: the full form, and the
// short form when the name is long enough to need it for some process id.
struct Prefixes {
  std::string full;
  std::optional<std::string> shortened;
};

Prefixes prefixes_of(std::string_view name) {
  const std::string text = common::lossy_utf8(name);
  Prefixes out{"." + text + std::string(kMarker), std::nullopt};
  if (text.size() > kKeptLength) out.shortened = short_stem(name, text) + std::string(kMarker);
  return out;
}

std::chrono::system_clock::time_point time_of(const timespec& stamp) {
  return std::chrono::system_clock::from_time_t(stamp.tv_sec) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp.tv_nsec));
}

// A regular file of this user that nothing has touched since `cutoff`. The
// change time counts too: a write sets it even where the modification time
// was set back.
bool abandoned_file(const struct stat& info, std::chrono::system_clock::time_point cutoff) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && time_of(info.st_mtim) <= cutoff &&
         time_of(info.st_ctim) <= cutoff;
}

std::optional<pid_t> owner_of(std::string_view entry, std::string_view name, const Prefixes& prefixes) {
  auto owner = owner_after(entry, prefixes.full);
  if (!owner && prefixes.shortened) owner = owner_after(entry, *prefixes.shortened);
  // A process has one form for a name: the one it writes.
  if (!owner || temporary_name(name, *owner) != entry) return std::nullopt;
  return owner;
}

}  // namespace

std::string temporary_name(std::string_view name, pid_t pid) {
  const std::string text = common::lossy_utf8(name);
  const std::string tail = std::string(kMarker) + std::to_string(pid) + std::string(kSuffix);
  if (1 + text.size() + tail.size() <= kNameMax) return "." + text + tail;
  return short_stem(name, text) + tail;
}

std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  return owner_of(entry, name, prefixes_of(name));
}

void remove_abandoned(int directory, std::string_view name, std::chrono::system_clock::time_point now) {
  auto entries = files::list_directory(directory, kEntriesLooked);
  if (!entries) return;
  const pid_t self = ::getpid();
  const Prefixes prefixes = prefixes_of(name);
  const auto cutoff = now - kAbandonedAfter;
  for (const std::string& entry : *entries) {
    const auto owner = owner_of(entry, name, prefixes);
    // kill(pid, 0) fails with ESRCH only when no such process exists; a
    // process of another user (EPERM) is alive.
    if (!owner || *owner == self || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::fstatat(directory, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && abandoned_file(info, cutoff)) {
      ::unlinkat(directory, entry.c_str(), 0);
    }
  }
}

}  // namespace bridge::registry::temporaries
