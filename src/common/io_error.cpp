/*
 * Maps errno values onto the kinds callers tell apart. An error renders as the system's
 * description with its number, or as its own detail when it has no errno.
 */
#include "common/io_error.h"

#include <cstring>

namespace common {

IoError IoError::from_os(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case ENOENT:
      kind = IoErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = IoErrorKind::PermissionDenied;
      break;
    case EEXIST:
      kind = IoErrorKind::AlreadyExists;
      break;
    case ETIMEDOUT:
    // A blocked socket read or write that outlives its SO_RCVTIMEO or SO_SNDTIMEO fails with
    // EAGAIN, so it counts as a time-out.
    case EAGAIN:
      kind = IoErrorKind::TimedOut;
      break;
    default:
      break;
  }
  return IoError{kind, code, {}};
}

std::string os_description(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

std::string IoError::to_string() const {
  if (os_code != 0) return os_description(os_code) + " (os error " + std::to_string(os_code) + ")";
  return detail;
}

}  // namespace common
