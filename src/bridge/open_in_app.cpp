#include "bridge/open_in_app.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/constants.h"

extern char** environ;

namespace bridge::open_in_app {

namespace {

std::vector<std::string> opener_command(const std::filesystem::path& path) {
#if defined(__APPLE__)
  return {"open", "-b", std::string(common::kAppIdentifier), path.native()};
#else
  return {"xdg-open", path.native()};
#endif
}

// The exit status in the words people know from process libraries.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(status);
}

}  // namespace

std::expected<void, common::IoError> open_document_in_app(const std::filesystem::path& path) {
  std::vector<std::string> command = opener_command(path);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Without a desktop, an opener may fall back to a console program that
  // reads the standard input: it gets none, so it cannot take the bridge's.
  // Its output and errors still go where the bridge's own go.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // No shell in between: the path is one argument, whatever bytes it holds.
  const int spawn_error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return std::unexpected(common::IoError::from_os(spawn_error));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(common::IoError::last_os());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(common::IoError::custom(common::IoErrorKind::Other, "open exited with " + describe_status(status)));
}

}  // namespace bridge::open_in_app
