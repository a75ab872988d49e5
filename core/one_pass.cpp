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
#include "demo_reader.h"
#include "demo_writer.h"
#include "helper_threads.h"
#include "level_folder.h"
#include "level_splitter.h"
#include "level_stats.h"
#include "pak_writer.h"
#include "pool_chunks.h"
#include "segment_rewriter.h"
#include "spilled_level.h"

// The places that stay in use while a level is in use: its first block, that
// block's first message and file bytes, and the stream's bytes at hand when
// the block was read. Everything read before them lies in older memory.
struct LevelMarks {
    const DemoBlock* block;
    const DemoMessage* firstMessage;
    const uint8_t* fileBytes;
    const uint8_t* streamBytes;
};

// The places ReleaseReadBefore keeps for marks.
constexpr size_t kMarkedPlaces = 4;

// The marks as places for ReleaseReadBefore (kMarkedPlaces entries).
static void MarkedPlaces(const LevelMarks& marks, const void** places) {
    places[0] = marks.block;
    places[1] = marks.firstMessage;
    places[2] = marks.fileBytes;
    places[3] = marks.streamBytes;
}

// The marks of a level starting at block, read from stream.
static LevelMarks MarksOf(const DemoBlock* block, const InStream* stream) {
    return LevelMarks{block, block->firstMessage, block->fileBytes, stream->base};
}

// Gives back what was read before the marks.
static void ReleaseBeforeMarks(DemoPool* pool, const LevelMarks& marks) {
    const void* places[kMarkedPlaces];
    MarkedPlaces(marks, places);
    ReleaseReadBefore(pool, places, kMarkedPlaces);
}

// A thread that writes finished levels into the archive while reading goes
// on: writing the archive costs about as much as copying the demo does.
struct LevelWriter {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    int pending;  // the level handed over and not yet written; -1 when none
    bool stop;
};

// A level of the table that was too large to hold: where its blocks lie to
// be read again, and how it hands over.
struct LevelSpill {
    bool spilled;
    SpilledLevel where;
    const char* next;  // the demo it hands over to; null for the last
    bool endsRecording;
};

// Where the conversion keeps what it works with.
struct ConversionState {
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
    // Levels with FTE's extensions are rewritten in a plain protocol, each
    // rewrite noted at the level's index (DemoInputs' plain, plainRewrites).
    bool plain;
    std::vector<PlainRewrite>* plainRewrites;
    SplitResult findError;    // first failure taking a level into the table (-6, -7)
    SplitResult nameError;    // first failure naming a level (-2, -7)
    SplitResult finishError;  // rewriting a level ran out of memory (-7)
    int errorDemo;            // the demo being read when the first of them came; -1: none
    const ArchiveTarget* target;
    PakSave* save;   // the archive file, or null
    OutStream* out;  // where entries go: save's stream or the positioned one; null for a folder
    bool toFolder;   // each level goes to a file of its own in target->directory
    LevelFile* levelFiles[kSegmentTableSize];  // a folder's level files, as they are written
    // First failure of the save, the level whose file it came with (-1:
    // none) and the system's reason; while a level is handed over, only the
    // writer touches them.
    PakResult saveResult;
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
    // Bounding memory: the budget (SIZE_MAX: none), the file the demo being
    // read can be read again from (empty: it cannot), where its level in
    // hand started (file offset, protocol packed), the level whose blocks
    // are dropped as they are read (-1: none), its last block dropped (kept
    // linked for the reader) and the offset behind it (in the demo, or in
    // the spool).
    size_t budget;
    DemoRereader reread;
    int64_t levelStart;
    uint16_t levelProtocol;
    int spilling;
    DemoBlock* spilledUpTo;
    int64_t spilledEnd;
    ScratchFile spool;     // the blocks of a spilled level of a demo that cannot be read again
    ScratchFile pakSpool;  // the archive, when it must go out front to back and passed the budget
    bool pakSpooled;
    int64_t pakBytes;  // the spooled archive's size once it is complete
    // Memory the records of the demos read before the one being read hold,
    // until they are given back.
    size_t heldBefore;
    // The reader's count of bytes in blocks holding a rewritten text, as last
    // told, and as it stood when the level in hand started: rewriting the
    // level gives those blocks message records, up to 17 bytes a byte.
    uint64_t textBytes;
    uint64_t levelTextFrom;
    LevelSpill spills[kSegmentTableSize];
};

// True while taking, naming and rewriting the levels have not failed: the
// archive can still be made.
static bool NoSplitFailure(const ConversionState* pass) {
    return pass->findError == SplitResult::Ok && pass->nameError == SplitResult::Ok &&
           pass->finishError == SplitResult::Ok;
}

// Keeps the first failure to take, name or rewrite a level, and the demo
// being read when it came.
static void NoteSplitError(ConversionState* pass, SplitResult* step, SplitResult error) {
    if (error != SplitResult::Ok && pass->errorDemo < 0) pass->errorDemo = pass->demoIndex;
    *step = error;
}

// Writes level index as a demo to stream: held whole, or read again when it
// was spilled (a failure to read it again counts as a failed write). 0, -3,
// -4 or -5.
static WriteDemoResult WriteLevelDemo(ConversionState* pass, int index, OutStream* stream) {
    LevelSegment* segment = &pass->segments->entries[index];
    const LevelSpill* spill = &pass->spills[index];
    if (!spill->spilled) return WriteDemo(segment, stream);
    WriteDemoResult result = WriteSpilledLevel(segment, &spill->where, spill->next,
                                               spill->endsRecording, stream, &pass->saveError);
    return result == WriteDemoResult::RereadFailed ? WriteDemoResult::Failed : result;
}

// Writes level index as the archive's next entry, as AddPakEntry does.
static PakResult AddLevelEntry(ConversionState* pass, int index) {
    if (!pass->spills[index].spilled)
        return AddPakEntry(pass->out, &pass->segments->entries[index], &pass->offsets[index],
                           &pass->sizes[index]);
    int64_t start = OutPosition(pass->out);
    WriteDemoResult written = WriteLevelDemo(pass, index, pass->out);
    pass->offsets[index] = (uint32_t)start;
    pass->sizes[index] = (uint32_t)(OutPosition(pass->out) - start);
    return PakResultOfWrite(written);
}

// Writes level index as a file of its own in the folder: into a temporary
// file beside NAME.dem, put in place once every demo has converted
// (PlaceLevelFiles). A name taken in the folder fails, unless it may be
// replaced; one of the demos being read always fails. 0, -2, -3, -4, -5,
// -7 or -8.
static PakResult WriteLevelFile(ConversionState* pass, int index) {
    const LevelSegment* segment = &pass->segments->entries[index];
    std::filesystem::path path = pass->target->directory;
    path /= std::string(segment->demoName) + ".dem";
    PakResult checked = CheckLevelName(pass->target, path, &pass->saveError);
    if (checked != PakResult::Ok) return checked;
    LevelFile* file = new (std::nothrow) LevelFile{};
    if (!file) return PakResult::NoMemory;
    pass->levelFiles[index] = file;
    PakResult result = OpenLevelFile(pass->target, file, path, &pass->saveError);
    if (result != PakResult::Ok) return result;
    WriteDemoResult written = WriteLevelDemo(pass, index, &file->stream);
    int systemError = 0;
    bool closed = CloseOut(&file->stream, &systemError);
    file->open = false;
    if (written == WriteDemoResult::Inconsistent) return PakResult::Inconsistent;
    if (written == WriteDemoResult::NoMemory) return PakResult::NoMemory;
    if (written != WriteDemoResult::Ok || !closed) {
        pass->saveError = WriteFailure(file->temporary, systemError);
        return PakResult::WriteFailed;
    }
    return PakResult::Ok;
}

// Writes level index into the archive or the folder, unless the save has
// failed, and drops the level's blocks from its segment: their memory is
// about to be used again.
static void WriteLevel(ConversionState* pass, int index) {
    LevelSegment* segment = &pass->segments->entries[index];
    if (pass->saveResult == PakResult::Ok && pass->toFolder) {
        pass->saveResult = WriteLevelFile(pass, index);
        if (pass->saveResult != PakResult::Ok) pass->failedLevel = index;
    } else if (pass->saveResult == PakResult::Ok) {
        pass->saveResult = AddLevelEntry(pass, index);
        // A caller's stream gets each entry as soon as it is written.
        if (pass->saveResult == PakResult::Ok && pass->out == pass->target->positioned &&
            !FlushOut(pass->out))
            pass->saveResult = PakResult::WriteFailed;
    }
    segment->firstBlock = nullptr;
}

// The writer thread: writes each level handed over until told to stop.
static void WriterLoop(ConversionState* pass) {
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
static void StartWriter(ConversionState* pass) {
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
static void AwaitWriter(ConversionState* pass) {
    LevelWriter* writer = pass->writer;
    if (!writer) return;
    std::unique_lock<std::mutex> hold(writer->lock);
    writer->changed.wait(hold, [&] { return writer->pending < 0; });
}

// Hands level index to the writer once the one before it is written.
static void HandToWriter(ConversionState* pass, int index) {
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
static void StopWriter(ConversionState* pass) {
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

// Sink that takes every byte and keeps none.
static size_t DiscardingSink(void*, const uint8_t*, size_t size) {
    return size;
}

// True when levels are written as they finish (not kept to the end).
static bool WritesLevels(const ConversionState* pass) {
    return pass->out || pass->toFolder;
}

// Rewrites level index in a plain protocol when it carries FTE's extensions
// (--plain), noting the rewrite; a level not held whole is refused. False
// when the split fails for it.
static bool RewritePlainLevel(ConversionState* pass, int index, bool spilled) {
    LevelSegment* segment = &pass->segments->entries[index];
    PlainRewrite rewrite{};
    rewrite.result = PlainResult::Untouched;
    if (segment->fte && spilled) {
        rewrite.result = PlainResult::Unsupported;
        rewrite.reason = "the level is too large to hold in memory";
    } else if (NoSplitFailure(pass)) {
        rewrite = RewriteLevelPlain(segment);
    }
    if (segment->demoName) rewrite.level = segment->demoName;
    std::vector<PlainRewrite>* rewrites = pass->plainRewrites;
    if (rewrites) {
        if (rewrites->size() <= (size_t)index) rewrites->resize((size_t)index + 1);
        (*rewrites)[index] = rewrite;
    }
    if (rewrite.result == PlainResult::NoMemory) {
        NoteSplitError(pass, &pass->finishError, SplitResult::NoMemory);
        return false;
    }
    if (rewrite.result == PlainResult::Unsupported) {
        NoteSplitError(pass, &pass->finishError, SplitResult::PlainRefused);
        return false;
    }
    return true;
}

// Rewrites level index, which hands over to the demo named next (null for
// the last level; endsRecording when it is the last level of its demo), and
// hands it to the writer. True when it was handed over.
static bool CompleteLevel(ConversionState* pass, int index, const char* next, bool endsRecording) {
    LevelSegment* segment = &pass->segments->entries[index];
    // A level saved to play alone ends as the last level does.
    if (pass->target && pass->target->levelsAlone) next = nullptr;
    LevelSpill* spill = &pass->spills[index];
    if (pass->plain && !RewritePlainLevel(pass, index, spill->spilled)) return false;
    if (spill->spilled) {
        // Rewritten as it is written; a listing writes it nowhere for its time.
        spill->next = next;
        spill->endsRecording = endsRecording;
        if (!NoSplitFailure(pass)) return false;
        if (WritesLevels(pass)) {
            HandToWriter(pass, index);
            return true;
        }
        OutStream nowhere;
        if (!OpenOutSink(&nowhere, DiscardingSink, nullptr, 0) ||
            WriteLevelDemo(pass, index, &nowhere) != WriteDemoResult::Ok)
            NoteSplitError(pass, &pass->finishError, SplitResult::NoMemory);
        CloseOut(&nowhere);
        return false;
    }
    if (NoSplitFailure(pass) && FinishSegment(segment, next, endsRecording) != WriteDemoResult::Ok)
        NoteSplitError(pass, &pass->finishError, SplitResult::NoMemory);
    // Blocks the rewriting released lie among this level's; none may be
    // taken for a later level, whose memory is given back later.
    ForgetReleasedBlocks(segment->pool);
    if (pass->holdWhole) return false;
    if (!NoSplitFailure(pass) || !WritesLevels(pass)) {
        segment->firstBlock = nullptr;
        return false;
    }
    HandToWriter(pass, index);
    return true;
}

// Takes a level starting at block into the table, names it, and completes
// the level before it, which hands over to it. True when that level was
// handed to the writer.
static bool StartLevel(ConversionState* pass, DemoBlock* block, const char* mapName) {
    // Finding levels stops at its first failure, naming them at its own.
    if (pass->findError != SplitResult::Ok) return false;
    if (pass->count == kSegmentTableSize) {
        NoteSplitError(pass, &pass->findError, SplitResult::TooManyLevels);
        return false;
    }
    LevelSegment* segment = &pass->segments->entries[pass->count++];
    TakeCdTrack(segment, pass->demo);
    segment->firstBlock = block;
    segment->pool = pass->demo->pool;
    segment->mapName = CopyText(mapName);
    segment->fte = LevelHasFteExtensions(block);
    if (!segment->mapName) {
        NoteSplitError(pass, &pass->findError, SplitResult::NoMemory);
        return false;
    }
    if (pass->nameError != SplitResult::Ok) return false;
    NoteSplitError(pass, &pass->nameError, NameSegment(segment, &pass->taken));
    if (pass->nameError != SplitResult::Ok) return false;
    int before = pass->count - 2;
    return before >= 0 &&
           CompleteLevel(pass, before, segment->demoName, before < pass->demoFirstLevel);
}

// Gives a level the game time its svc_time messages span, and what its
// intermission screen shows (no memory for the player's name fails the split).
static void SetLevelLength(ConversionState* pass, LevelSegment* segment, const LevelClock* clock) {
    float length = clock->lastTime - clock->firstTime;
    segment->hasLength = clock->times >= 2 && std::isfinite(length) && length >= 0;
    segment->length = segment->hasLength ? length : 0;
    if (!TakeLevelTally(clock, segment) && pass->findError == SplitResult::Ok)
        NoteSplitError(pass, &pass->findError, SplitResult::NoMemory);
}

// Gives back the records of the demos before the one being read: none of
// their levels is used any more once the writer is through.
static void ReleaseEarlierRecords(ConversionState* pass) {
    AwaitWriter(pass);
    for (int i = 0; i < pass->recordCount - 1; i++) {
        if (pass->records[i]) DestroyDemo(pass->records[i]);
        pass->records[i] = nullptr;
    }
    pass->heldBefore = 0;
}

// Gives back everything read before last, the reader's newest block (kept
// with the newest piece of each storage), which becomes the only block of
// the demo's list still in memory and the mark of the level in hand.
static void DropBefore(ConversionState* pass, DemoBlock* last) {
    last->prev = nullptr;
    pass->demo->firstBlock = last;
    pass->levelMarks = MarksOf(last, pass->stream);
    const void* live[kMarkedPlaces + 3];
    MarkedPlaces(pass->levelMarks, live);
    NewestPlaces(pass->demo->pool, live + kMarkedPlaces);
    ReleaseReadBefore(pass->demo->pool, live, kMarkedPlaces + 3);
}

// A spool that cannot be written fails the run: its save, or for a listing
// the level's rewriting.
static void SpoolFailed(ConversionState* pass) {
    if (!WritesLevels(pass)) {
        NoteSplitError(pass, &pass->finishError, SplitResult::NoMemory);
        return;
    }
    if (pass->saveResult != PakResult::Ok) return;
    pass->saveResult = PakResult::WriteFailed;
    int reason = pass->spool.stream.systemError;
    pass->saveError = std::error_code(reason ? reason : EIO, std::generic_category());
    if (pass->toFolder) pass->failedLevel = pass->spilling;
}

// Takes the blocks from from on, up to and without stop, into the level
// being spilled: written to the spool for a demo that cannot be read again,
// counted either way. False when the spool fails.
static bool SpillBlocks(ConversionState* pass, DemoBlock* from, const DemoBlock* stop) {
    bool spooled = !CanReread(pass->reread);
    for (DemoBlock* b = from; b && b != stop; b = b->next) {
        if (spooled && WriteDemoBlock(b, &pass->spool.stream) != WriteDemoResult::Ok) return false;
        pass->spilledEnd += kBlockHeaderSize + (int64_t)b->length;
    }
    return true;
}

// Starts dropping the blocks of the level in hand as they are read (last
// is the newest): the level is read again from the demo's file when it is
// written, or, when the demo cannot be read again, from the spool its
// blocks go to first. Without a spool the level stays held.
static void StartSpill(ConversionState* pass, DemoBlock* last) {
    int index = pass->count - 1;
    LevelSegment* segment = &pass->segments->entries[index];
    LevelSpill* spill = &pass->spills[index];
    if (!CanReread(pass->reread)) {
        // The writer is through, so the spool of a level before is done with.
        bool ready = kSpoolLevels && (pass->spool.path.empty() ? OpenScratch(&pass->spool, nullptr)
                                                               : EmptyScratch(&pass->spool));
        if (!ready) {
            pass->budget = SIZE_MAX;
            return;
        }
        spill->where.source = DemoRereader{pass->spool.path};
        spill->where.start = 0;
    } else {
        spill->where.source = pass->reread;
        spill->where.start = pass->levelStart;
    }
    spill->where.protocol = pass->levelProtocol;
    spill->spilled = true;
    pass->spilling = index;
    pass->spilledEnd = spill->where.start;
    if (!SpillBlocks(pass, segment->firstBlock, last->next)) SpoolFailed(pass);
    segment->firstBlock = nullptr;
    pass->spilledUpTo = last;
    DropBefore(pass, last);
}

// Takes the blocks read since into the level being spilled, and drops them.
static void ContinueSpill(ConversionState* pass, DemoBlock* last) {
    if (last == pass->spilledUpTo) return;
    if (!SpillBlocks(pass, pass->spilledUpTo->next, last->next)) SpoolFailed(pass);
    pass->spilledUpTo = last;
    DropBefore(pass, last);
}

// Ends the level being spilled in front of stop (the block starting the
// next level; null: the demo's end).
static void EndSpill(ConversionState* pass, const DemoBlock* stop) {
    if (pass->spilling < 0) return;
    if (!SpillBlocks(pass, pass->spilledUpTo->next, stop)) SpoolFailed(pass);
    if (!CanReread(pass->reread) && !FlushOut(&pass->spool.stream)) SpoolFailed(pass);
    pass->spills[pass->spilling].where.end = pass->spilledEnd;
    pass->spilling = -1;
    pass->spilledUpTo = nullptr;
}

// Moves an archive held whole for a target taken front to back into a
// spool, the levels finished so far first, so that from now on levels are
// written as they finish. False when the levels must stay held (kept for
// the caller, or no spool to be had).
static bool SpoolArchive(ConversionState* pass) {
    if (pass->target->keep) return false;
    if (!OpenScratch(&pass->pakSpool, nullptr)) {
        pass->budget = SIZE_MAX;
        return false;
    }
    pass->holdWhole = false;
    pass->pakSpooled = true;
    pass->out = &pass->pakSpool.stream;
    if (!BeginPak(pass->out)) pass->saveResult = PakResult::WriteFailed;
    // Every level but the one in hand is finished.
    if (NoSplitFailure(pass))
        for (int i = 0; i + 1 < pass->count; i++) WriteLevel(pass, i);
    if (pass->count > pass->demoFirstLevel) ReleaseEarlierRecords(pass);
    if (pass->saveResult == PakResult::Ok) StartWriter(pass);
    return true;
}

// The memory the demo being read holds, with what rewriting the level in
// hand will add to it.
static size_t LevelInHandBytes(const ConversionState* pass) {
    uint64_t texts = pass->textBytes - pass->levelTextFrom;
    return PoolBytesReserved(pass->demo->pool) + (size_t)(texts * 17);
}

// Told of the reader's last block between batches: keeps the memory of the
// levels in hand within the budget.
static void OnBlocksRead(DemoBlock* last, uint64_t textBytes, void* context) {
    ConversionState* pass = (ConversionState*)context;
    pass->textBytes = textBytes;
    if (pass->spilling >= 0) {
        ContinueSpill(pass, last);
        return;
    }
    if (pass->budget == SIZE_MAX || pass->heldBefore + LevelInHandBytes(pass) <= pass->budget)
        return;
    if (pass->holdWhole && !SpoolArchive(pass)) return;
    // Once the level handed over is written, only the level in hand counts.
    AwaitWriter(pass);
    // Blocks in front of the demo's first level, or of a run that fails,
    // are never used.
    if (pass->count == pass->demoFirstLevel || !NoSplitFailure(pass)) {
        DropBefore(pass, last);
        return;
    }
    ReleaseBeforeMarks(pass->demo->pool, pass->levelMarks);
    if (LevelInHandBytes(pass) > pass->budget) StartSpill(pass, last);
}

// Told of each block holding a server-info as it is read: a block that
// starts a level ends the one before it, and everything read before it is
// done with.
static void OnServerInfoBlock(DemoBlock* block, LevelClock* clock, void* context) {
    ConversionState* pass = (ConversionState*)context;
    char mapName[kDemoStringBuffer];
    if (!FindLevelMapName(block, mapName)) return;
    // A level being spilled ends in front of this block.
    EndSpill(pass, block);
    pass->levelTextFrom = pass->textBytes;
    pass->levelStart = InPosition(pass->stream) - kBlockHeaderSize - (int64_t)block->length;
    pass->levelProtocol = block->protocol;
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
    LevelMarks marks = MarksOf(block, pass->stream);
    bool handedOver = StartLevel(pass, block, mapName);
    if (pass->holdWhole) {
        // Nothing is given back: the whole demo is saved at the end.
    } else if (firstOfDemo) {
        // The earlier demos' last level is written: their memory goes, and
        // what lies in front of this block.
        ReleaseEarlierRecords(pass);
        ReleaseBeforeMarks(pass->demo->pool, marks);
    } else if (handedOver) {
        // The level before this one is being written: what lies in front
        // of it goes.
        ReleaseBeforeMarks(pass->demo->pool, pass->levelMarks);
    } else {
        // No level is being written once the writer is through: what lies
        // in front of this block goes.
        AwaitWriter(pass);
        ReleaseBeforeMarks(pass->demo->pool, marks);
    }
    pass->levelMarks = marks;
    size_t held = PoolBytesReserved(pass->demo->pool);
    if (held > pass->mostPoolBytes) pass->mostPoolBytes = held;
}

// Tells the caller's progress function the position over all the demos.
static void RelayProgress(int64_t position, void* context) {
    ConversionState* pass = (ConversionState*)context;
    pass->progress(pass->bytesBefore + position, pass->progressContext);
}

// Reads demo index from stream through the hook, into a record of its own.
// Fills result's read, readError, protocol, failOffset, demoBytes and
// damage. When salvaging, a damaged block behind a level start of the
// demo's own ends the demo: the blocks in front of it are converted as a
// whole demo.
static void ReadNextDemo(ConversionState* pass, InStream* stream, int index,
                         OnePassResult* result) {
    DemoRecord* demo = CreateDemo();
    if (!demo) {
        result->read = ReadResult::NoMemory;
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
    pass->textBytes = pass->levelTextFrom = 0;
    DemoReading reading;
    reading.serverInfoHook = OnServerInfoBlock;
    reading.blockHook = OnBlocksRead;
    reading.hookContext = pass;
    result->read = ReadDemoInto(stream, demo, &reading);
    result->protocol = reading.protocol;
    const int64_t failOffset = reading.failOffset;
    const int64_t damagedAt = reading.damagedAt;
    const LevelClock& clock = reading.clock;
    // The demo's last level, when spilled, ends with its last block read.
    EndSpill(pass, nullptr);
    int levels = pass->count - pass->demoFirstLevel;
    if (levels > 0) SetLevelLength(pass, &pass->segments->entries[pass->count - 1], &clock);
    if (result->read == ReadResult::Failed)
        result->readError = std::error_code(stream->systemError, std::generic_category());
    result->failOffset = failOffset;
    result->demoBytes = stream->size;
    if (damagedAt >= 0 && pass->salvage && levels > 0) {
        try {
            result->salvaged.push_back({index, damagedAt, failOffset, stream->size, levels});
            result->read = ReadResult::Ok;
        } catch (const std::bad_alloc&) {
            result->read = ReadResult::NoMemory;
        }
    } else if (damagedAt >= 0) {
        result->damagedAt = damagedAt;
        result->levelsBeforeDamage = levels;
    }
    // A demo without a level would make an archive or folder of nothing;
    // past the table's last level no level is taken, and the run fails for
    // that.
    if (result->read == ReadResult::Ok && levels == 0 && pass->findError == SplitResult::Ok)
        result->read = ReadResult::NoLevel;
    pass->bytesBefore += stream->size >= 0 ? stream->size : InPosition(stream);
    pass->heldBefore += PoolBytesReserved(demo->pool);
}

// Reads the demos in order through the hook, then completes the last level
// and the archive. Fills result's read fields, failedDemo and split.
static void RunPass(ConversionState* pass, const DemoInputs* inputs, int* firstLevels,
                    OnePassResult* result) {
    for (int i = 0; i < inputs->count; i++) {
        if (firstLevels) firstLevels[i] = pass->count;
        std::error_code openError;
        pass->reread = DemoRereader{};
        InStream* stream = inputs->open(i, &pass->reread, &openError, inputs->context);
        if (!stream) {
            result->read = ReadResult::CannotOpen;
            result->readError = openError;
            result->demoBytes = -1;
            result->failedDemo = i;
            StopWriter(pass);
            return;
        }
        ReadNextDemo(pass, stream, i, result);
        if (inputs->close) inputs->close(i, stream, inputs->context);
        if (result->read != ReadResult::Ok) {
            result->failedDemo = i;
            StopWriter(pass);
            return;
        }
    }
    // After a failed split the last level may lie in a demo's record given
    // back already (levels past the table's end are not taken): nothing is
    // completed then.
    if (pass->count > 0 && NoSplitFailure(pass))
        CompleteLevel(pass, pass->count - 1, nullptr, true);
    StopWriter(pass);
    result->split = pass->findError != SplitResult::Ok ? pass->findError : pass->nameError;
    if (result->split == SplitResult::Ok) result->split = pass->finishError;
    if (result->split != SplitResult::Ok) result->failedDemo = pass->errorDemo;
    if (pass->pakSpooled) pass->pakBytes = OutPosition(pass->out) + kPakEntrySize * pass->count;
    if (result->split == SplitResult::Ok && pass->out && pass->saveResult == PakResult::Ok)
        pass->saveResult =
            EndPak(pass->out, pass->segments, pass->offsets, pass->sizes, pass->count);
}

// Saves the whole demo's levels into a target held back until now: a device
// or pipe by its name, or an open stream. Returns the archive writer's result.
static PakResult SaveHeldWhole(const ArchiveTarget* archive, const SegmentTable* segments,
                               int count, std::error_code* error) {
    if (!archive->stream) return WritePak(segments, archive->path, count, error);
    PakResult result = WritePakStream(segments, archive->stream, count);
    if (result != PakResult::Ok)
        *error = std::error_code(archive->stream->systemError, std::generic_category());
    return result;
}

// Sends the spooled archive to the target that takes it front to back.
// Returns the archive writer's result.
static PakResult SendSpooledArchive(ConversionState* pass) {
    const ArchiveTarget* archive = pass->target;
    ScratchFile* spool = &pass->pakSpool;
    if (archive->stream) {
        bool sent = CopyScratch(spool, pass->pakBytes, archive->stream) == WriteDemoResult::Ok &&
                    FlushOut(archive->stream);
        if (sent) return PakResult::Ok;
        int reason = archive->stream->failed ? archive->stream->systemError : EIO;
        pass->saveError = std::error_code(reason, std::generic_category());
        return PakResult::WriteFailed;
    }
    PakSave save;
    PakResult result = OpenPakSave(&save, archive->path, &pass->saveError);
    if (result != PakResult::Ok) return result;
    if (CopyScratch(spool, pass->pakBytes, &save.stream) != WriteDemoResult::Ok)
        result = PakResult::WriteFailed;
    return ClosePakSave(&save, result, &pass->saveError);
}

// Opens where finished levels go: the archive file's save, the caller's
// positioned stream, or the folder (made when missing; madeFrom receives
// the outermost folder made). The first failure is kept in the pass, to be
// reported once reading and splitting succeed.
static void OpenLevelOutput(ConversionState* pass, std::filesystem::path* madeFrom) {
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
        if (pass->saveResult == PakResult::Ok) pass->out = &pass->save->stream;
    }
    if (pass->out && !BeginPak(pass->out)) pass->saveResult = PakResult::WriteFailed;
    if (pass->saveResult != PakResult::Ok) pass->out = nullptr;
}

// Puts the folder's level files in place when the conversion made every
// level (made) and every name may be taken, all or nothing, or removes
// them all; the folders this run made (from madeFrom in) go after a
// failure. Returns the save's result.
static PakResult PlaceLevelFiles(ConversionState* pass, bool made,
                                 const std::filesystem::path& madeFrom) {
    PakResult result = made ? pass->saveResult : PakResult::WriteFailed;
    // A level the save failed on may have a file that never opened.
    int count = 0;
    for (int i = 0; i < pass->count; i++)
        if (pass->levelFiles[i]) pass->levelFiles[count++] = pass->levelFiles[i];
    if (result == PakResult::Ok && count < pass->count) result = PakResult::WriteFailed;
    int failed = -1;
    result = PlaceLevelSet(pass->target, pass->levelFiles, count, result == PakResult::Ok, &failed,
                           &pass->saveError);
    if (made && pass->saveResult == PakResult::Ok && result != PakResult::Ok) {
        pass->saveResult = result;
        pass->failedLevel = failed;
    }
    for (int i = 0; i < count; i++) {
        delete pass->levelFiles[i];
        pass->levelFiles[i] = nullptr;
    }
    ForgetMadeFolders(pass->target, madeFrom, result != PakResult::Ok);
    return made ? pass->saveResult : result;
}

// Ends the save once every demo is read (made: read and split whole): the
// archive file closed and put in place, the folder's set placed, the
// spooled or held archive sent; result receives the save's outcome.
static void FinishSave(ConversionState* pass, bool made, bool keep,
                       const std::filesystem::path& madeFrom, OnePassResult* result) {
    const ArchiveTarget* archive = pass->target;
    PakSave* save = pass->save;
    if (save && save->open)
        pass->saveResult =
            ClosePakSave(save, made ? pass->saveResult : PakResult::WriteFailed, &pass->saveError);
    if (pass->toFolder) pass->saveResult = PlaceLevelFiles(pass, made, madeFrom);
    if (made && (save || pass->toFolder || (archive && archive->positioned)))
        result->save = pass->saveResult;
    if (made && pass->toFolder && pass->saveResult != PakResult::Ok)
        result->failedLevel = pass->failedLevel;
    if (made && pass->pakSpooled)
        result->save =
            pass->saveResult == PakResult::Ok ? SendSpooledArchive(pass) : pass->saveResult;
    if (made && pass->holdWhole && !keep)
        result->save = SaveHeldWhole(archive, pass->segments, pass->count, &pass->saveError);
    RemoveScratch(&pass->pakSpool);
    RemoveScratch(&pass->spool);
    result->saveError = pass->saveError;
}

// Gives back the demos' records, and with them the levels' blocks, unless
// they are kept (the record then goes to the target's keep); after a failed
// read or split (not made) no level is left in the table at all.
static void GiveBackLevels(ConversionState* pass, bool kept, bool made) {
    SegmentTable* segments = pass->segments;
    if (!kept)
        for (int i = 0; i < pass->count; i++) segments->entries[i].firstBlock = nullptr;
    if (!made) EmptySegments(segments, pass->count);
    for (int i = 0; i < pass->recordCount; i++) {
        if (kept)
            *pass->target->keep = pass->records[i];
        else if (pass->records[i])
            DestroyDemo(pass->records[i]);
    }
}

// Converts the demos of inputs, in order, in one pass each.
void ConvertDemoInputs(const DemoInputs* inputs, const ConversionRequest* request, int* count,
                       OnePassResult* result) {
    const ArchiveTarget* archive = request->archive;
    SegmentTable* segments = request->segments;
    int streamCount = inputs->count;
    *result = OnePassResult{};
    result->failedDemo = -1;
    result->failedLevel = -1;
    *count = 0;
    ConversionState* pass = new (std::nothrow) ConversionState{};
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
        result->read = ReadResult::NoMemory;
        result->failedDemo = 0;
        result->demoBytes = -1;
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
    pass->progress = request->progress;
    pass->progressContext = request->progressContext;
    pass->salvage = request->salvage;
    pass->spilling = -1;
    pass->budget = keep ? SIZE_MAX : inputs->memoryBudget ? inputs->memoryBudget : kMemoryBudget;
    pass->plain = inputs->plain;
    pass->plainRewrites = inputs->plainRewrites;
    pass->spool.notice = inputs->temporaryNotice;
    pass->spool.noticeContext = inputs->noticeContext;
    if (archive) {
        pass->pakSpool.notice = archive->temporaryNotice;
        pass->pakSpool.noticeContext = archive->noticeContext;
    }
    std::filesystem::path madeFrom;
    if (save || toFolder || (archive && archive->positioned)) OpenLevelOutput(pass, &madeFrom);
    if (WritesLevels(pass) && pass->saveResult == PakResult::Ok) StartWriter(pass);

    RunPass(pass, inputs, request->firstLevels, result);

    bool made = result->read == ReadResult::Ok && result->split == SplitResult::Ok;
    FinishSave(pass, made, keep, madeFrom, result);
    result->mostPoolBytes = pass->mostPoolBytes;
    for (int i = 0; i < pass->count; i++) result->spilledLevels += pass->spills[i].spilled;
    *count = made ? pass->count : 0;
    GiveBackLevels(pass, made && keep, made);
    delete[] records;
    delete save;
    delete pass;
}

// Hands out the streams of ConvertDemoStreams, open already.
static InStream* OpenGivenStream(int index, DemoRereader*, std::error_code*, void* context) {
    return ((InStream* const*)context)[index];
}

// Converts the demos read from streams, in order, in one pass each.
void ConvertDemoStreams(InStream* const* streams, int streamCount, const ConversionRequest* request,
                        int* count, OnePassResult* result) {
    DemoInputs inputs;
    inputs.count = streamCount;
    inputs.open = OpenGivenStream;
    inputs.context = (void*)streams;
    if (request->archive) {
        inputs.temporaryNotice = request->archive->temporaryNotice;
        inputs.noticeContext = request->archive->noticeContext;
    }
    ConvertDemoInputs(&inputs, request, count, result);
}

// Converts the demo read from stream in one pass.
void ConvertDemoStream(InStream* stream, const ArchiveTarget* archive, SegmentTable* segments,
                       int* count, ProgressCallback progress, void* progressContext,
                       OnePassResult* result, bool salvage) {
    ConversionRequest request;
    request.archive = archive;
    request.segments = segments;
    request.progress = progress;
    request.progressContext = progressContext;
    request.salvage = salvage;
    ConvertDemoStreams(&stream, 1, &request, count, result);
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
        result->read = ReadResult::CannotOpen;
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
