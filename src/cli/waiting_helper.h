// At most one helper waits to claim the bridge for an app-data directory. A
// helper that cannot claim yet keeps waiting, so that it takes the bridge
// over once it can (when the desktop app quits, say); but a `url` that
// finds one waiting starts no other, or every failed run would leave one
// more behind. The sign of a waiting helper is a presence mark, not a file:
// the directory may be one that nobody can create files in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/presence_mark.h"

namespace marl_bridge {

// The mark's name for `app_data_dir` (absolute, lexically normalised) and
// this process's effective user.
std::string waiting_helper_mark_name(const std::filesystem::path& app_data_dir);

// The mark of the helper waiting for `app_data_dir`, now held by this
// process; none when another holds it or it cannot be made, and the helper
// then claims all the same, without it.
std::optional<common::PresenceMark> mark_waiting_helper(const std::filesystem::path& app_data_dir);

// Whether a helper of this user waits to claim for `app_data_dir`.
bool helper_waits(const std::filesystem::path& app_data_dir);

}  // namespace marl_bridge
