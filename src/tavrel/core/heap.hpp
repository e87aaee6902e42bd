#pragma once

// The allocator's settings for a long-running process, and giving freed heap back to the system.

namespace tavrel::heap {

// Called once at start, before the threads: blocks of 128 KiB and more (the request body of a long
// conversation, a large tool result) get pages of their own that go back to the system when freed,
// and a heap's free top beyond 128 KiB is returned at once. Without this glibc raises both limits
// each time such a block is freed, so that later ones stay in the heap after use.
void tune_for_long_run();

// Has a worker thread return the free pages inside every heap (malloc_trim), once, soon; calls
// while one is waiting share it. For the end of a unit of work that freed much (a turn).
void trim_soon();

}  // namespace tavrel::heap
