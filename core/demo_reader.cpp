// The demo file reader: the CD-track line, then length-prefixed blocks of
// server messages up to the end of the file.

#include "demo_reader.h"

#include <cstdlib>
#include <cstring>

#include "block_check.h"
#include "level_stats.h"
#include "payload_rules.h"
#include "pool_chunks.h"

// A progress report follows every 202nd block read.
constexpr int kProgressEveryBlocks = 202;

// Reads the CD-track line into the record's cdTrack, and its bytes into
// cdTrackLine. 0, or -2 when it is malformed.
static ReadResult ReadCdTrack(InStream* stream, DemoRecord* demo) {
    int32_t value = 0;
    int count = 0;
    bool negative = false;
    for (;;) {
        int c = GetByte(stream);
        if (c < 0) return ReadResult::BadCdTrack;
        if (c == '\n') break;
        if (count < (int)sizeof demo->cdTrackLine) demo->cdTrackLine[count] = (char)c;
        if (c == '-') {
            negative = true;
        } else if (c > '9') {
            return ReadResult::BadCdTrack;
        } else {
            // Characters below '0' count as digits of negative value (a
            // carriage return before the line feed is accepted that way);
            // only six fit, so no overflow.
            value = value * 10 + (c - '0');
        }
        if (++count > 6) return ReadResult::BadCdTrack;
    }
    demo->cdTrack = negative ? -value : value;
    demo->cdTrackLine[count] = '\n';
    demo->cdTrackLineLength = (uint8_t)(count + 1);
    return ReadResult::Ok;
}

// Gives a block the records of its count messages, whose length bytes (code
// bytes included) lie in one piece at bytes, fields pointing into them: the
// bytes are copied once into the pool behind the records and each payload
// points into that copy. Returns the copy; null when out of memory.
static const uint8_t* PlaceMessages(DemoPool* pool, const uint8_t* bytes,
                                    const MessageFields* fields, size_t count, uint32_t length,
                                    DemoBlock* block) {
    DemoMessage* run = AllocMessageRun(pool, count, length);
    if (!run) return nullptr;
    uint8_t* copy = (uint8_t*)(run + count);
    std::memcpy(copy, bytes, length);
    for (size_t i = 0; i < count; i++) {
        DemoMessage* m = &run[i];
        m->prev = i > 0 ? m - 1 : nullptr;
        m->next = i + 1 < count ? m + 1 : nullptr;
        m->payload = fields[i].length ? copy + (fields[i].payload - bytes) : nullptr;
        m->length = (uint16_t)fields[i].length;
        m->code = fields[i].code;
    }
    block->firstMessage = run;
    return copy;
}

// Reads the messages of one block through the stream, one at a time, into
// the scratch: the block's bytes as they will be written, and the fields of
// each message pointing into them. Returns 0, -3 or -6; survey receives what
// the messages hold.
static ReadResult GatherMessages(InStream* stream, DemoProtocol* protocol, uint32_t length,
                                 BlockScratch* scratch, BlockSurvey* survey) {
    uint8_t* bytes = scratch->bytes;
    uint32_t sum = 0;
    size_t n = 0;
    *survey = BlockSurvey{};
    // Each payload goes right behind its code byte; it may take at most the
    // block's bytes that remain after that byte.
    while (sum < length) {
        MessageFields* message = &scratch->messages[n++];
        ReadResult result =
            ReadMessage(stream, protocol, bytes + sum + 1, (int64_t)length - sum, message);
        if (result != ReadResult::Ok) return result;
        bytes[sum] = (uint8_t)message->code;
        sum += (uint32_t)message->length + 1;
        survey->holdsText |= IsRewrittenText(message->code);
        survey->holdsServerInfo |= message->code == kSvcServerInfo;
        if (IsTallied(message->code) && TalliedMessage(message->code, message->payload))
            NoteTallied(survey, bytes, bytes + sum - message->length - 1, bytes + sum);
        float t;
        if (CarriedTime(protocol, message->code, message->payload, &t)) {
            if (survey->times == 0) survey->firstTime = t;
            survey->lastTime = t;
            survey->times++;
        }
    }
    survey->messages = (uint32_t)n;
    return ReadResult::Ok;
}

// Makes the records of a block kept as its bytes, measuring its messages as
// the check that took the block did, under the protocol it was read by. 0,
// -3 when they are not sound messages, -4 when out of memory.
static ReadResult MakeMessageRecords(DemoPool* pool, DemoBlock* block) {
    MessageFields* fields = (MessageFields*)std::malloc(block->length * sizeof(MessageFields));
    if (!fields) return ReadResult::NoMemory;
    DemoProtocol protocol = UnpackProtocol(block->protocol);
    BlockSurvey survey;
    ReadResult result = SurveyBlock(&protocol, block->fileBytes, block->length, fields, &survey);
    if (result != ReadResult::Ok) result = ReadResult::BadBlock;
    if (result == ReadResult::Ok &&
        !PlaceMessages(pool, block->fileBytes, fields, survey.messages, block->length, block))
        result = ReadResult::NoMemory;
    std::free(fields);
    return result;
}

// A block's messages, made from its bytes when first asked for.
ReadResult BlockMessages(DemoPool* pool, DemoBlock* block, DemoMessage** first) {
    if (!block->firstMessage && block->fileBytes && block->length > 0) {
        ReadResult result = MakeMessageRecords(pool, block);
        if (result != ReadResult::Ok) return result;
    }
    *first = block->firstMessage;
    return ReadResult::Ok;
}

// Gives a block its file bytes, which lie whole at bytes, and what the
// reader knows of them: whether a text the rewriting looks at is among them,
// and the protocol in force at the block's start (packed). Bytes that lie in
// the pool already (inPool: read into its buffers, or placed behind the
// block's records) stay where they are; others are copied into the pool
// once. 0, or -4 when out of memory.
static ReadResult KeepFileBytes(DemoPool* pool, const uint8_t* bytes, uint32_t length, bool inPool,
                                bool holdsText, uint16_t protocol, DemoBlock* block) {
    if (!inPool) {
        uint8_t* copy = (uint8_t*)AllocMessageRun(pool, 0, length);
        if (!copy) return ReadResult::NoMemory;
        std::memcpy(copy, bytes, length);
        bytes = copy;
    }
    block->fileBytes = bytes;
    block->noRewrittenTexts = !holdsText;
    block->protocol = protocol;
    return ReadResult::Ok;
}

// Frames up to most blocks that lie whole in the bytes at hand, from the
// stream's next byte on, by their header lengths alone. Returns how many.
static size_t FrameBlocks(const InStream* stream, BlockAtHand* blocks, size_t most) {
    const uint8_t* p = stream->cur;
    size_t n = 0;
    while (n < most && stream->end - p >= kBlockHeaderSize) {
        uint32_t length = WordAt(p);
        if (length == 0 || length > kMaxBlockLength ||
            (size_t)(stream->end - p) - kBlockHeaderSize < length)
            break;
        blocks[n].header = p;
        blocks[n].length = length;
        blocks[n].verdict = BlockVerdict::ReadByMessages;
        n++;
        p += kBlockHeaderSize + length;
    }
    return n;
}

// Fills every field of the block record of a framed block whose verdict is
// BlockVerdict::TakenAsBytes, checked under the protocol packed in protocol, and takes the block
// from the stream: it keeps its file bytes. 0, or -4 when out of memory.
static ReadResult TakeFramed(InStream* stream, DemoPool* pool, bool inPool, uint16_t protocol,
                             const BlockAtHand* framed, DemoBlock* block) {
    const uint8_t* bytes = framed->header + kBlockHeaderSize;
    block->firstMessage = nullptr;
    block->next = nullptr;
    block->prev = nullptr;
    ReadResult result = KeepFileBytes(pool, bytes, framed->length, inPool, framed->survey.holdsText,
                                      protocol, block);
    if (result != ReadResult::Ok) return result;
    block->length = framed->length;
    for (int i = 0; i < 3; i++) block->viewAngles[i] = WordAt(framed->header + 4 + 4 * i);
    stream->cur = bytes + framed->length;
    return ReadResult::Ok;
}

// Reads one block, kept as its bytes, under protocol, which follows its
// messages. 0, -3, -6, or -4 when out of memory; survey receives what its
// messages hold. A block that lies whole in the buffer, or can be brought
// there, is checked there in one pass; the rest (a block the file cuts
// short, a malformed message, an over-long text) is read message by
// message, which also gives the exact place of a failure, and gets its
// message records at once.
static ReadResult ReadBlock(InStream* stream, DemoProtocol* protocol, DemoPool* pool,
                            BlockScratch* scratch, bool inPool, DemoBlock** out,
                            BlockSurvey* survey) {
    BlockAtHand framed;
    if (EnsureAtHand(stream, kBlockHeaderSize)) {
        uint32_t length = WordAt(stream->cur);
        if (length <= kMaxBlockLength) EnsureAtHand(stream, kBlockHeaderSize + (size_t)length);
    }
    DemoProtocol checkedUnder = *protocol;
    if (FrameBlocks(stream, &framed, 1) == 1 && CheckFramedBlocks(protocol, &framed, 1) == 1) {
        *out = NewBlock(pool);
        if (!*out) return ReadResult::NoMemory;
        *survey = framed.survey;
        return TakeFramed(stream, pool, inPool, PackProtocol(&checkedUnder), &framed, *out);
    }

    uint32_t length;
    uint32_t angles[3];
    if (!ReadU32(stream, &length)) return ReadResult::BadBlock;
    if (length > kMaxBlockLength || length == 0) {
        protocol->fault = BlockFault::BlockLength;
        protocol->faultValue = length;
        return ReadResult::BadBlock;
    }
    for (uint32_t& angle : angles)
        if (!ReadU32(stream, &angle)) return ReadResult::BadBlock;
    uint16_t startProtocol = PackProtocol(protocol);
    ReadResult result = GatherMessages(stream, protocol, length, scratch, survey);
    if (result != ReadResult::Ok) return result;
    size_t count = survey->messages;
    // Read this way, a block (one with a text cut to its longest length) may
    // not measure again as it was read: its records are made now, from what
    // was read, and its bytes are theirs.
    DemoBlock* block = NewBlock(pool);
    if (!block) return ReadResult::NoMemory;
    const uint8_t* placed =
        PlaceMessages(pool, scratch->bytes, scratch->messages, count, length, block);
    if (!placed) return ReadResult::NoMemory;
    result = KeepFileBytes(pool, placed, length, true, survey->holdsText, startProtocol, block);
    if (result != ReadResult::Ok) return result;
    block->length = length;
    std::memcpy(block->viewAngles, angles, sizeof angles);
    *out = block;
    return ReadResult::Ok;
}

// ---------------------------------------------------------------- block list

// Blocks framed and checked at once.
constexpr size_t kBatchBlocks = 4096;

// Where ReadBlockList keeps what it works with.
struct ListReader {
    InStream* stream;
    DemoRecord* record;
    BlockScratch* scratch;
    BlockAtHand* batch;  // kBatchBlocks entries
    bool inPool;         // the stream reads into the pool's own buffers
    DemoBlock* last;
    int counter;            // blocks since the last progress report
    DemoProtocol protocol;  // in force after the blocks read so far
    LevelClock clock;       // svc_time messages since the hook last reset it
    ServerInfoHook hook;    // told of every block holding a server-info
    BlockHook blockHook;    // told of the last block between batches
    uint64_t textBytes;     // bytes of the blocks read that hold a rewritten text
    void* hookContext;
    int64_t damagedBlock;  // where the block that failed with -3 starts; -1 when none
};

// Adds the svc_time messages of one block to a clock.
static void AddTimes(LevelClock* clock, const BlockSurvey* survey) {
    if (survey->times == 0) return;
    if (clock->times == 0) clock->firstTime = survey->firstTime;
    clock->lastTime = survey->lastTime;
    clock->times += survey->times;
}

// Appends a block to the record and reports progress every 202nd block. A
// block holding a server-info is told to the hook, its messages at hand,
// before its svc_time messages go on the clock, so a level that it starts
// counts them. 0, or -4 when out of memory.
static ReadResult AppendBlock(ListReader* reader, DemoBlock* block, const BlockSurvey* survey) {
    DemoRecord* record = reader->record;
    block->prev = reader->last;
    if (reader->last)
        reader->last->next = block;
    else
        record->firstBlock = block;
    reader->last = block;
    if (reader->hook && survey->holdsServerInfo) {
        DemoMessage* first;
        ReadResult result = BlockMessages(record->pool, block, &first);
        if (result != ReadResult::Ok) return result;
        reader->hook(block, &reader->clock, reader->hookContext);
    }
    AddTimes(&reader->clock, survey);
    if (survey->tallied) TallyBlock(block, survey, &reader->clock);
    if (record->progress) {
        if (++reader->counter == kProgressEveryBlocks) {
            reader->counter = 0;
            record->progress(InPosition(reader->stream), record->progressContext);
        }
    }
    return ReadResult::Ok;
}

// Appends blocks to the record until the stream ends. 0, -3, -4 or -6.
// The blocks at hand are framed and checked in batches; a block that is
// not whole at hand, or that checking refuses, is read on its own.
static ReadResult ReadBlockList(ListReader* reader) {
    InStream* stream = reader->stream;
    DemoPool* pool = reader->record->pool;
    reader->record->firstBlock = nullptr;
    while (PeekByte(stream) >= 0) {
        if (reader->blockHook && reader->last)
            reader->blockHook(reader->last, reader->textBytes, reader->hookContext);
        size_t n = FrameBlocks(stream, reader->batch, kBatchBlocks);
        // The blocks taken, up to the first refused one, get their records
        // in one piece; all were checked under the protocol before them.
        uint16_t checkedUnder = PackProtocol(&reader->protocol);
        size_t sound = CheckFramedBlocks(&reader->protocol, reader->batch, n);
        DemoBlock* run = sound ? AllocBlockRun(pool, sound) : nullptr;
        if (sound && !run) return ReadResult::NoMemory;
        for (size_t i = 0; i < sound; i++) {
            ReadResult result =
                TakeFramed(stream, pool, reader->inPool, checkedUnder, &reader->batch[i], &run[i]);
            if (reader->batch[i].survey.holdsText) reader->textBytes += reader->batch[i].length;
            if (result == ReadResult::Ok)
                result = AppendBlock(reader, &run[i], &reader->batch[i].survey);
            if (result != ReadResult::Ok) return result;
        }
        if (sound == n && n > 0) continue;
        DemoBlock* block;
        BlockSurvey survey;
        int64_t start = InPosition(stream);
        ReadResult result = ReadBlock(stream, &reader->protocol, pool, reader->scratch,
                                      reader->inPool, &block, &survey);
        if (result == ReadResult::BadBlock) reader->damagedBlock = start;
        if (result == ReadResult::Ok && survey.holdsText) reader->textBytes += block->length;
        if (result == ReadResult::Ok) result = AppendBlock(reader, block, &survey);
        if (result != ReadResult::Ok) return result;
    }
    return ReadResult::Ok;
}

// Reads every block up to the end of the stream into the record, telling
// reading's hooks of what they ask for. A file is read straight into the
// pool's own buffers, where the blocks keep their bytes, by a thread that
// reads ahead while the blocks are checked; the stream's bytes at hand are
// dropped afterwards. reading receives the protocol, the clock and where a
// malformed block starts.
ReadResult ReadBlocks(InStream* stream, DemoRecord* record, DemoReading* reading) {
    ListReader reader{};
    reader.damagedBlock = -1;
    reader.stream = stream;
    reader.record = record;
    reader.hook = reading->serverInfoHook;
    reader.blockHook = reading->blockHook;
    reader.hookContext = reading->hookContext;
    reader.protocol = StartingProtocol();
    reader.scratch = (BlockScratch*)std::malloc(sizeof(BlockScratch));
    reader.batch = (BlockAtHand*)std::malloc(kBatchBlocks * sizeof(BlockAtHand));
    ReadResult result = ReadResult::NoMemory;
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
    if (stream->noMemory) result = ReadResult::NoMemory;
    ReleasePreparedChunks(record->pool);
    std::free(reader.batch);
    std::free(reader.scratch);
    reading->protocol = reader.protocol;
    reading->clock = reader.clock;
    reading->damagedAt = result == ReadResult::BadBlock ? reader.damagedBlock : -1;
    return result;
}

// The bytes a block taken by ReadBlockWindow counts for: a block with a
// text gets its message records when rewritten, at most 16 bytes for each
// of its bytes.
static size_t WindowBytes(const DemoBlock* block) {
    return kBlockHeaderSize + (size_t)block->length * (block->noRewrittenTexts ? 1 : 17);
}

// Appends a block to the end of a list whose last block is *last.
static void LinkBlock(DemoRecord* record, DemoBlock** last, DemoBlock* block) {
    block->prev = *last;
    if (*last)
        (*last)->next = block;
    else
        record->firstBlock = block;
    *last = block;
}

// Reads blocks into record until the stream reaches stopAt or the blocks
// taken hold window bytes (counting the message records a block with a
// text will get): the blocks at hand that end by stopAt framed and checked
// in batches, as ReadBlockList does, any other read on its own.
ReadResult ReadBlockWindow(InStream* stream, DemoRecord* record, DemoProtocol* protocol,
                           int64_t stopAt, size_t window, BlockScratch* scratch) {
    constexpr size_t kWindowBatch = 256;
    BlockAtHand batch[kWindowBatch];
    DemoBlock* last = nullptr;
    record->firstBlock = nullptr;
    size_t taken = 0;
    while (InPosition(stream) < stopAt && taken < window) {
        size_t n = FrameBlocks(stream, batch, kWindowBatch);
        int64_t end = InPosition(stream);
        size_t within = 0;
        while (within < n && (end += kBlockHeaderSize + (int64_t)batch[within].length) <= stopAt)
            within++;
        uint16_t checkedUnder = PackProtocol(protocol);
        size_t sound = CheckFramedBlocks(protocol, batch, within);
        DemoBlock* run = sound ? AllocBlockRun(record->pool, sound) : nullptr;
        if (sound && !run) return ReadResult::NoMemory;
        for (size_t i = 0; i < sound; i++) {
            ReadResult result =
                TakeFramed(stream, record->pool, false, checkedUnder, &batch[i], &run[i]);
            if (result != ReadResult::Ok) return result;
            LinkBlock(record, &last, &run[i]);
            taken += WindowBytes(&run[i]);
        }
        if (sound > 0) continue;
        DemoBlock* block;
        BlockSurvey survey;
        ReadResult result =
            ReadBlock(stream, protocol, record->pool, scratch, false, &block, &survey);
        if (stream->readError) return ReadResult::Failed;
        if (result != ReadResult::Ok) return result;
        if (InPosition(stream) > stopAt) return ReadResult::BadBlock;
        LinkBlock(record, &last, block);
        taken += WindowBytes(block);
    }
    if (last) last->next = nullptr;
    return ReadResult::Ok;
}

// The code of a block's first message, or -1 for a block with none.
int FirstMessageCode(const DemoBlock* block) {
    if (block->firstMessage) return block->firstMessage->code;
    if (block->fileBytes && block->length > 0) return block->fileBytes[0];
    return -1;
}

// Reads a demo from an open stream into an empty record.
ReadResult ReadDemoInto(InStream* stream, DemoRecord* demo, DemoReading* reading) {
    reading->protocol = StartingProtocol();
    reading->clock = LevelClock{};
    reading->damagedAt = -1;
    ReadResult result = ReadCdTrack(stream, demo);
    if (result == ReadResult::Ok) result = ReadBlocks(stream, demo, reading);
    // A failed read of the file looks like its end; the demo is not whole.
    if (stream->readError) result = ReadResult::Failed;
    if (result != ReadResult::Ok) reading->failOffset = InPosition(stream);
    if (result != ReadResult::BadBlock) reading->damagedAt = -1;
    return result;
}

// Reads a whole demo from an open stream into a new record, handed out on
// success.
static ReadResult ReadNewDemo(InStream* stream, DemoRecord** record, ProgressCallback progress,
                              void* progressContext, int64_t* failOffset, DemoProtocol* protocol) {
    DemoRecord* demo = CreateDemo();
    if (!demo) return ReadResult::NoMemory;
    demo->progress = progress;
    demo->progressContext = progressContext;
    DemoReading reading;
    ReadResult result = ReadDemoInto(stream, demo, &reading);
    if (protocol) *protocol = reading.protocol;
    if (result != ReadResult::Ok && failOffset) *failOffset = reading.failOffset;
    if (result != ReadResult::Ok) {
        FreeBlocks(demo);
        DestroyDemo(demo);
        return result;
    }
    *record = demo;
    return ReadResult::Ok;
}

// Reads the demo file at path into a new record.
ReadResult ReadDemoFile(const std::filesystem::path& path, DemoRecord** record,
                        ProgressCallback progress, void* progressContext, int64_t* failOffset,
                        DemoProtocol* protocol) {
    InStream stream;
    if (!OpenInFile(&stream, path)) return ReadResult::CannotOpen;
    ReadResult result =
        ReadNewDemo(&stream, record, progress, progressContext, failOffset, protocol);
    CloseIn(&stream);
    return result;
}

// Reads a demo held in memory into a new record.
ReadResult ReadDemoBytes(const uint8_t* data, size_t size, DemoRecord** record, int64_t* failOffset,
                         DemoProtocol* protocol) {
    InStream stream;
    OpenInMemory(&stream, data, size);
    return ReadNewDemo(&stream, record, nullptr, nullptr, failOffset, protocol);
}
