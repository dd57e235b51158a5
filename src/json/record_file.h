// Reading a record from a file, with a damaged file told apart from one
// that is only cut short and from one that cannot be read at all.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>

#include "common/files.h"
#include "common/io_error.h"
#include "json/record.h"

namespace json {

// The file error of a text that is no T: UnexpectedEof when the text ended
// before the value did (a write cut short), InvalidData otherwise.
common::IoError file_error(Error error);

template <class T>
std::expected<T, common::IoError> load_record_file(const std::filesystem::path& path, common::FileReadLimits limits) {
  auto text = common::read_file(path, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = from_text<T>(*text);
  if (!record) return std::unexpected(file_error(std::move(record.error())));
  return std::move(*record);
}

}  // namespace json
