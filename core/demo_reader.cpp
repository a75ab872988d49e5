// The demo file reader: the CD-track line, then length-prefixed blocks of
// server messages up to the end of the file.

#include <cstdlib>
#include <cstring>

#include "conversion.h"

// Blocks between two progress reports, less one: a report follows every
// 202nd block.
constexpr int kProgressEvery = 200;

// True for the codes the rewriting of a level looks at: prints (recorded
// time), stuff texts (reconnect) and centre prints (grenade notices).
static inline bool IsRewrittenText(int code) {
    return code == kSvcPrint || code == kSvcStuffText || code == kSvcCenterPrint;
}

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

// Places a block whose message bytes lie whole at the stream's position and
// whose count messages FindBlockMessages has found: the bytes are copied once
// into the pool behind the messages, and each payload points into that copy
// (past its code byte). 0, or -4 when out of memory.
static int PlaceBlockAtHand(InStream* stream, DemoPool* pool, const MessageFields* fields,
                            size_t count, uint32_t length, DemoBlock* block) {
    const uint8_t* bytes = stream->cur;
    stream->cur += length;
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
    block->noRewrittenTexts = !texts;
    return kReadOk;
}

// Reads one block with its messages. 0, -3, or -4 when out of memory.
// The messages are gathered first and then placed in one piece of the pool,
// which keeps the links between them short.
int ReadBlock(InStream* stream, DemoPool* pool, BlockScratch* scratch, DemoBlock** out) {
    uint32_t length;
    uint32_t angles[3];
    if (!ReadU32(stream, &length) || length > kMaxBlockLength || length == 0)
        return kReadBadBlock;
    for (uint32_t& angle : angles)
        if (!ReadU32(stream, &angle)) return kReadBadBlock;

    // Nearly every block lies whole in the stream's buffer and is taken from
    // there at once; the rest (a block the file cuts short, a malformed
    // message, an over-long text) is read message by message below, which
    // also gives the exact place of a failure.
    if (EnsureAtHand(stream, length)) {
        size_t count = FindBlockMessages(stream->cur, length, scratch->messages);
        if (count > 0) {
            DemoBlock* block = NewBlock(pool);
            if (!block) {
                stream->cur += length;
                return kReadNoMemory;
            }
            int result = PlaceBlockAtHand(stream, pool, scratch->messages, count, length, block);
            if (result != kReadOk) return result;
            block->length = length;
            std::memcpy(block->viewAngles, angles, sizeof angles);
            *out = block;
            return kReadOk;
        }
    }

    // Payloads are gathered back to back: a message's payload takes at most
    // the block's bytes that remain after its code byte.
    size_t count = 0;
    int64_t sum = 0;
    uint8_t* room = scratch->payloads;
    while (sum < length) {
        MessageFields* message = &scratch->messages[count++];
        int result = ReadMessage(stream, room, (int64_t)length - sum, message);
        if (result != kReadOk) return result;
        room += message->length;
        sum += message->length + 1;
    }

    DemoBlock* block = NewBlock(pool);
    uint8_t* payloads = nullptr;
    size_t payloadBytes = (size_t)(room - scratch->payloads);
    DemoMessage* run = block ? NewMessageRun(pool, count, payloadBytes, &payloads) : nullptr;
    if (!run) return kReadNoMemory;
    std::memcpy(payloads, scratch->payloads, payloadBytes);
    bool texts = false;
    for (size_t i = 0; i < count; i++) {
        const MessageFields& read = scratch->messages[i];
        run[i].code = read.code;
        run[i].length = (uint16_t)read.length;
        if (read.length) run[i].payload = payloads + (read.payload - scratch->payloads);
        texts |= IsRewrittenText(read.code);
    }
    block->noRewrittenTexts = !texts;
    block->length = length;
    std::memcpy(block->viewAngles, angles, sizeof angles);
    block->firstMessage = run;
    *out = block;
    return kReadOk;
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
    int result = ReadBlockList(stream, record, scratch);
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
