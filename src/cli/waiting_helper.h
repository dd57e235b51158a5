// At most one helper waits to claim the bridge for an app-data directory. A
// helper that cannot claim yet keeps waiting, so that it takes the bridge
// over once it can (when the desktop app quits, say); but a `url` that
// finds one waiting starts no other, or every failed run would leave one
// more behind. The sign of a waiting helper is a presence mark, not a file
// in the app-data directory: the directory may be one that nobody can
// create files in. The mark lives where no other user can make it first
// whenever there is such a place: the per-user runtime directory
// ($XDG_RUNTIME_DIR) when there is a usable one, else the app-data
// directory when only this user may write it; else on an abstract socket
// name. A `url` that finds it asks the helper there why it cannot claim.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/presence_mark.h"

namespace marl_bridge {

// The mark's abstract name for `app_data_dir` (absolute, lexically
// normalised) and this process's effective user.
std::string waiting_helper_mark_name(const std::filesystem::path& app_data_dir);

// Where the mark for `app_data_dir` lives: a socket file in $XDG_RUNTIME_DIR
// when that is an absolute path to a directory (not a link) of this
// effective user that nobody else may enter, and the file's path fits a
// socket address; else the socket file browser_bridge.sock in the app-data
// directory, when that exists, check_app_data_dir finds it this user's own
// and the path fits; otherwise the abstract name.
common::PresenceMarkPlace waiting_helper_mark_place(const std::filesystem::path& app_data_dir);

// The mark of the helper waiting for `app_data_dir`, now held by this
// process; none when another holds it or it cannot be made, and the helper
// then claims all the same, without it. Where its socket file cannot be
// made (the directory takes no new file), the abstract name is marked.
std::optional<common::PresenceMark> mark_waiting_helper(const std::filesystem::path& app_data_dir);

// A look at the helper of this user that waits to claim for `app_data_dir`,
// at its socket file or else at the abstract name; none when no such helper
// is proved to wait.
std::optional<common::PresenceLook> look_at_waiting_helper(const std::filesystem::path& app_data_dir);

// What a `url` that found a helper waiting, and started none, passes on of
// that helper's reasons.
struct WaitingHelperReasons {
  std::filesystem::path app_data_dir;
  // The look whose answer is still to come, if any.
  std::optional<common::PresenceLook> look;
  // The reason passed on last.
  std::string said;
};

// Waits `wait`, meanwhile asking the waiting helper (one look at a time)
// why it cannot claim, and writing its answer on standard error when it
// differs from the one passed on last. With a zero `wait`, takes only an
// answer that is there already.
void pass_on_waiting_helper_reason(WaitingHelperReasons& waiting, std::chrono::milliseconds wait);

}  // namespace marl_bridge
