/*
 * Inspects, without changing anything, the two marl-bridge launchers and turns what it finds into
 * an install record. inspect_path reads one file as UTF-8 text and classifies it by three
 * substrings: the managed marker, the legacy application identifier and the path the file must
 * name. inspect_with_command applies it to the shim, which must name the helper, and to the plain
 * command, which must name the shim. It then picks the record from the shim's state first and the
 * command's state second, and repair_record builds every RepairRequired outcome.
 */
#include "agent_bridge/cli_shim.h"

#include <sys/stat.h>

#include "common/constants.h"
#include "common/files.h"
#include "common/process_env.h"
#include "common/text.h"

namespace agent_bridge::cli_shim {

namespace fs = std::filesystem;
using settings::InstallRecord;
using settings::InstallState;

namespace {

// Far more than a shim script holds; a larger file is not read.
constexpr std::size_t kShimReadLimit = 1024 * 1024;
constexpr std::string_view kNoUserBin = "Could not locate a user-local bin directory.";
}  // namespace

fs::path shim_path(const fs::path& app_data_dir) { return app_data_dir / "bin" / "marl-bridge"; }

std::optional<fs::path> user_command_path() {
  // The variable wins whenever it is set, so an empty value gives the relative path "marl-bridge";
  // otherwise HOME=/home/a gives /home/a/.local/bin/marl-bridge.
  if (auto dir = common::environment_value(kInstallDirVariable)) return fs::path(*dir) / "marl-bridge";
  if (auto home = common::environment_value("HOME")) return fs::path(*home) / ".local" / "bin" / "marl-bridge";
  return std::nullopt;
}

ArtifactInspection inspect_path(const fs::path& path, const std::optional<fs::path>& expected_target) {
  struct stat info {};
  // Any stat failure, not only an absent entry, counts as Missing, and no message is given.
  if (::stat(path.c_str(), &info) != 0) return {CliShimArtifactState::Missing, std::nullopt};

  auto bytes = common::read_file(path, {kShimReadLimit});
  std::optional<std::string> failure;
  if (!bytes) failure = bytes.error().to_string();
  else if (!common::is_valid_utf8(*bytes)) failure = "stream did not contain valid UTF-8";
  // A read error and non-UTF-8 bytes both end as ReadFailed naming the path, e.g. "Could not read
  // <path>: stream did not contain valid UTF-8".
  if (failure) {
    return {CliShimArtifactState::ReadFailed, "Could not read " + common::display(path) + ": " + *failure};
  }
  const std::string& text = *bytes;
  // The order matters: without the marker the file is foreign, and with the marker, any mention of
  // the legacy identifier makes it stale even if it also names the expected target.
  if (!text.contains(kManagedMarker)) return {CliShimArtifactState::Unmanaged, std::nullopt};
  if (text.contains(common::kLegacyAppIdentifier)) return {CliShimArtifactState::ManagedStale, std::nullopt};
  // The target matches as a substring of its display form; with no expected target, any managed
  // file free of the legacy identifier is Current.
  if (expected_target && !text.contains(common::display(*expected_target))) {
    return {CliShimArtifactState::ManagedStale, std::nullopt};
  }
  return {CliShimArtifactState::Current, std::nullopt};
}

InstallRecord repair_record(const InstallRecord& stored, const fs::path& path, std::optional<std::uint64_t> updated_at,
                            std::string message) {
  InstallRecord record;
  record.state = InstallState::RepairRequired;
  // Only a stored path containing the legacy identifier survives, so the record keeps pointing at
  // the old install; any other stored path gives way to `path`.
  const bool keep_stored_path = stored.path && stored.path->contains(common::kLegacyAppIdentifier);
  record.path = keep_stored_path ? *stored.path : common::display(path);
  record.installed_version = stored.installed_version;
  record.updated_at = updated_at;
  record.message = std::move(message);
  return record;
}

CliShimInspection inspect_with_command(const fs::path& app_data_dir, const std::optional<fs::path>& helper_path,
                                       const InstallRecord& stored, const std::optional<fs::path>& command_file) {
  using State = CliShimArtifactState;
  CliShimInspection out;
  out.shim_file = shim_path(app_data_dir);
  const ArtifactInspection shim = inspect_path(out.shim_file, helper_path);
  out.shim_state = shim.state;
  out.shim_message = shim.message;

  out.command_file = command_file;
  if (command_file) {
    const ArtifactInspection command = inspect_path(*command_file, out.shim_file);
    out.command_state = command.state;
    out.command_message = command.message;
  } else {
    out.command_state = State::Unavailable;
    out.command_message = std::string(kNoUserBin);
  }
  // A conflict is only a foreign file in the command's place, never a missing or stale command.
  out.command_conflict = out.command_state == State::Unmanaged;

  // The shim is judged first: agents fall back to it, so while it is broken
  // the plain command's state does not matter.
  const auto updated_at = stored.updated_at;
  const InstallRecord none;
  switch (out.shim_state) {
    case State::Missing:
      out.record = repair_record(stored, out.shim_file, updated_at, "Marl-managed fallback CLI shim is missing.");
      return out;
    case State::ManagedStale:
      out.record = repair_record(stored, out.shim_file, updated_at,
                                 "Marl-managed fallback CLI shim points at an old Marl install.");
      return out;
    case State::Unmanaged:
      out.record =
          repair_record(stored, out.shim_file, updated_at, "Marl-managed fallback CLI path is not managed by Marl.");
      return out;
    case State::ReadFailed:
    case State::Unavailable:
      // ReadFailed carries the read error as its message; without one the message is empty.
      out.record = repair_record(stored, out.shim_file, updated_at, out.shim_message.value_or(""));
      return out;
    case State::Current:
      break;
  }

  // Reached only with a Current shim. These cases pass an empty record, so no stored path or
  // version carries over; the path is the shim when the command is missing or has no place, else
  // the command file.
  switch (out.command_state) {
    case State::Current:
      // The only outcome that skips repair_record: it names the plain command with this build's
      // version and sets no message.
      out.record.state = InstallState::Installed;
      out.record.path = common::display(*out.command_file);
      out.record.installed_version = std::string(common::kBuildVersion);
      out.record.updated_at = updated_at;
      break;
    case State::Missing:
      out.record = repair_record(
          none, out.shim_file, updated_at,
          "Plain marl-bridge command is missing. Agents can use the fallback shim until Agent Bridge is repaired.");
      break;
    case State::ManagedStale:
      out.record = repair_record(none, *out.command_file, updated_at,
                                 "Plain marl-bridge command points at an old Marl install.");
      break;
    case State::Unmanaged:
      out.record = repair_record(none, *out.command_file, updated_at,
                                 "Plain marl-bridge command already exists and is not managed by Marl.");
      break;
    case State::ReadFailed:
      out.record = repair_record(none, *out.command_file, updated_at, out.command_message.value_or(""));
      break;
    case State::Unavailable:
      out.record = repair_record(
          none, out.shim_file, updated_at,
          std::string(kNoUserBin) + " Agents can use the fallback shim until Agent Bridge is repaired.");
      break;
  }
  return out;
}

CliShimInspection inspect(const fs::path& app_data_dir, const std::optional<fs::path>& helper_path,
                          const InstallRecord& stored) {
  // The command's place is read from the environment on each call; when it cannot be formed, the
  // command state is Unavailable.
  return inspect_with_command(app_data_dir, helper_path, stored, user_command_path());
}

}  // namespace agent_bridge::cli_shim
