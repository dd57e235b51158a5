#include "bridge/registry/reads.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "bridge/registry/paths.h"
#include "bridge/registry/read_sizes.h"
#include "common/files.h"

namespace bridge::registry {

using enum RegistryErrorCase;

namespace {

RegistryError not_utf8() {
  return RegistryError::with_io(
      ReadFailed, common::IoError::custom(common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
}

// Whether the file still has the stamp it had when it was opened.
bool still(int fd, const hashes::Stamp& stamp) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && hashes::stamp_of(now) == stamp;
}

// The first `size` bytes of the file, fewer when it now holds fewer; read
// from its start whatever its offset. No byte beyond them is looked for:
// a file of that size is read by one call, which gives all `size` bytes and
// needs no other to find the end. Bytes the file gained since it was opened
// are no part of it, and a file that gained them has another stamp, so the
// check of the stamp after the read keeps its remembered hash from standing
// for what was read.
std::expected<std::string, common::IoError> read_start(int fd, std::uint64_t size) {
  const auto wanted = static_cast<std::size_t>(size);
  auto read = common::read_at_most(fd, {.limit = wanted, .expected_size = wanted, .offset = 0});
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

}  // namespace

RegistryResult<files::Placed> open_document_directory(const DocumentCapability& document) {
  auto placed = files::open_parent(document.path);
  if (placed) return std::move(*placed);
  const int code = placed.error().os_code;
  if (code == ENOENT || code == ELOOP) return std::unexpected(RegistryError::of(FileGone));
  return std::unexpected(RegistryError::with_io(Io, std::move(placed.error())));
}

namespace {

RegistryResult<OpenedDocument> opened_document(const DocumentCapability& document, files::OpenedFile opened,
                                               Hashing hashing) {
  OpenedDocument result;
  result.fd = std::move(opened.fd);
  result.info = opened.info;
  result.snapshot.mtime = paths::mtime_ms(opened.info);
  result.snapshot.display_name = document.display_name;
  result.snapshot.display_path = document.display_path;
  result.snapshot.kind = document.kind;
  const bool may_remember =
      hashing == Hashing::UnlessRemembered && hashes::trusts_change_time(result.fd.get(), opened.mount);
  if (may_remember) result.settled = hashes::settled_stamp(opened.info, hashes::now());
  // A remembered hash stands for content that was read whole and was valid
  // UTF-8, and nothing has changed the file since.
  if (result.settled) {
    result.known_hash = hashes::find(*result.settled);
    if (result.known_hash) result.known_escaped_length = hashes::find_escaped_length(*result.settled);
  }
  return result;
}

}  // namespace

RegistryResult<OpenedDocument> open_document_in(const DocumentCapability& document, const files::Placed& place,
                                                Hashing hashing) {
  auto opened = files::open_regular_at(place.directory.get(), place.name);
  if (!opened) {
    switch (opened.error().failure) {
      case files::OpenFailure::Missing:
      case files::OpenFailure::NotRegular:
        return std::unexpected(RegistryError::of(FileGone));
      case files::OpenFailure::OpenFailed:
        return std::unexpected(RegistryError::with_io(ReadFailed, std::move(opened.error().io)));
      case files::OpenFailure::LookupFailed:
      case files::OpenFailure::InfoFailed:
        return std::unexpected(RegistryError::with_io(Io, std::move(opened.error().io)));
    }
  }
  return opened_document(document, std::move(*opened), hashing);
}

RegistryResult<OpenedDocument> open_document(const DocumentCapability& document, Hashing hashing) {
  // Most reads find the file there, or plainly gone: a look at the whole
  // path and its open tell. Any other failure is told apart as before, by the directory's
  // open and the name's look-up in it (which say what failed, and how).
  auto opened = files::open_regular_path(document.path);
  if (opened) return opened_document(document, std::move(*opened), hashing);
  const files::OpenFailure failure = opened.error().failure;
  if (failure == files::OpenFailure::Missing || failure == files::OpenFailure::NotRegular) {
    return std::unexpected(RegistryError::of(FileGone));
  }
  auto place = open_document_directory(document);
  if (!place) return std::unexpected(std::move(place.error()));
  return open_document_in(document, *place, hashing);
}

std::expected<std::string, common::IoError> read_opened_size(int fd, std::uint64_t size) {
  const auto opened_size = static_cast<std::size_t>(size);
  auto read = common::read_at_most(fd, {.limit = opened_size, .expected_size = opened_size});
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

RegistryResult<DocumentSnapshot> read_whole(OpenedDocument document) {
  auto content = read_start(document.fd.get(), document.size());
  if (!content) return std::unexpected(RegistryError::with_io(ReadFailed, std::move(content.error())));
  if (!common::is_valid_utf8(*content)) return std::unexpected(not_utf8());
  // The stamp counts only when the file did not change while it was read.
  const bool unchanged = document.settled && still(document.fd.get(), *document.settled);
  DocumentSnapshot snapshot = std::move(document.snapshot);
  if (document.known_hash && unchanged) {
    snapshot.hash = std::move(*document.known_hash);
  } else {
    snapshot.hash = sha256_hex(*content);
    if (unchanged) hashes::remember(*document.settled, snapshot.hash);
  }
  snapshot.content = std::move(*content);
  return snapshot;
}

// ---- the first pass ---------------------------------------------------------

DocumentScan::DocumentScan(const OpenedDocument& document) : document_(document) {
  if (!document.known_hash) digest_.emplace();
}

RegistryResult<std::string_view> DocumentScan::next(std::span<char> buffer) {
  const std::uint64_t size = document_.size();
  std::size_t got = 0;
  if (offset_ < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset_));
    auto read = common::read_into(document_.fd.get(), buffer.first(want), offset_);
    if (!read) return std::unexpected(RegistryError::with_io(ReadFailed, std::move(read.error())));
    got = *read;
  } else {
    // Nothing more to read, but the byte beyond the size tells whether the
    // file grew.
    auto beyond = common::read_at_most(document_.fd.get(), {.limit = 0, .look_beyond = true, .offset = offset_});
    if (!beyond) return std::unexpected(RegistryError::with_io(ReadFailed, std::move(beyond.error())));
    grew_ = beyond->more;
  }
  const std::string_view piece(buffer.data(), got);
  offset_ += piece.size();
  if (!utf8_.feed(piece) || (piece.empty() && !utf8_.finish())) return std::unexpected(not_utf8());
  if (digest_) digest_->update(piece);
  return piece;
}

std::optional<std::string> DocumentScan::finish() {
  stayed_still_ = !grew_ && document_.settled && still(document_.fd.get(), *document_.settled);
  if (!digest_) {
    if (!stayed_still_) return std::nullopt;
    return *document_.known_hash;
  }
  std::string hash = digest_->finish_hex();
  digest_.reset();
  if (stayed_still_) hashes::remember(*document_.settled, hash);
  return hash;
}

RegistryResult<ScannedHash> scan_hash(const OpenedDocument& document) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(read_sizes::kPiece);
  DocumentScan scan(document);
  for (;;) {
    auto piece = scan.next(std::span<char>(buffer.get(), read_sizes::kPiece));
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
  }
  // Opened with Hashing::Always, the document holds no remembered hash: the
  // scan hashed its bytes and gives their hash. A document opened otherwise
  // whose file changed under its remembered hash has none to give.
  auto hash = scan.finish();
  if (!hash) return std::unexpected(changed_while_read());
  return ScannedHash{std::move(*hash), scan.grew()};
}

RegistryError changed_while_read() {
  return RegistryError::with_io(
      ReadFailed, common::IoError::custom(common::IoErrorKind::InvalidData, "file changed while it was read"));
}

DocumentStatus ready_status(DocumentSnapshot snapshot, std::string hash) {
  return DocumentStatus{std::move(snapshot.display_name),
                        std::move(snapshot.display_path),
                        snapshot.kind,
                        FileStatus::Ready,
                        std::move(hash),
                        snapshot.mtime};
}

DocumentStatus deleted_status(const DocumentCapability& document) {
  return DocumentStatus{document.display_name, document.display_path, document.kind,
                        FileStatus::Deleted,   std::nullopt,          std::nullopt};
}

// ---- the second read --------------------------------------------------------

FileReread FileReread::by_stamp(common::UniqueFd fd, std::uint64_t length, const hashes::Stamp& stamp) {
  FileReread reread(std::move(fd), length);
  reread.stamp_ = stamp;
  return reread;
}

FileReread FileReread::by_hash(common::UniqueFd fd, std::uint64_t length, std::string hash) {
  FileReread reread(std::move(fd), length);
  reread.digest_.emplace();
  reread.hash_ = std::move(hash);
  return reread;
}

std::optional<std::string_view> FileReread::next(std::span<char> buffer) {
  if (offset_ == length_) return std::string_view();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset_));
  // Bytes past the length are never sent, so whether the file grew does not
  // matter here: a change to the bytes that are is caught below.
  auto got = common::read_into(fd_.get(), buffer.first(want), offset_);
  // A file that ends early has changed; a piece too short now would leave
  // the answer short of the length it announced.
  if (!got || *got != want) return std::nullopt;
  const std::string_view piece(buffer.data(), want);
  offset_ += want;
  if (digest_) digest_->update(piece);
  if (offset_ == length_ && !same_bytes()) return std::nullopt;
  return piece;
}

bool FileReread::same_bytes() {
  if (stamp_) return still(fd_.get(), *stamp_);
  return digest_->finish_hex() == hash_;
}

}  // namespace bridge::registry
