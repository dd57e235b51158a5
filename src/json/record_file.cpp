/*
 * Turns a JSON reading error into a file I/O error that carries the same message.
 */
#include "json/record_file.h"

namespace json {

common::IoError file_error(Error error) {
  // Only ErrorClass::Eof counts as ended early, so Syntax and Data errors both become InvalidData.
  const auto kind = error.ended_early() ? common::IoErrorKind::UnexpectedEof : common::IoErrorKind::InvalidData;
  return common::IoError::custom(kind, std::move(error.message));
}

}  // namespace json
