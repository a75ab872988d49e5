// The pool's memory as the reader and the pipeline manage it: pieces
// prepared ahead of their use by the thread that reads the file ahead, read
// into as buffers, and given back once what was read in them is done with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demo_record.h"

// Prepares one piece of the pool's memory ahead of its use: takes it from
// the system and writes to each of its pages once, so that bringing fresh
// pages in is done by a thread that would otherwise wait (an IdleWork of a
// stream reading ahead, with the pool as its context). Safe on any thread.
// False when enough pieces are ready already, or without memory.
bool PrepareChunkAhead(void* pool);

// Prepares pieces for no more than about bytes from now on: a reader that
// knows how much is left keeps a short demo from taking memory it never uses.
void LimitPreparedChunks(DemoPool* pool, size_t bytes);

// Gives back the pieces prepared and not taken.
void ReleasePreparedChunks(DemoPool* pool);

// Hands out one whole new piece of the pool's memory (about 1 MiB) as a
// buffer for a stream to read the demo file into (a BufferSource, with the
// pool as its context): the blocks then keep their bytes right where they
// were read. capacity receives its size; null when out of memory. One other
// thread may call it while the pool's blocks and messages are allocated.
uint8_t* NewPoolBuffer(void* pool, size_t* capacity);

// Takes back, for the pool to use again, the memory of what was read before
// a place: in each kind of storage, every piece taken from the system before
// the oldest piece that holds one of the count places in live (null entries
// are skipped) is given back. Storage is handed out in reading order, so
// with live holding the first block still in use (its record, its first
// message, its file bytes) and the reading stream's bytes at hand, only the
// blocks before that block go, with whatever was made for them. The caller
// guarantees that nothing before it is used again; released blocks waiting
// for reuse are forgotten.
void ReleaseReadBefore(DemoPool* pool, const void* const* live, size_t count);

// The newest place of each kind of storage (three entries, null where it
// has none): kept beside a last block by a caller that gives back
// everything read before it, so that storage holding none of its places
// still goes.
void NewestPlaces(DemoPool* pool, const void** places);

// Forgets the released blocks kept for reuse (their memory stays in the
// pool): a block released among one level's blocks is then never taken for
// a later level's, whose memory lives on after the first level's is given back.
void ForgetReleasedBlocks(DemoPool* pool);
