// Remembered hashes are used only where the file system gives every write a
// new change time; a document on one that does not is hashed on every read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "bridge/registry/registry.h"
#include "bridge/registry/hashes.h"
#include "bridge/registry/open.h"
#include "bridge/secrets/secrets.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using bridge::registry::DocumentRegistry;
using bridge::registry::RegistryErrorCase;
using test_support::TempDir;
namespace hashes = bridge::registry::hashes;
using bridge::sha256_hex;

TEST(RememberedHashes, TrustedOnlyOnLocalFileSystemsThatKeepTheChangeTime) {
  struct Case {
    const char* name;
    std::int64_t type;
    bool trusted;
  } cases[] = {
      {"ext2/3/4", EXT4_SUPER_MAGIC, true},
      {"xfs", XFS_SUPER_MAGIC, true},
      {"btrfs", BTRFS_SUPER_MAGIC, true},
      {"btrfs in a signed 32-bit f_type", static_cast<std::int32_t>(BTRFS_SUPER_MAGIC), true},
      {"f2fs", F2FS_SUPER_MAGIC, true},
      {"tmpfs", TMPFS_MAGIC, true},
      {"ramfs", RAMFS_MAGIC, true},
      {"fuse", FUSE_SUPER_MAGIC, false},
      {"nfs", NFS_SUPER_MAGIC, false},
      {"cifs", CIFS_SUPER_MAGIC, false},
      {"smb2", SMB2_SUPER_MAGIC, false},
      {"smb", SMB_SUPER_MAGIC, false},
      {"9p", V9FS_MAGIC, false},
      {"ceph", CEPH_SUPER_MAGIC, false},
      {"afs", AFS_SUPER_MAGIC, false},
      {"msdos/vfat", MSDOS_SUPER_MAGIC, false},
      {"exfat", EXFAT_SUPER_MAGIC, false},
      {"overlayfs", OVERLAYFS_SUPER_MAGIC, false},
      {"proc", PROC_SUPER_MAGIC, false},
      {"unknown", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashes::trusts_change_time_of(static_cast<decltype(statfs::f_type)>(c.type)), c.trusted) << c.name;
  }
}

TEST(RememberedHashes, ProbeAsksTheFileSystemOfTheOpenedFile) {
  TempDir dir;
  test_support::write_file(dir / "a.md", "x");
  struct Case {
    fs::path path;
    std::optional<bool> trusted;  // none: whatever its file system's type says
  } cases[] = {{dir / "a.md", std::nullopt}, {"/proc/self/status", false}};
  for (const auto& c : cases) {
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    struct statfs info {};
    ASSERT_EQ(::fstatfs(fd, &info), 0);
    EXPECT_EQ(hashes::trusts_change_time(fd), c.trusted.value_or(hashes::trusts_change_time_of(info.f_type)))
        << c.path << " of type " << std::hex << info.f_type;
    ::close(fd);
  }
  EXPECT_FALSE(hashes::trusts_change_time(-1));
}

// The system's own programs live outside the test's minimal PATH.
std::optional<std::string> system_program(const std::string& name) {
  for (const char* directory : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string candidate = std::string(directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A small exFAT image mounted through FUSE on `point`, unmounted when the
// object goes. `failure` says why it could not be mounted.
class ExfatMount {
 public:
  ExfatMount(const fs::path& image, const fs::path& point) : point_(point) { failure_ = mount(image); }
  ~ExfatMount() {
    // The loop device under it is released with the mount.
    if (mounted_ && ::umount2(point_.c_str(), 0) != 0) ::umount2(point_.c_str(), MNT_DETACH);
  }
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> mount(const fs::path& image) {
    if (::geteuid() != 0) return "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    const auto mkfs = system_program("mkfs.exfat");
    const auto mount = system_program("mount");
    if (!mkfs || !mount || !system_program("mount.exfat-fuse")) return "exfatprogs, exfat-fuse or mount missing";
    test_support::write_file(image, "");
    fs::resize_file(image, 8 << 20);
    fs::create_directories(point_);
    const auto made = test_support::run_process(*mkfs, {image.native()}, {});
    if (made.exit_status != 0) return "mkfs.exfat failed: " + made.err;
    const auto mounted =
        test_support::run_process(*mount, {"-t", "exfat-fuse", "-o", "loop", image.native(), point_.native()}, {});
    if (mounted.exit_status != 0) return "mount failed: " + mounted.err;
    mounted_ = true;
    return std::nullopt;
  }

  fs::path point_;
  bool mounted_ = false;
  std::optional<std::string> failure_;
};

// A mount standing on `point` for as long as the object lives.
class KernelMount {
 public:
  KernelMount(const fs::path& point, const char* type) : point_(point) {
    fs::create_directories(point);
    mounted_ = ::mount(type, point.c_str(), type, 0, nullptr) == 0;
  }
  ~KernelMount() { unmount(); }
  KernelMount(const KernelMount&) = delete;
  KernelMount& operator=(const KernelMount&) = delete;
  bool mounted() const { return mounted_; }
  void unmount() {
    if (mounted_ && ::umount2(point_.c_str(), 0) != 0) ::umount2(point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path point_;
  bool mounted_ = false;
};

// The probe asks once per mount; a mount made where another stood, which
// may well take over its device number, is asked again. tmpfs keeps the
// change time and proc does not: were the first answer kept for the second
// mount, a file on it would have its hash remembered.
TEST(RememberedHashes, ProbeAskedOncePerMountIsAskedAgainForALaterMountInItsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const fs::path point = dir / "mnt";
  struct stat first_info {};
  {
    KernelMount tmpfs(point, "tmpfs");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
    test_support::write_file(point / "a.md", "x");
    const auto opened = bridge::registry::files::open_regular_path(point / "a.md");
    ASSERT_TRUE(opened);
    if (opened->mount == 0) GTEST_SKIP() << "this kernel does not tell a mount's lasting id";
    first_info = opened->info;
    for (int ask = 0; ask < 2; ++ask) EXPECT_TRUE(hashes::trusts_change_time(opened->fd.get(), opened->mount));
  }
  KernelMount proc(point, "proc");
  if (!proc.mounted()) GTEST_SKIP() << "cannot mount proc here";
  const auto opened = bridge::registry::files::open_regular_path(point / std::to_string(::getpid()) / "status");
  ASSERT_TRUE(opened);
  ASSERT_NE(opened->mount, 0u);
  for (int ask = 0; ask < 2; ++ask) EXPECT_FALSE(hashes::trusts_change_time(opened->fd.get(), opened->mount));
  if (opened->info.st_dev == first_info.st_dev) std::cerr << "the later mount took over the device number\n";
}

// Writes `content` over the file's bytes in place and sets its times back
// to a fixed moment, as a sync tool restoring a file's time would.
void rewrite_keeping_the_stamp(const fs::path& file, const std::string& content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// exFAT keeps no change time: through FUSE it reports the modification time,
// so a same-size rewrite with that time set back leaves every part of the
// stamp as it was. Every read must hash the bytes, or a read answers the new
// content with the old hash and a save built on it overwrites a revert.
TEST(RememberedHashes, DocumentOnExfatIsHashedOnEveryRead) {
  TempDir dir;
  ExfatMount exfat(dir / "exfat.img", dir / "mnt");
  if (exfat.failure()) GTEST_SKIP() << "no exFAT through FUSE here: " << *exfat.failure();

  const fs::path file = dir / "mnt" / "a.md";
  test_support::write_file(file, "# Version A\n");
  rewrite_keeping_the_stamp(file, "# Version A\n");
  DocumentRegistry registry(std::string(64, 'a'));
  auto registered = registry.register_markdown_path_with_asset_root(file, std::nullopt);
  ASSERT_TRUE(registered);
  const std::string token = registered->token;
  auto first = registry.read_document(token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hash, sha256_hex("# Version A\n"));

  rewrite_keeping_the_stamp(file, "# Version B\n");
  auto second = registry.read_document(token);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content, "# Version B\n");
  EXPECT_EQ(second->hash, sha256_hex("# Version B\n"));
  EXPECT_EQ(second->mtime, first->mtime);
  EXPECT_EQ(registry.status(token)->hash, sha256_hex("# Version B\n"));
  auto old = registry.write_document(token, "# Edit of A\n", first->hash, first->mtime);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().error_case, RegistryErrorCase::StaleWrite);

  // Another program reverts the file; a save of an edit of version B must
  // not overwrite the revert.
  rewrite_keeping_the_stamp(file, "# Version A\n");
  auto lost = registry.write_document(token, "# Edit of B\n", second->hash, second->mtime);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error_case, RegistryErrorCase::StaleWrite);
  EXPECT_EQ(test_support::read_file(file), "# Version A\n");
}

}  // namespace
