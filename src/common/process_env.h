// What the running process is told by its surroundings: its environment
// variables and the path of its own executable, which several lookups start
// from.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace common {

// The path of the running executable, as the operating system reports it.
std::expected<std::filesystem::path, IoError> current_executable();

// The value of an environment variable as raw bytes; set-but-empty is a value.
std::optional<std::string> environment_value(std::string_view name);

}  // namespace common
