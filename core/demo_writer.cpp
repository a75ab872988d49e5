// The demo stream writer: a record written back in the demo file format.

#include "demo_writer.h"

#include <cstdio>

#include "demo_format.h"

// Writes a block's header: its length, then its three view angles as they
// are stored, little-endian, as one write. False on failure.
static bool WriteBlockHeader(const DemoBlock* block, OutStream* stream) {
    uint8_t angles[12];
    for (int i = 0; i < 3; i++) PutWord(angles + 4 * i, block->viewAngles[i]);
    return WriteU32(stream, block->length) && WriteBytes(stream, angles, sizeof angles);
}

// True when the block's file bytes lie between begin and end right behind
// the header the writer gives it.
static bool BytesFollowTheirHeader(const DemoBlock* block, uintptr_t begin, uintptr_t end) {
    uintptr_t bytes = (uintptr_t)block->fileBytes;
    if (!block->fileBytes || block->length == 0 || bytes < begin + kBlockHeaderSize ||
        bytes > end || end - bytes < block->length)
        return false;
    const uint8_t* header = block->fileBytes - kBlockHeaderSize;
    return WordAt(header) == block->length && WordAt(header + 4) == block->viewAngles[0] &&
           WordAt(header + 8) == block->viewAngles[1] &&
           WordAt(header + 12) == block->viewAngles[2];
}

// Finds the run of blocks from block on that lie one after the other in a
// buffer the file was read into, each right behind the header the writer
// gives it: those bytes are the blocks exactly as written, so the run goes
// out in one piece, straight from where it was read, with no copy. Returns
// the run's end and, in last, its last block; null when block starts none.
static const uint8_t* FindFileRun(DemoPool* pool, const DemoBlock* block, const DemoBlock** last) {
    const uint8_t* bufferBegin;
    const uint8_t* bufferEnd;
    if (!block->fileBytes || !FindPoolBuffer(pool, block->fileBytes, &bufferBegin, &bufferEnd))
        return nullptr;
    uintptr_t begin = (uintptr_t)bufferBegin;
    uintptr_t end = (uintptr_t)bufferEnd;
    if (!BytesFollowTheirHeader(block, begin, end)) return nullptr;
    const uint8_t* runEnd = block->fileBytes + block->length;
    while (block->next && block->next->fileBytes == runEnd + kBlockHeaderSize &&
           BytesFollowTheirHeader(block->next, begin, end)) {
        block = block->next;
        runEnd = block->fileBytes + block->length;
    }
    *last = block;
    return runEnd;
}

// Writes an edited block: header, then its messages one by one. 0; -3 when
// the messages do not add up to the block's length or a code does not fit a
// byte (the write stops there); -4 when a write fails.
static WriteDemoResult WriteBlockMessages(const DemoBlock* block, OutStream* stream) {
    if (!WriteBlockHeader(block, stream)) return WriteDemoResult::Failed;
    int64_t sum = 0;
    const int32_t length = (int32_t)block->length;
    for (const DemoMessage* m = block->firstMessage; m; m = m->next) {
        if (m->code > 255) return WriteDemoResult::Inconsistent;
        if (!PutByte(stream, (uint8_t)m->code)) return WriteDemoResult::Failed;
        if (m->length != 0 && !WriteBytes(stream, m->payload, (size_t)m->length))
            return WriteDemoResult::Failed;
        sum += m->length + 1;
        if (sum > length) return WriteDemoResult::Inconsistent;
    }
    if (sum != length) return WriteDemoResult::Inconsistent;
    return WriteDemoResult::Ok;
}

// Writes a block that still has its bytes as read from the file: the header
// and those bytes, which are exactly what writing its messages one by one
// would give. 0 or -4.
static WriteDemoResult WriteFileBlock(const DemoBlock* block, OutStream* stream) {
    if (!WriteBlockHeader(block, stream) || !WriteBytes(stream, block->fileBytes, block->length))
        return WriteDemoResult::Failed;
    return WriteDemoResult::Ok;
}

// Writes one block: its header and bytes as read, or message by message.
WriteDemoResult WriteDemoBlock(const DemoBlock* block, OutStream* stream) {
    return block->fileBytes ? WriteFileBlock(block, stream) : WriteBlockMessages(block, stream);
}

// Writes a record's CD-track line: its bytes as read, else cdTrack in
// decimal and a line feed.
bool WriteCdTrackLine(const DemoRecord* record, OutStream* stream) {
    size_t kept = record->cdTrackLineLength;
    if (kept > 0 && kept <= sizeof record->cdTrackLine)
        return WriteBytes(stream, record->cdTrackLine, kept);
    char line[16];
    int n = std::snprintf(line, sizeof line, "%d\n", (int)record->cdTrack);
    return n >= 2 && WriteBytes(stream, line, (size_t)n);
}

// Writes a record or segment as a demo stream: CD-track line, then the blocks.
WriteDemoResult WriteDemo(const DemoRecord* record, OutStream* stream) {
    if (!WriteCdTrackLine(record, stream)) return WriteDemoResult::Failed;
    for (const DemoBlock* block = record->firstBlock; block; block = block->next) {
        // A block emptied by the rewriting is never written.
        if (block->length == 0) continue;
        // Blocks that still lie as they were read go out in runs; any other
        // block as read from the file is its bytes, and an edited one is
        // written message by message.
        const DemoBlock* last;
        if (const uint8_t* runEnd = FindFileRun(record->pool, block, &last)) {
            const uint8_t* runStart = block->fileBytes - kBlockHeaderSize;
            if (!WriteBytes(stream, runStart, (size_t)(runEnd - runStart)))
                return WriteDemoResult::Failed;
            block = last;
            continue;
        }
        WriteDemoResult result =
            block->fileBytes ? WriteFileBlock(block, stream) : WriteBlockMessages(block, stream);
        if (result != WriteDemoResult::Ok) return result;
    }
    return WriteDemoResult::Ok;
}
