// Whole-file reads and the pieces of atomic file replacement.
//
// Temporary files have predictable names beside their targets, so they are
// always created fresh: a leftover is removed first and the new file is
// opened exclusively without following a symbolic link. A link planted at the
// temporary name can then never redirect a write outside its directory.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace common {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// Reads an open descriptor to its end; `expected_size` (a file's size, say)
// only sizes the first read.
std::expected<std::string, IoError> read_all(int fd, std::size_t expected_size = 0);

// Creates the parent directory of `path` and its missing ancestors (mode 0777
// before the umask). A path without a directory part needs nothing.
std::expected<void, IoError> create_parent_directories(const std::filesystem::path& path);

// The temporary file beside `target`: its file name (lossily decoded) with
// ".tmp" appended, or `fallback_name` + ".tmp" when the target has none.
std::filesystem::path temporary_beside(const std::filesystem::path& target, std::string_view fallback_name);

struct NewFileOptions {
  mode_t mode = 0666;       // before the umask
  bool force_mode = false;  // set `mode` exactly after creation, whatever the umask
  bool sync = false;        // flush to disk before closing
};

// Writes `bytes` to a newly created file at `path` (see above). A write that
// fails part-way removes the file it created: a full disk is not left full.
std::expected<void, IoError> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                            NewFileOptions options);
// The same for the file `name` in the open directory `directory`.
std::expected<void, IoError> write_new_file_at(int directory, const std::string& name, std::string_view bytes,
                                               NewFileOptions options);

std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole replacement: parent directories, the temporary file, the rename,
// the last two under an exclusive lock of the directory shared by every
// process of this program. A failed rename removes the temporary file.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                          std::string_view fallback_name, NewFileOptions options);

}  // namespace common
