// Removing a save's temporary file when a signal stops the tool. A signal
// handler can reach only static storage, so the name lives there, and the
// handler does nothing but async-signal-safe calls: unlink, then the
// signal's default action raised again (the tool's exit status then tells of
// the signal, as a shell expects).

#include "interrupt.h"

#ifdef _WIN32

// The console tool on Windows leaves the temporary file behind when stopped:
// the writer holds it open, and Windows does not remove an open file.
void RemoveTemporaryOnInterrupt() {}
void WatchTemporary(const std::filesystem::path&, bool, void*) {}

#else

#include <signal.h>
#include <unistd.h>

#include <cstring>

// The temporary file's name, valid while watching is 1.
static char watchedPath[4096];
static volatile sig_atomic_t watching = 0;

// Removes the temporary file, then ends the tool as the signal would have.
static void OnStopSignal(int signalNumber) {
    if (watching) unlink(watchedPath);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void RemoveTemporaryOnInterrupt() {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored from the start stays ignored (nohup, a shell's
        // background job): the tool is not to stop for it.
        struct sigaction before = {};
        if (sigaction(signalNumber, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        // Either signal arriving while the other is handled waits for it.
        for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
        sigaction(signalNumber, &action, nullptr);
    }
}

void WatchTemporary(const std::filesystem::path& temporary, bool made, void*) {
    watching = 0;
    if (!made) return;
    const std::string& name = temporary.native();
    // A name too long to keep is not watched (no path the system takes is).
    if (name.size() >= sizeof watchedPath) return;
    std::memcpy(watchedPath, name.c_str(), name.size() + 1);
    watching = 1;
}

#endif
