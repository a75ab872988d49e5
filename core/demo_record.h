// The in-memory form of a demo: records, blocks, messages and level segments.
//
// A demo is a DemoRecord owning a doubly linked list of DemoBlocks; each block
// owns a doubly linked list of DemoMessages; each message owns its payload.
// The reader keeps every block as its bytes: most are only ever copied. A
// block's message records are made from its bytes when something asks for
// them (BlockMessages in conversion.h), or at once for a block the reader had
// to read message by message; a block whose messages were edited or that was
// made anew has records alone.
// A LevelSegment is a DemoRecord with its texts and counts added, and a SegmentTable is
// a fixed array of segments.
//
// Storage: a marathon recording holds tens of millions of messages, so the
// records of one demo are not allocated one by one on the general heap. They
// come from a DemoPool that belongs to the demo record; the segments cut from
// that demo borrow the same pool. A released block goes back to the pool's
// free list for reuse; released messages and payloads stay in the pool. The
// pool gives all its memory back at once when the demo is destroyed
// (DestroyDemo).
#pragma once

#include <cstddef>
#include <cstdint>

struct DemoPool;

// Called by the reader with the byte position reached in the demo file.
using ProgressCallback = void (*)(int64_t position, void* context);

// A reference stored as a 32-bit distance from the field itself. Messages are
// the most numerous records by far (150,000 and more per megabyte of demo);
// the messages of one block and their payloads always lie in one piece of
// pool memory, so their references fit in 32 bits on every platform.
// Reads and writes like a pointer.
template <typename T>
class Link {
   public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link& other) { return *this = (T*)other; }
    Link& operator=(T* target) {
        offset_ = target ? (int32_t)((const char*)target - (const char*)this) : 0;
        return *this;
    }
    operator T*() const { return offset_ ? (T*)((char*)this + offset_) : nullptr; }
    T* operator->() const { return *this; }

   private:
    int32_t offset_;  // 0: none
};

struct DemoMessage {
    Link<DemoMessage> next;
    Link<DemoMessage> prev;
    Link<uint8_t> payload;  // length bytes, or none when length is 0
    uint16_t length;        // payload bytes, text terminators included
    int16_t code;           // message code byte, 0..255 for messages read from a file
};

// A message's payload bytes seen as text (text payloads end in a zero byte).
inline const char* PayloadText(const DemoMessage* m) {
    return (const char*)(uint8_t*)m->payload;
}

struct DemoBlock {
    uint32_t length;  // sum over the messages of (payload length + 1)
    uint32_t viewAngles[3];
    // The block's message records: null for a block kept as its bytes until
    // its messages are asked for (BlockMessages).
    DemoMessage* firstMessage;
    DemoBlock* next;
    DemoBlock* prev;
    // Set only by the reader: the block's message bytes as in the file (code
    // byte, payload, code byte, ...; length bytes in all) in one piece; the
    // records made from them point into a copy of them. Any change to the
    // block's messages clears it, so a block that has it is written as one
    // copy of these bytes, and one without it message by message.
    const uint8_t* fileBytes;
    // Set only by the reader, for a block none of whose messages is a print,
    // stuff text or centre print: the rewriting has nothing to look at there.
    // Removing or replacing messages never adds such a code, so it stays true;
    // a zero-filled block (made by hand or by the rewriting) is always examined.
    bool noRewrittenTexts;
    // Set only by the reader: the protocol in force at the block's start,
    // packed (PackProtocol), which its messages are measured by when asked for.
    uint16_t protocol;
};

struct DemoRecord {
    int32_t cdTrack;
    // The CD-track line's bytes as read, its line feed included: the first
    // cdTrackLineLength of cdTrackLine. A record without them (length 0) is
    // written with cdTrack in decimal.
    uint8_t cdTrackLineLength;
    char cdTrackLine[7];
    DemoBlock* firstBlock;
    ProgressCallback progress;
    void* progressContext;
    DemoPool* pool;  // where this record's blocks and messages live
};

// The counts a level's intermission screen shows, as the client keeps them
// in its stats: kills, total kills, secrets and total secrets.
enum LevelStat : uint8_t { kStatKills, kStatTotalKills, kStatSecrets, kStatTotalSecrets };
struct LevelStats {
    int32_t values[4];  // by LevelStat
    uint8_t said;       // bit 1 << LevelStat: a message of the level set that value
};

// The demo of one level. Starts with the fields of a DemoRecord, so every
// operation on a record applies to a segment as well.
struct LevelSegment : DemoRecord {
    char* mapName;   // as read from the server-info message; shown only
    char* demoName;  // unique within the table, at most kMaxDemoName chars
    char* timeText;  // announced time, or null when none was announced
    // The name of the player whose view the demo shows (bytes as the demo
    // holds them), or null when the level never named it.
    char* player;
    // The game time the level spans, from its first svc_time message to its
    // last; hasLength is false when it holds fewer than two of them.
    float length;
    bool hasLength;
    bool fte;  // the level starts with FTE's extensions
    // The server time of the frame of the level's first intermission or
    // finale; hasFinish is false when it reaches neither.
    bool hasFinish;
    float finish;
    // At the first intermission or finale, else at the level's end.
    LevelStats stats;
};

// Record sizes that the memory use of a long demo rests on (docs/performance.md
// scales the measured bytes per demo byte with them). A message is 16 bytes on
// every platform, so the 32-bit build differs only in the pointers of blocks
// and records.
static_assert(sizeof(DemoMessage) == 16 && alignof(DemoMessage) == 4);
static_assert(sizeof(DemoBlock) == (sizeof(void*) == 4 ? 36 : 56));
static_assert(sizeof(DemoRecord) == (sizeof(void*) == 4 ? 28 : 48));
static_assert(sizeof(LevelSegment) == (sizeof(void*) == 4 ? 76 : 112));

constexpr int kSegmentTableSize = 1000;

struct SegmentTable {
    LevelSegment entries[kSegmentTableSize];
};

// Creates an empty pool; null when out of memory.
DemoPool* CreatePool();

// Gives back every block, message and payload allocated from the pool.
void DestroyPool(DemoPool* pool);

// Bytes the pool has taken from the system (for benchmarks and tests).
size_t PoolBytesReserved(const DemoPool* pool);

// Finds the buffer (of those NewPoolBuffer handed out) that holds p: begin
// and end receive its bounds. False when p lies in none. Safe beside a
// stream reading ahead into new buffers.
bool FindPoolBuffer(DemoPool* pool, const void* p, const uint8_t** begin, const uint8_t** end);

// Returns a zero-filled block from the pool, or null when out of memory.
DemoBlock* NewBlock(DemoPool* pool);

// Returns room for count blocks in one piece (an array), nothing filled in,
// or null when out of memory: for a reader that makes the blocks of a whole
// batch at once and writes every field of each.
DemoBlock* AllocBlockRun(DemoPool* pool, size_t count);

// Returns count zero-filled messages in one piece, linked to each other in
// order, followed by payloadBytes bytes of payload storage (handed out
// through payloads); these become the messages of one block. Null when out
// of memory.
DemoMessage* NewMessageRun(DemoPool* pool, size_t count, size_t payloadBytes, uint8_t** payloads);

// Returns room for count messages followed by payloadBytes bytes, in one
// piece, with nothing filled in: the caller writes every field of every
// message. Null when out of memory.
DemoMessage* AllocMessageRun(DemoPool* pool, size_t count, size_t payloadBytes);

// Gives a message a new payload: the block's messages are placed anew in one
// piece with the new payload bytes. Returns the message's new place, or null
// when out of memory (then nothing has changed). The block's length is not
// touched; its file bytes are dropped.
DemoMessage* ReplacePayload(DemoRecord* record, DemoBlock* block, DemoMessage* message,
                            const uint8_t* bytes, size_t size);

// Creates an empty demo record with a pool of its own; null when out of memory.
DemoRecord* CreateDemo();

// Destroys a demo record together with its pool: every block and message of
// the record and of every segment cut from it is gone afterwards.
void DestroyDemo(DemoRecord* demo);

// Releases every block of the record's list with its messages and payloads.
void FreeBlocks(DemoRecord* record);

// Unlinks one message from its block, lowers the block's length by the
// message's length + 1, drops the block's file bytes and releases the message.
void RemoveMessage(DemoBlock* block, DemoMessage* message);

// Unlinks one block from the record's list and releases it with its messages.
// Ends the process on inconsistent lists (a non-first block without prev).
void RemoveBlock(DemoRecord* record, DemoBlock* block);

// Creates a new SegmentTable with every field of every entry zero; null when
// out of memory.
SegmentTable* CreateSegmentTable();

// Frees the texts of the first count segments and the table itself. The
// segments' blocks live in the demo's pool and go with DestroyDemo.
void DestroySegmentTable(SegmentTable* table, int count);

// Copies a zero-terminated text into a new heap string; null when out of memory.
char* CopyText(const char* text);

// Frees a text made by CopyText (null is fine).
void FreeText(char* text);
