// Removing temporary output files when a signal ends the process.
//
// A handler may call only async-signal-safe functions, so each temporary
// file is registered as a directory descriptor and a name in a fixed table,
// and the handler does nothing but unlinkat each one, restore the signal's
// default action and raise it again: the process still ends with the
// signal's own status.
#pragma once

#include <signal.h>

namespace gridmesh::tool {

// Installs the handler for every catchable signal whose default action ends
// the process (INT, TERM, HUP, QUIT, PIPE, ALRM, USR1, the real-time
// signals, the faults...), and ignores SIGXFSZ, so that passing the file
// size limit makes write fail with EFBIG, an ordinary write error. Only
// signals still at their default action are taken: one the process
// inherited as ignored (nohup, trap '' HUP) stays ignored, and a handler
// installed by someone else (a sanitizer's) is left in place. Idempotent.
void InstallCleanupHandlers();

// Registers `name` in the directory open as `directory` for removal by the
// handler; returns the slot, or -1 when the table is full or the name too
// long (the file then is removed only by its owner). Call with the cleanup
// signals blocked (CleanupSignalsBlocked), right after creating the file, so
// no signal falls between the two.
int RegisterTemporary(int directory, const char* name);

// Forgets a slot (-1 is ignored); call once the file is renamed or removed.
void UnregisterTemporary(int slot);

// Holds the cleanup signals back in the calling thread while it lives; one
// that arrives meanwhile is delivered when it ends. Used around steps that
// must not be cut in two: creating and registering a file, renaming
// several files.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked();
    ~CleanupSignalsBlocked();
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace gridmesh::tool
