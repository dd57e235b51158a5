#include "bridge/system/open_in_app.h"

#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/constants.h"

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
  // Without a desktop, an opener may fall back to a console program that
  // reads the standard input: it gets none, so it cannot take the bridge's.
  // Its output and errors still go where the bridge's own go.
  common::ChildSetup setup;
  setup.input = common::ChildStream::dev_null();
  setup.search_path = true;
  // No shell in between: the path is one argument, whatever bytes it holds.
  const auto pid = common::spawn_child(opener_command(path), setup);
  if (!pid) return std::unexpected(pid.error());

  const auto status = common::wait_child(*pid);
  if (!status) return std::unexpected(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return std::unexpected(
      common::IoError::custom(common::IoErrorKind::Other, "open exited with " + describe_status(*status)));
}

}  // namespace bridge::open_in_app
