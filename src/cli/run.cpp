/*
 * Turns the command line into one command's result and writes it out. main copies the arguments
 * after the program name, run picks the command by the first word, and parse_url_arguments reads
 * the url grammar. A success goes to standard output; an error goes to standard error with exit
 * status 1, as does a result that could not be written.
 */
#include "cli/run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "cli/commands.h"
#include "common/io_error.h"

namespace marl_bridge {

namespace {
constexpr std::string_view kAssetRoot = "--asset-root";

std::unexpected<std::string> url_usage() { return std::unexpected(std::string(kUrlUsage)); }
}  // namespace

std::expected<UrlArguments, std::string> parse_url_arguments(const std::vector<std::string>& words) {
  std::optional<std::string> path;
  std::optional<std::string> asset_root;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The joined form, e.g. "--asset-root=web" gives "web"; the length test keeps the '=' index in
    // range.
    if (word.size() > kAssetRoot.size() && word.starts_with(kAssetRoot) && word[kAssetRoot.size()] == '=') {
      if (asset_root) return url_usage();
      asset_root = word.substr(kAssetRoot.size() + 1);
    } else if (word.empty()) {
      if (path) return url_usage();
      path = std::string();
    } else if (word == kAssetRoot) {
      // The separate form takes the next word as its value, even one starting with '-'.
      if (asset_root || i + 1 >= words.size()) return url_usage();
      asset_root = words[++i];
    } else if (word.starts_with('-')) {
      return url_usage();
    } else {
      if (path) return url_usage();
      path = word;
    }
  }
  if (!path) return url_usage();
  return UrlArguments{std::move(*path), std::move(asset_root)};
}

CommandResult run(std::vector<std::string> arguments) {
  if (arguments.empty()) return std::unexpected(std::string(kFullUsage));
  if (arguments[0] == "url") {
    auto parsed = parse_url_arguments(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return url_command(parsed->path, parsed->asset_root);
  }
  // Only url takes words after the command name.
  if (arguments.size() > 1) return std::unexpected(std::string(kFullUsage));
  if (arguments[0] == "print-skill") return print_skill();
  if (arguments[0] == "doctor") return doctor();
  if (arguments[0] == "serve") return serve();
  return std::unexpected(std::string(kFullUsage));
}

namespace {
// The text and one newline; false (with errno set) when the stream refused it.
bool write_line(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // The flush and error check also catch failures from earlier buffered writes.
  return std::fflush(stream) == 0 && std::ferror(stream) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  // A closed reader then yields a failed write, reported below, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const CommandResult result = run(std::move(arguments));
  if (!result) {
    write_line(stderr, result.error());
    return 1;
  }
  if (!write_line(stdout, *result)) {
    // A result that never reached its reader is a failure, and says so.
    const int error = errno;
    write_line(stderr, "Could not write to standard output: " +
                           common::IoError::from_os(error != 0 ? error : EIO).to_string());
    return 1;
  }
  return 0;
}

}  // namespace marl_bridge
