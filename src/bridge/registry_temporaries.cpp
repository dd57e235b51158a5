/*
 * Names the temporary files written next to a document and removes those left behind by processes
 * that have ended. A temporary's name is a dot, the document name, a marker, the writer's process
 * id and a suffix. temporary_owner reads the id back, and remove_abandoned scans a directory for
 * one document's temporaries whose owner has exited.
 */
#include "bridge/registry_temporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "bridge/registry_open.h"
#include "common/text.h"

namespace bridge::registry::temporaries {

namespace {

constexpr std::string_view kMarker = ".marl-bridge-";
constexpr std::string_view kSuffix = ".tmp";

// Entries looked at per save; far more than a folder of notes holds.
constexpr std::size_t kEntriesLooked = 100'000;

}  // namespace

// The name goes through the same lossy UTF-8 conversion as in temporary_owner, so the prefixes
// match.
std::string temporary_name(std::string_view name, pid_t pid) {
  std::string out = ".";
  out += common::lossy_utf8(name);
  out += kMarker;
  out += std::to_string(pid);
  out += kSuffix;
  return out;
}

std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + common::lossy_utf8(name) + std::string(kMarker);
  if (!entry.starts_with(prefix) || !entry.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  // Rejecting a leading zero gives each id exactly one spelling; "042" is refused. A negative or
  // overflowing number fails the checks below.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

void remove_abandoned(int directory, std::string_view name) {
  // If the directory cannot be listed, nothing is removed. The calling process's own temporaries
  // are skipped.
  auto entries = files::list_directory(directory, kEntriesLooked);
  if (!entries) return;
  const pid_t self = ::getpid();
  for (const std::string& entry : *entries) {
    const auto owner = temporary_owner(entry, name);
    // kill(pid, 0) fails with ESRCH only when no such process exists; a
    // process of another user (EPERM) is alive.
    if (!owner || *owner == self || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    // The entry is removed only if it is a regular file, checked without following links; a
    // directory or link with a matching name stays. A failed unlink is ignored.
    if (::fstatat(directory, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      ::unlinkat(directory, entry.c_str(), 0);
    }
  }
}

}  // namespace bridge::registry::temporaries
