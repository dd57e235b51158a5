#include "common/memory.h"

#include <cstdlib>  // any C library header tells whether it is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace common {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace common
