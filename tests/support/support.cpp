/*
 * Test helpers: a temporary directory that removes itself, whole-file read and write, a
 * child-process runner that captures stdout and stderr under a deadline, and a loopback port
 * picker. run_process builds the child's environment and argv before forking. It then drains both
 * pipes with poll until each closes or the deadline passes, and only then reaps the child.
 * free_port keeps a process-wide set of ports it has already handed out, guarded by a mutex, so
 * callers do not get a repeated port until that set is cleared.
 */
#include "support/support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "marl-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // canonical resolves any symlinks in the temp path, so path() is the real location of the
  // directory.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The symlink check stops permissions, which follows links, from changing a directory outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The iterator never visits the root itself. Every call here takes an error_code, so the
  // destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds timeout, const std::optional<fs::path>& cwd) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies onto 1 and 2 do not
  // carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::map<std::string, std::string> vars;
  if (env.inherit) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  } else {
    // A sanitized build's children report the way the test run asks (halt on
    // the first report, write it where the run collects reports).
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) vars[name] = value;
    }
  }
  // Overrides are applied last. For example, {"HOME": nullopt, "X": "1"} drops HOME and sets X=1.
  for (const auto& [k, v] : env.vars) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the program path as given.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // A chdir failure exits with 126 and an execve failure with 127. Both reach the caller as an
    // ordinary exit_status.
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // When poll returns 0 on timeout, the loop goes back to the deadline check, which ends it.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also trigger a read, so a closed pipe yields 0 bytes and is counted as
      // done.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // The child is killed before the blocking waitpid so a stuck child cannot hang the wait.
  if (timed_out) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A timed-out run reports -1 even if the child managed to exit normally.
  result.exit_status = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

pid_t process_that_died() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // The child is reaped here, so the returned id belongs to no running child of this process. It
  // is -1 if fork failed.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string binary_path() { return MARL_BRIDGE_BINARY; }
fs::path source_dir() { return MARL_SOURCE_DIR; }

unsigned short free_port() {
  static std::mutex mutex;
  static std::set<unsigned short> given;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const unsigned short port = ntohs(addr.sin_port);
    std::lock_guard lock(mutex);
    // After the clear, earlier ports can be handed out again.
    if (given.size() > 8192) given.clear();  // far more than any test asks for
    if (given.insert(port).second) return port;
  }
}

}  // namespace test_support
