// Removing a save's temporary files (and the folders it made) when a signal
// stops the tool. A signal handler can reach only static storage, so the
// names live there, and the handler does nothing but async-signal-safe
// calls: unlink or rmdir, then the signal's default action raised again (the
// tool's exit status then tells of the signal, as a shell expects). It
// leaves errno as it found it, since the code it interrupted may be about to
// read it. While a folder's set of level demos is put in place, a stop
// signal waits until the set is whole or undone.

#include "interrupt.h"

#ifdef _WIN32

// The console tool on Windows leaves the temporary file behind when stopped:
// the writer holds it open, and Windows does not remove an open file.
void RemoveTemporaryOnInterrupt() {}
void WatchTemporary(const std::filesystem::path&, bool, void*) {}
void HoldStopSignals(bool, void*) {}

#else

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

// The signals that stop the tool and that a handler may catch.
static const int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                   SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

// The temporary files being made, as names in static storage: a save to a
// folder has one per level demo until all are put in place. A slot's name
// is valid while its flag is 1; names are written only while their flag is
// 0, so the handler never reads one half written.
constexpr int kWatchedFiles = 1024;
constexpr size_t kWatchedNameRoom = 1 << 20;
static char watchedNames[kWatchedNameRoom];
static size_t watchedStart[kWatchedFiles];
static volatile sig_atomic_t watching[kWatchedFiles];
static int watchedCount;                // slots handed out since the table was last empty
static size_t watchedUsed;              // bytes of watchedNames handed out since then
static std::mutex watchLock;            // a folder's files are made on the writer thread
static volatile sig_atomic_t stopping;  // a stop signal came: no file is to be made
// While set, a stop signal is kept in heldSignal instead of acting.
static std::atomic<int> holding;
static std::atomic<int> heldSignal;

// Removes the files being watched, the ones told last first, so that a
// folder the save made goes (rmdir, only when empty) after its files.
static void RemoveWatched() {
    for (int i = kWatchedFiles; i-- > 0;) {
        if (!watching[i]) continue;
        const char* name = watchedNames + watchedStart[i];
        if (unlink(name) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(name);
    }
}

// Removes what is watched and ends the tool by signalNumber's default action.
static void EndBySignal(int signalNumber) {
    stopping = 1;
    RemoveWatched();
    struct timespec moment = {0, 50 * 1000 * 1000};
    nanosleep(&moment, nullptr);
    RemoveWatched();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    // Outside a handler the signal may be blocked in this thread.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Removes the temporary files, then ends the tool as the signal would have.
// The writer thread may be making a file it was told of just before the
// signal came: it makes no further one once stopping is set, and the one it
// is making is removed by the second pass after a moment.
static void OnStopSignal(int signalNumber) {
    // A name already removed fails to unlink with ENOENT; where the raised
    // signal is held until the handler returns, that errno would reach the
    // interrupted code.
    const int savedErrno = errno;
    if (holding.load()) {
        int none = 0;
        heldSignal.compare_exchange_strong(none, signalNumber);
    } else {
        EndBySignal(signalNumber);
    }
    errno = savedErrno;
}

void HoldStopSignals(bool hold, void*) {
    if (hold) {
        holding.store(1);
        return;
    }
    holding.store(0);
    int signalNumber = heldSignal.exchange(0);
    if (signalNumber != 0) EndBySignal(signalNumber);
}

void RemoveTemporaryOnInterrupt() {
    for (int signalNumber : kStopSignals) {
        // A signal ignored from the start stays ignored (nohup, a shell's
        // background job): the tool is not to stop for it.
        struct sigaction before = {};
        if (sigaction(signalNumber, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        // A stop signal arriving while another is handled waits for it.
        for (int other : kStopSignals) sigaddset(&action.sa_mask, other);
        sigaction(signalNumber, &action, nullptr);
    }
}

// Stops watching the slot that holds name; true when one did.
static bool Unwatch(const std::string& name) {
    for (int i = 0; i < watchedCount; i++) {
        if (watching[i] && name == watchedNames + watchedStart[i]) {
            watching[i] = 0;
            return true;
        }
    }
    return false;
}

void WatchTemporary(const std::filesystem::path& temporary, bool made, void*) {
    const std::string& name = temporary.native();
    std::lock_guard<std::mutex> hold(watchLock);
    if (!made) {
        Unwatch(name);
        bool any = false;
        for (int i = 0; i < watchedCount; i++) any = any || watching[i];
        // Once none is watched, the table starts again from its beginning.
        if (!any) watchedCount = 0, watchedUsed = 0;
        return;
    }
    // Once a stop signal came, this thread waits for the end instead of
    // making a file the handler might miss.
    while (stopping) pause();
    // A name that does not fit is not watched (no path the system takes is
    // longer than the room for one).
    if (watchedCount == kWatchedFiles || name.size() >= kWatchedNameRoom - watchedUsed) return;
    std::memcpy(watchedNames + watchedUsed, name.c_str(), name.size() + 1);
    watchedStart[watchedCount] = watchedUsed;
    watchedUsed += name.size() + 1;
    watching[watchedCount++] = 1;
}

#endif
