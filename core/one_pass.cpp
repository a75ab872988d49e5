// Converting a demo file in one pass: each level is rewritten and written
// into the archive as soon as the next level starts, and the memory it took
// is used again for the levels after it. A marathon recording then never
// lies in memory whole, and the bytes written come from memory just read.
//
// Failures are reported in the order of the steps they stop: a failed read
// first, then a level that cannot be taken into the table, then one that
// cannot be named, then rewriting out of memory, then a failed save. Any of
// them leaves no archive behind.

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "conversion.h"
#include "helper_threads.h"

// The places that stay in use while a level is in use: its first block, that
// block's first message and file bytes, and the stream's bytes at hand when
// the block was read. Everything read before them lies in older memory.
struct LevelMarks {
    const void* places[4];
};

// A thread that writes finished levels into the archive while reading goes
// on: writing the archive costs about as much as copying the demo does.
struct LevelWriter {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    int pending;  // the level handed over and not yet written; -1 when none
    bool stop;
};

// Where ConvertDemoStream keeps what it works with.
struct OnePass {
    InStream* stream;
    DemoRecord* demo;
    SegmentTable* segments;
    int count;  // levels in the table
    TakenNames taken;
    int findError;    // first failure taking a level into the table (-6, -7)
    int nameError;    // first failure naming a level (-2, -7)
    int finishError;  // rewriting a level ran out of memory (-7)
    PakSave* save;    // null when nothing is written
    // First failure of the save; while a level is handed over, only the
    // writer touches it.
    int saveResult;
    LevelWriter* writer;    // null: levels are written right away
    LevelMarks levelMarks;  // of the level started last
    // The archive goes to a device or pipe, which is opened only after a
    // whole read and split, or the levels are kept for a later save: the
    // levels are kept whole to the end.
    bool holdWhole;
    uint32_t offsets[kSegmentTableSize];
    uint32_t sizes[kSegmentTableSize];
    size_t mostPoolBytes;  // the most the pool held after giving memory back
};

// True while no step has failed that would stop the archive from being made.
static bool StillWhole(const OnePass* pass) {
    return pass->findError == kSplitOk && pass->nameError == kSplitOk &&
           pass->finishError == kSplitOk;
}

// Writes level index into the archive, unless the save has failed, and drops
// the level's blocks from its segment: their memory is about to be used again.
static void WriteLevel(OnePass* pass, int index) {
    LevelSegment* segment = &pass->segments->entries[index];
    if (pass->saveResult == kPakOk)
        pass->saveResult =
            AddPakEntry(&pass->save->stream, segment, &pass->offsets[index], &pass->sizes[index]);
    segment->firstBlock = nullptr;
}

// The writer thread: writes each level handed over until told to stop.
static void WriterLoop(OnePass* pass) {
    LevelWriter* writer = pass->writer;
    std::unique_lock<std::mutex> hold(writer->lock);
    for (;;) {
        writer->changed.wait(hold, [&] { return writer->pending >= 0 || writer->stop; });
        if (writer->pending < 0) return;
        int index = writer->pending;
        hold.unlock();
        WriteLevel(pass, index);
        hold.lock();
        writer->pending = -1;
        writer->changed.notify_all();
    }
}

// Starts the writer thread; without one, levels are written right away.
static void StartWriter(OnePass* pass) {
    if (!kHelperThreads) return;
    LevelWriter* writer = new (std::nothrow) LevelWriter{};
    if (!writer) return;
    writer->pending = -1;
    pass->writer = writer;
    try {
        writer->thread = std::thread(WriterLoop, pass);
    } catch (const std::system_error&) {
        pass->writer = nullptr;
        delete writer;
    }
}

// Waits until the level handed over last is written.
static void AwaitWriter(OnePass* pass) {
    LevelWriter* writer = pass->writer;
    if (!writer) return;
    std::unique_lock<std::mutex> hold(writer->lock);
    writer->changed.wait(hold, [&] { return writer->pending < 0; });
}

// Hands level index to the writer once the one before it is written.
static void HandToWriter(OnePass* pass, int index) {
    LevelWriter* writer = pass->writer;
    if (!writer) {
        WriteLevel(pass, index);
        return;
    }
    std::unique_lock<std::mutex> hold(writer->lock);
    writer->changed.wait(hold, [&] { return writer->pending < 0; });
    writer->pending = index;
    writer->changed.notify_all();
}

// Waits for the last level handed over and ends the writer thread.
static void StopWriter(OnePass* pass) {
    LevelWriter* writer = pass->writer;
    if (!writer) return;
    {
        std::unique_lock<std::mutex> hold(writer->lock);
        writer->changed.wait(hold, [&] { return writer->pending < 0; });
        writer->stop = true;
        writer->changed.notify_all();
    }
    writer->thread.join();
    pass->writer = nullptr;
    delete writer;
}

// Rewrites level index, which hands over to the demo named next (null for
// the last level), and hands it to the writer. True when it was handed over.
static bool CompleteLevel(OnePass* pass, int index, const char* next) {
    LevelSegment* segment = &pass->segments->entries[index];
    if (StillWhole(pass) && FinishSegment(segment, next) != 0) pass->finishError = kSplitNoMemory;
    // Blocks the rewriting released lie among this level's; none may be
    // taken for a later level, whose memory is given back later.
    ForgetReleasedBlocks(pass->demo->pool);
    if (pass->holdWhole) return false;
    if (!StillWhole(pass) || !pass->save) {
        segment->firstBlock = nullptr;
        return false;
    }
    HandToWriter(pass, index);
    return true;
}

// Takes a level starting at block into the table, names it, and completes
// the level before it, which hands over to it. True when that level was
// handed to the writer.
static bool StartLevel(OnePass* pass, DemoBlock* block, const char* mapName) {
    // Finding levels stops at its first failure, naming them at its own.
    if (pass->findError != kSplitOk) return false;
    if (pass->count == kSegmentTableSize) {
        pass->findError = kSplitTooManyLevels;
        return false;
    }
    LevelSegment* segment = &pass->segments->entries[pass->count++];
    segment->cdTrack = -1;
    segment->firstBlock = block;
    segment->pool = pass->demo->pool;
    segment->mapName = CopyText(mapName);
    if (!segment->mapName) {
        pass->findError = kSplitNoMemory;
        return false;
    }
    if (pass->nameError != kSplitOk) return false;
    pass->nameError = NameSegment(segment, &pass->taken);
    if (pass->nameError != kSplitOk) return false;
    return pass->count >= 2 && CompleteLevel(pass, pass->count - 2, segment->demoName);
}

// Gives a level the game time its svc_time messages span.
static void SetLevelLength(LevelSegment* segment, const LevelClock* clock) {
    float length = clock->lastTime - clock->firstTime;
    segment->hasLength = clock->times >= 2 && std::isfinite(length) && length >= 0;
    segment->length = segment->hasLength ? length : 0;
}

// Told of each block holding a server-info as it is read: a block that
// starts a level ends the one before it, and everything read before it is
// done with.
static void OnServerInfoBlock(DemoBlock* block, LevelClock* clock, void* context) {
    OnePass* pass = (OnePass*)context;
    char mapName[kDemoStringBuffer];
    if (!FindLevelMapName(block, mapName)) return;
    // The svc_time messages since the last level's start are that level's.
    if (pass->count > 0) SetLevelLength(&pass->segments->entries[pass->count - 1], clock);
    *clock = LevelClock{};
    if (block->prev) {
        block->prev->next = nullptr;
        block->prev = nullptr;
    }
    pass->demo->firstBlock = block;
    // Taken before the level before this one is rewritten, which may move
    // this block's messages.
    LevelMarks marks = {
        {block, (DemoMessage*)block->firstMessage, block->fileBytes, pass->stream->base}};
    bool handedOver = StartLevel(pass, block, mapName);
    if (pass->holdWhole) {
        // Nothing is given back: the whole demo is saved at the end.
    } else if (handedOver) {
        // The level before this one is being written: what lies in front
        // of it goes.
        ReleaseReadBefore(pass->demo->pool, pass->levelMarks.places, 4);
    } else {
        // No level is being written once the writer is through: what lies
        // in front of this block goes.
        AwaitWriter(pass);
        ReleaseReadBefore(pass->demo->pool, marks.places, 4);
    }
    pass->levelMarks = marks;
    size_t held = PoolBytesReserved(pass->demo->pool);
    if (held > pass->mostPoolBytes) pass->mostPoolBytes = held;
}

// Reads the demo through the hook, then completes the last level and the
// archive. Fills result's read, failOffset and split.
static void RunPass(OnePass* pass, OnePassResult* result) {
    int64_t failOffset = 0;
    LevelClock clock;
    result->read = ReadDemoInto(pass->stream, pass->demo, OnServerInfoBlock, pass, &failOffset,
                                &result->protocol, &clock);
    if (pass->count > 0) SetLevelLength(&pass->segments->entries[pass->count - 1], &clock);
    if (result->read == kReadFailed)
        result->readError = std::error_code(pass->stream->systemError, std::generic_category());
    result->failOffset = failOffset;
    if (result->read != kReadOk) {
        StopWriter(pass);
        return;
    }
    if (pass->count > 0) CompleteLevel(pass, pass->count - 1, nullptr);
    StopWriter(pass);
    result->split = pass->findError != kSplitOk ? pass->findError : pass->nameError;
    if (result->split == kSplitOk) result->split = pass->finishError;
    if (result->split == kSplitOk && pass->save && pass->saveResult == kPakOk)
        pass->saveResult =
            EndPak(&pass->save->stream, pass->segments, pass->offsets, pass->sizes, pass->count);
}

// Saves the whole demo's levels into a target held back until now: a device
// or pipe by its name, or an open stream. Returns the archive writer's result.
static int SaveHeldWhole(const ArchiveTarget* archive, const SegmentTable* segments, int count,
                         std::error_code* error) {
    if (!archive->stream) return WritePak(segments, archive->path, count, error);
    int result = WritePakStream(segments, archive->stream, count);
    if (result != kPakOk)
        *error = std::error_code(archive->stream->systemError, std::generic_category());
    return result;
}

// Converts the demo read from stream in one pass.
void ConvertDemoStream(InStream* stream, const ArchiveTarget* archive, SegmentTable* segments,
                       int* count, ProgressCallback progress, void* progressContext,
                       OnePassResult* result) {
    *result = OnePassResult{};
    *count = 0;
    OnePass* pass = new (std::nothrow) OnePass{};
    DemoRecord* demo = pass ? CreateDemo() : nullptr;
    bool keep = archive && archive->keep;
    if (keep) *archive->keep = nullptr;
    bool holdWhole = archive && (keep || archive->stream || PakTargetIsDevice(archive->path));
    bool streamed = archive && !holdWhole;
    PakSave* save = streamed && demo ? new (std::nothrow) PakSave{} : nullptr;
    if (!demo || (streamed && !save)) {
        result->read = kReadNoMemory;
        result->demoBytes = stream->size;
        if (demo) DestroyDemo(demo);
        delete pass;
        return;
    }
    demo->progress = progress;
    demo->progressContext = progressContext;
    pass->stream = stream;
    pass->demo = demo;
    pass->segments = segments;
    pass->save = save;
    pass->holdWhole = holdWhole;
    // A save that cannot be opened is reported only when reading and
    // splitting succeed, as a save after them would be.
    if (save) {
        save->temporaryNotice = archive->temporaryNotice;
        save->noticeContext = archive->noticeContext;
        pass->saveResult = OpenPakSave(save, archive->path, &result->saveError);
    }
    if (save && pass->saveResult == kPakOk && !BeginPak(&save->stream))
        pass->saveResult = kPakWriteFailed;
    if (save && pass->saveResult == kPakOk) StartWriter(pass);

    RunPass(pass, result);
    result->demoBytes = stream->size;

    bool made = result->read == kReadOk && result->split == kSplitOk;
    if (save && save->open)
        pass->saveResult =
            ClosePakSave(save, made ? pass->saveResult : kPakWriteFailed, &result->saveError);
    if (made && save) result->save = pass->saveResult;
    if (made && holdWhole && !keep)
        result->save = SaveHeldWhole(archive, segments, pass->count, &result->saveError);
    result->mostPoolBytes = pass->mostPoolBytes;
    // The levels' blocks go with the demo's pool, unless they are kept;
    // after a failed read or split no level is left at all.
    bool kept = made && keep;
    if (!kept)
        for (int i = 0; i < pass->count; i++) segments->entries[i].firstBlock = nullptr;
    if (!made) EmptySegments(segments, pass->count);
    *count = made ? pass->count : 0;
    if (kept)
        *archive->keep = demo;
    else
        DestroyDemo(demo);
    delete save;
    delete pass;
}

// Converts the demo file at demoPath in one pass.
void ConvertDemoFile(const std::filesystem::path& demoPath, const std::filesystem::path* archive,
                     SegmentTable* segments, int* count, ProgressCallback progress,
                     void* progressContext, OnePassResult* result) {
    InStream stream;
    errno = 0;
    if (!OpenInFile(&stream, demoPath)) {
        *result = OnePassResult{};
        *count = 0;
        result->read = kReadCannotOpen;
        result->readError = std::error_code(errno, std::generic_category());
        result->demoBytes = -1;
        return;
    }
    ArchiveTarget target;
    if (archive) target.path = *archive;
    ConvertDemoStream(&stream, archive ? &target : nullptr, segments, count, progress,
                      progressContext, result);
    CloseIn(&stream);
}
