/*
 * Starts programs through posix_spawn or posix_spawnp and reaps them with waitpid. spawn_child
 * turns a ChildSetup into file actions in a fixed order: given descriptors first, then the
 * handed-down pairs, then the /dev/null opens, and on glibc a close of everything above them. It
 * also builds the null-ended argument and environment arrays. run_for_output puts these together:
 * it spawns with a close-on-exec pipe as the child's output, drops its own writing end, reads to
 * end of file and only then waits for the child.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"

extern char** environ;

namespace common {

namespace {

// posix_spawn's file actions, destroyed however the start ends.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The pointers point into the strings' own buffers, so `words` must outlive them and stay
// unchanged while they are used; the trailing null ends the array as the spawn calls require.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::expected<pid_t, IoError> spawn_child(std::vector<std::string> argv, const ChildSetup& setup) {
  // Without argv[0] there is nothing to run, so EINVAL is answered before any file action is made.
  if (argv.empty()) return std::unexpected(IoError::from_os(EINVAL));
  FileActions actions;
  const std::pair<int, ChildStream> streams[] = {
      {STDIN_FILENO, setup.input}, {STDOUT_FILENO, setup.output}, {STDERR_FILENO, setup.error}};
  // Given descriptors go in place first: when this process runs with its
  // standard streams closed, a given descriptor may have got one of their
  // numbers, which opening /dev/null there would close.
  for (const auto& [target, stream] : streams) {
    if (stream.kind == ChildStream::Kind::Descriptor) {
      ::posix_spawn_file_actions_adddup2(actions.get(), stream.fd, target);
    }
  }
  for (const auto& [source, target] : setup.handed_down) {
    ::posix_spawn_file_actions_adddup2(actions.get(), source, target);
  }
  for (const auto& [target, stream] : streams) {
    if (stream.kind == ChildStream::Kind::DevNull) {
      ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                         0);
    }
  }
#ifdef __GLIBC__
  if (setup.close_others) {
    // The close starts above stderr and above the highest handed-down target; for example, targets
    // 3 and 4 give a first_free of 5.
    int first_free = STDERR_FILENO + 1;
    for (const auto& handed : setup.handed_down) first_free = std::max(first_free, handed.second + 1);
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_free);
  }
#endif

  std::vector<char*> arguments = pointers_to(argv);
  std::vector<std::string> environment_words;
  std::vector<char*> environment;
  // The copy keeps the strings alive through the spawn call, because `setup` is const and the
  // pointers refer into these buffers.
  if (setup.environment) {
    environment_words = *setup.environment;
    environment = pointers_to(environment_words);
  }
  char* const* envp = setup.environment ? environment.data() : environ;

  pid_t pid = 0;
  const int error = setup.search_path
                        ? ::posix_spawnp(&pid, arguments[0], actions.get(), nullptr, arguments.data(), envp)
                        : ::posix_spawn(&pid, arguments[0], actions.get(), nullptr, arguments.data(), envp);
  // The spawn calls return their error code instead of setting errno.
  if (error != 0) return std::unexpected(IoError::from_os(error));
  return pid;
}

std::expected<int, IoError> wait_child(pid_t pid) {
  int status = 0;
  // A wait interrupted by a signal is tried again; any other failure, such as ECHILD, is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
  return status;
}

std::expected<std::optional<int>, IoError> try_wait_child(pid_t pid) {
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  // Zero means the child is still running.
  if (reaped == 0) return std::nullopt;
  if (reaped < 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(IoError::last_os());
  }
  return status;
}

std::expected<std::string, IoError> run_for_output(std::vector<std::string> argv) {
  int pipe_fds[2];
#ifdef __APPLE__
  if (::pipe(pipe_fds) != 0) return std::unexpected(IoError::last_os());
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
#else
  // Close-on-exec keeps other children from inheriting the pipe; dup2 in the child clears the flag
  // on its standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os());
#endif
  UniqueFd output(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  ChildSetup setup;
  // A tool that reads its input sees its end at once.
  setup.input = ChildStream::dev_null();
  setup.output = ChildStream::descriptor(write_end.get());
  setup.error = ChildStream::dev_null();
  const auto pid = spawn_child(std::move(argv), setup);
  // Only the child holds the writing end now, so the reads below end with it.
  write_end.reset();
  if (!pid) return std::unexpected(pid.error());

  std::string text;
  char buffer[4096];
  for (;;) {
    // EINTR retries the read; any other read error ends reading quietly, keeping the text read so
    // far.
    const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  output.reset();
  // Only a failed wait is an error; the status itself is dropped.
  if (auto status = wait_child(*pid); !status) return std::unexpected(status.error());
  return text;
}

}  // namespace common
