// Helpers shared by the tests: temporary directories, running the built
// program, and free loopback ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Environment for a child: starts from a minimal base (PATH and the
// sanitizers' options) unless `inherit` is set; entries with no value are
// removed.
struct Environment {
  bool inherit = false;
  std::map<std::string, std::optional<std::string>> vars;
};

// Runs `program` with `args` and waits for it (up to `timeout`), capturing
// both output streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30),
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The id of a process that has exited and been reaped.
pid_t process_that_died();

// The built marl-bridge executable.
std::string binary_path();
std::filesystem::path source_dir();

// A TCP port on 127.0.0.1 that was free a moment ago, and never one this
// process was given before: the system may pick a port it just handed out
// again, and a test that asked for two would get one port twice.
unsigned short free_port();

}  // namespace test_support
