#include "bridge/system/port_holder.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace bridge::port_holder {

namespace fs = std::filesystem;

namespace {

// Far more than a process's command line or a table of sockets holds.
constexpr std::size_t kProcReadLimit = 64 * 1024 * 1024;

// ---- Text rules shared by every platform ----

// An optional single "+", then one or more decimal digits, nothing else, and a
// value that fits in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- Running the macOS tools ----

// Runs `program` with `args` and returns its standard output, or none when
// it cannot be started or waited for. Its exit status does not matter: a tool
// that finds nothing prints nothing.
std::optional<std::string> run_tool(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  auto output = common::run_for_output(std::move(words));
  if (!output) return std::nullopt;
  return std::move(*output);
}

// ---- Reading /proc ----

// "socket:[N]" for every socket listening on `port` in one of the kernel's
// TCP tables. A line reads: slot, local address:port (hexadecimal), remote,
// state (0A is LISTEN), queues, timers, retransmits, uid, timeout, inode.
void collect_listening_sockets(const fs::path& table, std::uint16_t port, std::set<std::string>& sockets) {
  auto text = common::read_file(table, {kProcReadLimit});
  if (!text) return;
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (std::exchange(header, false)) continue;

    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size() && fields.size() < 10) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, stop - at));
      at = stop;
    }
    if (fields.size() < 10 || fields[3] != "0A") continue;
    const std::size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view port_hex = fields[1].substr(colon + 1);
    unsigned local_port = 0;
    const auto [ptr, error] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16);
    if (error != std::errc() || ptr != port_hex.data() + port_hex.size() || local_port != port) continue;
    if (fields[9] == "0") continue;
    sockets.insert("socket:[" + std::string(fields[9]) + "]");
  }
}

std::vector<std::uint32_t> process_ids(const fs::path& proc_root) {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::uint32_t pid = 0;
    const auto [end_of_number, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end_of_number == name.data() + name.size()) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool holds_any(const fs::path& fd_directory, const std::set<std::string>& sockets) {
  std::error_code ec;
  // Processes come and go during the scan, and those of other users cannot
  // be looked into: both simply do not match.
  for (fs::directory_iterator it(fd_directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(it->path(), link_error);
    if (!link_error && sockets.contains(target.native())) return true;
  }
  return false;
}

std::optional<std::string> command_path(const fs::path& process_directory) {
  std::error_code ec;
  std::string path = fs::read_symlink(process_directory / "exe", ec).native();
  // The kernel marks an executable replaced on disk since it started; the
  // program is still the one that was there.
  constexpr std::string_view kDeleted = " (deleted)";
  if (!ec && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (!ec && !path.empty()) return path;
  auto cmdline = common::read_file(process_directory / "cmdline", {kProcReadLimit});
  if (!cmdline) return std::nullopt;
  std::string first = cmdline->substr(0, cmdline->find('\0'));
  if (first.empty()) return std::nullopt;
  return first;
}

}  // namespace

std::optional<std::uint32_t> pid_from_lsof_output(std::string_view output) {
  const std::string text = common::lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with('p')) continue;
    return parse_u32(common::trim_whitespace(line.substr(1)));
  }
  return std::nullopt;
}

std::optional<std::string> display_name(std::string_view command_path) {
  const std::string text = common::lossy_utf8(command_path);
  const std::string_view path = common::trim_whitespace(text);
  if (path.empty()) return std::nullopt;
  // A program inside a bundle is known by the bundle's name; for nested
  // bundles that is the outermost one, the app the user started.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.ends_with(".app")) return std::string(segment.substr(0, segment.size() - 4));
    start = end + 1;
  }
  return common::file_name_of(fs::path(std::string(path)));
}

std::optional<std::string> holder_name_from_tools(std::uint16_t port, const ToolPaths& tools) {
  const auto listing =
      run_tool(tools.lsof, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fp"});
  if (!listing) return std::nullopt;
  const auto pid = pid_from_lsof_output(*listing);
  if (!pid) return std::nullopt;
  const auto command = run_tool(tools.ps, {"-o", "comm=", "-p", std::to_string(*pid)});
  if (!command) return std::nullopt;
  return display_name(*command);
}

std::optional<std::string> holder_name_from_proc(std::uint16_t port, const fs::path& proc_root) {
  std::set<std::string> sockets;
  collect_listening_sockets(proc_root / "net" / "tcp", port, sockets);
  collect_listening_sockets(proc_root / "net" / "tcp6", port, sockets);
  if (sockets.empty()) return std::nullopt;
  for (std::uint32_t pid : process_ids(proc_root)) {
    const fs::path process_directory = proc_root / std::to_string(pid);
    if (!holds_any(process_directory / "fd", sockets)) continue;
    const auto path = command_path(process_directory);
    if (!path) return std::nullopt;
    return display_name(*path);
  }
  return std::nullopt;
}

std::optional<std::string> holder_name(std::uint16_t port) {
#ifdef __APPLE__
  return holder_name_from_tools(port, ToolPaths{});
#else
  return holder_name_from_proc(port);
#endif
}

}  // namespace bridge::port_holder
