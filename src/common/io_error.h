// The error value of file and socket operations. It mirrors what callers need
// to tell apart (a missing file, a text that ended early, bad content) and
// renders as the system's description followed by " (os error N)".
#pragma once

#include <cerrno>
#include <string>

namespace common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  TimedOut,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  // The errno value for operating-system errors, 0 for the others.
  int os_code = 0;
  // For errors that did not come from the operating system: their text.
  std::string detail;

  // The operating-system error `code` (an errno value).
  static IoError from_os(int code);
  // The current errno.
  static IoError last_os() { return from_os(errno); }
  static IoError custom(IoErrorKind kind, std::string detail) { return IoError{kind, 0, std::move(detail)}; }

  std::string to_string() const;
};

// The system's description of an errno value, as strerror gives it.
std::string os_description(int code);

}  // namespace common
