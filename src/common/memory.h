// Handing memory the process no longer uses back to the system.
#pragma once

namespace common {

// After a burst of short-lived allocations (a large file parsed into a tree
// and thrown away) the allocator keeps the freed pages resident; this returns
// them, in every arena. Does nothing where the allocator offers no way.
void release_free_memory();

}  // namespace common
