/*
 * Locates the helper executable: an override path must itself be a regular file, otherwise the
 * running executable's path decides between itself and a sibling named marl-bridge.
 */
#include "agent_bridge/installer.h"

#include <sys/stat.h>

#include "common/process_env.h"
#include "common/text.h"

namespace agent_bridge::installer {

namespace fs = std::filesystem;

bool names_regular_file(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts, while a dangling link or a
  // directory does not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

std::string missing(const fs::path& path) { return "Agent Bridge helper binary is missing: " + common::display(path); }

}  // namespace

std::expected<fs::path, std::string> resolve_helper_binary_from(
    const std::optional<fs::path>& override_path, const std::expected<fs::path, common::IoError>& executable) {
  if (override_path) {
    if (names_regular_file(*override_path)) return *override_path;
    return std::unexpected(missing(*override_path));
  }
  if (!executable) return std::unexpected("Could not locate current executable: " + executable.error().to_string());
  const std::string name = executable->filename().native();
  // A name that is not valid UTF-8 never matches; /opt/Marl/Marl becomes /opt/Marl/marl-bridge,
  // while /opt/Marl/marl-bridge is kept as is.
  const fs::path candidate = (common::is_valid_utf8(name) && name == kHelperFileName)
                                 ? *executable
                                 : fs::path(*executable).replace_filename(kHelperFileName);
  if (names_regular_file(candidate)) return candidate;
  return std::unexpected(missing(candidate));
}

std::expected<fs::path, std::string> resolve_helper_binary() {
  // The running executable is not asked for when the variable decides.
  if (auto value = common::environment_value(kHelperPathVariable)) return resolve_helper_binary_from(fs::path(*value), fs::path{});
  return resolve_helper_binary_from(std::nullopt, common::current_executable());
}

}  // namespace agent_bridge::installer
