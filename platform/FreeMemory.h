#pragma once
// Handing memory the program has freed back to the system.

namespace platform {

/// Gives the system back the pages of freed heap memory that the allocator still holds, so
/// that a burst of large allocations (a flood of long queries) does not leave the resident
/// size at its peak. Safe from any thread at any time; costs a walk of the allocator's free
/// lists, so it is meant for a periodic housekeeping call, not for a hot path.
void ReturnFreeMemory();

}  // namespace platform
