// Another user of the machine, for tests run as root: a process of the
// unprivileged user `nobody` (uid 65534) that locks a file or directory it
// could open itself, as any local user could.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class OtherUserLock {
 public:
  static constexpr uid_t kUid = 65534;

  // A child process that drops to kUid, opens `path` as that user would
  // (read only, no link followed) and holds an exclusive flock on it until
  // the object goes. First the directories from `root` down to `path` are
  // made searchable by others, as a home directory usually is. None when
  // this process is not root or the other user cannot lock `path`.
  static std::optional<OtherUserLock> take(const std::filesystem::path& path, const std::filesystem::path& root);

  OtherUserLock(OtherUserLock&& other) noexcept;
  OtherUserLock& operator=(OtherUserLock&&) = delete;
  ~OtherUserLock();

 private:
  OtherUserLock(pid_t pid, int release) : pid_(pid), release_(release) {}
  pid_t pid_ = -1;
  int release_ = -1;  // the child lets go once this is closed
};

// A program run as kUid (`argv[0]` as given, so that it may be a link of
// any name) until the object goes: its standard input is a pipe that is
// closed then, and the process is waited for (killed by its id after 2 s).
// None when this process is not root or the program cannot start.
class OtherUserProcess {
 public:
  static std::optional<OtherUserProcess> start(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);
  OtherUserProcess(OtherUserProcess&& other) noexcept;
  OtherUserProcess& operator=(OtherUserProcess&&) = delete;
  ~OtherUserProcess();

  pid_t pid() const { return pid_; }

 private:
  OtherUserProcess(pid_t pid, int input) : pid_(pid), input_(input) {}
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace test_support
