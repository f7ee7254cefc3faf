#include "file/mlock.h"

#include "log.h"
#include "tezo.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

vemba_mlock::~vemba_mlock() {
    if (size != 0 && munlock(addr, size) != 0) {
        VEMBA_LOG_WARN("warning: failed to munlock buffer: %s\n", strerror(errno));
    }
}

void vemba_mlock::init(void * ptr) {
    TEZO_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

void vemba_mlock::grow_to(size_t target) {
    TEZO_ASSERT(addr);
    if (lock_failed) {
        return;
    }
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    target = (target + page - 1) / page * page;
    if (target <= size) {
        return;
    }
    if (raw_lock((const char *) addr + size, target - size)) {
        size = target;
    } else {
        lock_failed = true;
    }
}

bool vemba_mlock::raw_lock(const void * ptr, size_t len) const {
    if (mlock(ptr, len) == 0) {
        return true;
    }
    const int err = errno;
    const char * hint = "";
    rlimit lim;
    // The limit is the cause when even the hard limit leaves no room for this range: then only
    // raising the limit itself helps. Written without soft + len, which can wrap.
    if (err == ENOMEM && getrlimit(RLIMIT_MEMLOCK, &lim) == 0 &&
        (lim.rlim_max <= lim.rlim_cur || lim.rlim_max - lim.rlim_cur <= len)) {
        hint = "Try increasing RLIMIT_MEMLOCK ('ulimit -l' in the shell, or the memlock limit in "
               "/etc/security/limits.conf).\n";
    }
    VEMBA_LOG_WARN("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                   len, size, strerror(err), hint);
    return false;
}
