#include "cli/waiting_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

#include "bridge/secrets/secrets.h"
#include "cli/locations.h"
#include "common/log.h"
#include "common/process_env.h"

namespace marl_bridge {

namespace fs = std::filesystem;

namespace {

// The longest path a socket address holds, without its terminating NUL.
constexpr std::size_t kSocketPathLimit = 107;
// Of the hash, the socket file's name keeps 128 bits: the names of one
// user's own directories never meet, and the path stays short enough for
// a socket address under a runtime directory of some depth.
constexpr std::size_t kFileHashLength = 32;
// The mark's socket file in the app-data directory, which is one helper's
// alone: a short name, so that it fits a socket address under most paths.
constexpr std::string_view kMarkFileName = "browser_bridge.sock";

// One directory, however it is written: "data", "./data/" and "/home/x/data"
// name the same one from /home/x.
fs::path normalised(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

std::string mark_hash(const fs::path& app_data_dir) {
  std::string key = std::to_string(::geteuid());
  key += '\0';
  key += normalised(app_data_dir).native();
  return bridge::sha256_hex(key);
}

// $XDG_RUNTIME_DIR when only this user can make a file in it: then a socket
// file found there is this user's own, and one that nobody listens on may
// be replaced.
std::optional<fs::path> private_runtime_dir() {
  const auto value = common::environment_value("XDG_RUNTIME_DIR");
  if (!value) return std::nullopt;
  fs::path dir = fs::path(*value).lexically_normal();
  if (!dir.is_absolute()) return std::nullopt;
  // Without a trailing slash, which would make lstat follow a link.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  struct stat status{};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
  return dir;
}

}  // namespace

std::string waiting_helper_mark_name(const fs::path& app_data_dir) {
  // Hashed, since a path may be longer than an abstract name can be.
  return "marl-bridge-waiting-helper-" + mark_hash(app_data_dir);
}

common::PresenceMarkPlace waiting_helper_mark_place(const fs::path& app_data_dir) {
  if (const auto runtime_dir = private_runtime_dir()) {
    const fs::path file = *runtime_dir / ("marl-bridge-helper-" + mark_hash(app_data_dir).substr(0, kFileHashLength));
    if (file.native().size() <= kSocketPathLimit) return common::PresenceMarkPlace::file(file);
  }
  // Without one (as root, over ssh, in CI), the app-data directory itself,
  // when no other user can make a file in it either; the abstract name,
  // which anyone can take first, only when neither will do.
  const fs::path dir = normalised(app_data_dir);
  const fs::path file = dir / kMarkFileName;
  std::error_code ec;
  if (file.native().size() <= kSocketPathLimit && fs::is_directory(dir, ec) && check_app_data_dir(dir)) {
    return common::PresenceMarkPlace::file(file);
  }
  return common::PresenceMarkPlace::abstract(waiting_helper_mark_name(app_data_dir));
}

namespace {

// A socket file cannot be made where its directory takes no new file (a
// read-only directory, a full disk): the mark then goes to the abstract
// name, where a look finds it too.
bool no_file_can_be_made(const common::IoError& error) {
  switch (error.os_code) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<common::PresenceMark> mark_waiting_helper(const fs::path& app_data_dir) {
  const common::PresenceMarkPlace place = waiting_helper_mark_place(app_data_dir);
  auto mark = common::PresenceMark::hold(place);
  if (!mark && place.kind == common::PresenceMarkPlace::Kind::SocketFile && no_file_can_be_made(mark.error())) {
    mark = common::PresenceMark::hold(waiting_helper_mark_name(app_data_dir));
  }
  if (!mark) return std::nullopt;
  return std::move(*mark);
}

std::optional<common::PresenceLook> look_at_waiting_helper(const fs::path& app_data_dir) {
  const common::PresenceMarkPlace place = waiting_helper_mark_place(app_data_dir);
  if (auto look = common::PresenceLook::open(place)) return look;
  if (place.kind == common::PresenceMarkPlace::Kind::AbstractName) return std::nullopt;
  return common::PresenceLook::open(common::PresenceMarkPlace::abstract(waiting_helper_mark_name(app_data_dir)));
}

void pass_on_waiting_helper_reason(WaitingHelperReasons& waiting, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // One look per call at most: the helper answers at once while it pauses,
  // and asking again at once would only ask for the same answer.
  if (!waiting.look && wait.count() > 0) waiting.look = look_at_waiting_helper(waiting.app_data_dir);
  if (waiting.look) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (auto answer = waiting.look->answer(std::max(left, std::chrono::milliseconds(0)))) {
      waiting.look.reset();
      if (!answer->empty() && *answer != waiting.said) {
        common::write_log_line(*answer);
        waiting.said = std::move(*answer);
      }
    }
  }
  std::this_thread::sleep_until(until);
}

}  // namespace marl_bridge
