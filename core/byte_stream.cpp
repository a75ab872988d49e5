// Buffered byte streams over files, memory and sinks.

#include "byte_stream.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// Size of the buffer between a stream and its file. It holds the largest
// block whole (EnsureAtHand) with room to spare, and a level demo's blocks
// mostly fit what is left of it (the writer's fast path).
constexpr size_t kStreamBuffer = 1 << 18;

// Most bytes read from a file at a time. A larger buffer (one from a source)
// is filled piece by piece, so the bytes just read are still in the
// processor's cache when they are worked on.
constexpr size_t kReadPiece = 1 << 18;

// Opens a file for reading; false when it cannot be opened.
bool OpenInFile(InStream* s, const std::filesystem::path& path) {
    *s = InStream{};
    // Some systems open a folder like a file and fail only its first read.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        errno = EISDIR;
        return false;
    }
    std::filebuf* file = new (std::nothrow) std::filebuf;
    if (!file) return false;
    // Our own buffer does the buffering; the filebuf reads straight into it.
    file->pubsetbuf(nullptr, 0);
    if (!file->open(path, std::ios::in | std::ios::binary)) {
        delete file;
        return false;
    }
    s->storage = (uint8_t*)std::malloc(kStreamBuffer);
    if (!s->storage) {
        delete file;
        return false;
    }
    s->file = file;
    s->capacity = kStreamBuffer;
    s->ownStorage = s->storage;
    s->base = s->cur = s->end = s->storage;
    return true;
}

// Makes a stream over bytes that stay owned by the caller.
void OpenInMemory(InStream* s, const uint8_t* data, size_t size) {
    *s = InStream{};
    s->base = s->cur = data;
    s->end = data + size;
}

// Closes the file and frees the buffer.
void CloseIn(InStream* s) {
    if (s->file) {
        s->file->close();
        delete s->file;
    }
    std::free(s->ownStorage);
    *s = InStream{};
}

// Reads up to size bytes of the file into dst; the number read, 0 at the end
// of the file or on a read error (which the stream remembers).
static size_t ReadFromFile(InStream* s, uint8_t* dst, size_t size) {
    std::streamsize got = 0;
    try {
        got = s->file->sgetn((char*)dst, (std::streamsize)size);
    } catch (...) {
        // The library reports a failed read by throwing; nothing may be
        // thrown out of the core, so the stream ends here, marked as failed.
        s->readError = true;
        got = 0;
    }
    return got < 0 ? 0 : (size_t)got;
}

// Moves the bytes not yet handed out to the front of a buffer to read on
// in: a new one from the source when the stream has one, else its own.
// False when the source has no buffer.
static bool MoveToFreshBuffer(InStream* s) {
    uint8_t* to = s->storage;
    size_t capacity = s->capacity;
    if (s->source) {
        to = s->source(s->sourceContext, &capacity);
        if (!to) {
            s->noMemory = true;
            return false;
        }
    }
    size_t kept = (size_t)(s->end - s->cur);
    s->baseOffset += s->cur - s->base;
    std::memmove(to, s->cur, kept);
    s->storage = to;
    s->capacity = capacity;
    s->base = s->cur = to;
    s->end = to + kept;
    return true;
}

// Makes a file stream read into buffers from source from now on.
bool ReadIntoBuffersFrom(InStream* s, BufferSource source, void* context) {
    if (!s->file) return false;
    BufferSource before = s->source;
    void* beforeContext = s->sourceContext;
    s->source = source;
    s->sourceContext = context;
    if (MoveToFreshBuffer(s)) return true;
    s->source = before;
    s->sourceContext = beforeContext;
    return false;
}

// Stops reading into the source's buffers; the bytes at hand are dropped.
void StopReadingIntoBuffers(InStream* s) {
    if (!s->source) return;
    s->baseOffset += s->cur - s->base;
    s->source = nullptr;
    s->sourceContext = nullptr;
    s->storage = s->ownStorage;
    s->capacity = kStreamBuffer;
    s->base = s->cur = s->end = s->storage;
}

// Reads more of the file behind the bytes at hand, first making room for it
// when the buffer is full; false at the end, on a read error or without a
// buffer.
bool RefillIn(InStream* s) {
    if (!s->file || s->noMemory) return false;
    if (s->end == s->storage + s->capacity && !MoveToFreshBuffer(s)) return false;
    size_t room = (size_t)(s->storage + s->capacity - s->end);
    size_t got = ReadFromFile(s, (uint8_t*)s->end, room < kReadPiece ? room : kReadPiece);
    s->end += got;
    return got > 0;
}

// Makes the next n bytes lie at hand in one piece, first moving the bytes not
// yet read to the front of a buffer when too little room is left behind
// them, then reading more of the file behind them. False when the stream
// ends first or n exceeds the buffer; nothing is consumed either way.
bool EnsureAtHand(InStream* s, size_t n) {
    if ((size_t)(s->end - s->cur) >= n) return true;
    if (!s->file || s->noMemory || n > s->capacity) return false;
    if ((size_t)(s->storage + s->capacity - s->cur) < n && !MoveToFreshBuffer(s)) return false;
    while ((size_t)(s->end - s->cur) < n) {
        size_t room = (size_t)(s->storage + s->capacity - s->end);
        size_t got = ReadFromFile(s, (uint8_t*)s->end, room < kReadPiece ? room : kReadPiece);
        if (got == 0) return false;
        s->end += got;
    }
    return true;
}

// Reads n bytes that run past the bytes at hand; false when the stream ends
// first.
bool ReadBytesSlow(InStream* s, uint8_t* dst, size_t n) {
    while (n > 0) {
        if (s->cur == s->end && !RefillIn(s)) return false;
        size_t have = (size_t)(s->end - s->cur);
        size_t take = have < n ? have : n;
        std::memcpy(dst, s->cur, take);
        s->cur += take;
        dst += take;
        n -= take;
    }
    return true;
}

// Reads a little-endian 32-bit word; false when the stream ends first.
bool ReadU32(InStream* s, uint32_t* value) {
    uint8_t b[4];
    if (s->end - s->cur >= 4) {
        std::memcpy(b, s->cur, 4);
        s->cur += 4;
    } else if (!ReadBytes(s, b, 4)) {
        return false;
    }
    *value = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
}

// Sink that writes to a filebuf.
static size_t FileSink(void* context, const uint8_t* data, size_t size) {
    std::filebuf* file = (std::filebuf*)context;
    std::streamsize put = file->sputn((const char*)data, (std::streamsize)size);
    return put < 0 ? 0 : (size_t)put;
}

// Opens (creating or emptying) a file for writing; false when it cannot be.
bool OpenOutFile(OutStream* s, const std::filesystem::path& path) {
    *s = OutStream{};
    std::filebuf* file = new (std::nothrow) std::filebuf;
    if (!file) return false;
    file->pubsetbuf(nullptr, 0);
    if (!file->open(path, std::ios::out | std::ios::binary | std::ios::trunc)) {
        delete file;
        return false;
    }
    if (!OpenOutSink(s, FileSink, file, kStreamBuffer)) {
        file->close();
        delete file;
        return false;
    }
    s->file = file;
    return true;
}

// Makes a stream writing to a sink, buffered by capacity bytes.
bool OpenOutSink(OutStream* s, OutSink sink, void* context, size_t capacity) {
    *s = OutStream{};
    if (capacity) {
        s->storage = (uint8_t*)std::malloc(capacity);
        if (!s->storage) return false;
    }
    s->capacity = capacity;
    s->sink = sink;
    s->sinkContext = context;
    return true;
}

// Hands the buffered bytes to the sink; false on failure.
bool FlushOut(OutStream* s) {
    if (s->failed) return false;
    if (s->used) {
        size_t put = s->sink(s->sinkContext, s->storage, s->used);
        s->flushed += (int64_t)put;
        if (put != s->used) s->failed = true;
        s->used = 0;
    }
    if (!s->failed && s->file && s->file->pubsync() != 0) s->failed = true;
    return !s->failed;
}

// Writes n bytes that do not fit the buffer (or when unbuffered).
bool WriteBytesSlow(OutStream* s, const uint8_t* data, size_t n) {
    if (s->failed) return false;
    if (s->capacity - s->used >= n) {
        std::memcpy(s->storage + s->used, data, n);
        s->used += n;
        return true;
    }
    if (!FlushOut(s)) return false;
    if (n < s->capacity) {
        std::memcpy(s->storage, data, n);
        s->used = n;
        return true;
    }
    size_t put = s->sink(s->sinkContext, data, n);
    s->flushed += (int64_t)put;
    if (put != n) s->failed = true;
    return !s->failed;
}

// Flushes, then moves a file stream back to its start; false on failure.
bool RewindOut(OutStream* s) {
    if (!FlushOut(s)) return false;
    if (s->file) {
        std::streampos at = s->file->pubseekpos(0, std::ios::out);
        if (at != std::streampos(0)) {
            s->failed = true;
            return false;
        }
    }
    s->flushed = 0;
    return true;
}

// Flushes and closes; false when anything written since opening was lost.
bool CloseOut(OutStream* s) {
    bool ok = FlushOut(s);
    if (s->file) {
        if (!s->file->close()) ok = false;
        delete s->file;
    }
    std::free(s->storage);
    *s = OutStream{};
    return ok;
}
