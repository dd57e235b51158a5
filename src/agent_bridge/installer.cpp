#include "agent_bridge/installer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "common/text.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace agent_bridge::installer {

namespace fs = std::filesystem;

std::expected<fs::path, common::IoError> current_executable() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(common::IoError::custom(common::IoErrorKind::Other, "executable path is unavailable"));
  }
  return fs::path(buffer.data());
#else
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::IoError::from_os(ec.value()));
  return target;
#endif
}

bool names_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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
  const fs::path candidate = (common::is_valid_utf8(name) && name == kHelperFileName)
                                 ? *executable
                                 : fs::path(*executable).replace_filename(kHelperFileName);
  if (names_regular_file(candidate)) return candidate;
  return std::unexpected(missing(candidate));
}

std::expected<fs::path, std::string> resolve_helper_binary() {
  // The running executable is not asked for when the variable decides.
  if (auto value = environment_value(kHelperPathVariable)) return resolve_helper_binary_from(fs::path(*value), fs::path{});
  return resolve_helper_binary_from(std::nullopt, current_executable());
}

}  // namespace agent_bridge::installer
