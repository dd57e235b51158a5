/*
 * Finds the running program's executable path, from dyld on Apple systems and from the
 * /proc/self/exe link elsewhere, and reads environment variables as owned strings.
 */
#include "common/process_env.h"

#include <cstdlib>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace common {

namespace fs = std::filesystem;

std::expected<fs::path, IoError> current_executable() {
#ifdef __APPLE__
  // The first call, with no buffer, stores the needed size in size; the buffer adds one zeroed
  // byte.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(IoError::custom(IoErrorKind::Other, "executable path is unavailable"));
  }
  return fs::path(buffer.data());
#else
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  return target;
#endif
}

std::optional<std::string> environment_value(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy; an unset variable gives none, an empty one
  // an empty string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace common
