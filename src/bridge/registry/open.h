// Registered files, images and link targets opened through descriptors.
//
// Every path is resolved once, without following any symbolic link: a
// registered file's path, the wikilink search's directory, and the canonical
// path that the checks of an image or a link target found. What is then
// read, checked or replaced is the file that was opened, never a path string
// looked up again. A link swapped into the path in between is refused rather
// than followed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace bridge::registry::files {

// A directory, opened without following links, and a name in it.
struct Placed {
  common::UniqueFd directory;  // path-only descriptor
  std::string name;
};

// The parent directory of an absolute path and its last name. The path must
// name a file plainly: no ".." and a name at the end (else ENOENT).
std::expected<Placed, common::IoError> open_parent(const std::filesystem::path& absolute);

enum class OpenFailure {
  Missing,       // no such name (or a directory on the way is missing)
  NotRegular,    // a link, a directory, a pipe, ...
  LookupFailed,  // looking the name up failed otherwise
  OpenFailed,    // opening it failed otherwise
  InfoFailed,    // its metadata could not be read from the descriptor
};

struct OpenError {
  OpenFailure failure = OpenFailure::LookupFailed;
  common::IoError io;
};

// A regular file opened for reading, with its metadata taken from the
// opened descriptor.
struct OpenedFile {
  common::UniqueFd fd;
  struct stat info {};
  // The mount the file was reached through, by an id the system never gives
  // another mount while it runs; 0 where the system does not tell it.
  std::uint64_t mount = 0;
};

// Looks `name` up in `directory` without following it and opens it for
// reading when it is a regular file. The open never follows a link and
// never blocks (a file swapped for a pipe meanwhile is refused after it).
std::expected<OpenedFile, OpenError> open_regular_at(int directory, const std::string& name);

// The same for a plain absolute path (as open_parent takes it), looked at
// and then opened in one call: no link followed in any component, the last
// one included, and nothing but a regular file kept; a name that is no
// regular file is never opened. Missing and NotRegular mean what they mean above; any
// other failure is told apart no further (OpenFailed): open_parent and
// open_regular_at tell which step failed and how.
std::expected<OpenedFile, OpenError> open_regular_path(const std::filesystem::path& absolute);

// The names in an open directory (a path-only descriptor will do: it is
// listed through a descriptor of its own), in the order the system gives
// them, without "." and "..", and at most `limit` of them.
std::expected<std::vector<std::string>, common::IoError> list_directory(int directory,
                                                                         std::size_t limit = SIZE_MAX);

}  // namespace bridge::registry::files
