// The temporary files of saves: ".{name}.marl-bridge-{pid}.tmp" beside the
// document, in the document's opened directory. For a name too long for that
// to fit in a directory entry, ".{start of name}~{hash of name}.marl-bridge-
// {pid}.tmp": still one per file and process, and still recognisably ours.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::registry::temporaries {

// The temporary name of a save of the file `name` by process `pid`.
std::string temporary_name(std::string_view name, pid_t pid);

// The process id in a temporary name of the file `name`; none when `entry`
// is not one.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// A temporary file unchanged for this long belongs to no save in progress.
inline constexpr std::chrono::minutes kAbandonedAfter{10};

// Removes the temporary files of saves of `name` in `directory` that were
// left by processes that no longer run (a bridge killed during a save):
// regular files of this process's effective user, neither written nor
// otherwise changed for kAbandonedAfter before `now`. Those of this process
// and of any running process are kept. A process that looks gone may run
// in another process namespace (a container sharing the folder), and a
// file of this form may be a user's own, hence the owner and the age.
// Looks at a bounded number of entries, so a huge directory never stalls a
// save.
void remove_abandoned(int directory, std::string_view name,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace bridge::registry::temporaries
