// The jobs that carry a conversion across threads, the worker threads that
// work on them, and the registered window messages by which the workers
// report to the main dialog.
#pragma once

#include <string>
#include <system_error>

#include "conversion.h"
#include "wingui.h"

// One opened demo: its path, its finished levels and the record whose memory
// holds them. Shared by the dialog and the workers that use it; the last
// user frees it.
struct ReadJob {
    std::wstring demoPath;    // as the user chose it
    HWND owner;               // receives "VESKOR_MSG"
    SegmentTable* segments;   // null when it could not be allocated
    DemoRecord* demo;         // holds the levels' blocks; null until a read succeeds
    int count;                // filled segments
    int progressShift;        // positions are posted shifted right by this
    volatile LONG users;      // the dialog and each worker using the job
    // The system's reason the last save failed; set by the writer before
    // its "PAK_MSG".
    std::error_code saveError;
};

// One save: the read job whose segments are written and the archive path.
struct WriteJob {
    ReadJob* readJob;  // borrowed: the writer holds one use of it
    std::wstring pakPath;
    HWND owner;  // receives "PAK_MSG"
};

// Identifiers of the registered messages "VESKOR_MSG", "VESKOR_PROGRESS_MSG"
// and "PAK_MSG"; registered at start-up (application.cpp).
extern const UINT readFinishedMessage;
extern const UINT readProgressMessage;
extern const UINT archiveWrittenMessage;

// The window that receives progress messages; set once by the main dialog.
extern HWND progressWindow;

// Creates a job for the demo at path and starts its reader. When the job
// cannot be read at all (no table, no thread) it posts "VESKOR_MSG" with -1
// itself, so the owner always gets its answer. Null only when out of memory.
ReadJob* CreateReadJob(const std::wstring& path, HWND owner, int progressShift);

// Creates a write job borrowing readJob and starts its writer. When there is
// no job to write or the writer cannot start, it posts a failed "PAK_MSG"
// itself, so the owner always gets its answer.
void StartWriteJob(ReadJob* readJob, const std::wstring& pakPath, HWND owner);

// Hands the dialog's use of a job to ReleaseJobThread at idle priority.
void DropReadJob(ReadJob* job);

// Thread functions; each takes its job and returns 0.
unsigned ReaderThread(void* job);
unsigned WriterThread(void* job);
unsigned ReleaseJobThread(void* job);

// The reader's progress callback: posts "VESKOR_PROGRESS_MSG" to progressWindow.
void PostProgress(int64_t position, void* job);
