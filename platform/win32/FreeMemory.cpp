#include "platform/FreeMemory.h"

#include <malloc.h>

namespace platform {

// The C runtime's heap gives its unused free blocks back to the system.
void ReturnFreeMemory() { _heapmin(); }

}  // namespace platform
