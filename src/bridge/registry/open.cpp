#include "bridge/registry/open.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "bridge/registry/paths.h"
#include "common/no_symlinks.h"

namespace bridge::registry::files {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<Placed, common::IoError> open_parent(const fs::path& absolute) {
  const auto parts = paths::components(absolute.native());
  bool plain = !parts.empty() && parts.front().type == paths::ComponentType::Root &&
               parts.back().type == paths::ComponentType::Normal;
  for (const auto& part : parts) plain = plain && part.type != paths::ComponentType::ParentDir;
  if (!plain) return std::unexpected(common::IoError::from_os(ENOENT));
  auto directory = common::open_no_symlinks(*paths::parent_of(absolute), kDirectoryFlags);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return Placed{std::move(*directory), std::string(parts.back().text)};
}

std::expected<OpenedFile, OpenError> open_regular_at(int directory, const std::string& name) {
  const auto failed = [](OpenFailure failure, int code) {
    const OpenFailure kind = code == ENOENT ? OpenFailure::Missing : failure;
    return std::unexpected(OpenError{kind, common::IoError::from_os(code)});
  };
  const auto not_regular = [] { return std::unexpected(OpenError{OpenFailure::NotRegular, {}}); };
  if (name == "." || name == "..") return not_regular();
  // The system would read a name with a NUL byte as a shorter one.
  if (name.find('\0') != std::string::npos) return failed(OpenFailure::LookupFailed, EINVAL);

  struct stat looked {};
  if (::fstatat(directory, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(OpenFailure::LookupFailed, errno);
  }
  if (!S_ISREG(looked.st_mode)) return not_regular();

  OpenedFile opened;
  opened.fd.reset(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd) {
    // ELOOP: the name became a link after the look-up.
    if (errno == ELOOP) return not_regular();
    return failed(OpenFailure::OpenFailed, errno);
  }
  if (::fstat(opened.fd.get(), &opened.info) != 0) return failed(OpenFailure::InfoFailed, errno);
  if (!S_ISREG(opened.info.st_mode)) return not_regular();
  return opened;
}

std::expected<std::vector<std::string>, common::IoError> list_directory(int directory, std::size_t limit) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::last_os());
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
  if (!listing) {
    const common::IoError error = common::IoError::last_os();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (names.size() < limit) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(common::IoError::last_os());
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace bridge::registry::files
