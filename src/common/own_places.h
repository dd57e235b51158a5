// Whether a directory and the files in it are this user's own: the place
// where the program keeps its state (the app-data directory) is trusted only
// when no other user can put, change or take away anything in it.
//
// Another user who may write the directory, or the directory above it, can
// plant a lock, a store with a secret of their own, or a discovery file that
// names a process to be signalled; so the directory must belong to the
// effective user and be closed to writes by group and others. Its ancestors
// may belong to root as well (/, /home), and may be open to writes only when
// sticky (/tmp), where nobody but an entry's owner may rename or remove it.
// The path is judged as written and as the kernel resolves it: a symbolic
// link on the way must be the user's or root's, and the directories it leads
// through are judged like the others.
//
// A file in the directory is read or locked only when it belongs to the
// effective user and neither group nor others may write it.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.h"

namespace common {

// What makes a place untrusted, and where.
struct UntrustedPlace {
  enum class Fault {
    OtherOwner,       // belongs to another user
    WritableByOthers  // group or others may write it
  };
  std::filesystem::path path;  // the directory, ancestor, link or file at fault
  Fault fault = Fault::OtherOwner;

  // "<path> belongs to another user" / "<path> may be written by other users".
  std::string what() const;
  // How to mend it, as a finished sentence.
  std::string fix() const;
};

// Judges the directory `dir` (made absolute against the current directory)
// and the chain of directories above it. A part that does not exist yet is
// no fault: whoever makes it owns it. A part that cannot be looked at
// (no permission) ends the judging there, since nothing below it can be
// reached either.
std::expected<void, UntrustedPlace> check_own_directory(const std::filesystem::path& dir);

// Judges the file at `path` itself (a link is not followed); a missing file
// is no fault.
std::expected<void, UntrustedPlace> check_own_file(const std::filesystem::path& path);

// The same judgement of a file already opened, from what fstat says of it:
// PermissionDenied with the reason when it is not this user's own.
std::expected<void, IoError> check_own_file(const struct stat& info);

// Makes `dir` and its missing ancestors with mode 0755 (less what the umask
// takes), never more, so that a umask of 000 does not leave the directory
// open to other users' writes.
std::expected<void, IoError> create_own_directory(const std::filesystem::path& dir);

}  // namespace common
