// Tests of reading a file into buffers from a source with a thread reading
// ahead: every byte handed out in order and where it stays, positions, the
// end of the file, a source that runs out, stopping early; and demos whose
// blocks the buffers' ends cut at every kind of place.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer source over the heap that keeps every buffer until it goes, and
// can be made to run out after a number of buffers.
struct HeapSource {
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    size_t capacity = 1 << 20;
    size_t most = SIZE_MAX;  // buffers handed out before it runs out
};

uint8_t* TakeHeapBuffer(void* context, size_t* capacity) {
    HeapSource* source = (HeapSource*)context;
    if (source->buffers.size() >= source->most) return nullptr;
    source->buffers.push_back(std::make_unique<uint8_t[]>(source->capacity));
    *capacity = source->capacity;
    return source->buffers.back().get();
}

// Counts the calls of the idle work and gives none to do. Both the reading
// thread and the stream's own call it, so the count is atomic.
bool CountIdle(void* context) {
    ((std::atomic<int>*)context)->fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Random bytes of the given size in a file; the bytes are handed back.
Bytes RandomFile(const fs::path& path, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = (uint8_t)random();
    WriteFileBytes(path, bytes);
    return bytes;
}

// Opens a file stream that reads into a heap source with a thread ahead.
void OpenAhead(InStream* stream, const fs::path& path, HeapSource* source,
               std::atomic<int>* idleCalls) {
    ASSERT_TRUE(OpenInFile(stream, path));
    ASSERT_GE(PeekByte(stream), 0);  // the first bytes come to hand
    ASSERT_TRUE(ReadIntoBuffersFrom(stream, TakeHeapBuffer, source));
    ASSERT_TRUE(StartReadingAhead(stream, CountIdle, idleCalls));
}

TEST(ReadingAhead, HandsOutEveryByteInOrderAndLeavesItWhereItWas) {
    TempDir dir;
    const Bytes file = RandomFile(dir / "bytes", (5 << 20) + 12345, 1);
    HeapSource source;
    std::atomic<int> idleCalls{0};
    InStream stream;
    OpenAhead(&stream, dir / "bytes", &source, &idleCalls);
    // Pieces of every size up to the largest block with its header, taken
    // byte by byte, copied out or looked at in place; the places looked at
    // are checked again at the end, after the stream has moved on.
    std::mt19937 random(2);
    std::vector<std::pair<const uint8_t*, size_t>> seen;  // place, file offset
    size_t at = 0;
    while (at < file.size() && !HasFailure()) {
        ASSERT_EQ(InPosition(&stream), (int64_t)at);
        size_t n = 1 + random() % 65552;
        if (n > file.size() - at) n = file.size() - at;
        switch (random() % 3) {
            case 0:
                for (size_t i = 0; i < n && i < 300; i++, at++)
                    ASSERT_EQ(GetByte(&stream), file[at]);
                break;
            case 1: {
                Bytes copy(n);
                ASSERT_TRUE(ReadBytes(&stream, copy.data(), n));
                ASSERT_TRUE(std::equal(copy.begin(), copy.end(), file.begin() + (long)at));
                at += n;
                break;
            }
            case 2:
                ASSERT_TRUE(EnsureAtHand(&stream, n));
                ASSERT_TRUE(std::equal(stream.cur, stream.cur + n, file.begin() + (long)at));
                seen.push_back({stream.cur, at});
                stream.cur += n;
                at += n;
                break;
        }
    }
    EXPECT_EQ(PeekByte(&stream), -1);
    EXPECT_FALSE(stream.readError);
    EXPECT_FALSE(stream.noMemory);
    for (const auto& [place, offset] : seen)
        EXPECT_EQ(*place, file[offset]) << "at file offset " << offset;
    EXPECT_GE(source.buffers.size(), 5u);
    CloseIn(&stream);
}

TEST(ReadingAhead, ASourceThatRunsOutEndsTheStreamWithoutMemory) {
    TempDir dir;
    const Bytes file = RandomFile(dir / "bytes", 6 << 20, 3);
    HeapSource source;
    source.most = 3;  // the first for the bytes at hand, two for the thread
    std::atomic<int> idleCalls{0};
    InStream stream;
    OpenAhead(&stream, dir / "bytes", &source, &idleCalls);
    size_t at = 0;
    int c;
    while ((c = GetByte(&stream)) >= 0) {
        ASSERT_EQ(c, file[at]);
        at++;
    }
    EXPECT_TRUE(stream.noMemory);
    EXPECT_GT(at, (size_t)(1 << 20));
    EXPECT_LT(at, file.size());
    EXPECT_FALSE(EnsureAtHand(&stream, 1));
    CloseIn(&stream);
}

TEST(ReadingAhead, StoppingEarlyEndsTheStreamWhereItStands) {
    TempDir dir;
    const Bytes file = RandomFile(dir / "bytes", 8 << 20, 4);
    HeapSource source;
    std::atomic<int> idleCalls{0};
    InStream stream;
    OpenAhead(&stream, dir / "bytes", &source, &idleCalls);
    Bytes copy(3 << 20);
    ASSERT_TRUE(ReadBytes(&stream, copy.data(), copy.size()));
    StopReadingAhead(&stream);
    EXPECT_EQ(InPosition(&stream), (int64_t)copy.size());
    // Bytes already at hand may still be taken; beyond them the stream ends.
    while (GetByte(&stream) >= 0) {
    }
    EXPECT_LT(InPosition(&stream), (int64_t)file.size());
    EXPECT_FALSE(EnsureAtHand(&stream, 1));
    CloseIn(&stream);
}

// A demo whose blocks have lengths from 1 byte to the largest, in an order
// that puts the ends of the read buffers at every kind of place: inside a
// header, inside the largest block, right between two blocks.
Bytes VariedBlockDemo(unsigned seed) {
    std::mt19937 random(seed);
    DemoBuilder builder;
    builder.Block().ServerInfo("start", {"maps/start.bsp"}, {});
    size_t total = 0;
    int index = 0;
    while (total < (6u << 20)) {
        size_t length;
        switch (index++ % 4) {
            case 0:
                length = 65536;
                break;
            case 1:
                length = 1 + random() % 16;
                break;
            default:
                length = 1 + random() % 65536;
        }
        builder.Block((uint32_t)index, 7, 9);
        if (index % 50 == 0) {
            builder.Print("step\n");  // a block with records among bare ones
            length = length > 7 ? length - 7 : 1;
        }
        for (size_t i = 0; i < length; i++) builder.Nop();
        total += 16 + length;
    }
    builder.Block().Disconnect();
    return builder.Bytes();
}

TEST(ReadDemoFile, BlocksCutByTheReadBuffersComeOutWhole) {
    TempDir dir;
    for (unsigned seed : {5u, 6u}) {
        SCOPED_TRACE(seed);
        const Bytes file = VariedBlockDemo(seed);
        WriteFileBytes(dir / "varied.dem", file);
        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoFile(dir / "varied.dem", &record), ReadResult::Ok);
        std::unique_ptr<DemoRecord, void (*)(DemoRecord*)> demo(record, DestroyDemo);
        size_t bytes = 3;  // "-1\n"
        for (const DemoBlock* b = demo->firstBlock; b; b = b->next) bytes += 16 + b->length;
        EXPECT_EQ(bytes, file.size());
        OutStream out;
        ASSERT_TRUE(OpenOutFile(&out, dir / "back.dem"));
        EXPECT_EQ(WriteDemo(demo.get(), &out), WriteDemoResult::Ok);
        EXPECT_TRUE(CloseOut(&out));
        EXPECT_TRUE(ReadFileBytes(dir / "back.dem") == file);
    }
}

}  // namespace
