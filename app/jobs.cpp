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

// Converts the job's demo in one pass, as the command-line tool does,
// keeping the finished levels for Save; the message result: -1 for a failed
// read, else the splitter's result.
int ReadAndSplit(ReadJob* job) {
    if (!job->segments) return -1;
    InStream stream;
    try {
        // The path goes to the file system as UTF-16, so any script works.
        if (!OpenInFile(&stream, std::filesystem::path(job->demoPath))) return -1;
    } catch (...) {
        return -1;
    }
    ArchiveTarget kept;
    kept.keep = &job->demo;
    OnePassResult result;
    ConvertDemoStream(&stream, &kept, job->segments, &job->count, PostProgress, job, &result);
    CloseIn(&stream);
    if (result.read != kReadOk) return -1;
    return result.split;
}

// Saves the job's levels under the core's save rules; the message result.
int SaveLevels(ReadJob* job, const std::wstring& pakPath) {
    if (!job->segments) return kPakCannotOpen;
    try {
        return WritePak(job->segments, std::filesystem::path(pakPath), job->count, &job->saveError);
    } catch (...) {
        job->saveError = std::make_error_code(std::errc::not_enough_memory);
        return kPakNoMemory;
    }
}

}  // namespace

ReadJob* CreateReadJob(const std::wstring& path, HWND owner, int progressShift) {
    ReadJob* job = new (std::nothrow)
        ReadJob{path, owner, CreateSegmentTable(), nullptr, 0, progressShift, 2, {}};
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
    int result = SaveLevels(readJob, job->pakPath);
    PostResult(job->owner, archiveWrittenMessage, result);
    delete job;
    ReleaseUse(readJob);
    return 0;
}

unsigned ReleaseJobThread(void* argument) {
    if (argument) ReleaseUse((ReadJob*)argument);
    return 0;
}
