// Converting demos in one pass: each level is rewritten and written into
// the archive (or its own file in a folder) as soon as the next level
// starts, and the memory it took is used again for the levels after it. A
// marathon recording then never lies in memory whole, and the bytes written
// come from memory just read. Several demos make one chain: the last level
// of each hands over to the first level of the next.
//
// Failures are reported in the order of the steps they stop: a failed read
// first, then a level that cannot be taken into the table, then one that
// cannot be named, then rewriting out of memory, then a failed save. Any of
// them leaves no archive and no level file behind.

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
#include "level_folder.h"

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

// Where the conversion keeps what it works with.
struct OnePass {
    InStream* stream;    // the demo being read
    DemoRecord* demo;    // its record
    int demoIndex;       // its place among the demos
    int demoFirstLevel;  // the table index its first level takes
    // The records of the demos read so far; an entry is null once given back.
    DemoRecord** records;
    int recordCount;
    SegmentTable* segments;
    int count;  // levels in the table
    TakenNames taken;
    int findError;    // first failure taking a level into the table (-6, -7)
    int nameError;    // first failure naming a level (-2, -7)
    int finishError;  // rewriting a level ran out of memory (-7)
    int errorDemo;    // the demo being read when the first of them came; -1: none
    const ArchiveTarget* target;
    PakSave* save;   // the archive file, or null
    OutStream* out;  // where entries go: save's stream or the positioned one; null for a folder
    bool toFolder;   // each level goes to a file of its own in target->directory
    LevelFile* levelFiles[kSegmentTableSize];  // a folder's level files, as they are written
    // First failure of the save, the level whose file it came with (-1:
    // none) and the system's reason; while a level is handed over, only the
    // writer touches them.
    int saveResult;
    int failedLevel;
    std::error_code saveError;
    LevelWriter* writer;    // null: levels are written right away
    LevelMarks levelMarks;  // of the level started last
    // The archive goes to a device or pipe, which is opened only after a
    // whole read and split, or the levels are kept for a later save: the
    // levels are kept whole to the end.
    bool holdWhole;
    uint32_t offsets[kSegmentTableSize];
    uint32_t sizes[kSegmentTableSize];
    size_t mostPoolBytes;       // the most the pool held after giving memory back
    ProgressCallback progress;  // told the position over all the demos
    void* progressContext;
    bool salvage;         // a damaged demo ends where its damaged block starts
    int64_t bytesBefore;  // bytes of the demos before the one being read
};

// True while no step has failed that would stop the archive from being made.
static bool StillWhole(const OnePass* pass) {
    return pass->findError == kSplitOk && pass->nameError == kSplitOk &&
           pass->finishError == kSplitOk;
}

// Keeps the first failure to take, name or rewrite a level, and the demo
// being read when it came.
static void NoteSplitError(OnePass* pass, int* step, int error) {
    if (error != kSplitOk && pass->errorDemo < 0) pass->errorDemo = pass->demoIndex;
    *step = error;
}

// Writes level index as a file of its own in the folder: into a temporary
// file beside NAME.dem, put in place once every demo has converted
// (PlaceLevelFiles). A name taken in the folder fails, unless it may be
// replaced; one of the demos being read always fails. 0, -2, -3, -4, -5,
// -7 or -8.
static int WriteLevelFile(OnePass* pass, int index) {
    const LevelSegment* segment = &pass->segments->entries[index];
    std::filesystem::path path = pass->target->directory;
    path /= std::string(segment->demoName) + ".dem";
    int checked = CheckLevelName(pass->target, path, &pass->saveError);
    if (checked != kPakOk) return checked;
    LevelFile* file = new (std::nothrow) LevelFile{};
    if (!file) return kPakNoMemory;
    pass->levelFiles[index] = file;
    int result = OpenLevelFile(pass->target, file, path, &pass->saveError);
    if (result != kPakOk) return result;
    int written = WriteDemo(segment, &file->stream);
    int systemError = 0;
    bool closed = CloseOut(&file->stream, &systemError);
    file->open = false;
    if (written == kWriteDemoInconsistent) return kPakInconsistent;
    if (written != kWriteDemoOk || !closed) {
        pass->saveError = WriteFailure(file->temporary, systemError);
        return kPakWriteFailed;
    }
    return kPakOk;
}

// Writes level index into the archive or the folder, unless the save has
// failed, and drops the level's blocks from its segment: their memory is
// about to be used again.
static void WriteLevel(OnePass* pass, int index) {
    LevelSegment* segment = &pass->segments->entries[index];
    if (pass->saveResult == kPakOk && pass->toFolder) {
        pass->saveResult = WriteLevelFile(pass, index);
        if (pass->saveResult != kPakOk) pass->failedLevel = index;
    } else if (pass->saveResult == kPakOk) {
        pass->saveResult =
            AddPakEntry(pass->out, segment, &pass->offsets[index], &pass->sizes[index]);
        // A caller's stream gets each entry as soon as it is written.
        if (pass->saveResult == kPakOk && pass->out == pass->target->positioned &&
            !FlushOut(pass->out))
            pass->saveResult = kPakWriteFailed;
    }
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

// True when levels are written as they finish (not kept to the end).
static bool WritesLevels(const OnePass* pass) {
    return pass->out || pass->toFolder;
}

// Rewrites level index, which hands over to the demo named next (null for
// the last level; endsRecording when it is the last level of its demo), and
// hands it to the writer. True when it was handed over.
static bool CompleteLevel(OnePass* pass, int index, const char* next, bool endsRecording) {
    LevelSegment* segment = &pass->segments->entries[index];
    // A level saved to play alone ends as the last level does.
    if (pass->target && pass->target->levelsAlone) next = nullptr;
    if (StillWhole(pass) && FinishSegment(segment, next, endsRecording) != 0)
        NoteSplitError(pass, &pass->finishError, kSplitNoMemory);
    // Blocks the rewriting released lie among this level's; none may be
    // taken for a later level, whose memory is given back later.
    ForgetReleasedBlocks(segment->pool);
    if (pass->holdWhole) return false;
    if (!StillWhole(pass) || !WritesLevels(pass)) {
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
        NoteSplitError(pass, &pass->findError, kSplitTooManyLevels);
        return false;
    }
    LevelSegment* segment = &pass->segments->entries[pass->count++];
    TakeCdTrack(segment, pass->demo);
    segment->firstBlock = block;
    segment->pool = pass->demo->pool;
    segment->mapName = CopyText(mapName);
    segment->fte = LevelHasFteExtensions(block);
    if (!segment->mapName) {
        NoteSplitError(pass, &pass->findError, kSplitNoMemory);
        return false;
    }
    if (pass->nameError != kSplitOk) return false;
    NoteSplitError(pass, &pass->nameError, NameSegment(segment, &pass->taken));
    if (pass->nameError != kSplitOk) return false;
    int before = pass->count - 2;
    return before >= 0 &&
           CompleteLevel(pass, before, segment->demoName, before < pass->demoFirstLevel);
}

// Gives a level the game time its svc_time messages span, and what its
// intermission screen shows (no memory for the player's name fails the split).
static void SetLevelLength(OnePass* pass, LevelSegment* segment, const LevelClock* clock) {
    float length = clock->lastTime - clock->firstTime;
    segment->hasLength = clock->times >= 2 && std::isfinite(length) && length >= 0;
    segment->length = segment->hasLength ? length : 0;
    if (!TakeLevelTally(clock, segment) && pass->findError == kSplitOk)
        NoteSplitError(pass, &pass->findError, kSplitNoMemory);
}

// Gives back the records of the demos before the one being read: none of
// their levels is used any more once the writer is through.
static void ReleaseEarlierRecords(OnePass* pass) {
    AwaitWriter(pass);
    for (int i = 0; i < pass->recordCount - 1; i++) {
        if (pass->records[i]) DestroyDemo(pass->records[i]);
        pass->records[i] = nullptr;
    }
}

// Told of each block holding a server-info as it is read: a block that
// starts a level ends the one before it, and everything read before it is
// done with.
static void OnServerInfoBlock(DemoBlock* block, LevelClock* clock, void* context) {
    OnePass* pass = (OnePass*)context;
    char mapName[kDemoStringBuffer];
    if (!FindLevelMapName(block, mapName)) return;
    // The svc_time messages since the last level's start are that level's,
    // when it is this demo's.
    bool firstOfDemo = pass->count == pass->demoFirstLevel;
    if (!firstOfDemo) SetLevelLength(pass, &pass->segments->entries[pass->count - 1], clock);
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
    } else if (firstOfDemo) {
        // The earlier demos' last level is written: their memory goes, and
        // what lies in front of this block.
        ReleaseEarlierRecords(pass);
        ReleaseReadBefore(pass->demo->pool, marks.places, 4);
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

// Tells the caller's progress function the position over all the demos.
static void RelayProgress(int64_t position, void* context) {
    OnePass* pass = (OnePass*)context;
    pass->progress(pass->bytesBefore + position, pass->progressContext);
}

// Reads demo index from stream through the hook, into a record of its own.
// Fills result's read, readError, protocol, failOffset, demoBytes and
// damage. When salvaging, a damaged block behind a level start of the
// demo's own ends the demo: the blocks in front of it are converted as a
// whole demo.
static void ReadNextDemo(OnePass* pass, InStream* stream, int index, OnePassResult* result) {
    DemoRecord* demo = CreateDemo();
    if (!demo) {
        result->read = kReadNoMemory;
        result->demoBytes = stream->size;
        return;
    }
    pass->records[pass->recordCount++] = demo;
    demo->progress = pass->progress ? RelayProgress : nullptr;
    demo->progressContext = pass;
    pass->stream = stream;
    pass->demo = demo;
    pass->demoIndex = index;
    pass->demoFirstLevel = pass->count;
    pass->levelMarks = LevelMarks{};
    int64_t failOffset = 0;
    int64_t damagedAt = -1;
    LevelClock clock;
    result->read = ReadDemoInto(stream, demo, OnServerInfoBlock, pass, &failOffset,
                                &result->protocol, &clock, &damagedAt);
    int levels = pass->count - pass->demoFirstLevel;
    if (levels > 0) SetLevelLength(pass, &pass->segments->entries[pass->count - 1], &clock);
    if (result->read == kReadFailed)
        result->readError = std::error_code(stream->systemError, std::generic_category());
    result->failOffset = failOffset;
    result->demoBytes = stream->size;
    if (damagedAt >= 0 && pass->salvage && levels > 0) {
        try {
            result->salvaged.push_back({index, damagedAt, failOffset, stream->size, levels});
            result->read = kReadOk;
        } catch (const std::bad_alloc&) {
            result->read = kReadNoMemory;
        }
    } else if (damagedAt >= 0) {
        result->damagedAt = damagedAt;
        result->levelsBeforeDamage = levels;
    }
    // A demo without a level would make an archive or folder of nothing.
    if (result->read == kReadOk && levels == 0) result->read = kReadNoLevel;
    pass->bytesBefore += stream->size >= 0 ? stream->size : InPosition(stream);
}

// Reads the demos in order through the hook, then completes the last level
// and the archive. Fills result's read fields, failedDemo and split.
static void RunPass(OnePass* pass, InStream* const* streams, int streamCount, int* firstLevels,
                    OnePassResult* result) {
    for (int i = 0; i < streamCount; i++) {
        if (firstLevels) firstLevels[i] = pass->count;
        ReadNextDemo(pass, streams[i], i, result);
        if (result->read != kReadOk) {
            result->failedDemo = i;
            StopWriter(pass);
            return;
        }
    }
    if (pass->count > 0) CompleteLevel(pass, pass->count - 1, nullptr, true);
    StopWriter(pass);
    result->split = pass->findError != kSplitOk ? pass->findError : pass->nameError;
    if (result->split == kSplitOk) result->split = pass->finishError;
    if (result->split != kSplitOk) result->failedDemo = pass->errorDemo;
    if (result->split == kSplitOk && pass->out && pass->saveResult == kPakOk)
        pass->saveResult =
            EndPak(pass->out, pass->segments, pass->offsets, pass->sizes, pass->count);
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

// Opens where finished levels go: the archive file's save, the caller's
// positioned stream, or the folder (made when missing; madeFrom receives
// the outermost folder made). The first failure is kept in the pass, to be
// reported once reading and splitting succeed.
static void OpenLevelOutput(OnePass* pass, std::filesystem::path* madeFrom) {
    const ArchiveTarget* archive = pass->target;
    if (pass->toFolder) {
        pass->saveResult = MakeLevelFolder(archive, madeFrom, &pass->saveError);
        return;
    }
    if (archive->positioned) {
        pass->out = archive->positioned;
    } else {
        pass->save->temporaryNotice = archive->temporaryNotice;
        pass->save->noticeContext = archive->noticeContext;
        pass->saveResult = OpenPakSave(pass->save, archive->path, &pass->saveError);
        if (pass->saveResult == kPakOk) pass->out = &pass->save->stream;
    }
    if (pass->out && !BeginPak(pass->out)) pass->saveResult = kPakWriteFailed;
    if (pass->saveResult != kPakOk) pass->out = nullptr;
}

// Puts the folder's level files in place when the conversion made every
// level (made) and every name may be taken, all or nothing, or removes
// them all; the folders this run made (from madeFrom in) go after a
// failure. Returns the save's result.
static int PlaceLevelFiles(OnePass* pass, bool made, const std::filesystem::path& madeFrom) {
    int result = made ? pass->saveResult : kPakWriteFailed;
    // A level the save failed on may have a file that never opened.
    int count = 0;
    for (int i = 0; i < pass->count; i++)
        if (pass->levelFiles[i]) pass->levelFiles[count++] = pass->levelFiles[i];
    if (result == kPakOk && count < pass->count) result = kPakWriteFailed;
    int failed = -1;
    result = PlaceLevelSet(pass->target, pass->levelFiles, count, result == kPakOk, &failed,
                           &pass->saveError);
    if (made && pass->saveResult == kPakOk && result != kPakOk) {
        pass->saveResult = result;
        pass->failedLevel = failed;
    }
    for (int i = 0; i < count; i++) {
        delete pass->levelFiles[i];
        pass->levelFiles[i] = nullptr;
    }
    ForgetMadeFolders(pass->target, madeFrom, result != kPakOk);
    return made ? pass->saveResult : result;
}

// Converts the demos read from streams, in order, in one pass each.
void ConvertDemoStreams(InStream* const* streams, int streamCount, const ArchiveTarget* archive,
                        SegmentTable* segments, int* count, int* firstLevels,
                        ProgressCallback progress, void* progressContext, OnePassResult* result,
                        bool salvage) {
    *result = OnePassResult{};
    result->failedDemo = -1;
    result->failedLevel = -1;
    *count = 0;
    OnePass* pass = new (std::nothrow) OnePass{};
    DemoRecord** records =
        pass ? new (std::nothrow) DemoRecord*[streamCount > 0 ? streamCount : 1]() : nullptr;
    bool keep = archive && archive->keep && streamCount == 1;
    if (archive && archive->keep) *archive->keep = nullptr;
    bool toFolder = archive && !archive->positioned && !archive->directory.empty();
    bool holdWhole = archive && !archive->positioned && !toFolder &&
                     (keep || archive->stream || PakTargetIsDevice(archive->path));
    bool toFile = archive && !archive->positioned && !toFolder && !holdWhole;
    PakSave* save = toFile && records ? new (std::nothrow) PakSave{} : nullptr;
    if (!records || (toFile && !save)) {
        result->read = kReadNoMemory;
        result->failedDemo = 0;
        result->demoBytes = streamCount > 0 ? streams[0]->size : -1;
        delete[] records;
        delete pass;
        return;
    }
    pass->records = records;
    pass->segments = segments;
    pass->target = archive;
    pass->save = save;
    pass->toFolder = toFolder;
    pass->holdWhole = holdWhole;
    pass->errorDemo = -1;
    pass->failedLevel = -1;
    pass->progress = progress;
    pass->progressContext = progressContext;
    pass->salvage = salvage;
    std::filesystem::path madeFrom;
    if (save || toFolder || (archive && archive->positioned)) OpenLevelOutput(pass, &madeFrom);
    if (WritesLevels(pass) && pass->saveResult == kPakOk) StartWriter(pass);

    RunPass(pass, streams, streamCount, firstLevels, result);

    bool made = result->read == kReadOk && result->split == kSplitOk;
    if (save && save->open)
        pass->saveResult =
            ClosePakSave(save, made ? pass->saveResult : kPakWriteFailed, &pass->saveError);
    if (toFolder) pass->saveResult = PlaceLevelFiles(pass, made, madeFrom);
    if (made && (save || toFolder || (archive && archive->positioned)))
        result->save = pass->saveResult;
    if (made && toFolder && pass->saveResult != kPakOk) result->failedLevel = pass->failedLevel;
    if (made && holdWhole && !keep)
        result->save = SaveHeldWhole(archive, segments, pass->count, &pass->saveError);
    result->saveError = pass->saveError;
    result->mostPoolBytes = pass->mostPoolBytes;
    // The levels' blocks go with the demos' pools, unless they are kept;
    // after a failed read or split no level is left at all.
    bool kept = made && keep;
    if (!kept)
        for (int i = 0; i < pass->count; i++) segments->entries[i].firstBlock = nullptr;
    if (!made) EmptySegments(segments, pass->count);
    *count = made ? pass->count : 0;
    for (int i = 0; i < pass->recordCount; i++) {
        if (kept)
            *archive->keep = records[i];
        else if (records[i])
            DestroyDemo(records[i]);
    }
    delete[] records;
    delete save;
    delete pass;
}

// Converts the demo read from stream in one pass.
void ConvertDemoStream(InStream* stream, const ArchiveTarget* archive, SegmentTable* segments,
                       int* count, ProgressCallback progress, void* progressContext,
                       OnePassResult* result, bool salvage) {
    ConvertDemoStreams(&stream, 1, archive, segments, count, nullptr, progress, progressContext,
                       result, salvage);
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
        result->failedDemo = 0;
        result->failedLevel = -1;
        return;
    }
    ArchiveTarget target;
    if (archive) target.path = *archive;
    ConvertDemoStream(&stream, archive ? &target : nullptr, segments, count, progress,
                      progressContext, result);
    CloseIn(&stream);
}
