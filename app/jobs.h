// The jobs that carry a conversion across threads, the worker threads that
// work on them, and the registered window messages by which the workers
// report to the main dialog.
#pragma once

#include <string>
#include <vector>

#include "quorlan.h"
#include "wingui.h"

// What identifies the demo file as it was listed: Save converts it only
// while both are unchanged.
struct DemoStamp {
    ULONGLONG size;
    FILETIME written;  // last write
};

// One opened demo: its path, the file's stamp and the rows of its levels.
// The demo's contents are not held: Save converts them from the file again.
// Shared by the dialog and the workers that use it; the last user frees it.
struct ReadJob {
    std::wstring demoPath;  // as the user chose it
    HWND owner;             // receives "VESKOR_MSG"
    DemoStamp stamp;        // taken before the demo was listed
    std::vector<LevelRow> rows;
    int progressShift;    // positions are posted shifted right by this
    volatile LONG users;  // the dialog and each worker using the job
};

// One save: the read job whose demo is converted and the archive path.
struct WriteJob {
    ReadJob* readJob;  // borrowed: the writer holds one use of it
    std::wstring pakPath;
    bool replaceGameData;  // the user agreed to replace a file that holds more than demos
    HWND owner;            // receives "PAK_MSG"
};

// Results of "PAK_MSG".
constexpr int kSaveWritten = 0;
constexpr int kSaveDemoUnreadable =
    -1;                          // the demo changed since it was opened, or reading it failed
constexpr int kSaveFailed = -2;  // the archive could not be written

// Identifiers of the registered messages "VESKOR_MSG", "VESKOR_PROGRESS_MSG"
// and "PAK_MSG"; registered at start-up (application.cpp).
extern const UINT readFinishedMessage;
extern const UINT readProgressMessage;
extern const UINT archiveWrittenMessage;

// The window that receives progress messages; set once by the main dialog.
extern HWND progressWindow;

// Creates a job for the demo at path and starts its reader. When the reader
// cannot start it posts "VESKOR_MSG" with -1 itself, so the owner always
// gets its answer. Null only when out of memory.
ReadJob* CreateReadJob(const std::wstring& path, HWND owner, int progressShift);

// Creates a write job borrowing readJob and starts its writer. When there is
// no job to write or the writer cannot start, it posts a failed "PAK_MSG"
// itself, so the owner always gets its answer.
void StartWriteJob(ReadJob* readJob, const std::wstring& pakPath, bool replaceGameData, HWND owner);

// Hands the dialog's use of a job to ReleaseJobThread at idle priority.
void DropReadJob(ReadJob* job);

// Thread functions; each takes its job and returns 0.
unsigned ReaderThread(void* job);
unsigned WriterThread(void* job);
unsigned ReleaseJobThread(void* job);
