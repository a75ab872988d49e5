// Read, write and release workers. A job is shared by the dialog and the
// worker using it; each holds one use, and whoever gives up the last use
// frees the job. So closing the window while a worker runs never frees a job
// under that worker.
#include "jobs.h"

#include <climits>
#include <filesystem>
#include <new>

HWND progressWindow = nullptr;

namespace {

// Posts a result message; the result of posting is not needed.
void PostResult(HWND owner, UINT message, int result) {
    PostMessageW(owner, message, 0, (LPARAM)result);
}

// Frees a job with its segment texts and table and its demo with its pool.
void FreeReadJob(ReadJob* job) {
    if (job->segments) DestroySegmentTable(job->segments, job->count);
    if (job->demo) DestroyDemo(job->demo);
    delete job;
}

// Gives up one use of a job; the last use frees it.
void ReleaseUse(ReadJob* job) {
    if (InterlockedDecrement(&job->users) == 0) FreeReadJob(job);
}

// Reads, splits and rewrites the job's demo; the message result.
int ReadAndSplit(ReadJob* job) {
    if (!job->segments) return -1;
    DemoRecord* demo = nullptr;
    try {
        // The path goes to the file system as UTF-16, so any script works.
        std::filesystem::path path(job->demoPath);
        if (ReadDemoFile(path, &demo, PostProgress, job) != kReadOk) return -1;
    } catch (...) {
        return -1;
    }
    job->demo = demo;
    int result = SplitLevels(job->segments, &job->count, demo);
    if (FinishSegments(job->segments, job->count) != 0) return -1;
    return result;
}

}  // namespace

ReadJob* CreateReadJob(const std::wstring& path, HWND owner, int progressShift) {
    ReadJob* job = new (std::nothrow) ReadJob{path, owner, CreateSegmentTable(), nullptr, 0,
                                              progressShift, 2};
    if (!job) {
        PostResult(owner, readFinishedMessage, -1);
        return nullptr;
    }
    // The reader must not work on a missing table: report the read as failed.
    if (!job->segments || !StartWorkerThread(ReaderThread, job, THREAD_PRIORITY_NORMAL)) {
        job->users = 1;
        PostResult(owner, readFinishedMessage, -1);
    }
    return job;
}

void StartWriteJob(ReadJob* readJob, const std::wstring& pakPath, HWND owner) {
    WriteJob* job = readJob ? new (std::nothrow) WriteJob{readJob, pakPath, owner} : nullptr;
    if (!job) {
        PostResult(owner, archiveWrittenMessage, kPakNoMemory);
        return;
    }
    InterlockedIncrement(&readJob->users);
    if (!StartWorkerThread(WriterThread, job, THREAD_PRIORITY_NORMAL)) {
        InterlockedDecrement(&readJob->users);
        delete job;
        PostResult(owner, archiveWrittenMessage, kPakCannotOpen);
    }
}

void DropReadJob(ReadJob* job) {
    if (!job) return;
    // Without a thread to free it, the job is freed here rather than leaked.
    if (!StartWorkerThread(ReleaseJobThread, job, THREAD_PRIORITY_IDLE)) ReleaseJobThread(job);
}

unsigned ReaderThread(void* argument) {
    ReadJob* job = (ReadJob*)argument;
    int result = ReadAndSplit(job);
    PostResult(job->owner, readFinishedMessage, result);
    ReleaseUse(job);
    return 0;
}

void PostProgress(int64_t position, void* argument) {
    ReadJob* job = (ReadJob*)argument;
    int64_t scaled = position >> job->progressShift;
    if (scaled > INT_MAX) scaled = INT_MAX;
    PostMessageW(progressWindow, readProgressMessage, 0, (LPARAM)(int)scaled);
}

unsigned WriterThread(void* argument) {
    WriteJob* job = (WriteJob*)argument;
    ReadJob* readJob = job->readJob;
    int result = WritePakReplacing(readJob->segments, readJob->count, job->pakPath);
    PostResult(job->owner, archiveWrittenMessage, result);
    delete job;
    ReleaseUse(readJob);
    return 0;
}

unsigned ReleaseJobThread(void* argument) {
    if (argument) ReleaseUse((ReadJob*)argument);
    return 0;
}

int WritePakReplacing(const SegmentTable* segments, int count, const std::wstring& pakPath) {
    if (!segments) return kPakCannotOpen;
    std::wstring folder;
    try {
        folder = std::filesystem::path(pakPath).parent_path().wstring();
    } catch (...) {
        return kPakNoMemory;
    }
    if (folder.empty()) folder = L".";
    // A new, uniquely named file in the target's folder, so the final move is a rename.
    wchar_t temporary[MAX_PATH];
    if (GetTempFileNameW(folder.c_str(), L"qpk", 0, temporary) == 0) return kPakCannotOpen;
    int result;
    try {
        result = WritePak(segments, std::filesystem::path(temporary), count);
    } catch (...) {
        result = kPakNoMemory;
    }
    if (result == kPakOk && !MoveFileExW(temporary, pakPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        result = kPakWriteFailed;
    }
    if (result != kPakOk) DeleteFileW(temporary);
    return result;
}
