// Buffered byte streams for reading demos and writing demos and archives.
//
// Reading and writing go one byte or one field at a time, so the per-call cost
// matters: the common path of every call is an inline buffer access, and the
// underlying file is touched once per buffer. Files are opened by
// std::filesystem::path, which carries any path the system accepts (UTF-16 on
// Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

// ---------------------------------------------------------------- input

// Hands a file stream a new buffer of at least 65552 bytes (capacity
// receives its size); null when there is no memory for one.
using BufferSource = uint8_t* (*)(void* context, size_t* capacity);

struct ReadAhead;  // a thread reading a file stream ahead (byte_stream.cpp)

// Work that either side of a stream reading ahead does instead of waiting
// for the other; false when there is none to be done.
using IdleWork = bool (*)(void* context);

struct InStream {
    const uint8_t* base;   // first byte at hand
    const uint8_t* cur;    // next byte to hand out
    const uint8_t* end;    // end of the bytes at hand
    int64_t baseOffset;    // file offset of *base
    int64_t size;          // bytes in the file or memory, -1 until a stream's end is read
    std::streambuf* file;  // null for a stream over bytes in memory
    uint8_t* storage;      // buffer the file is read into
    size_t capacity;
    uint8_t* ownStorage;  // the buffer the stream allocated itself
    // When set, a full buffer is never read into again: the bytes not yet
    // handed out move to a new buffer from the source, so every byte handed
    // out stays where it is for as long as the source keeps its buffers.
    BufferSource source;
    void* sourceContext;
    ReadAhead* ahead;  // set while a thread reads the file ahead
    bool readError;    // a read of the file failed: its end is not the file's end
    int systemError;   // the system's error number for that failure (0: none)
    bool noMemory;     // the source had no new buffer: the stream ends there
    bool givenUp;      // reading was stopped early: the stream ends where it stands
};

// Opens a file for reading; false when it cannot be opened (errno is set).
bool OpenInFile(InStream* s, const std::filesystem::path& path);

// A reader a stream can read from: fills up to size bytes at buffer; returns
// the count, 0 at the end, -1 when the read fails.
using InSource = long long (*)(void* buffer, size_t size, void* context);

// Makes a stream over a reader of size bytes (-1: unknown, as for a pipe).
// False without memory for its buffer.
bool OpenInSource(InStream* s, InSource read, void* context, int64_t size);

// Makes a stream over the process's standard input, whose size is unknown
// (a pipe, say). False without memory for its buffer.
bool OpenInStandardInput(InStream* s);

// Makes a stream over bytes that stay owned by the caller.
void OpenInMemory(InStream* s, const uint8_t* data, size_t size);

// Moves a file stream (not reading ahead nor into a source's buffers) to
// offset, dropping the bytes at hand; false when the file cannot be sought.
bool SeekIn(InStream* s, int64_t offset);

// Closes the file and frees the buffer (safe on a stream never opened).
void CloseIn(InStream* s);

// Makes a file stream read into buffers from source from now on, the bytes
// at hand moved into the first of them. False, with nothing changed, for a
// stream over memory or when the source has no buffer (noMemory is set then).
bool ReadIntoBuffersFrom(InStream* s, BufferSource source, void* context);

// Stops reading into the source's buffers: the stream keeps its position but
// drops the bytes at hand, so it is meant for a stream that has been read to
// its end or is given up. Reading on then continues behind the dropped bytes.
void StopReadingIntoBuffers(InStream* s);

// Starts a thread that reads the rest of the file into buffers from the
// stream's source (which it then calls from that thread) while the bytes at
// hand are worked on, so the copying from the system and the handing out of
// fresh memory run beside the work. Either side does idle work (may be
// null; called from both threads) while it would wait for the other. Needs
// ReadIntoBuffersFrom first, and a regular file. False when no thread can
// be had or the file is none: the stream then reads as before.
bool StartReadingAhead(InStream* s, IdleWork idle, void* idleContext);

// Stops the thread reading ahead (safe when none runs). The stream ends
// where it stands; bytes read ahead and not handed out are dropped.
void StopReadingAhead(InStream* s);

// Refills the buffer; false at the end of the file or on a read error.
bool RefillIn(InStream* s);

// Makes the next n bytes lie at hand in one piece (from cur); false when the
// stream ends first or n is larger than the buffer. Consumes nothing.
bool EnsureAtHand(InStream* s, size_t n);

// Bytes of the stream not yet handed out, as far as known; -1 when unknown.
inline int64_t InBytesLeft(const InStream* s) {
    return s->size < 0 ? -1 : s->size - (s->baseOffset + (s->cur - s->base));
}

// Byte offset from the start of the file of the next byte to be read.
inline int64_t InPosition(const InStream* s) {
    return s->baseOffset + (s->cur - s->base);
}

// Reads one byte; -1 at the end of the stream.
inline int GetByte(InStream* s) {
    if (s->cur == s->end && !RefillIn(s)) return -1;
    return *s->cur++;
}

// Looks at the next byte without consuming it; -1 at the end of the stream.
inline int PeekByte(InStream* s) {
    if (s->cur == s->end && !RefillIn(s)) return -1;
    return *s->cur;
}

// Reads n bytes that run past the bytes at hand; false when the stream ends
// first.
bool ReadBytesSlow(InStream* s, uint8_t* dst, size_t n);

// Reads exactly n bytes into dst; false when the stream ends first.
inline bool ReadBytes(InStream* s, uint8_t* dst, size_t n) {
    if ((size_t)(s->end - s->cur) >= n) {
        if (n) std::memcpy(dst, s->cur, n);
        s->cur += n;
        return true;
    }
    return ReadBytesSlow(s, dst, n);
}

// Reads a little-endian 32-bit word; false when the stream ends first.
bool ReadU32(InStream* s, uint32_t* value);

// ---------------------------------------------------------------- output

// Where an OutStream's bytes go. Returns the number of bytes accepted.
using OutSink = size_t (*)(void* context, const uint8_t* data, size_t size);

struct OutStream {
    uint8_t* storage;
    size_t capacity;  // 0: every write goes straight to the sink
    size_t used;
    int64_t flushed;  // bytes handed to the sink so far (after the last seek)
    bool failed;      // a write or flush has failed; stays set
    int systemError;  // the system's error number for the first failure (0: none)
    OutSink sink;
    void* sinkContext;
    std::filebuf* file;  // set for file streams
};

// Opens (creating or emptying) a file for writing; false when it cannot be.
bool OpenOutFile(OutStream* s, const std::filesystem::path& path);

// Makes a stream writing to the process's standard output; false without
// memory for its buffer.
bool OpenOutStandardOutput(OutStream* s);

// Makes a stream writing to a sink, buffered by capacity bytes (0: unbuffered).
bool OpenOutSink(OutStream* s, OutSink sink, void* context, size_t capacity);

// Flushes and closes; false when anything written since opening was lost,
// with the system's reason in systemError (when given).
bool CloseOut(OutStream* s, int* systemError = nullptr);

// Hands the buffered bytes to the sink; false on failure.
bool FlushOut(OutStream* s);

// Flushes, then moves a file stream back to its start; false on failure.
bool RewindOut(OutStream* s);

// Stream position: bytes written since the start (or the last rewind).
inline int64_t OutPosition(const OutStream* s) {
    return s->flushed + (int64_t)s->used;
}

// Writes n bytes as one item; false when they could not all be written.
bool WriteBytesSlow(OutStream* s, const uint8_t* data, size_t n);

inline bool WriteBytes(OutStream* s, const void* data, size_t n) {
    if (!s->failed && s->capacity - s->used >= n) {
        std::memcpy(s->storage + s->used, data, n);
        s->used += n;
        return true;
    }
    return WriteBytesSlow(s, (const uint8_t*)data, n);
}

// Writes one byte; false on failure.
inline bool PutByte(OutStream* s, uint8_t byte) {
    return WriteBytes(s, &byte, 1);
}

// Writes a little-endian 32-bit word as one item; false on failure.
inline bool WriteU32(OutStream* s, uint32_t value) {
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                    (uint8_t)(value >> 24)};
    return WriteBytes(s, b, 4);
}
