// Converting a demo file in one pass: each level is rewritten and written
// into the archive as soon as the next level starts, and the memory it took
// is used again for the levels after it. A marathon recording then never
// lies in memory whole, and the bytes written come from memory just read.
//
// The outcome is what reading the whole demo, splitting it, rewriting the
// levels and saving the archive one after the other gives: the same archive
// bytes, and the same failure where one step fails (a failed read first,
// then a failed split, then rewriting out of memory, then a failed save).

#include <cerrno>
#include <cstdlib>
#include <new>

#include "conversion.h"

// Where ConvertDemoFile keeps what it works with.
struct OnePass {
    InStream* stream;
    DemoRecord* demo;
    SegmentTable* segments;
    int count;        // levels in the table
    TakenNames taken;
    int findError;    // first failure taking a level into the table (-6, -7)
    int nameError;    // first failure naming a level (-2, -7)
    int finishError;  // rewriting a level ran out of memory (-7)
    PakSave* save;    // null when nothing is written
    int saveResult;   // first failure of the save
    uint32_t offsets[kSegmentTableSize];
    uint32_t sizes[kSegmentTableSize];
    size_t mostPoolBytes;  // the most the pool held after giving memory back
};

// True while no step has failed that would stop the archive from being made.
static bool StillWhole(const OnePass* pass) {
    return pass->findError == kSplitOk && pass->nameError == kSplitOk &&
           pass->finishError == kSplitOk;
}

// Rewrites level index, which hands over to the demo named next (null for
// the last level), and writes it into the archive. Its blocks are dropped
// from the segment afterwards: their memory is about to be used again.
static void CompleteLevel(OnePass* pass, int index, const char* next) {
    LevelSegment* segment = &pass->segments->entries[index];
    if (StillWhole(pass) && FinishSegment(segment, next) != 0) pass->finishError = kSplitNoMemory;
    if (StillWhole(pass) && pass->save && pass->saveResult == kPakOk) {
        errno = 0;
        pass->saveResult = AddPakEntry(&pass->save->stream, segment, &pass->offsets[index],
                                       &pass->sizes[index]);
        if (pass->saveResult != kPakOk) NotePakSaveFailure(pass->save);
    }
    segment->firstBlock = nullptr;
}

// Takes a level starting at block into the table, names it, and completes
// the level before it, which hands over to it.
static void StartLevel(OnePass* pass, DemoBlock* block, const char* mapName) {
    // Finding levels stops at its first failure, naming them at its own.
    if (pass->findError != kSplitOk) return;
    if (pass->count == kSegmentTableSize) {
        pass->findError = kSplitTooManyLevels;
        return;
    }
    LevelSegment* segment = &pass->segments->entries[pass->count++];
    segment->cdTrack = -1;
    segment->firstBlock = block;
    segment->pool = pass->demo->pool;
    segment->mapName = CopyText(mapName);
    if (!segment->mapName) {
        pass->findError = kSplitNoMemory;
        return;
    }
    if (pass->nameError != kSplitOk) return;
    pass->nameError = NameSegment(segment, &pass->taken);
    if (pass->nameError != kSplitOk) return;
    if (pass->count >= 2) CompleteLevel(pass, pass->count - 2, segment->demoName);
}

// Told of each block with message records as it is read: a block that
// starts a level ends the one before it, and everything read before it is
// done with.
static void OnRecordsBlock(DemoBlock* block, void* context) {
    OnePass* pass = (OnePass*)context;
    char mapName[kDemoStringBuffer];
    if (!FindLevelMapName(block, mapName)) return;
    if (block->prev) {
        block->prev->next = nullptr;
        block->prev = nullptr;
    }
    pass->demo->firstBlock = block;
    StartLevel(pass, block, mapName);
    // The block and the bytes at hand stay; the blocks in front go.
    const void* live[] = {block, (DemoMessage*)block->firstMessage, block->fileBytes,
                          pass->stream->base};
    ReleaseReadBefore(pass->demo->pool, live, sizeof live / sizeof live[0]);
    size_t held = PoolBytesReserved(pass->demo->pool);
    if (held > pass->mostPoolBytes) pass->mostPoolBytes = held;
}

// Frees the texts of the table's entries and empties it.
static void EmptyTable(OnePass* pass) {
    for (int s = 0; s < pass->count; s++) {
        LevelSegment* segment = &pass->segments->entries[s];
        FreeText(segment->mapName);
        FreeText(segment->demoName);
        FreeText(segment->timeText);
        *segment = LevelSegment{};
    }
    pass->count = 0;
}

// Reads the demo through the hook, then completes the last level and the
// archive. Fills result's read, failOffset and split.
static void RunPass(OnePass* pass, OnePassResult* result) {
    int64_t failOffset = 0;
    errno = 0;
    result->read = ReadDemoInto(pass->stream, pass->demo, OnRecordsBlock, pass, &failOffset);
    result->readErrno = errno;
    result->failOffset = failOffset;
    if (result->read != kReadOk) return;
    if (pass->count > 0) CompleteLevel(pass, pass->count - 1, nullptr);
    result->split = pass->findError != kSplitOk ? pass->findError : pass->nameError;
    if (result->split == kSplitOk) result->split = pass->finishError;
    if (result->split == kSplitOk && pass->save && pass->saveResult == kPakOk) {
        errno = 0;
        pass->saveResult = EndPak(&pass->save->stream, pass->segments, pass->offsets, pass->sizes,
                                  pass->count);
        if (pass->saveResult != kPakOk) NotePakSaveFailure(pass->save);
    }
}

// Converts the demo file at demoPath in one pass.
void ConvertDemoFile(const std::filesystem::path& demoPath, const std::filesystem::path* archive,
                     SegmentTable* segments, int* count, ProgressCallback progress,
                     void* progressContext, OnePassResult* result) {
    *result = OnePassResult{};
    *count = 0;
    InStream stream;
    errno = 0;
    if (!OpenInFile(&stream, demoPath)) {
        result->read = kReadCannotOpen;
        result->readErrno = errno;
        return;
    }
    OnePass* pass = new (std::nothrow) OnePass{};
    DemoRecord* demo = pass ? CreateDemo() : nullptr;
    PakSave* save = archive && demo ? new (std::nothrow) PakSave{} : nullptr;
    if (!demo || (archive && !save)) {
        result->read = kReadNoMemory;
        delete pass;
        CloseIn(&stream);
        return;
    }
    demo->progress = progress;
    demo->progressContext = progressContext;
    pass->stream = &stream;
    pass->demo = demo;
    pass->segments = segments;
    pass->save = save;
    // A save that cannot be opened is reported only when reading and
    // splitting succeed, as a save after them would be.
    if (save) pass->saveResult = OpenPakSave(save, *archive, &result->saveError);
    if (save && pass->saveResult == kPakOk && !BeginPak(&save->stream)) {
        NotePakSaveFailure(save);
        pass->saveResult = kPakWriteFailed;
    }

    RunPass(pass, result);

    bool made = result->read == kReadOk && result->split == kSplitOk;
    if (save && save->open)
        pass->saveResult = ClosePakSave(save, made ? pass->saveResult : kPakWriteFailed,
                                        &result->saveError);
    if (made) result->save = pass->saveResult;
    result->mostPoolBytes = pass->mostPoolBytes;
    if (result->read == kReadOk && result->split != kSplitOk) EmptyTable(pass);
    *count = result->read == kReadOk ? pass->count : 0;
    if (result->read != kReadOk) EmptyTable(pass);
    CloseIn(&stream);
    DestroyDemo(demo);
    delete save;
    delete pass;
}
