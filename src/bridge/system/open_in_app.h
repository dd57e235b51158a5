// Handing a registered document to the Marl desktop app.
#pragma once

#include <expected>
#include <filesystem>

#include "common/io_error.h"

namespace bridge::open_in_app {

// Opens `path` with the desktop app and waits until the hand-over has ended.
// On macOS this runs `open -b <app identifier> <path>`; elsewhere the desktop's
// opener, `xdg-open <path>`. The program is found through PATH; its standard
// input is /dev/null, its output and errors are the bridge's. A program that
// cannot be started gives that error; a non-zero exit or a signal gives "open
// exited with exit status: N" or "open exited with signal: N (SIGNAME)".
std::expected<void, common::IoError> open_document_in_app(const std::filesystem::path& path);

}  // namespace bridge::open_in_app
