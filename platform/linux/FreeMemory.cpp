#include "platform/FreeMemory.h"

#include <malloc.h>

namespace platform {

// glibc keeps freed chunks below any chunk still in use; malloc_trim also releases the whole
// free pages between them, in every arena.
void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace platform
