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

// Gives a block the records of its count messages, whose length bytes (code
// bytes included) lie in one piece at bytes, fields pointing into them: the
// bytes are copied once into the pool behind the records, each payload
// points into that copy, and the block is marked by whether a text the
// rewriting looks at is among them. Returns the copy; null when out of
// memory.
static const uint8_t* PlaceMessages(DemoPool* pool, const uint8_t* bytes,
                                    const MessageFields* fields, size_t count, uint32_t length,
                                    DemoBlock* block) {
    DemoMessage* run = AllocMessageRun(pool, count, length);
    if (!run) return nullptr;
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
    return copy;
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

// Gives a block that lies whole at bytes its file bytes, marked as holding
// nothing the rewriting looks at: bytes read into the pool's own buffers stay
// where they are, with the header in front; others are copied into the pool
// once. The block has no message records yet. 0, or -4 when out of memory.
static int KeepFileBytes(DemoPool* pool, const uint8_t* bytes, uint32_t length, bool inPool,
                         DemoBlock* block) {
    if (!inPool) {
        uint8_t* copy = (uint8_t*)AllocMessageRun(pool, 0, length);
        if (!copy) return kReadNoMemory;
        std::memcpy(copy, bytes, length);
        bytes = copy;
    }
    block->fileBytes = bytes;
    block->noRewrittenTexts = true;
    block->headerInFront = inPool;
    return kReadOk;
}

// A little-endian 32-bit word at p.
static uint32_t WordAt(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Most bytes brought into the processor's cache ahead of framing.
constexpr size_t kWarmBytes = 1 << 20;

// Reads one byte of every 64 of the bytes at hand (up to kWarmBytes), so that
// bytes another thread has just read from the file are in this processor's
// cache before they are framed: the loads do not wait on each other, while
// framing, which needs each header to find the next, would wait on every one.
static uint8_t WarmBytesAtHand(const InStream* stream) {
    size_t size = (size_t)(stream->end - stream->cur);
    if (size > kWarmBytes) size = kWarmBytes;
    uint8_t sum = 0;
    for (size_t at = 0; at < size; at += 64) sum = (uint8_t)(sum + stream->cur[at]);
    return sum;
}

// Frames up to most blocks that lie whole in the bytes at hand, from the
// stream's next byte on, by their header lengths alone. Returns how many.
static size_t FrameBlocks(const InStream* stream, FramedBlock* blocks, size_t most) {
    // The sum is kept so the reads are done; its value does not matter.
    volatile uint8_t warmed = WarmBytesAtHand(stream);
    (void)warmed;
    const uint8_t* p = stream->cur;
    size_t n = 0;
    while (n < most && stream->end - p >= 16) {
        uint32_t length = WordAt(p);
        if (length == 0 || length > kMaxBlockLength || (size_t)(stream->end - p) - 16 < length)
            break;
        blocks[n++] = {p, length, kRefused};
        p += 16 + length;
    }
    return n;
}

// Fills every field of the block record of a framed block whose verdict is
// not kRefused, and takes the block from the stream. Every such block keeps its
// file bytes; one that holds a message the conversion looks into gets its
// message records too. 0, or -4 when out of memory.
static int TakeFramed(InStream* stream, DemoPool* pool, BlockScratch* scratch, bool inPool,
                      const FramedBlock* framed, DemoBlock* block) {
    const uint8_t* bytes = framed->header + 16;
    block->firstMessage = nullptr;
    block->next = nullptr;
    block->prev = nullptr;
    int result = KeepFileBytes(pool, bytes, framed->length, inPool, block);
    if (result == kReadOk && framed->verdict == kKeepRecords) {
        size_t count = FindBlockMessages(bytes, framed->length, scratch->messages);
        if (!PlaceMessages(pool, bytes, scratch->messages, count, framed->length, block))
            result = kReadNoMemory;
    }
    if (result != kReadOk) return result;
    block->length = framed->length;
    for (int i = 0; i < 3; i++) block->viewAngles[i] = WordAt(framed->header + 4 + 4 * i);
    stream->cur = bytes + framed->length;
    return kReadOk;
}

// Reads one block with its messages. 0, -3, or -4 when out of memory.
// A block that lies whole in the buffer, or can be brought there, is
// checked there in one pass; the rest (a block the file cuts short, a
// malformed message, an over-long text) is read message by message, which
// also gives the exact place of a failure.
static int ReadBlock(InStream* stream, DemoPool* pool, BlockScratch* scratch, bool inPool,
                     DemoBlock** out) {
    FramedBlock framed;
    if (EnsureAtHand(stream, 16)) {
        uint32_t length = WordAt(stream->cur);
        if (length <= kMaxBlockLength) EnsureAtHand(stream, 16 + (size_t)length);
    }
    if (FrameBlocks(stream, &framed, 1) == 1) {
        CheckFramedBlocks(&framed, 1);
        if (framed.verdict != kRefused) {
            *out = NewBlock(pool);
            if (!*out) return kReadNoMemory;
            return TakeFramed(stream, pool, scratch, inPool, &framed, *out);
        }
    }

    uint32_t length;
    uint32_t angles[3];
    if (!ReadU32(stream, &length) || length > kMaxBlockLength || length == 0)
        return kReadBadBlock;
    for (uint32_t& angle : angles)
        if (!ReadU32(stream, &angle)) return kReadBadBlock;
    size_t count = 0;
    int result = GatherMessages(stream, length, scratch, &count);
    if (result != kReadOk) return result;
    DemoBlock* block = NewBlock(pool);
    if (!block) return kReadNoMemory;
    block->fileBytes = PlaceMessages(pool, scratch->bytes, scratch->messages, count, length, block);
    if (!block->fileBytes) return kReadNoMemory;
    block->length = length;
    std::memcpy(block->viewAngles, angles, sizeof angles);
    *out = block;
    return kReadOk;
}

// ---------------------------------------------------------------- block list

// Blocks framed and checked at once.
constexpr size_t kBatchBlocks = 4096;

// Where ReadBlockList keeps what it works with.
struct ListReader {
    InStream* stream;
    DemoRecord* record;
    BlockScratch* scratch;
    FramedBlock* batch;     // kBatchBlocks entries
    bool inPool;            // the stream reads into the pool's own buffers
    DemoBlock* last;
    int counter;            // blocks since the last progress report
    RecordsHook hook;       // told of every block with message records
    void* hookContext;
};

// Appends a block to the record and reports progress every 202nd block.
static void AppendBlock(ListReader* reader, DemoBlock* block) {
    DemoRecord* record = reader->record;
    block->prev = reader->last;
    if (reader->last)
        reader->last->next = block;
    else
        record->firstBlock = block;
    reader->last = block;
    if (reader->hook && block->firstMessage) reader->hook(block, reader->hookContext);
    if (record->progress) {
        if (reader->counter > kProgressEvery) {
            reader->counter = 0;
            record->progress(InPosition(reader->stream), record->progressContext);
        } else {
            reader->counter++;
        }
    }
}

// Appends blocks to the record until the stream ends. 0, -3 or -4.
// The blocks at hand are framed and checked in batches; a block that is
// not whole at hand, or that checking refuses, is read on its own.
static int ReadBlockList(ListReader* reader) {
    InStream* stream = reader->stream;
    DemoPool* pool = reader->record->pool;
    reader->record->firstBlock = nullptr;
    while (PeekByte(stream) >= 0) {
        size_t n = FrameBlocks(stream, reader->batch, kBatchBlocks);
        CheckFramedBlocks(reader->batch, n);
        // The sound blocks up to the first refused one get their records in
        // one piece.
        size_t sound = 0;
        while (sound < n && reader->batch[sound].verdict != kRefused) sound++;
        DemoBlock* run = sound ? AllocBlockRun(pool, sound) : nullptr;
        if (sound && !run) return kReadNoMemory;
        for (size_t i = 0; i < sound; i++) {
            int result = TakeFramed(stream, pool, reader->scratch, reader->inPool,
                                    &reader->batch[i], &run[i]);
            if (result != kReadOk) return result;
            AppendBlock(reader, &run[i]);
        }
        if (sound == n && n > 0) continue;
        DemoBlock* block;
        int result = ReadBlock(stream, pool, reader->scratch, reader->inPool, &block);
        if (result != kReadOk) return result;
        AppendBlock(reader, block);
    }
    return kReadOk;
}

// Reads every block up to the end of the stream into the record, telling
// hook (when set) of each block with message records. A file is read straight
// into the pool's own buffers, where the blocks keep their bytes, by a thread
// that reads ahead while the blocks are checked; the stream's bytes at hand
// are dropped afterwards.
static int ReadBlocksTelling(InStream* stream, DemoRecord* record, RecordsHook hook,
                             void* hookContext) {
    ListReader reader{};
    reader.stream = stream;
    reader.record = record;
    reader.hook = hook;
    reader.hookContext = hookContext;
    reader.scratch = (BlockScratch*)std::malloc(sizeof(BlockScratch));
    reader.batch = (FramedBlock*)std::malloc(kBatchBlocks * sizeof(FramedBlock));
    int result = kReadNoMemory;
    if (reader.scratch && reader.batch) {
        reader.inPool = ReadIntoBuffersFrom(stream, NewPoolBuffer, record->pool);
        // The demo's memory comes to about 1.4 times the bytes left (file
        // bytes and block records); the last pieces need not be prepared.
        int64_t left = InBytesLeft(stream);
        if (left >= 0) {
            uint64_t worth = (uint64_t)left + (uint64_t)left / 4;
            LimitPreparedChunks(record->pool, worth > SIZE_MAX ? SIZE_MAX : (size_t)worth);
        }
        if (reader.inPool) StartReadingAhead(stream, PrepareChunkAhead, record->pool);
        result = ReadBlockList(&reader);
        if (reader.inPool) StopReadingIntoBuffers(stream);
    }
    // Without a new buffer the stream looked as if it ended there.
    if (stream->noMemory) result = kReadNoMemory;
    ReleasePreparedChunks(record->pool);
    std::free(reader.batch);
    std::free(reader.scratch);
    return result;
}

// Reads every block up to the end of the stream into the record.
int ReadBlocks(InStream* stream, DemoRecord* record) {
    return ReadBlocksTelling(stream, record, nullptr, nullptr);
}

// Gives a block kept as its file bytes alone its message records.
int BuildMessages(DemoPool* pool, DemoBlock* block) {
    if (block->firstMessage || !block->fileBytes || block->length == 0) return kReadOk;
    bool keepRecords;
    size_t count = ScanBlockMessages(block->fileBytes, block->length, &keepRecords);
    MessageFields* fields = (MessageFields*)std::malloc(count * sizeof(MessageFields));
    if (!fields) return kReadNoMemory;
    FindBlockMessages(block->fileBytes, block->length, fields);
    const uint8_t* copy = PlaceMessages(pool, block->fileBytes, fields, count, block->length, block);
    std::free(fields);
    return copy ? kReadOk : kReadNoMemory;
}

// The code of a block's first message, or -1 for a block with none.
int FirstMessageCode(const DemoBlock* block) {
    if (block->firstMessage) return block->firstMessage->code;
    if (block->fileBytes && block->length > 0) return block->fileBytes[0];
    return -1;
}

// Reads a demo from an open stream into an empty record.
int ReadDemoInto(InStream* stream, DemoRecord* demo, RecordsHook hook, void* hookContext,
                 int64_t* failOffset) {
    int result = ReadCdTrack(stream, &demo->cdTrack);
    if (result == kReadOk) result = ReadBlocksTelling(stream, demo, hook, hookContext);
    // A failed read of the file looks like its end; the demo is not whole.
    if (stream->readError) result = kReadFailed;
    if (result != kReadOk && failOffset) *failOffset = InPosition(stream);
    return result;
}

// Reads a whole demo from an open stream into a new record.
int ReadDemoStream(InStream* stream, DemoRecord** record, ProgressCallback progress,
                   void* progressContext, int64_t* failOffset) {
    DemoRecord* demo = CreateDemo();
    if (!demo) return kReadNoMemory;
    demo->progress = progress;
    demo->progressContext = progressContext;
    int result = ReadDemoInto(stream, demo, nullptr, nullptr, failOffset);
    if (result != kReadOk) {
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
