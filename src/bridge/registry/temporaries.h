// The temporary files of saves: ".{name}.marl-bridge-{pid}.tmp" beside the
// document, in the document's opened directory. For a name too long for that
// to fit in a directory entry, ".{start of name}~{hash of name}.marl-bridge-
// {pid}.tmp": still one per file and process, and still recognisably ours.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace bridge::registry::temporaries {

// The temporary name of a save of the file `name` by process `pid`.
std::string temporary_name(std::string_view name, pid_t pid);

// The process id in a temporary name of the file `name`; none when `entry`
// is not one.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// Removes the temporary files of saves of `name` in `directory` that were
// left by processes that no longer run (a bridge killed during a save).
// Those of this process and of any running process are kept. Looks at a
// bounded number of entries, so a huge directory never stalls a save.
void remove_abandoned(int directory, std::string_view name);

}  // namespace bridge::registry::temporaries
