// The content hashes of files read lately, by what the system says of each
// file: its device, inode, size and its modification and change times.
//
// Hashing is most of the cost of answering a large document, and the desktop
// app reads and polls the same unchanged files over and over. A hash is
// remembered only for a file whose change time lies more than a second in the
// past when it is read: any later write gives it a newer change time (which
// no program can set back), so two versions of a file never share a stamp.
// Only some file systems keep that promise (FAT and exFAT through FUSE keep
// no change time of their own, and network file systems report what a server
// says), so hashes are remembered only on local file systems known to keep
// it; on all others every read is hashed. Saves never use a remembered hash:
// their check against lost updates always hashes the bytes it reads.
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::registry::hashes {

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const Stamp& other) const;
};

// Whether the file system of this type (the f_type of statfs) gives a file a
// new change time on every write, so that a stamp stands for one version.
bool trusts_change_time_of(decltype(statfs::f_type) type);

// The same for the file system of the opened file `fd`; false when it cannot
// be told.
bool trusts_change_time(int fd);

// The same, asked once per mount: `mount` is the id of the mount `fd` was
// reached through, one the system never gives another mount while it runs
// (a device number, which a later mount may take over, would not do). With
// 0, an id the system did not tell, the file system is asked every time.
bool trusts_change_time(int fd, std::uint64_t mount);

Stamp stamp_of(const struct stat& info);

// The stamp, when the file has not changed for long enough to trust it.
std::optional<Stamp> settled_stamp(const struct stat& info, std::time_t now);

// The time the reads pass to `settled_stamp`: the system's clock, unless a
// test has put another in its place (nullptr puts the system's back), so
// that a test can let a file settle without waiting for it.
using Clock = std::time_t (*)();
void set_clock(Clock clock);
std::time_t now();

std::optional<std::string> find(const Stamp& stamp);
void remember(const Stamp& stamp, std::string_view hash);

// The length of the content written into a JSON string, remembered beside
// its hash: with both, a large document is answered without a first pass
// over it. Only kept for a stamp whose hash is remembered.
std::optional<std::uint64_t> find_escaped_length(const Stamp& stamp);
void remember_escaped_length(const Stamp& stamp, std::uint64_t length);

}  // namespace bridge::registry::hashes
