// Reading a registered file in steps, so that a large file is never whole in
// memory and its slow parts can run away from the threads that serve
// connections: open it (cheap), then either read it whole, or scan it a piece
// at a time and read it again while it is sent, with a check that the second
// read saw the bytes of the first.
//
//   auto opened = open_document(capability, Hashing::UnlessRemembered);
//   DocumentScan scan(*opened);
//   while (auto piece = scan.next(buffer); piece && !piece->empty()) { ... }
//   auto hash = scan.finish();
//   auto again = FileReread::by_hash(std::move(opened->fd), scan.length(), *hash);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/registry/registry.h"
#include "bridge/registry/hashes.h"
#include "bridge/registry/open.h"
#include "bridge/secrets/secrets.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace bridge::registry {

// Where the hash of a file that is opened may come from.
enum class Hashing {
  UnlessRemembered,  // a read or a status: the hash remembered for the file's stamp will do
  Always,            // a save's check against lost updates: always hashed afresh
};

// A registered file, opened; its content not read yet.
struct OpenedDocument {
  common::UniqueFd fd;
  struct stat info {};
  // Its time, names and kind; no content or hash yet.
  DocumentSnapshot snapshot;
  // Its stamp, when the file has been still for long enough that any later
  // change gives it another one (on a file system that keeps that promise).
  // None when opened with Hashing::Always, which never remembers nor takes a
  // hash.
  std::optional<hashes::Stamp> settled;
  // The hash remembered for that stamp, and the length of the content as a
  // JSON string when that is remembered too.
  std::optional<std::string> known_hash;
  std::optional<std::uint64_t> known_escaped_length;

  std::uint64_t size() const { return info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0; }
};

// The registered file's directory, opened without following a link in any
// component. A link on the way or a missing directory means the file is gone.
RegistryResult<files::Placed> open_document_directory(const DocumentCapability& document);

// Opens the registered file (never following a link) in its directory.
RegistryResult<OpenedDocument> open_document_in(const DocumentCapability& document, const files::Placed& place,
                                                Hashing hashing);
RegistryResult<OpenedDocument> open_document(const DocumentCapability& document, Hashing hashing);

// Reads the opened file from where it stands up to `size` bytes, the size it
// had when it was opened: a file that keeps growing must not keep the read
// going. A grown file gives what it held when it was opened, and no byte
// beyond `size` is looked for, since nothing would be done with it.
std::expected<std::string, common::IoError> read_opened_size(int fd, std::uint64_t size);

// Reads the whole file from its start into the snapshot's content, checks
// it for UTF-8 and hashes it (or takes the remembered hash when the file did
// not change while it was read).
RegistryResult<DocumentSnapshot> read_whole(OpenedDocument document);

// The first pass over a file too large to hold: its bytes from the start, a
// piece at a time, checked for UTF-8 (across the pieces) and hashed. It
// reads no further than the size the file had when it was opened (and one
// byte more, which tells that it grew): a file that keeps growing must not
// keep the pass going. The bytes are hashed unless the document holds a
// remembered hash, which the scan gives when the file stays still.
class DocumentScan {
 public:
  explicit DocumentScan(const OpenedDocument& document);

  // Reads the next piece into `buffer`: its bytes, empty at the end of the
  // file. ReadFailed when the file cannot be read or is not UTF-8.
  RegistryResult<std::string_view> next(std::span<char> buffer);

  // Once next() gave the end: the hash of the bytes read, remembered when the
  // file stayed still. None when the file changed during a scan that relied
  // on a remembered hash: scan it again without that hash.
  std::optional<std::string> finish();

  std::uint64_t length() const { return offset_; }
  // Once next() gave the end: whether the file held more than it had when
  // it was opened. What was scanned is then what it held up to that size.
  bool grew() const { return grew_; }
  // After finish(): whether the file stayed still (its stamp held) while it
  // was scanned, so that what was learnt of it may be remembered.
  bool stayed_still() const { return stayed_still_; }

 private:
  const OpenedDocument& document_;
  std::optional<Sha256Stream> digest_;
  common::Utf8Checker utf8_;
  std::uint64_t offset_ = 0;
  bool grew_ = false;
  bool stayed_still_ = false;
};

// The hash of a file opened with Hashing::Always, scanned a piece at a time
// (and checked for UTF-8) without holding it, and whether it grew meanwhile.
struct ScannedHash {
  std::string hash;
  bool grew = false;
};
RegistryResult<ScannedHash> scan_hash(const OpenedDocument& document);

// The failure of a read that found other bytes than it had found before.
RegistryError changed_while_read();

// The status of a file that is there, with its hash, and of one that is gone.
DocumentStatus ready_status(DocumentSnapshot snapshot, std::string hash);
DocumentStatus deleted_status(const DocumentCapability& document);

// A file's bytes read a second time, a piece at a time, to be sent. Before
// it gives the last of them it makes sure they were the bytes of the first
// read: by the file's stamp, when the file was still (any write changes the
// stamp), else by hashing them again.
class FileReread {
 public:
  static FileReread by_stamp(common::UniqueFd fd, std::uint64_t length, const hashes::Stamp& stamp);
  static FileReread by_hash(common::UniqueFd fd, std::uint64_t length, std::string hash);

  std::uint64_t length() const { return length_; }

  // The next piece, read into `buffer`; empty once all `length` bytes were
  // given. None when the file ended early or could not be read, or when the
  // check before the last piece finds other bytes than the first read's.
  std::optional<std::string_view> next(std::span<char> buffer);

 private:
  FileReread(common::UniqueFd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}
  bool same_bytes();

  common::UniqueFd fd_;
  std::uint64_t length_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<hashes::Stamp> stamp_;
  std::optional<Sha256Stream> digest_;
  std::string hash_;
};

}  // namespace bridge::registry
