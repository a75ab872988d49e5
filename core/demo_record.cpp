// The demo record model: the pool that holds a demo's records, the list
// operations on blocks and messages, and the segment table.

#include "demo_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "pool_chunks.h"

// Bytes taken from the system at a time. Large enough that the chunk list is
// short even for a gigabyte demo, small enough not to waste much on a small one.
// A page short of 1 MiB, so that a chunk with its header and the allocator's
// fits in exactly 1 MiB of address space: an allocation just over 1 MiB takes
// 1 MiB and 64 KiB of a 32-bit Windows process's address space.
constexpr size_t kChunkBytes = (1 << 20) - 4096;

// One piece of memory taken from the system; chunks form a singly linked list.
struct PoolChunk {
    PoolChunk* next;
    size_t size;
    // data follows
};

// A bump allocator over chunks, for one kind of storage.
// Each arena counts its own bytes, so that one thread may grow the buffers
// arena (a stream reading ahead) while another grows the others.
struct Arena {
    PoolChunk* chunks;
    uint8_t* cur;
    uint8_t* end;
    size_t reserved;  // bytes taken from the system
};

// Chunks kept ready ahead of the arenas at most (spares included).
constexpr int kChunksAhead = 2;

// Bytes between two writes that bring a fresh chunk's pages in.
constexpr size_t kPageBytes = 4096;

// Chunks taken from the system and written to once on every page ahead of
// their use, by a thread that would otherwise wait: the kernel's work of
// handing out fresh pages (a fault and a cleared page every 4 KiB, as much
// as the reading itself on a large demo) is then done while waiting instead
// of in the middle of the work. The arenas never wait for it: when no chunk
// is ready, they take one themselves.
struct ChunkStore {
    std::mutex lock;
    PoolChunk* ready[kChunksAhead];
    int readyCount;
    int inPreparation;
    size_t worthPreparing;  // bytes still worth preparing (as chunks)
    // Chunks of the usual size given back by ReleaseReadBefore, linked by
    // next: their pages are in already, so they are taken before any other.
    PoolChunk* spare;
    int spareCount;
};

// Blocks and message runs are kept in separate arenas: walking a demo's block
// list then reads one dense array front to back instead of hopping over the
// runs between the blocks.
struct DemoPool {
    Arena blocks;           // blocks
    Arena records;          // messages and payloads
    Arena buffers;          // whole chunks the demo file is read into
    DemoBlock* freeBlocks;  // released blocks, linked by next
    ChunkStore* store;      // chunks prepared ahead; null when none could be had
    // Held while the buffers arena's chunk list changes: a stream reading
    // ahead adds buffers on its thread while ReleaseReadBefore takes old ones.
    std::mutex* bufferLock;
};

// Prepares one chunk of the usual size ahead of its use, unless enough are
// ready or being prepared. False when there was nothing to do or no memory.
bool PrepareChunkAhead(void* pool) {
    ChunkStore* store = ((DemoPool*)pool)->store;
    if (!store) return false;
    {
        std::lock_guard<std::mutex> hold(store->lock);
        if (store->readyCount + store->inPreparation + store->spareCount >= kChunksAhead)
            return false;
        if (store->worthPreparing < kChunkBytes) return false;
        store->worthPreparing -= kChunkBytes;
        store->inPreparation++;
    }
    const size_t total = sizeof(PoolChunk) + kChunkBytes;
    PoolChunk* chunk = (PoolChunk*)std::malloc(total);
    if (chunk) {
        volatile uint8_t* bytes = (volatile uint8_t*)chunk;
        for (size_t at = 0; at < total; at += kPageBytes) bytes[at] = 0;
        bytes[total - 1] = 0;  // the last page, which the stride may pass over
        chunk->size = total;
    }
    std::lock_guard<std::mutex> hold(store->lock);
    store->inPreparation--;
    if (chunk) store->ready[store->readyCount++] = chunk;
    return chunk != nullptr;
}

// A prepared chunk of the usual size, or null when none is ready.
static PoolChunk* TakePreparedChunk(DemoPool* pool) {
    ChunkStore* store = pool->store;
    if (!store) return nullptr;
    std::lock_guard<std::mutex> hold(store->lock);
    // Prepared chunks first: a spare keeps, while a prepared chunk left
    // over at the end was prepared for nothing.
    if (store->readyCount > 0) return store->ready[--store->readyCount];
    PoolChunk* chunk = store->spare;
    if (chunk) {
        store->spare = chunk->next;
        store->spareCount--;
    }
    return chunk;
}

// Prepares no more than about bytes from now on.
void LimitPreparedChunks(DemoPool* pool, size_t bytes) {
    ChunkStore* store = pool->store;
    if (!store) return;
    std::lock_guard<std::mutex> hold(store->lock);
    store->worthPreparing = bytes;
}

// Gives back the prepared and spare chunks not taken (when no one prepares
// any more).
void ReleasePreparedChunks(DemoPool* pool) {
    ChunkStore* store = pool->store;
    if (!store) return;
    std::lock_guard<std::mutex> hold(store->lock);
    for (int i = 0; i < store->readyCount; i++) std::free(store->ready[i]);
    store->readyCount = 0;
    while (store->spare) {
        PoolChunk* next = store->spare->next;
        std::free(store->spare);
        store->spare = next;
    }
    store->spareCount = 0;
}

// Takes a new chunk of at least size bytes for the arena: a prepared one
// when one is ready, else one from the system.
static bool GrowArena(DemoPool* pool, Arena* arena, size_t size) {
    size_t total = sizeof(PoolChunk) + (size > kChunkBytes ? size : kChunkBytes);
    PoolChunk* chunk = nullptr;
    if (size <= kChunkBytes) chunk = TakePreparedChunk(pool);
    if (!chunk) chunk = (PoolChunk*)std::malloc(total);
    if (!chunk) return false;
    chunk->next = arena->chunks;
    chunk->size = total;
    arena->chunks = chunk;
    arena->cur = (uint8_t*)(chunk + 1);
    arena->end = (uint8_t*)chunk + total;
    arena->reserved += total;
    return true;
}

// Hands out size bytes aligned to align from the arena; null when out of memory.
static void* ArenaAlloc(DemoPool* pool, Arena* arena, size_t size, size_t align) {
    uintptr_t p = ((uintptr_t)arena->cur + (align - 1)) & ~(uintptr_t)(align - 1);
    if (!arena->cur || p + size > (uintptr_t)arena->end) {
        if (!GrowArena(pool, arena, size + align)) return nullptr;
        p = ((uintptr_t)arena->cur + (align - 1)) & ~(uintptr_t)(align - 1);
    }
    arena->cur = (uint8_t*)(p + size);
    return (void*)p;
}

// Gives every chunk of the arena back to the system.
static void FreeArena(Arena* arena) {
    PoolChunk* chunk = arena->chunks;
    while (chunk) {
        PoolChunk* next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
    arena->chunks = nullptr;
    arena->cur = arena->end = nullptr;
}

// Creates an empty pool; null when out of memory.
DemoPool* CreatePool() {
    DemoPool* pool = (DemoPool*)std::calloc(1, sizeof(DemoPool));
    // Without a store the pool works as well, only without chunks prepared.
    if (pool) pool->store = new (std::nothrow) ChunkStore{};
    if (pool && pool->store) pool->store->worthPreparing = SIZE_MAX;
    if (pool) pool->bufferLock = new (std::nothrow) std::mutex;
    if (pool && !pool->bufferLock) {
        delete pool->store;
        std::free(pool);
        return nullptr;
    }
    return pool;
}

// Gives back every block, message and payload allocated from the pool.
void DestroyPool(DemoPool* pool) {
    if (!pool) return;
    ReleasePreparedChunks(pool);
    delete pool->store;
    delete pool->bufferLock;
    FreeArena(&pool->blocks);
    FreeArena(&pool->records);
    FreeArena(&pool->buffers);
    std::free(pool);
}

// Bytes the pool has taken from the system.
size_t PoolBytesReserved(const DemoPool* pool) {
    if (!pool) return 0;
    // A stream reading ahead may be growing the buffers arena.
    std::lock_guard<std::mutex> hold(*pool->bufferLock);
    return pool->blocks.reserved + pool->records.reserved + pool->buffers.reserved;
}

// Hands out one whole new chunk of the pool as a buffer to read into.
// It grows nothing but the buffers arena (prepared chunks are taken under
// their lock), so one thread may take buffers while another allocates blocks
// and records.
uint8_t* NewPoolBuffer(void* pool, size_t* capacity) {
    Arena* arena = &((DemoPool*)pool)->buffers;
    std::lock_guard<std::mutex> hold(*((DemoPool*)pool)->bufferLock);
    if (!GrowArena((DemoPool*)pool, arena, kChunkBytes)) return nullptr;
    uint8_t* buffer = arena->cur;
    *capacity = (size_t)(arena->end - arena->cur);
    arena->cur = arena->end;
    return buffer;
}

// True when p lies in the chunk.
static bool ChunkHolds(const PoolChunk* chunk, const void* p) {
    const uint8_t* start = (const uint8_t*)chunk;
    return (const uint8_t*)p >= start && (const uint8_t*)p < start + chunk->size;
}

// Finds the buffer that holds p.
bool FindPoolBuffer(DemoPool* pool, const void* p, const uint8_t** begin, const uint8_t** end) {
    std::lock_guard<std::mutex> hold(*pool->bufferLock);
    for (PoolChunk* chunk = pool->buffers.chunks; chunk; chunk = chunk->next) {
        if (!ChunkHolds(chunk, p)) continue;
        *begin = (const uint8_t*)(chunk + 1);
        *end = (const uint8_t*)chunk + chunk->size;
        return true;
    }
    return false;
}

// Takes from the arena every chunk older than the oldest one holding one of
// the count places: chunks of the usual size become spares of the store,
// others go back to the system. Nothing is taken when no chunk holds one.
static void ReleaseChunksBefore(DemoPool* pool, Arena* arena, const void* const* live,
                                size_t count) {
    // The list runs from the newest chunk to the oldest.
    PoolChunk* oldestLive = nullptr;
    for (PoolChunk* chunk = arena->chunks; chunk; chunk = chunk->next)
        for (size_t i = 0; i < count; i++)
            if (live[i] && ChunkHolds(chunk, live[i])) oldestLive = chunk;
    if (!oldestLive) return;
    PoolChunk* chunk = oldestLive->next;
    oldestLive->next = nullptr;
    const size_t usual = sizeof(PoolChunk) + kChunkBytes;
    while (chunk) {
        PoolChunk* next = chunk->next;
        arena->reserved -= chunk->size;
        if (chunk->size == usual && pool->store) {
            std::lock_guard<std::mutex> hold(pool->store->lock);
            chunk->next = pool->store->spare;
            pool->store->spare = chunk;
            pool->store->spareCount++;
        } else {
            std::free(chunk);
        }
        chunk = next;
    }
}

// The newest place of each kind of storage.
void NewestPlaces(DemoPool* pool, const void** places) {
    places[0] = pool->blocks.chunks;
    places[1] = pool->records.chunks;
    std::lock_guard<std::mutex> hold(*pool->bufferLock);
    places[2] = pool->buffers.chunks;
}

// Forgets the released blocks kept for reuse.
void ForgetReleasedBlocks(DemoPool* pool) {
    pool->freeBlocks = nullptr;
}

// Takes back the memory of everything read before the places in live.
void ReleaseReadBefore(DemoPool* pool, const void* const* live, size_t count) {
    // Released blocks may lie in chunks about to go.
    ForgetReleasedBlocks(pool);
    ReleaseChunksBefore(pool, &pool->blocks, live, count);
    ReleaseChunksBefore(pool, &pool->records, live, count);
    std::lock_guard<std::mutex> hold(*pool->bufferLock);
    ReleaseChunksBefore(pool, &pool->buffers, live, count);
}

// Returns a zero-filled block from the pool, or null when out of memory.
DemoBlock* NewBlock(DemoPool* pool) {
    DemoBlock* block = pool->freeBlocks;
    if (block) {
        pool->freeBlocks = block->next;
    } else {
        block = (DemoBlock*)ArenaAlloc(pool, &pool->blocks, sizeof(DemoBlock), alignof(DemoBlock));
        if (!block) return nullptr;
    }
    std::memset(block, 0, sizeof *block);
    return block;
}

// Returns room for count blocks in one piece, nothing filled in.
DemoBlock* AllocBlockRun(DemoPool* pool, size_t count) {
    return (DemoBlock*)ArenaAlloc(pool, &pool->blocks, count * sizeof(DemoBlock),
                                  alignof(DemoBlock));
}

// Returns count messages in one piece, linked in order, with payload storage.
// Each message is written once, field by field, rather than cleared first and
// linked after: the run is the bulk of a demo's memory.
DemoMessage* NewMessageRun(DemoPool* pool, size_t count, size_t payloadBytes, uint8_t** payloads) {
    size_t size = sizeof(DemoMessage) * count + payloadBytes;
    DemoMessage* run = (DemoMessage*)ArenaAlloc(pool, &pool->records, size, alignof(DemoMessage));
    if (!run) return nullptr;
    for (size_t i = 0; i < count; i++) {
        DemoMessage* m = &run[i];
        m->prev = i > 0 ? m - 1 : nullptr;
        m->next = i + 1 < count ? m + 1 : nullptr;
        m->payload = nullptr;
        m->length = 0;
        m->code = 0;
    }
    std::memset((void*)(run + count), 0, payloadBytes);
    if (payloads) *payloads = (uint8_t*)(run + count);
    return run;
}

// Returns room for count messages and payloadBytes bytes, nothing filled in.
DemoMessage* AllocMessageRun(DemoPool* pool, size_t count, size_t payloadBytes) {
    size_t size = sizeof(DemoMessage) * count + payloadBytes;
    return (DemoMessage*)ArenaAlloc(pool, &pool->records, size, alignof(DemoMessage));
}

// Gives a message a new payload by placing the block's messages anew.
DemoMessage* ReplacePayload(DemoRecord* record, DemoBlock* block, DemoMessage* message,
                            const uint8_t* bytes, size_t size) {
    size_t count = 0, payloadBytes = 0;
    for (DemoMessage* m = block->firstMessage; m; m = m->next) {
        count++;
        payloadBytes += m == message ? size : m->length;
    }
    uint8_t* payloads;
    DemoMessage* run = NewMessageRun(record->pool, count, payloadBytes, &payloads);
    if (!run) return nullptr;
    DemoMessage* replaced = nullptr;
    DemoMessage* to = run;
    for (DemoMessage* m = block->firstMessage; m; m = m->next, to++) {
        const uint8_t* from = m == message ? bytes : (const uint8_t*)m->payload;
        size_t n = m == message ? size : m->length;
        to->code = m->code;
        to->length = (uint16_t)n;
        if (n) {
            std::memcpy(payloads, from, n);
            to->payload = payloads;
            payloads += n;
        }
        if (m == message) replaced = to;
    }
    block->firstMessage = run;
    block->fileBytes = nullptr;
    return replaced;
}

// Releases a block: its messages stay in the pool, the block goes to the
// free list.
static void ReleaseBlock(DemoPool* pool, DemoBlock* block) {
    block->firstMessage = nullptr;
    block->prev = nullptr;
    block->next = pool->freeBlocks;
    pool->freeBlocks = block;
}

// Creates an empty demo record with a pool of its own; null when out of memory.
DemoRecord* CreateDemo() {
    DemoRecord* demo = (DemoRecord*)std::calloc(1, sizeof(DemoRecord));
    if (!demo) return nullptr;
    demo->pool = CreatePool();
    if (!demo->pool) {
        std::free(demo);
        return nullptr;
    }
    return demo;
}

// Destroys a demo record together with its pool and everything in it.
void DestroyDemo(DemoRecord* demo) {
    if (!demo) return;
    DestroyPool(demo->pool);
    std::free(demo);
}

// Releases every block of the record's list with its messages and payloads.
void FreeBlocks(DemoRecord* record) {
    DemoBlock* block = record->firstBlock;
    while (block) {
        DemoBlock* next = block->next;
        ReleaseBlock(record->pool, block);
        block = next;
    }
}

// Unlinks one message from its block and lowers the block's length; the
// message's storage stays in the pool.
void RemoveMessage(DemoBlock* block, DemoMessage* message) {
    if (!message->prev)
        block->firstMessage = message->next;
    else
        message->prev->next = message->next;
    if (message->next) message->next->prev = message->prev;
    block->length -= (uint32_t)message->length + 1;
    block->fileBytes = nullptr;
    message->next = nullptr;
    message->prev = nullptr;
}

// Unlinks one block from the record's list and releases it with its messages.
void RemoveBlock(DemoRecord* record, DemoBlock* block) {
    if (block == record->firstBlock) {
        record->firstBlock = block->next;
        if (block->next) block->next->prev = nullptr;
    } else if (!block->prev) {
        // The lists are inconsistent: nothing sane can be done with them.
        std::fputs("Bwahahahahaaa...\n", stderr);
        std::fflush(stderr);
        std::exit(-1);
    } else {
        block->prev->next = block->next;
        if (block->next) block->next->prev = block->prev;
    }
    ReleaseBlock(record->pool, block);
}

// Creates a new SegmentTable with every field of every entry zero.
SegmentTable* CreateSegmentTable() {
    return (SegmentTable*)std::calloc(1, sizeof(SegmentTable));
}

// Frees the texts of the first count segments and the table itself.
void DestroySegmentTable(SegmentTable* table, int count) {
    if (!table) return;
    for (int i = 0; i < count && i < kSegmentTableSize; i++) {
        LevelSegment* segment = &table->entries[i];
        FreeText(segment->demoName);
        FreeText(segment->mapName);
        FreeText(segment->timeText);
        FreeText(segment->player);
    }
    std::free(table);
}

// Copies a zero-terminated text into a new heap string; null when out of memory.
char* CopyText(const char* text) {
    size_t size = std::strlen(text) + 1;
    char* copy = (char*)std::malloc(size);
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

// Frees a text made by CopyText (null is fine).
void FreeText(char* text) {
    std::free(text);
}
