/*
 * Checks, through the process file system, that a process id names a bridge helper of the
 * effective user before that process is signalled. The process must first show the effective uid
 * as every id on its status "Uid:" line. Its NUL-separated command line must then have "serve" as
 * the second argument. Last, the program name must match, taken from the first argument or,
 * failing that, from the exe link.
 */
#include "bridge/system/helper_identity.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/text.h"

namespace bridge::system {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProcReadLimit = 64 * 1024;

// The four ids of the "Uid:" line: real, effective, saved and file system.
bool runs_as_this_user_alone(const fs::path& process_directory) {
  // An unreadable status file, for a process that is gone or a root with no such entry, counts as
  // not this user's.
  auto status = common::read_file(process_directory / "status", {kProcReadLimit});
  if (!status) return false;
  std::string_view rest = *status;
  while (!rest.empty()) {
    // On a last line without a newline, find gives npos, which min turns into the line's end; the
    // clamp on end + 1 keeps remove_prefix in range.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    int ids = 0;
    for (;;) {
      line = common::trim_whitespace(line);
      if (line.empty()) break;
      const std::size_t word_end = std::min(line.find_first_of(" \t"), line.size());
      // Each id is compared as decimal text with geteuid: with euid 1000, "1000\t1000\t1000\t1000"
      // passes, while "1000\t0\t1000\t1000" fails at the second id.
      if (line.substr(0, word_end) != std::to_string(::geteuid())) return false;
      ++ids;
      line.remove_prefix(word_end);
    }
    // Only the first "Uid:" line is judged; three ids or five fail.
    return ids == 4;
  }
  return false;
}

bool named_as_helper(std::string_view path) {
  // An executable replaced on disk since it started (an upgrade) is marked.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  // Only the last path component is compared with kHelperProgramName, so a bare name and a full
  // installed path both match.
  return !path.empty() && fs::path(path).filename() == kHelperProgramName;
}

}  // namespace

bool is_own_background_helper(std::uint32_t pid, const fs::path& proc_root) {
  // Id 0 is refused before any file is read.
  if (pid == 0) return false;
  const fs::path process_directory = proc_root / std::to_string(pid);
  if (!runs_as_this_user_alone(process_directory)) return false;
  auto cmdline = common::read_file(process_directory / "cmdline", {kProcReadLimit});
  if (!cmdline) return false;
  std::vector<std::string_view> arguments;
  for (std::string_view rest = *cmdline; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    arguments.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  // The first argument is whatever the process set; when it does not match, the exe link is read
  // instead, and an unreadable link gives false.
  if (arguments.size() < 2 || arguments[1] != "serve") return false;
  if (named_as_helper(arguments[0])) return true;
  std::error_code ec;
  const fs::path executable = fs::read_symlink(process_directory / "exe", ec);
  return !ec && named_as_helper(executable.native());
}

}  // namespace bridge::system
