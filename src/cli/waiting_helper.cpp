#include "cli/waiting_helper.h"

#include <unistd.h>

#include "bridge/secrets.h"

namespace marl_bridge {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

std::string waiting_helper_mark_name(const fs::path& app_data_dir) {
  // Hashed, since a path may be longer than an abstract name can be.
  std::string key = std::to_string(::geteuid());
  key += '\0';
  key += normalised(app_data_dir).native();
  return "marl-bridge-waiting-helper-" + bridge::sha256_hex(key);
}

std::optional<common::PresenceMark> mark_waiting_helper(const fs::path& app_data_dir) {
  auto mark = common::PresenceMark::hold(waiting_helper_mark_name(app_data_dir));
  if (!mark) return std::nullopt;
  return std::move(*mark);
}

bool helper_waits(const fs::path& app_data_dir) {
  return common::presence_mark_held(waiting_helper_mark_name(app_data_dir));
}

}  // namespace marl_bridge
