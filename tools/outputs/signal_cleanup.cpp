#include "tools/outputs/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace gridmesh::tool {
namespace {

constexpr int kSlots = 16;
constexpr size_t kMaxName = 256;  // NAME_MAX and its terminator

struct Slot {
    std::atomic<bool> used{false};
    int directory = -1;
    char name[kMaxName] = {};
};
Slot gSlots[kSlots];

// Signals whose default action ends the process, less SIGKILL and SIGSTOP,
// which cannot be caught, and SIGXFSZ, which is ignored instead. The
// real-time signals are added from SIGRTMIN, which is only known at run time.
constexpr int kTerminatingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT,
                                       SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,   SIGPIPE,
                                       SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                                       SIGIO,   SIGPWR,  SIGSYS};

sigset_t TerminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kTerminatingSignals) {
        sigaddset(&set, signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaddset(&set, signal);
    }
    return set;
}

extern "C" void RemoveTemporariesAndReraise(int signal) {
    const int savedErrno = errno;
    for (Slot& slot : gSlots) {
        if (slot.used.load()) {
            unlinkat(slot.directory, slot.name, 0);
        }
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    // The signal is blocked while its handler runs: raised again, it is
    // delivered, now with the default action, as the handler returns. A
    // fault (SIGSEGV...) simply happens again at the same instruction.
    raise(signal);
    errno = savedErrno;
}

bool AtDefaultAction(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_DFL;
}

void TakeSignal(int signal, const sigset_t& all) {
    if (!AtDefaultAction(signal)) {
        return;
    }
    struct sigaction cleanup {};
    cleanup.sa_handler = RemoveTemporariesAndReraise;
    cleanup.sa_mask = all;  // one handler at a time
    sigaction(signal, &cleanup, nullptr);
}

}  // namespace

void InstallCleanupHandlers() {
    static const bool installed = [] {
        const sigset_t all = TerminatingSignals();
        for (int signal = 1; signal < NSIG; ++signal) {
            if (sigismember(&all, signal) == 1) {
                TakeSignal(signal, all);
            }
        }
        if (AtDefaultAction(SIGXFSZ)) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGXFSZ, &ignore, nullptr);
        }
        return true;
    }();
    (void)installed;
}

int RegisterTemporary(int directory, const char* name) {
    const size_t length = std::strlen(name);
    if (length >= kMaxName) {
        return -1;
    }
    for (int index = 0; index < kSlots; ++index) {
        Slot& slot = gSlots[index];
        if (slot.used.load()) {
            continue;
        }
        slot.directory = directory;
        std::memcpy(slot.name, name, length + 1);
        slot.used.store(true);  // after the name: the handler never sees half of it
        return index;
    }
    return -1;
}

void UnregisterTemporary(int slot) {
    if (slot >= 0 && slot < kSlots) {
        gSlots[slot].used.store(false);
    }
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
    const sigset_t all = TerminatingSignals();
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace gridmesh::tool
