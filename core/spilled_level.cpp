// Levels too large to hold: their blocks are read again from the demo's
// file (or from a spool they were written to as read) when the level is
// written, a window at a time, and rewritten window by window exactly as
// FinishSegment rewrites a level held whole. Also the scratch files of the
// system's temporary folder that spooling writes.

#include "spilled_level.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <system_error>

#include "demo_format.h"
#include "demo_reader.h"
#include "demo_writer.h"
#include "segment_rewriter.h"

// Bytes of blocks read again at a time.
constexpr size_t kSpillWindow = (size_t)4 << 20;

// Room for one block as written: its header, its longest length, and the
// chaining command a reconnect may grow by.
constexpr size_t kHeldBlockBytes = kBlockHeaderSize + kMaxBlockLength + 128;

// A block written into memory, held back until the blocks behind it tell
// whether the level's end rewrites it.
struct HeldBlock {
    uint8_t bytes[kHeldBlockBytes];
    size_t size;
};

// The end of a level needs its last two blocks: the last may make way for
// the hand-over, which takes the view of the one before it.
constexpr int kHeldBlocks = 2;

// Where a spilled level is written from.
struct SpillWriter {
    OutStream* out;
    HeldBlock* held;  // a ring of kHeldBlocks
    int heldFirst;    // the oldest held block's place in the ring
    int heldCount;
};

// The held block n places behind the oldest.
static HeldBlock* Held(SpillWriter* writer, int n) {
    return &writer->held[(writer->heldFirst + n) % kHeldBlocks];
}

// Sink that fills a held block; refuses what would not fit.
static size_t HeldSink(void* context, const uint8_t* data, size_t size) {
    HeldBlock* held = (HeldBlock*)context;
    if (size > kHeldBlockBytes - held->size) return 0;
    std::memcpy(held->bytes + held->size, data, size);
    held->size += size;
    return size;
}

// Writes the oldest held block out and drops it. False on failure.
static bool WriteOldestHeld(SpillWriter* writer) {
    HeldBlock* oldest = Held(writer, 0);
    if (!WriteBytes(writer->out, oldest->bytes, oldest->size)) return false;
    writer->heldFirst = (writer->heldFirst + 1) % kHeldBlocks;
    writer->heldCount--;
    return true;
}

// Holds back one block as it is written, writing out the oldest held one
// when there is no room. 0, -3 or -4.
static WriteDemoResult HoldBlock(SpillWriter* writer, const DemoBlock* block) {
    if (writer->heldCount == kHeldBlocks && !WriteOldestHeld(writer))
        return WriteDemoResult::Failed;
    HeldBlock* held = Held(writer, writer->heldCount);
    held->size = 0;
    OutStream into;
    if (!OpenOutSink(&into, HeldSink, held, 0)) return WriteDemoResult::NoMemory;
    WriteDemoResult result = WriteDemoBlock(block, &into);
    bool whole = CloseOut(&into);
    if (result == WriteDemoResult::Ok && !whole) result = WriteDemoResult::Inconsistent;
    if (result == WriteDemoResult::Ok) writer->heldCount++;
    return result;
}

// Holds back a block made anew: one message of code with size payload
// bytes, under the given view angles (12 bytes as stored). 0 or -4.
static WriteDemoResult HoldMadeBlock(SpillWriter* writer, int code, const void* payload,
                                     size_t size, const uint8_t* angles) {
    if (writer->heldCount == kHeldBlocks && !WriteOldestHeld(writer))
        return WriteDemoResult::Failed;
    HeldBlock* held = Held(writer, writer->heldCount++);
    uint32_t length = (uint32_t)size + 1;
    uint8_t* p = held->bytes;
    PutWord(p, length);
    if (angles)
        std::memcpy(p + 4, angles, 12);
    else
        std::memset(p + 4, 0, 12);
    p[kBlockHeaderSize] = (uint8_t)code;
    if (size) std::memcpy(p + kBlockHeaderSize + 1, payload, size);
    held->size = kBlockHeaderSize + (size_t)length;
    return WriteDemoResult::Ok;
}

// True when a held block holds exactly one svc_disconnect.
static bool HeldIsDisconnect(const HeldBlock* held) {
    return held->size == kBlockHeaderSize + 1 && WordAt(held->bytes) == 1 &&
           held->bytes[kBlockHeaderSize] == kSvcDisconnect;
}

// The rewriting of a spilled level as it goes from window to window.
struct SpillRewrite {
    char command[kCommandBuffer];
    bool chained;
    // The next level is the recording's own: the blocks behind the one that
    // hands over belong to no level and are not written.
    bool dropAfterHandOver;
    RecordedTime time;
};

// Rewrites the blocks of one window as FinishSegment's walk does and holds
// each that stays. 0, -3, -4 or -5.
static WriteDemoResult RewriteWindow(LevelSegment* window, SpillRewrite* rewrite,
                                     SpillWriter* writer) {
    DemoBlock* block = window->firstBlock;
    while (block) {
        DemoBlock* nextBlock = block->next;
        bool behindHandOver = rewrite->dropAfterHandOver && rewrite->chained;
        bool removed = false;
        if (!block->noRewrittenTexts) {
            DemoMessage* first;
            if (BlockMessages(window->pool, block, &first) != ReadResult::Ok)
                return WriteDemoResult::NoMemory;
            DropGrenadeNotices(window, block, &removed);
            if (!removed) {
                if (!rewrite->chained)
                    rewrite->chained = ChainNextDemo(window, block, rewrite->command);
                FindRecordedTime(block, &rewrite->time);
            }
        }
        if (!removed && !behindHandOver && block->length > 0) {
            WriteDemoResult result = HoldBlock(writer, block);
            if (result != WriteDemoResult::Ok) return result;
        }
        block = nextBlock;
    }
    return WriteDemoResult::Ok;
}

// Ends the level as FinishSegment does: the hand-over to another
// recording's level when it has no reconnect, then the lone disconnect;
// then writes every block still held. 0 or -4.
static WriteDemoResult EndSpilledLevel(SpillWriter* writer, const SpillRewrite* rewrite,
                                       const char* next, bool endsRecording) {
    if (next && endsRecording && !rewrite->chained) {
        if (writer->heldCount > 0 && HeldIsDisconnect(Held(writer, writer->heldCount - 1)))
            writer->heldCount--;
        const uint8_t* angles =
            writer->heldCount > 0 ? Held(writer, writer->heldCount - 1)->bytes + 4 : nullptr;
        uint8_t view[12] = {};
        if (angles) std::memcpy(view, angles, sizeof view);
        if (HoldMadeBlock(writer, kSvcStuffText, rewrite->command,
                          std::strlen(rewrite->command) + 1, view) != WriteDemoResult::Ok)
            return WriteDemoResult::Failed;
    }
    if ((writer->heldCount == 0 || !HeldIsDisconnect(Held(writer, writer->heldCount - 1))) &&
        HoldMadeBlock(writer, kSvcDisconnect, nullptr, 0, nullptr) != WriteDemoResult::Ok)
        return WriteDemoResult::Failed;
    while (writer->heldCount > 0)
        if (!WriteOldestHeld(writer)) return WriteDemoResult::Failed;
    return WriteDemoResult::Ok;
}

// Reads the level's blocks again window by window, rewriting and writing
// each. 0, -3, -4, -5 or -6.
static WriteDemoResult WriteSpilledBlocks(const SpilledLevel* spill, InStream* stream,
                                          SpillRewrite* rewrite, SpillWriter* writer) {
    BlockScratch* scratch = (BlockScratch*)std::malloc(sizeof(BlockScratch));
    if (!scratch) return WriteDemoResult::NoMemory;
    DemoProtocol protocol = UnpackProtocol(spill->protocol);
    WriteDemoResult result = WriteDemoResult::Ok;
    bool first = true;
    while (result == WriteDemoResult::Ok && InPosition(stream) < spill->end) {
        DemoRecord* record = CreateDemo();
        if (!record) {
            result = WriteDemoResult::NoMemory;
            break;
        }
        LevelSegment window{};
        window.pool = record->pool;
        ReadResult read =
            ReadBlockWindow(stream, &window, &protocol, spill->end, kSpillWindow, scratch);
        if (read == ReadResult::NoMemory)
            result = WriteDemoResult::NoMemory;
        else if (read != ReadResult::Ok)
            result = WriteDemoResult::RereadFailed;
        // The level leads with a no-op, as FinishSegment makes it.
        if (result == WriteDemoResult::Ok && first && window.firstBlock &&
            FirstMessageCode(window.firstBlock) != kSvcNop)
            result = HoldMadeBlock(writer, kSvcNop, nullptr, 0, nullptr);
        first = false;
        if (result == WriteDemoResult::Ok) result = RewriteWindow(&window, rewrite, writer);
        DestroyDemo(record);
    }
    std::free(scratch);
    return result;
}

// A caller's reader of any part, read in order from an offset on.
struct PositionalReader {
    long long (*readAt)(void* buffer, size_t size, long long offset, void* context);
    void* context;
    long long offset;
};

// Reads on from the reader's offset.
static long long ReadOnFrom(void* buffer, size_t size, void* context) {
    PositionalReader* reader = (PositionalReader*)context;
    long long got = reader->readAt(buffer, size, reader->offset, reader->context);
    if (got > 0) reader->offset += got;
    return got;
}

// Opens a stream over the spilled level's source at its start. False when
// it cannot be opened or sought.
static bool OpenSpilled(InStream* stream, const SpilledLevel* spill, PositionalReader* reader) {
    if (spill->source.readAt) {
        *reader = {spill->source.readAt, spill->source.context, spill->start};
        if (!OpenInSource(stream, ReadOnFrom, reader, -1)) return false;
        stream->baseOffset = spill->start;
        return true;
    }
    return OpenInFile(stream, spill->source.file) && SeekIn(stream, spill->start);
}

// Writes a spilled level, read again from its source.
WriteDemoResult WriteSpilledLevel(LevelSegment* segment, const SpilledLevel* spill,
                                  const char* next, bool endsRecording, OutStream* out,
                                  std::error_code* error) {
    SpillRewrite rewrite{};
    if (next)
        std::snprintf(rewrite.command, sizeof rewrite.command, "playdemo %s\n", next);
    else
        std::snprintf(rewrite.command, sizeof rewrite.command, "disconnect\n");
    rewrite.dropAfterHandOver = next && !endsRecording;
    SpillWriter writer{};
    writer.out = out;
    writer.held = new (std::nothrow) HeldBlock[kHeldBlocks];
    if (!writer.held) return WriteDemoResult::NoMemory;
    InStream stream;
    PositionalReader reader;
    errno = 0;
    WriteDemoResult result = WriteDemoResult::Ok;
    if (!OpenSpilled(&stream, spill, &reader)) {
        if (error && errno) *error = std::error_code(errno, std::generic_category());
        result = WriteDemoResult::RereadFailed;
    }
    if (result == WriteDemoResult::Ok && !WriteCdTrackLine(segment, out))
        result = WriteDemoResult::Failed;
    if (result == WriteDemoResult::Ok)
        result = WriteSpilledBlocks(spill, &stream, &rewrite, &writer);
    // A file that reads differently now is an input error of its own.
    if (result == WriteDemoResult::RereadFailed && error && !*error)
        *error = stream.systemError ? std::error_code(stream.systemError, std::generic_category())
                                    : std::make_error_code(std::errc::io_error);
    CloseIn(&stream);
    if (result == WriteDemoResult::Ok)
        result = EndSpilledLevel(&writer, &rewrite, next, endsRecording);
    if (result == WriteDemoResult::Ok) {
        segment->timeText = RecordedTimeText(&rewrite.time);
        if (rewrite.time.found && !segment->timeText) result = WriteDemoResult::NoMemory;
    }
    delete[] writer.held;
    return result;
}

// ---------------------------------------------------------------- scratch files

// Makes a new empty scratch file in the system's temporary folder.
bool OpenScratch(ScratchFile* scratch, std::error_code* error) {
    namespace fs = std::filesystem;
    std::error_code folderError;
    fs::path folder = fs::temp_directory_path(folderError);
    if (folderError) {
        if (error) *error = folderError;
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[40];
        std::snprintf(name, sizeof name, "quorlan-%08x.tmp", (unsigned)random());
        fs::path candidate = folder / name;
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(candidate, ignored))) continue;
        scratch->path = candidate;
        if (scratch->notice) scratch->notice(candidate, true, scratch->noticeContext);
        errno = 0;
        if (OpenOutFile(&scratch->stream, candidate)) return true;
        if (error) *error = std::error_code(errno ? errno : EIO, std::generic_category());
        if (scratch->notice) scratch->notice(candidate, false, scratch->noticeContext);
        scratch->path.clear();
        return false;
    }
    if (error) *error = std::make_error_code(std::errc::file_exists);
    return false;
}

// Empties the scratch file to be written from its start again.
bool EmptyScratch(ScratchFile* scratch) {
    CloseOut(&scratch->stream);
    return OpenOutFile(&scratch->stream, scratch->path);
}

// Closes and removes the scratch file.
void RemoveScratch(ScratchFile* scratch) {
    if (scratch->path.empty()) return;
    CloseOut(&scratch->stream);
    std::error_code ignored;
    std::filesystem::remove(scratch->path, ignored);
    if (scratch->notice) scratch->notice(scratch->path, false, scratch->noticeContext);
    scratch->path.clear();
}

// Copies the first size bytes of the scratch file to out.
WriteDemoResult CopyScratch(ScratchFile* scratch, int64_t size, OutStream* out) {
    if (!FlushOut(&scratch->stream)) return WriteDemoResult::Failed;
    InStream in;
    if (!OpenInFile(&in, scratch->path)) return WriteDemoResult::Failed;
    int64_t left = size;
    WriteDemoResult result = WriteDemoResult::Ok;
    while (left > 0 && result == WriteDemoResult::Ok) {
        if (in.cur == in.end && !RefillIn(&in)) {
            result = WriteDemoResult::Failed;
            break;
        }
        size_t have = (size_t)(in.end - in.cur);
        size_t take = (int64_t)have < left ? have : (size_t)left;
        if (!WriteBytes(out, in.cur, take)) result = WriteDemoResult::Failed;
        in.cur += take;
        left -= (int64_t)take;
    }
    CloseIn(&in);
    return result;
}
