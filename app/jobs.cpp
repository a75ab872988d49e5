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

// Gives up one use of a job; the last use frees it.
void ReleaseUse(ReadJob* job) {
    if (InterlockedDecrement(&job->users) == 0) delete job;
}

// Reads the size and last-write time of the file at path; false when the
// file cannot be asked about (it is gone, or the path is not a file's).
bool ReadDemoStamp(const std::wstring& path, DemoStamp* stamp) {
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) return false;
    stamp->size = ((ULONGLONG)attributes.nFileSizeHigh << 32) | attributes.nFileSizeLow;
    stamp->written = attributes.ftLastWriteTime;
    return true;
}

// True when the file at path still has the size and time of stamp.
bool DemoUnchanged(const std::wstring& path, const DemoStamp& stamp) {
    DemoStamp now;
    return ReadDemoStamp(path, &now) && now.size == stamp.size &&
           CompareFileTime(&now.written, &stamp.written) == 0;
}

// A path as UTF-8, which names files in the conversion's results.
std::string Utf8Path(const std::wstring& path) {
    std::u8string text = std::filesystem::path(path).u8string();
    return std::string(text.begin(), text.end());
}

// The demo file at path as the conversion reads it, named by its path; the
// path goes to the file system as UTF-16, so any script works.
DemoSource DemoFile(const std::wstring& path) {
    DemoSource source;
    source.path = std::filesystem::path(path);
    source.name = Utf8Path(path);
    return source;
}

// Forwards the conversion's progress as "VESKOR_PROGRESS_MSG" to progressWindow,
// the position shifted so that it fits the bar's 31 bits.
void PostProgress(long long done, long long, void* argument) {
    ReadJob* job = (ReadJob*)argument;
    long long scaled = done >> job->progressShift;
    if (scaled > INT_MAX) scaled = INT_MAX;
    PostMessageW(progressWindow, readProgressMessage, 0, (LPARAM)(int)scaled);
}

// Stamps the job's demo and lists its levels, keeping only their rows; the
// message result: 0, or -1 when the demo could not be read or named.
int ListLevels(ReadJob* job) {
    if (!ReadDemoStamp(job->demoPath, &job->stamp)) return -1;
    try {
        ConvertOptions options;
        options.progress = PostProgress;
        options.progressContext = job;
        QuorlanResult result = ListDemos({DemoFile(job->demoPath)}, options, &job->rows);
        if (result.code == kQuorlanOk) return 0;
    } catch (...) {
    }
    job->rows.clear();
    return -1;
}

// Converts the job's demo from its file into the archive, as the
// command-line tool does, when the demo is unchanged since it was listed;
// the message result.
int SaveArchive(const WriteJob* job) {
    const ReadJob* readJob = job->readJob;
    if (!DemoUnchanged(readJob->demoPath, readJob->stamp)) return kSaveDemoUnreadable;
    try {
        DemoSource demo = DemoFile(readJob->demoPath);
        ConvertOptions options;
        options.archive = std::filesystem::path(job->pakPath);
        options.targetName = Utf8Path(job->pakPath);
        options.force = job->replaceGameData;
        QuorlanResult result = ConvertDemos({demo}, options, nullptr);
        if (result.code == kQuorlanOk) return kSaveWritten;
        // The demo's failures read as the demo's; any other is the archive's.
        return result.side == QuorlanSide::Demo ? kSaveDemoUnreadable : kSaveFailed;
    } catch (...) {
        return kSaveFailed;
    }
}

}  // namespace

ReadJob* CreateReadJob(const std::wstring& path, HWND owner, int progressShift) {
    ReadJob* job = new (std::nothrow) ReadJob{path, owner, {}, {}, progressShift, 2};
    if (!job) {
        PostResult(owner, readFinishedMessage, -1);
        return nullptr;
    }
    if (!StartWorkerThread(ReaderThread, job, THREAD_PRIORITY_NORMAL)) {
        job->users = 1;
        PostResult(owner, readFinishedMessage, -1);
    }
    return job;
}

void StartWriteJob(ReadJob* readJob, const std::wstring& pakPath, bool replaceGameData,
                   HWND owner) {
    WriteJob* job =
        readJob ? new (std::nothrow) WriteJob{readJob, pakPath, replaceGameData, owner} : nullptr;
    if (!job) {
        PostResult(owner, archiveWrittenMessage, kSaveFailed);
        return;
    }
    InterlockedIncrement(&readJob->users);
    if (!StartWorkerThread(WriterThread, job, THREAD_PRIORITY_NORMAL)) {
        InterlockedDecrement(&readJob->users);
        delete job;
        PostResult(owner, archiveWrittenMessage, kSaveFailed);
    }
}

void DropReadJob(ReadJob* job) {
    if (!job) return;
    // Without a thread to free it, the job is freed here rather than leaked.
    if (!StartWorkerThread(ReleaseJobThread, job, THREAD_PRIORITY_IDLE)) ReleaseJobThread(job);
}

unsigned ReaderThread(void* argument) {
    ReadJob* job = (ReadJob*)argument;
    int result = ListLevels(job);
    PostResult(job->owner, readFinishedMessage, result);
    ReleaseUse(job);
    return 0;
}

unsigned WriterThread(void* argument) {
    WriteJob* job = (WriteJob*)argument;
    ReadJob* readJob = job->readJob;
    int result = SaveArchive(job);
    PostResult(job->owner, archiveWrittenMessage, result);
    delete job;
    ReleaseUse(readJob);
    return 0;
}

unsigned ReleaseJobThread(void* argument) {
    if (argument) ReleaseUse((ReadJob*)argument);
    return 0;
}
