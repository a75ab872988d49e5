// Buffered byte streams over files, memory and sinks.

#include "byte_stream.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "helper_threads.h"

// Size of the buffer between a stream and its file. It holds the largest
// block whole (EnsureAtHand) with room to spare, and a level demo's blocks
// mostly fit what is left of it (the writer's fast path).
constexpr size_t kStreamBuffer = 1 << 18;

// Most bytes read from a file at a time. A larger buffer (one from a source)
// is filled piece by piece, so the bytes just read are still in the
// processor's cache when they are worked on.
constexpr size_t kReadPiece = 1 << 18;

// The buffer a BufferedFile read from gives its file buffer: a quarter of a
// read piece, so that libstdc++ hands a read of a whole piece to the system
// directly instead of copying it through this buffer, while libc++ still
// reads in pieces of this size.
constexpr size_t kReadFileBuffer = kReadPiece / 4;

// The buffer of a BufferedFile written to: four times the stream's buffer.
// libc++ copies every write through it and hands it to the system when it
// is full, and each write call of the system has a cost of its own: with
// 64 KiB the writer thread took half as long again on the 100 MiB demo as
// with libstdc++, whose writes of 1 KiB or more go to the system directly,
// past this buffer (the level demos go out in such writes).
constexpr size_t kWriteFileBuffer = kStreamBuffer * 4;

// The memory a BufferedFile buffers in: a base of its own, so that it is
// made before the file buffer and outlives it (closing may still write).
template <size_t Size>
struct FileBufferMemory {
    char bytes[Size];
};

// A file buffer with a buffer of its own of Size bytes. Reads and writes
// then go to the system in large pieces with every standard library:
// unbuffered, libc++ moves each byte through a call of its own (libstdc++
// hands large pieces to the system either way, and still does).
template <size_t Size>
class BufferedFile : private FileBufferMemory<Size>, public std::filebuf {
   public:
    BufferedFile() { pubsetbuf(this->bytes, (std::streamsize)Size); }
};

// Opens a file for reading; false when it cannot be opened.
bool OpenInFile(InStream* s, const std::filesystem::path& path) {
    *s = InStream{};
    // Some systems open a folder like a file and fail only its first read.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        errno = EISDIR;
        return false;
    }
    std::filebuf* file = new (std::nothrow) BufferedFile<kReadFileBuffer>;
    if (!file) return false;
    if (!file->open(path, std::ios::in | std::ios::binary)) {
        delete file;
        return false;
    }
    s->storage = (uint8_t*)std::malloc(kStreamBuffer);
    if (!s->storage) {
        delete file;
        return false;
    }
    // Known for a regular file; a pipe or device has no size to tell.
    std::error_code sizeError;
    uintmax_t size = std::filesystem::is_regular_file(path, sizeError)
                         ? std::filesystem::file_size(path, sizeError)
                         : (uintmax_t)-1;
    s->size = sizeError || size == (uintmax_t)-1 ? -1 : (int64_t)size;
    s->file = file;
    s->capacity = kStreamBuffer;
    s->ownStorage = s->storage;
    s->base = s->cur = s->end = s->storage;
    return true;
}

// A stream buffer over a reader function, read in pieces straight into the
// caller's memory: standard input, or a front end's own reader.
class SourceReader : public std::streambuf {
   public:
    SourceReader(InSource read, void* context) : read_(read), context_(context) {}

   protected:
    // Reads up to n bytes; a failed read ends the read early with errno set,
    // which is how the stream tells a failure from the end of the bytes.
    std::streamsize xsgetn(char* to, std::streamsize n) override {
        std::streamsize got = 0;
        while (got < n) {
            long long part = read_(to + got, (size_t)(n - got), context_);
            if (part < 0) {
                if (errno == 0) errno = EIO;
                break;
            }
            if (part == 0) break;
            got += (std::streamsize)part;
        }
        return got;
    }

   private:
    InSource read_;
    void* context_;
};

// Reads standard input as bytes; -1 when the system fails the read.
static long long ReadStandardInput(void* to, size_t size, void*) {
    size_t got = std::fread(to, 1, size, stdin);
    if (got < size && std::ferror(stdin)) return -1;
    return (long long)got;
}

// Makes a stream over a reader function, of size bytes (-1: unknown).
bool OpenInSource(InStream* s, InSource read, void* context, int64_t size) {
    *s = InStream{};
    s->storage = (uint8_t*)std::malloc(kStreamBuffer);
    SourceReader* reader = s->storage ? new (std::nothrow) SourceReader(read, context) : nullptr;
    if (!reader) {
        std::free(s->storage);
        *s = InStream{};
        return false;
    }
    s->size = size;
    s->file = reader;
    s->capacity = kStreamBuffer;
    s->ownStorage = s->storage;
    s->base = s->cur = s->end = s->storage;
    return true;
}

// Makes a stream over standard input, of unknown size.
bool OpenInStandardInput(InStream* s) {
    return OpenInSource(s, ReadStandardInput, nullptr, -1);
}

// Makes a stream over bytes that stay owned by the caller.
void OpenInMemory(InStream* s, const uint8_t* data, size_t size) {
    *s = InStream{};
    s->base = s->cur = data;
    s->end = data + size;
    s->size = (int64_t)size;
}

// Moves a file stream to offset, dropping the bytes at hand.
bool SeekIn(InStream* s, int64_t offset) {
    if (!s->file || s->ahead || s->source || offset < 0) return false;
    std::streampos at = s->file->pubseekpos((std::streamoff)offset, std::ios::in);
    if (at != std::streampos((std::streamoff)offset)) return false;
    s->baseOffset = offset;
    s->base = s->cur = s->end = s->storage;
    return true;
}

// Closes the file and frees the buffer.
void CloseIn(InStream* s) {
    StopReadingAhead(s);
    // A file buffer closes its file as it goes; standard input stays open.
    delete s->file;
    std::free(s->ownStorage);
    *s = InStream{};
}

// The system's error number of a call that just failed; EIO when the
// system left none.
static int FailedCallError() {
    return errno ? errno : EIO;
}

// Reads up to size bytes of a file into dst; the number read, 0 at the end
// of the file or on a read error (then error is set and systemError holds
// the system's reason).
static size_t ReadFromFile(std::streambuf* file, uint8_t* dst, size_t size, bool* error,
                           int* systemError) {
    std::streamsize got = 0;
    errno = 0;
    bool failed = false;
    try {
        got = file->sgetn((char*)dst, (std::streamsize)size);
        // Some libraries (libc++) report a failed read as an early end of
        // the file; the system's error number tells the two apart.
        failed = got < (std::streamsize)size && errno != 0;
    } catch (...) {
        // Others (libstdc++) report it by throwing; nothing may be thrown
        // out of the core.
        failed = true;
    }
    if (failed) {
        // The stream ends here, marked as failed.
        *error = true;
        *systemError = FailedCallError();
        return 0;
    }
    return got < 0 ? 0 : (size_t)got;
}

// Reads up to size bytes of the stream's file into dst; 0 at the end of the
// file or on a read error (which the stream remembers).
static size_t ReadFromFile(InStream* s, uint8_t* dst, size_t size) {
    return ReadFromFile(s->file, dst, size, &s->readError, &s->systemError);
}

// Reads one piece of the file (at most kReadPiece bytes) into the room left
// behind the bytes at hand; the bytes read, 0 at the end or on a read error.
static size_t ReadPieceBehind(InStream* s) {
    size_t room = (size_t)(s->storage + s->capacity - s->end);
    size_t got = ReadFromFile(s, (uint8_t*)s->end, room < kReadPiece ? room : kReadPiece);
    s->end += got;
    // A stream of unknown size tells it once its end is read.
    if (got == 0 && room > 0 && !s->readError && s->size < 0)
        s->size = s->baseOffset + (s->end - s->base);
    return got;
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
    StopReadingAhead(s);
    s->baseOffset += s->cur - s->base;
    s->source = nullptr;
    s->sourceContext = nullptr;
    s->storage = s->ownStorage;
    s->capacity = kStreamBuffer;
    s->base = s->cur = s->end = s->storage;
}

// ---------------------------------------------------------------- reading ahead

// Room kept free in front of every buffer read ahead: a block that a
// buffer's end cuts (at most 65536 bytes and its 16-byte header) is moved
// there, right in front of the rest of it, so it lies in one piece.
constexpr size_t kHeadroom = 65536 + 16;

// Buffers of the thread's ring, the one the stream works in included. Two
// are enough, as reading keeps well ahead of checking; each one more is a
// megabyte of fresh memory that a short demo pays for in page faults.
constexpr uint64_t kAheadBuffers = 2;

// Waits of a side that finds nothing to do: a few turns on the processor,
// then sleeping until the other side has done something.
constexpr int kSpins = 64;

// One buffer the thread reads into, as the stream sees it.
struct AheadBuffer {
    uint8_t* data;                 // its first file byte, behind the headroom
    int64_t fileOffset;            // file offset of data[0]
    std::atomic<uint8_t*> filled;  // end of the bytes read into it so far
    std::atomic<bool> done;        // filled will not move again
};

struct ReadAhead {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    AheadBuffer ring[kAheadBuffers];
    std::atomic<uint64_t> begun;    // buffers the thread has begun
    std::atomic<uint64_t> current;  // the buffer the stream works in
    std::atomic<bool> finished;     // the thread will begin no more buffers
    std::atomic<bool> stop;
    std::atomic<int> sleepers;  // sides asleep on changed
    IdleWork idle;              // done by a side instead of waiting
    void* idleContext;
    bool atStart;  // the stream still works in its buffer from before
    // Written by the thread before it sets finished.
    bool readError;
    int systemError;
    bool noMemory;
    // Taken over by the thread when it starts.
    std::streambuf* file;
    BufferSource source;
    void* sourceContext;
    int64_t offset;  // file offset of the next byte to read
};

// Wakes the other side when it sleeps.
static void WakeAhead(ReadAhead* a) {
    if (a->sleepers.load() == 0) return;
    { std::lock_guard<std::mutex> hold(a->lock); }
    a->changed.notify_all();
}

// Waits until ready() holds or the thread is told to stop, doing idle work
// as long as there is some.
template <typename Ready>
static void AwaitAhead(ReadAhead* a, Ready ready) {
    while (a->idle && !ready() && !a->stop.load())
        if (!a->idle(a->idleContext)) break;
    for (int spin = 0; spin < kSpins; spin++) {
        if (ready() || a->stop.load()) return;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> hold(a->lock);
    a->sleepers.fetch_add(1);
    a->changed.wait(hold, [&] { return ready() || a->stop.load(); });
    a->sleepers.fetch_sub(1);
}

// The thread: reads the file piece by piece into new buffers from the
// source, at most kAheadBuffers ahead of the stream, until the file ends.
static void ReadAheadLoop(ReadAhead* a) {
    for (uint64_t n = 0;; n++) {
        AwaitAhead(a, [&] { return n < a->current.load() + kAheadBuffers; });
        if (a->stop.load()) break;
        size_t capacity = 0;
        uint8_t* buffer = a->source(a->sourceContext, &capacity);
        if (!buffer) {
            a->noMemory = true;
            break;
        }
        AheadBuffer* b = &a->ring[n % kAheadBuffers];
        b->data = buffer + kHeadroom;
        b->fileOffset = a->offset;
        b->filled.store(b->data);
        b->done.store(false);
        a->begun.store(n + 1);
        WakeAhead(a);
        uint8_t* limit = buffer + capacity;
        uint8_t* at = b->data;
        bool ended = false;
        while (at < limit && !a->stop.load()) {
            size_t room = (size_t)(limit - at);
            size_t got = ReadFromFile(a->file, at, room < kReadPiece ? room : kReadPiece,
                                      &a->readError, &a->systemError);
            if (got == 0) {
                ended = true;
                break;
            }
            at += got;
            a->offset += (int64_t)got;
            b->filled.store(at);
            WakeAhead(a);
        }
        b->done.store(true);
        if (ended || a->stop.load()) break;
    }
    a->finished.store(true);
    WakeAhead(a);
}

// Starts reading the rest of the file ahead of the stream.
bool StartReadingAhead(InStream* s, IdleWork idle, void* idleContext) {
    if (!kHelperThreads) return false;
    if (!s->file || !s->source || s->ahead || s->capacity < kHeadroom) return false;
    // Only a regular file (one with a known size): a read from a pipe may
    // wait for ever, and stopping the thread would wait with it.
    if (s->size < 0) return false;
    ReadAhead* a = new (std::nothrow) ReadAhead{};
    if (!a) return false;
    a->atStart = true;
    a->idle = idle;
    a->idleContext = idleContext;
    a->file = s->file;
    a->source = s->source;
    a->sourceContext = s->sourceContext;
    a->offset = s->baseOffset + (s->end - s->base);
    try {
        a->thread = std::thread(ReadAheadLoop, a);
    } catch (const std::system_error&) {
        delete a;
        return false;
    }
    s->ahead = a;
    return true;
}

// Stops the thread reading ahead; the stream ends where it stands.
void StopReadingAhead(InStream* s) {
    ReadAhead* a = s->ahead;
    if (!a) return;
    a->stop.store(true);
    { std::lock_guard<std::mutex> hold(a->lock); }
    a->changed.notify_all();
    a->thread.join();
    delete a;
    s->ahead = nullptr;
    s->givenUp = true;
}

// Makes at least n bytes lie at hand from cur (n at most kHeadroom) with the
// thread's help: more of the buffer being read, or the next buffer with the
// bytes not yet handed out moved in front of it. False when the file ends
// first; the stream then takes over the thread's failures.
static bool RefillAhead(InStream* s, size_t n) {
    ReadAhead* a = s->ahead;
    for (;;) {
        if ((size_t)(s->end - s->cur) >= n) return true;
        if (!a->atStart) {
            AheadBuffer* b = &a->ring[a->current.load() % kAheadBuffers];
            uint8_t* filled = b->filled.load();
            if (filled > s->end) {
                s->end = filled;
                continue;
            }
            if (!b->done.load()) {
                AwaitAhead(a, [&] { return b->filled.load() > s->end || b->done.load(); });
                continue;
            }
        }
        // The buffer is through: on to the next one, if the file goes on.
        uint64_t next = a->atStart ? 0 : a->current.load() + 1;
        if (a->begun.load() <= next) {
            if (a->finished.load() && a->begun.load() <= next) {
                s->readError |= a->readError;
                if (a->systemError) s->systemError = a->systemError;
                s->noMemory |= a->noMemory;
                return false;
            }
            AwaitAhead(a, [&] { return a->begun.load() > next || a->finished.load(); });
            continue;
        }
        AheadBuffer* b = &a->ring[next % kAheadBuffers];
        size_t kept = (size_t)(s->end - s->cur);
        uint8_t* to = b->data - kept;
        std::memmove(to, s->cur, kept);
        s->baseOffset = b->fileOffset - (int64_t)kept;
        s->base = s->cur = to;
        s->end = b->data;
        s->storage = b->data - kHeadroom;
        a->atStart = false;
        a->current.store(next);
        WakeAhead(a);
    }
}

// Reads more of the file behind the bytes at hand, first making room for it
// when the buffer is full; false at the end, on a read error or without a
// buffer.
bool RefillIn(InStream* s) {
    if (!s->file || s->noMemory || s->givenUp) return false;
    if (s->ahead) return RefillAhead(s, 1);
    if (s->end == s->storage + s->capacity && !MoveToFreshBuffer(s)) return false;
    return ReadPieceBehind(s) > 0;
}

// Makes the next n bytes lie at hand in one piece, first moving the bytes not
// yet read to the front of a buffer when too little room is left behind
// them, then reading more of the file behind them. False when the stream
// ends first or n exceeds the buffer; nothing is consumed either way.
bool EnsureAtHand(InStream* s, size_t n) {
    if ((size_t)(s->end - s->cur) >= n) return true;
    if (!s->file || s->noMemory || s->givenUp || n > s->capacity) return false;
    if (s->ahead) return n <= kHeadroom && RefillAhead(s, n);
    if ((size_t)(s->storage + s->capacity - s->cur) < n && !MoveToFreshBuffer(s)) return false;
    while ((size_t)(s->end - s->cur) < n)
        if (ReadPieceBehind(s) == 0) return false;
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
    std::filebuf* file = new (std::nothrow) BufferedFile<kWriteFileBuffer>;
    if (!file) return false;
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

// Sink that writes to a C stream and hands the bytes on to the system.
static size_t StdioSink(void* context, const uint8_t* data, size_t size) {
    std::FILE* to = (std::FILE*)context;
    size_t put = std::fwrite(data, 1, size, to);
    return std::fflush(to) == 0 ? put : 0;
}

// Makes a stream writing to standard output.
bool OpenOutStandardOutput(OutStream* s) {
    return OpenOutSink(s, StdioSink, stdout, kStreamBuffer);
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

// Marks the stream as failed by the call just made, keeping its reason.
static void MarkFailed(OutStream* s) {
    if (!s->failed) s->systemError = FailedCallError();
    s->failed = true;
}

// Hands the buffered bytes to the sink; false on failure.
bool FlushOut(OutStream* s) {
    if (s->failed) return false;
    errno = 0;
    if (s->used) {
        size_t put = s->sink(s->sinkContext, s->storage, s->used);
        s->flushed += (int64_t)put;
        if (put != s->used) MarkFailed(s);
        s->used = 0;
    }
    if (!s->failed && s->file && s->file->pubsync() != 0) MarkFailed(s);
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
    errno = 0;
    size_t put = s->sink(s->sinkContext, data, n);
    s->flushed += (int64_t)put;
    if (put != n) MarkFailed(s);
    return !s->failed;
}

// Flushes, then moves a file stream back to its start; false on failure.
bool RewindOut(OutStream* s) {
    if (!FlushOut(s)) return false;
    if (s->file) {
        errno = 0;
        std::streampos at = s->file->pubseekpos(0, std::ios::out);
        if (at != std::streampos(0)) {
            MarkFailed(s);
            return false;
        }
    }
    s->flushed = 0;
    return true;
}

// Flushes and closes; false when anything written since opening was lost.
bool CloseOut(OutStream* s, int* systemError) {
    bool ok = FlushOut(s);
    if (s->file) {
        errno = 0;
        if (!s->file->close()) {
            if (ok) s->systemError = FailedCallError();
            ok = false;
        }
        delete s->file;
    }
    if (!ok && systemError) *systemError = s->systemError;
    std::free(s->storage);
    *s = OutStream{};
    return ok;
}
