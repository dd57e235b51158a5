#include "common/own_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.h"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kOwnDirectoryMode = 0755;

// Inside a user namespace (a rootless container, a sandbox) the files of
// users it does not map, root's among them, show the overflow id. A
// directory above the app-data directory that shows it is judged as root's:
// there is no telling whose it is, and refusing it would refuse every such
// sandbox. The app-data directory itself must still show this user's id.
std::optional<uid_t> unmapped_owner() {
  static const std::optional<uid_t> owner = []() -> std::optional<uid_t> {
    unsigned long inside = 0, outside = 0, count = 0, overflow = 0;
    const std::unique_ptr<FILE, decltype(&std::fclose)> map(std::fopen("/proc/self/uid_map", "re"), &std::fclose);
    if (!map) return std::nullopt;
    // The initial namespace maps every id to itself, in one line.
    if (std::fscanf(map.get(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
        count == 4294967295UL) {
      return std::nullopt;
    }
    const std::unique_ptr<FILE, decltype(&std::fclose)> limit(std::fopen("/proc/sys/kernel/overflowuid", "re"),
                                                              &std::fclose);
    if (!limit || std::fscanf(limit.get(), "%lu", &overflow) != 1) return std::nullopt;
    return static_cast<uid_t>(overflow);
  }();
  return owner;
}

bool root_or_self(uid_t owner) {
  return owner == ::geteuid() || owner == 0 || (unmapped_owner() && owner == *unmapped_owner());
}

// The directory that holds the state: only this user may own and write it.
std::expected<void, UntrustedPlace> judge_own(const fs::path& path, const struct stat& info) {
  if (info.st_uid != ::geteuid()) return std::unexpected(UntrustedPlace{path, UntrustedPlace::Fault::OtherOwner});
  if ((info.st_mode & kWritableByOthers) != 0) {
    return std::unexpected(UntrustedPlace{path, UntrustedPlace::Fault::WritableByOthers});
  }
  return {};
}

// A directory above it: this user's or root's, and open to others' writes
// only when sticky, so that nobody else can rename or remove what is in it.
std::expected<void, UntrustedPlace> judge_ancestor(const fs::path& path, const struct stat& info) {
  if (!root_or_self(info.st_uid)) return std::unexpected(UntrustedPlace{path, UntrustedPlace::Fault::OtherOwner});
  if (S_ISDIR(info.st_mode) && (info.st_mode & kWritableByOthers) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return std::unexpected(UntrustedPlace{path, UntrustedPlace::Fault::WritableByOthers});
  }
  return {};
}

// Walks `path` (absolute) from the root down with lstat, one component at a
// time, judging each: the last with judge_own when `last_is_own`, the
// others with judge_ancestor. A link is judged by its owner only (whoever
// owns it may point it elsewhere); what it leads to is judged by the walk
// of the real path. Gives the deepest prefix that exists.
std::expected<fs::path, UntrustedPlace> walk(const fs::path& path, bool last_is_own) {
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  fs::path prefix = path.root_path();
  fs::path reached = prefix;
  struct stat info {};
  if (::lstat(prefix.c_str(), &info) == 0) {
    if (auto judged = parts.empty() && last_is_own ? judge_own(prefix, info) : judge_ancestor(prefix, info); !judged) {
      return std::unexpected(judged.error());
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    if (::lstat(prefix.c_str(), &info) != 0) break;  // missing, or out of reach: nothing below is used
    reached = prefix;
    const bool last = i + 1 == parts.size();
    std::expected<void, UntrustedPlace> judged;
    if (S_ISLNK(info.st_mode)) {
      if (!root_or_self(info.st_uid)) judged = std::unexpected(UntrustedPlace{prefix, UntrustedPlace::Fault::OtherOwner});
    } else {
      judged = last && last_is_own ? judge_own(prefix, info) : judge_ancestor(prefix, info);
    }
    if (!judged) return std::unexpected(judged.error());
  }
  return reached;
}

std::optional<fs::path> real_path(const fs::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

}  // namespace

std::string UntrustedPlace::what() const {
  return display(path) + (fault == Fault::OtherOwner ? " belongs to another user" : " may be written by other users");
}

std::string UntrustedPlace::fix() const {
  if (fault == Fault::OtherOwner) {
    return "Remove it, or have it made yours with `chown`, or set MARL_BRIDGE_APP_DATA_DIR to a directory of your own.";
  }
  return "Run `chmod go-w '" + display(path) + "'` and try again.";
}

std::expected<void, UntrustedPlace> check_own_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  // As written: every directory and link that the kernel passes on the way.
  auto reached = walk(absolute, true);
  if (!reached) return std::unexpected(reached.error());
  // As resolved: the directories that links lead through, which the walk
  // above never saw.
  struct stat info {};
  const bool whole = ::lstat(absolute.c_str(), &info) == 0;
  if (const auto real = real_path(whole ? absolute : *reached)) {
    if (auto judged = walk(*real, whole); !judged) return std::unexpected(judged.error());
  }
  return {};
}

std::expected<void, UntrustedPlace> check_own_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return judge_own(path, info);
}

std::expected<void, IoError> check_own_file(const struct stat& info) {
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(IoError::custom(IoErrorKind::PermissionDenied, "owned by another user"));
  }
  if ((info.st_mode & kWritableByOthers) != 0) {
    return std::unexpected(IoError::custom(IoErrorKind::PermissionDenied, "writable by other users"));
  }
  return {};
}

std::expected<void, IoError> create_own_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  fs::path prefix = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    prefix /= part;
    if (::mkdir(prefix.c_str(), kOwnDirectoryMode) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os());
  }
  return {};
}

}  // namespace common
