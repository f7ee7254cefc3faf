// Keeps a growing prefix of a memory range resident. Locking grows in whole pages over newly
// needed bytes only, so each byte is locked once. Failures are warnings: the weights still work,
// they may just be paged out.
#pragma once

#include <cstddef>

struct vemba_mlock {
    vemba_mlock() = default;
    ~vemba_mlock();

    vemba_mlock(const vemba_mlock &) = delete;
    vemba_mlock & operator=(const vemba_mlock &) = delete;

    void * addr        = nullptr;  // start of the range; null until init
    size_t size        = 0;        // bytes locked from addr, whole pages
    bool   lock_failed = false;    // after the first failure nothing more is tried

    // Sets the start of the range; the lock must be fresh (fatal otherwise).
    void init(void * ptr);
    // Makes sure at least target bytes from addr are locked; init must come first (fatal
    // otherwise). After one failed lock it does nothing.
    void grow_to(size_t target);
    // Locks len bytes at ptr; on failure logs one warning, with a hint when the memory-lock limit
    // is the cause, and returns false.
    bool raw_lock(const void * ptr, size_t len) const;
};
