// The two launchers through which agents reach marl-bridge, both installed
// by the desktop app: the fallback shim bin/marl-bridge in the app-data
// directory, which must name the helper executable, and the plain command in
// a user-local bin directory, which must name the shim. Only read here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_bridge/settings.h"
#include "json/record.h"

namespace agent_bridge::cli_shim {

inline constexpr std::string_view kManagedMarker = "# Marl-managed Agent Bridge CLI shim";
inline constexpr std::string_view kInstallDirVariable = "MARL_BRIDGE_CLI_INSTALL_DIR";

enum class CliShimArtifactState : std::uint8_t { Current, Missing, ManagedStale, Unmanaged, ReadFailed, Unavailable };

struct ArtifactInspection {
  CliShimArtifactState state = CliShimArtifactState::Missing;
  std::optional<std::string> message;  // the read error, with ReadFailed

  bool operator==(const ArtifactInspection&) const = default;
};

struct CliShimInspection {
  settings::InstallRecord record;
  std::filesystem::path shim_file;
  std::optional<std::filesystem::path> command_file;
  CliShimArtifactState shim_state = CliShimArtifactState::Missing;
  std::optional<std::string> shim_message;
  CliShimArtifactState command_state = CliShimArtifactState::Missing;
  std::optional<std::string> command_message;
  bool command_conflict = false;
};

// <app data>/bin/marl-bridge.
std::filesystem::path shim_path(const std::filesystem::path& app_data_dir);

// MARL_BRIDGE_CLI_INSTALL_DIR/marl-bridge when that is set (even empty),
// else $HOME/.local/bin/marl-bridge, else none.
std::optional<std::filesystem::path> user_command_path();

ArtifactInspection inspect_path(const std::filesystem::path& path,
                                const std::optional<std::filesystem::path>& expected_target);

// A repairRequired record that keeps the stored installed version, and the
// stored path when it lies under the legacy application identifier.
settings::InstallRecord repair_record(const settings::InstallRecord& stored, const std::filesystem::path& path,
                                      std::optional<std::uint64_t> updated_at, std::string message);

CliShimInspection inspect(const std::filesystem::path& app_data_dir,
                          const std::optional<std::filesystem::path>& helper_path,
                          const settings::InstallRecord& stored);

// The same with the plain command's place handed in (none: it cannot be formed).
CliShimInspection inspect_with_command(const std::filesystem::path& app_data_dir,
                                       const std::optional<std::filesystem::path>& helper_path,
                                       const settings::InstallRecord& stored,
                                       const std::optional<std::filesystem::path>& command_file);

}  // namespace agent_bridge::cli_shim

// Never stored: its names are those of the doctor report, upper-cased from
// these (json::display_name).
template <>
struct json::EnumTraits<agent_bridge::cli_shim::CliShimArtifactState> {
  using E = agent_bridge::cli_shim::CliShimArtifactState;
  static constexpr std::string_view name = "CliShimArtifactState";
  static constexpr std::array<std::pair<E, std::string_view>, 6> names{{{E::Current, "current"},
                                                                        {E::Missing, "missing"},
                                                                        {E::ManagedStale, "managedStale"},
                                                                        {E::Unmanaged, "unmanaged"},
                                                                        {E::ReadFailed, "readFailed"},
                                                                        {E::Unavailable, "unavailable"}}};
};
