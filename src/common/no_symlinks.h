// Opening paths without following a symbolic link in any component.
//
// A check of a path string and a later open of the same string can meet two
// different files when someone swaps a directory for a link in between. These
// opens resolve the path once, in the kernel or one component at a time from
// descriptors, and refuse every link on the way: whatever is opened is what
// the path named without links, and nothing a link points to is reached.
//
// Errors are the system's: ELOOP for a symbolic link anywhere on the path,
// EXDEV for a relative path that leaves its directory, ENOENT, ENOTDIR, ...
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace common {

// Who resolves the path: the kernel in one call (openat2), which falls back to
// the walk where the kernel or a sandbox lacks it; or the walk itself, one
// openat of one component at a time.
enum class Resolver { Kernel, Walk };

// Opens an absolute path with `flags` (O_CLOEXEC is always added). ".." steps
// to the real parent; at the root it stays there.
std::expected<UniqueFd, IoError> open_no_symlinks(const std::filesystem::path& absolute, int flags,
                                                  Resolver resolver = Resolver::Kernel);

// Opens `relative` beneath the open directory `directory` with `flags`
// (O_CLOEXEC added): no symbolic link in any component, and no way out of the
// directory, neither by ".." nor by an absolute path (EXDEV).
std::expected<UniqueFd, IoError> open_beneath(int directory, std::string_view relative, int flags,
                                              Resolver resolver = Resolver::Kernel);

}  // namespace common
