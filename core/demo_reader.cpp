// The demo file reader: the CD-track line, then length-prefixed blocks of
// server messages up to the end of the file.

#include <cstdlib>
#include <cstring>

#include "conversion.h"

// Blocks between two progress reports, less one: a report follows every
// 202nd block.
constexpr int kProgressEvery = 200;

// Reads the CD-track line into cdTrack. 0, or -2 when it is malformed.
static int ReadCdTrack(InStream* stream, int32_t* cdTrack) {
    int32_t value = 0;
    int count = 0;
    bool negative = false;
    for (;;) {
        int c = GetByte(stream);
        if (c < 0) return kReadBadCdTrack;
        if (c == '\n') break;
        if (c == '-') {
            negative = true;
        } else if (c > '9') {
            return kReadBadCdTrack;
        } else {
            // Characters below '0' are taken as digits of negative value, as
            // the original line reader did; only six fit, so no overflow.
            value = value * 10 + (c - '0');
        }
        if (++count > 6) return kReadBadCdTrack;
    }
    *cdTrack = negative ? -value : value;
    return kReadOk;
}

// Places the count messages of a block whose length message bytes (code
// bytes included) lie in one piece at bytes, fields pointing into them: the
// bytes are copied once into the pool behind the messages, each payload
// points into that copy, and the block keeps the copy as its file bytes.
// 0, or -4 when out of memory.
static int PlaceBlock(DemoPool* pool, const uint8_t* bytes, const MessageFields* fields,
                      size_t count, uint32_t length, DemoBlock* block) {
    DemoMessage* run = AllocMessageRun(pool, count, length);
    if (!run) return kReadNoMemory;
    uint8_t* copy = (uint8_t*)(run + count);
    std::memcpy(copy, bytes, length);
    bool texts = false;
    for (size_t i = 0; i < count; i++) {
        DemoMessage* m = &run[i];
        m->prev = i > 0 ? m - 1 : nullptr;
        m->next = i + 1 < count ? m + 1 : nullptr;
        m->payload = fields[i].length ? copy + (fields[i].payload - bytes) : nullptr;
        m->length = (uint16_t)fields[i].length;
        m->code = fields[i].code;
        texts |= IsRewrittenText(fields[i].code);
    }
    block->firstMessage = run;
    block->fileBytes = copy;
    block->noRewrittenTexts = !texts;
    return kReadOk;
}

// Reads the messages of one block through the stream, one at a time, into
// the scratch: the block's bytes as they will be written, and the fields of
// each message pointing into them. Returns 0 or -3; count receives the
// number of messages.
static int GatherMessages(InStream* stream, uint32_t length, BlockScratch* scratch,
                          size_t* count) {
    uint8_t* bytes = scratch->bytes;
    uint32_t sum = 0;
    size_t n = 0;
    // Each payload goes right behind its code byte; it may take at most the
    // block's bytes that remain after that byte.
    while (sum < length) {
        MessageFields* message = &scratch->messages[n++];
        int result = ReadMessage(stream, bytes + sum + 1, (int64_t)length - sum, message);
        if (result != kReadOk) return result;
        bytes[sum] = (uint8_t)message->code;
        sum += (uint32_t)message->length + 1;
    }
    *count = n;
    return kReadOk;
}

// Keeps a block that lies whole at bytes and holds none of the codes the
// conversion looks into as its file bytes alone: one copy into the pool and
// no message records, which BuildMessages makes should they ever be needed.
// 0, or -4 when out of memory.
static int KeepFileBytes(DemoPool* pool, const uint8_t* bytes, uint32_t length,
                         DemoBlock* block) {
    uint8_t* copy = (uint8_t*)AllocMessageRun(pool, 0, length);
    if (!copy) return kReadNoMemory;
    std::memcpy(copy, bytes, length);
    block->fileBytes = copy;
    block->noRewrittenTexts = true;
    return kReadOk;
}

// Reads one block with its messages. 0, -3, or -4 when out of memory.
// Nearly every block lies whole in the stream's buffer and is checked there
// in one pass; most hold nothing the conversion looks into and are kept as
// their bytes alone. The rest (a block the file cuts short, a malformed
// message, an over-long text) is read message by message, which also gives
// the exact place of a failure.
int ReadBlock(InStream* stream, DemoPool* pool, BlockScratch* scratch, DemoBlock** out) {
    uint32_t length;
    uint32_t angles[3];
    if (!ReadU32(stream, &length) || length > kMaxBlockLength || length == 0)
        return kReadBadBlock;
    for (uint32_t& angle : angles)
        if (!ReadU32(stream, &angle)) return kReadBadBlock;

    const uint8_t* bytes = nullptr;
    size_t count = 0;
    bool keepRecords = true;
    if (EnsureAtHand(stream, length) && ScanBlockMessages(stream->cur, length, &keepRecords)) {
        if (keepRecords) count = FindBlockMessages(stream->cur, length, scratch->messages);
        bytes = stream->cur;
        stream->cur += length;
    } else {
        int result = GatherMessages(stream, length, scratch, &count);
        if (result != kReadOk) return result;
        bytes = scratch->bytes;
    }

    DemoBlock* block = NewBlock(pool);
    if (!block) return kReadNoMemory;
    int result = keepRecords ? PlaceBlock(pool, bytes, scratch->messages, count, length, block)
                             : KeepFileBytes(pool, bytes, length, block);
    if (result != kReadOk) return result;
    block->length = length;
    std::memcpy(block->viewAngles, angles, sizeof angles);
    *out = block;
    return kReadOk;
}

// Gives a block kept as its file bytes alone its message records.
int BuildMessages(DemoPool* pool, DemoBlock* block) {
    if (block->firstMessage || !block->fileBytes || block->length == 0) return kReadOk;
    bool keepRecords;
    size_t count = ScanBlockMessages(block->fileBytes, block->length, &keepRecords);
    // The records go behind a copy of the bytes (the links between them are
    // short distances); room for count records and the aligned copy.
    size_t copied = (block->length + alignof(DemoMessage) - 1) & ~(alignof(DemoMessage) - 1);
    DemoMessage* room = AllocMessageRun(pool, count, copied);
    if (!room) return kReadNoMemory;
    bool texts;
    size_t used;
    uint8_t* to = (uint8_t*)room;
    PlaceBlockMessages(block->fileBytes, block->length, to, count * sizeof(DemoMessage) + copied,
                       &texts, &used);
    block->firstMessage = (DemoMessage*)(to + copied);
    block->fileBytes = to;
    return kReadOk;
}

// The code of a block's first message, or -1 for a block with none.
int FirstMessageCode(const DemoBlock* block) {
    if (block->firstMessage) return block->firstMessage->code;
    if (block->fileBytes && block->length > 0) return block->fileBytes[0];
    return -1;
}

// Appends blocks to the record until the stream ends. 0, -3 or -4.
static int ReadBlockList(InStream* stream, DemoRecord* record, BlockScratch* scratch) {
    record->firstBlock = nullptr;
    DemoBlock* last = nullptr;
    int counter = 0;
    while (PeekByte(stream) >= 0) {
        DemoBlock* block;
        int result = ReadBlock(stream, record->pool, scratch, &block);
        if (result != kReadOk) return result;
        block->prev = last;
        if (last)
            last->next = block;
        else
            record->firstBlock = block;
        last = block;
        if (record->progress) {
            if (counter > kProgressEvery) {
                counter = 0;
                record->progress(InPosition(stream), record->progressContext);
            } else {
                counter++;
            }
        }
    }
    return kReadOk;
}

// Reads every block up to the end of the stream into the record.
int ReadBlocks(InStream* stream, DemoRecord* record) {
    BlockScratch* scratch = (BlockScratch*)std::malloc(sizeof(BlockScratch));
    if (!scratch) return kReadNoMemory;
    StartPreparingChunks(record->pool);
    int result = ReadBlockList(stream, record, scratch);
    StopPreparingChunks(record->pool);
    std::free(scratch);
    return result;
}

// Reads a whole demo from an open stream into a new record.
int ReadDemoStream(InStream* stream, DemoRecord** record, ProgressCallback progress,
                   void* progressContext, int64_t* failOffset) {
    DemoRecord* demo = CreateDemo();
    if (!demo) return kReadNoMemory;
    demo->progress = progress;
    demo->progressContext = progressContext;
    int result = ReadCdTrack(stream, &demo->cdTrack);
    if (result == kReadOk) result = ReadBlocks(stream, demo);
    // A failed read of the file looks like its end; the demo is not whole.
    if (stream->readError) result = kReadFailed;
    if (result != kReadOk) {
        if (failOffset) *failOffset = InPosition(stream);
        FreeBlocks(demo);
        DestroyDemo(demo);
        return result;
    }
    *record = demo;
    return kReadOk;
}

// Reads the demo file at path into a new record.
int ReadDemoFile(const std::filesystem::path& path, DemoRecord** record,
                 ProgressCallback progress, void* progressContext, int64_t* failOffset) {
    InStream stream;
    if (!OpenInFile(&stream, path)) return kReadCannotOpen;
    int result = ReadDemoStream(&stream, record, progress, progressContext, failOffset);
    CloseIn(&stream);
    return result;
}

// Reads a demo held in memory into a new record.
int ReadDemoBytes(const uint8_t* data, size_t size, DemoRecord** record, int64_t* failOffset) {
    InStream stream;
    OpenInMemory(&stream, data, size);
    return ReadDemoStream(&stream, record, nullptr, nullptr, failOffset);
}
