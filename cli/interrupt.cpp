// Removing a save's temporary files (and the folders it made) when the tool
// is stopped. Both platforms keep one watch list: the names of the files
// being made, in static storage. On Linux a signal handler reaches it and
// does nothing but async-signal-safe calls: unlink or rmdir, then the
// signal's default action raised again (the tool's exit status then tells
// of the signal, as a shell expects); it leaves errno as it found it, since
// the code it interrupted may be about to read it. On Windows a console
// control event (Ctrl-C, Ctrl-Break, closing the console, shutdown) runs its
// handler on a thread of its own, which stops the other threads, closes the
// files they hold open (Windows removes no open file), removes the watched
// ones and ends the tool with the status Ctrl-C gives. While a folder's set
// of level demos is put in place, a stop waits until the set is whole or
// undone.

#include "interrupt.h"

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which defines its types.
#include <tlhelp32.h>

#include <condition_variable>
#else
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

// ---------------------------------------------------------------- the watch list

// A path's own characters: bytes on Linux, UTF-16 on Windows.
using NameChar = std::filesystem::path::value_type;

// The temporary files being made, as names in static storage: a save to a
// folder has one per level demo until all are put in place. A slot's name
// is valid while its flag is 1; names are written only while their flag is
// 0, so a signal handler never reads one half written.
constexpr int kWatchedFiles = 1024;
constexpr size_t kWatchedNameRoom = 1 << 20;
static NameChar watchedNames[kWatchedNameRoom];
static size_t watchedStart[kWatchedFiles];
static volatile sig_atomic_t watching[kWatchedFiles];
static int watchedCount;    // slots handed out since the table was last empty
static size_t watchedUsed;  // characters of watchedNames handed out since then
// Taken by every thread that changes the table (a folder's files are made on
// the writer thread) and, on Windows, by the stop handler's thread for good.
static std::mutex watchLock;
static volatile sig_atomic_t stopping;  // a stop came: no file is to be made

// Removes one watched name: a file, or else a folder when it is empty.
static void RemoveWatchedName(const NameChar* name);

// Waits for the end of the tool, which a stop is bringing.
static void WaitForEnd();

// Removes the files being watched, the ones told last first, so that a
// folder the save made goes (only when empty) after its files.
static void RemoveWatched() {
    for (int i = kWatchedFiles; i-- > 0;) {
        if (watching[i]) RemoveWatchedName(watchedNames + watchedStart[i]);
    }
}

// Stops watching the slot that holds name; true when one did.
static bool Unwatch(const std::filesystem::path::string_type& name) {
    for (int i = 0; i < watchedCount; i++) {
        if (watching[i] && name == watchedNames + watchedStart[i]) {
            watching[i] = 0;
            return true;
        }
    }
    return false;
}

void WatchTemporary(const std::filesystem::path& temporary, bool made, void*) {
    const std::filesystem::path::string_type& name = temporary.native();
    std::lock_guard<std::mutex> hold(watchLock);
    if (!made) {
        Unwatch(name);
        bool any = false;
        for (int i = 0; i < watchedCount; i++) any = any || watching[i];
        // Once none is watched, the table starts again from its beginning.
        if (!any) watchedCount = 0, watchedUsed = 0;
        return;
    }
    // Once a stop came, this thread waits for the end instead of making a
    // file the handler might miss.
    while (stopping) WaitForEnd();
    // A name that does not fit is not watched (no path the system takes is
    // longer than the room for one).
    if (watchedCount == kWatchedFiles || name.size() >= kWatchedNameRoom - watchedUsed) return;
    std::memcpy(watchedNames + watchedUsed, name.c_str(), (name.size() + 1) * sizeof(NameChar));
    watchedStart[watchedCount] = watchedUsed;
    watchedUsed += name.size() + 1;
    watching[watchedCount++] = 1;
}

#ifdef _WIN32

// ---------------------------------------------------------------- Windows: console events

// While set, a console event's handler waits on holdReleased.
static std::mutex holdLock;
static std::condition_variable holdReleased;
static bool holding;

static void RemoveWatchedName(const wchar_t* name) {
    if (!DeleteFileW(name)) RemoveDirectoryW(name);
}

static void WaitForEnd() {
    Sleep(INFINITE);
}

// Suspends every other thread of the tool, those started meanwhile too, so
// that none writes, reports a failure or exits while the files go.
static void FreezeOtherThreads() {
    const DWORD self = GetCurrentThreadId(), process = GetCurrentProcessId();
    for (bool found = true; found;) {
        found = false;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
            HANDLE thread =
                OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
            if (!thread) continue;
            DWORD before = SuspendThread(thread);
            if (before == 0) {
                // Suspending takes effect once the thread's context is read.
                CONTEXT context;
                context.ContextFlags = CONTEXT_CONTROL;
                GetThreadContext(thread, &context);
                found = true;
            } else if (before != (DWORD)-1) {
                ResumeThread(thread);  // suspended by an earlier pass already
            }
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
    }
}

// Closes every handle of the tool on a file on disk (the standard ones
// aside): Windows removes no file that is open without delete sharing. A
// thread may have been stopped between opening a file and handing its
// handle to the C runtime, so the handles are found by value, not through
// the runtime's table: multiples of 4, reused lowest first, so the search
// ends after a long run of values that name nothing. The tool ends right
// after, so none is used again.
static void CloseOpenFiles() {
    const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                               GetStdHandle(STD_ERROR_HANDLE)};
    int unused = 0;
    for (uintptr_t value = 4; value < (1 << 24) && unused < 4096; value += 4) {
        HANDLE handle = (HANDLE)value;
        SetLastError(NO_ERROR);
        DWORD type = GetFileType(handle);
        unused =
            type == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE ? unused + 1 : 0;
        if (handle == standard[0] || handle == standard[1] || handle == standard[2]) continue;
        if (type == FILE_TYPE_DISK) CloseHandle(handle);
    }
}

// Removes what is watched and ends the tool as Ctrl-C ends a program. Runs
// with the watch list's lock held, so the table stays as it is. The process
// heap stays locked, so that no thread is frozen holding it while the
// removal needs it.
static void EndByConsoleEvent() {
    stopping = 1;
    HeapLock(GetProcessHeap());
    FreezeOtherThreads();
    CloseOpenFiles();
    RemoveWatched();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

// The console's control handler, on a thread of its own: waits while a
// folder's set is put in place, then removes the temporary files and ends
// the tool. A logoff is left to the default handling: a console program
// gets it only where it outlives the session (a service), and another
// user's logoff is no reason to stop.
static BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    // Both locks stay held to the end: no set is held again and no file is
    // told of once the files go.
    std::unique_lock<std::mutex> hold(holdLock);
    holdReleased.wait(hold, [] { return !holding; });
    std::lock_guard<std::mutex> watch(watchLock);
    EndByConsoleEvent();
    return TRUE;
}

void HoldStopSignals(bool hold, void*) {
    std::lock_guard<std::mutex> guard(holdLock);
    holding = hold;
    if (!hold) holdReleased.notify_all();
}

void RemoveTemporaryOnInterrupt() {
    // Where Ctrl-C is ignored from the start (a process started in a new
    // group), Windows calls no handler for it, so it stays ignored.
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

#else

// ---------------------------------------------------------------- Linux: signals

// The signals that stop the tool and that a handler may catch.
static const int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                   SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

// While set, a stop signal is kept in heldSignal instead of acting.
static std::atomic<int> holding;
static std::atomic<int> heldSignal;

static void RemoveWatchedName(const char* name) {
    if (unlink(name) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(name);
}

static void WaitForEnd() {
    pause();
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

#endif
