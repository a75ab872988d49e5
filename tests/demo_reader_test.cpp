// Tests of the demo file reader: the CD-track line, block framing and its
// bounds, files cut or damaged anywhere, progress reports, the release of
// everything on failure, the real demos and paths outside ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "demo_builder.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Set by either way of detecting the address sanitizer: a predefined macro, or __has_feature. The
// inner test stands on its own line because a preprocessor without __has_feature could not parse
// it in the same condition. The macro switches off the heap-count test near the end.
#define QUORLAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLAN_ASAN 1
#endif
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Lets DemoPtr release a record through DestroyDemo instead of delete. unique_ptr skips the
// deleter when it holds null, so an outcome of a failed read needs no special handling.
struct DemoDeleter {
    void operator()(DemoRecord* demo) const { DestroyDemo(demo); }
};
using DemoPtr = std::unique_ptr<DemoRecord, DemoDeleter>;

// What a read gave: the result, the record on success, the failure offset.
struct ReadOutcome {
    // A starting value only; both read helpers overwrite it before returning.
    ReadResult result{1};
    DemoPtr demo;
    // Stays -1 unless the reader stores an offset.
    int64_t failOffset = -1;
};

// Reads bytes held in a heap block of exactly their size, so that a read
// past the end is caught by the address sanitizer.
ReadOutcome ReadExact(const Bytes& bytes) {
    // A vector may own more memory than its size, which would hide a short overrun, hence the
    // separate block. An empty input still gives a valid zero-length array. The block is freed on
    // return while the tests go on using the record, so a record that kept pointers into its input
    // would be caught too.
    auto data = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    // Starts as null so that a failed read, which leaves the output alone, ends as an empty demo
    // in the outcome. The tests rely on this when they expect out.demo to be null.
    DemoRecord* record = nullptr;
    ReadOutcome out;
    out.result = ReadDemoBytes(data.get(), bytes.size(), &record, &out.failOffset);
    out.demo.reset(record);
    return out;
}

// Writes bytes to a file and reads it with ReadDemoFile.
ReadOutcome ReadViaFile(const Bytes& bytes) {
    TempDir dir;
    WriteFileBytes(dir / "demo.dem", bytes);
    DemoRecord* record = nullptr;
    ReadOutcome out;
    // The two nulls are the progress callback and its context, so the record comes back with no
    // callback stored.
    out.result = ReadDemoFile(dir / "demo.dem", &record, nullptr, nullptr, &out.failOffset);
    out.demo.reset(record);
    return out;
}

// A small demo holding every kind of message, server info at the start,
// in the middle and at the end of blocks, and (with longTexts) texts at the
// buffer limit.
DemoBuilder EveryKindDemo(bool longTexts = true) {
    // The builder takes the first line without its line feed; in the finished bytes it takes
    // three, "-1\n", which the cut tests count on.
    DemoBuilder b("-1");
    // The three angle words differ from each other, so the header test notices if two of them are
    // swapped or one is dropped.
    b.Block(0x3F800000, 0, 0xBF800000)
        .Print("Quorlan 1.0\n")
        .ServerInfo("the Slipgate Complex", {"maps/e1m1.bsp", "progs/player.mdl"}, {"a.wav"})
        .CdTrack(6, 6)
        .SetView(1)
        .SignonNum(1);
    b.Block(1, 2, 3).Time(1.5f).ClientData(0xFF, 0x7F).EntityUpdate(0xFF, 0x7F).EntityUpdate(128);
    b.Block().Bad().Nop().UpdateStat(1, 100).Version().Sound(3).StuffText("bf\n").SetAngle();
    b.Block().LightStyle(0, "m").UpdateName(0, "player").UpdateFrags().StopSound().UpdateColors();
    b.Block().Particle().Damage().SpawnStatic().SpawnBinary().SpawnBaseline().TempEntity(13);
    b.Block().SetPause().CenterPrint("Grenade ").KilledMonster().FoundSecret();
    b.Block().SpawnStaticSound().Intermission().Finale("The end").SellScreen().Cutscene("c");
    // Server info with an empty name and two empty lists is the smallest form of that message,
    // placed here as the last thing in its block.
    b.Block().Nop().ServerInfo("", {}, {});
    // 2046 characters is the longest text read whole: one more and the text is cut, as the block
    // length cases show. These two texts add over 4000 bytes, which matters to tests that repeat a
    // read for each byte.
    if (longTexts)
        b.Block().Print(std::string(2046, 'p')).ServerInfo("x", {std::string(2046, 'm')}, {}).Nop();
    b.Block().StuffText("reconnect\n");
    b.Block().Disconnect();
    return b;
}

// ---------------------------------------------------------------- first line

TEST(ReadDemoFile, FirstLineRules) {
    struct Case {
        const char* name;
        std::string text;  // whole file
        ReadResult result;
        // Compared only when the result is Ok; the failing cases carry 0 as filler.
        int32_t cdTrack;
    };
    // The cases fix the rule: at most six characters before a required line feed, so "-123456"
    // fails with seven. A minus anywhere negates the whole number, so "1-2" gives -12. Characters
    // above '9' are refused, but lower ones go through the digit arithmetic: "3\r" gives 3 * 10 +
    // (13 - 48) = -5, and "/" gives 47 - 48 = -1.
    const Case cases[] = {
        {"empty file", "", ReadResult::BadCdTrack, 0},
        {"only a line feed", "\n", ReadResult::Ok, 0},
        {"minus one", "-1\n", ReadResult::Ok, -1},
        {"two", "2\n", ReadResult::Ok, 2},
        {"six digits", "123456\n", ReadResult::Ok, 123456},
        {"seven digits", "1234567\n", ReadResult::BadCdTrack, 0},
        {"six digits and a minus", "-123456\n", ReadResult::BadCdTrack, 0},
        {"letter", "12a\n", ReadResult::BadCdTrack, 0},
        {"colon, just above nine", ":\n", ReadResult::BadCdTrack, 0},
        {"minus in the middle", "1-2\n", ReadResult::Ok, -12},
        {"lone minus", "-\n", ReadResult::Ok, 0},
        // Characters below '0' count as digits of negative value.
        {"carriage return", "3\r\n", ReadResult::Ok, 3 * 10 + ('\r' - '0')},
        {"slash", "/\n", ReadResult::Ok, -1},
        {"no line feed", "2", ReadResult::BadCdTrack, 0},
        {"no line feed after six digits", "123456", ReadResult::BadCdTrack, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is nothing but the line, so a successful read must give a demo with no blocks.
        ReadOutcome out = ReadViaFile(Bytes(c.text.begin(), c.text.end()));
        EXPECT_EQ(out.result, c.result);
        if (c.result != ReadResult::Ok) {
            EXPECT_EQ(out.demo, nullptr);
            continue;
        }
        // Fatal, since the next checks dereference the record.
        ASSERT_NE(out.demo, nullptr);
        EXPECT_EQ(out.demo->cdTrack, c.cdTrack);
        EXPECT_EQ(out.demo->firstBlock, nullptr);
    }
}

TEST(ReadDemoFile, PathsThatCannotBeReadAsADemo) {
    TempDir dir;
    // A non-null marker that is compared and not dereferenced. Starting from null would not reveal
    // a reader that stores null on failure.
    DemoRecord* untouched = (DemoRecord*)&dir;
    DemoRecord* record = untouched;
    EXPECT_EQ(ReadDemoFile(dir / "missing.dem", &record), ReadResult::CannotOpen);
    EXPECT_EQ(record, untouched);
    // On Linux a folder can be opened for reading with fopen and fails only when read, so getting
    // CannotOpen here takes more than a successful open.
    fs::create_directories(dir / "folder.dem");
    EXPECT_EQ(ReadDemoFile(dir / "folder.dem", &record), ReadResult::CannotOpen);
    EXPECT_EQ(record, untouched);
#if defined(__linux__)
    // Opens, but its first bytes fail to read: a read error, not a crash.
    EXPECT_EQ(ReadDemoFile("/proc/self/mem", &record), ReadResult::Failed);
    // The conversion carries the system's reason with the failed read.
    SegmentTable* segments = CreateSegmentTable();
    ASSERT_NE(segments, nullptr);
    int count = 0;
    OnePassResult result;
    // Reading starts at address zero of the process, which is not mapped, so the system answers
    // with an input/output error. That is the reason expected in readError.
    ConvertDemoFile("/proc/self/mem", nullptr, segments, &count, nullptr, nullptr, &result);
    // These checks are non-fatal so that the segment table below is still released when one of
    // them fails.
    EXPECT_EQ(result.read, ReadResult::Failed);
    EXPECT_EQ(result.readError, std::errc::io_error) << result.readError.message();
    DestroySegmentTable(segments, count);
    EXPECT_EQ(record, untouched);
#endif
}

TEST(ReadDemoFile, OpensPathsOutsideAscii) {
    TempDir dir;
    Bytes bytes = EveryKindDemo().Bytes();
    // Folder and file name mix accented Latin, Greek, Chinese characters, Cyrillic and a symbol.
    // No single one-byte code page holds them all, so a path narrowed on its way to the open call
    // would miss the file.
    fs::path path = dir.path() / fs::path(u8"Démos für Ωmega — 試験") / fs::path(u8"сплит ✓.dem");
    WriteFileBytes(path, bytes);
    DemoRecord* record = nullptr;
    ASSERT_EQ(ReadDemoFile(path, &record), ReadResult::Ok);
    DemoPtr demo(record);
    EXPECT_EQ(BlockCount(demo.get()), (int)EveryKindDemo().BlockCount());
    EXPECT_EQ(WriteToMemory(demo.get()), bytes);
}

// ---------------------------------------------------------------- blocks

TEST(ReadDemoFile, BlockLengthBounds) {
    // 32 prints of 2046 characters fill 65536 bytes exactly.
    auto full = [](DemoBuilder& b) {
        b.Block();
        // Each print takes a code byte, 2046 characters and a terminator, 2048 bytes in all, and
        // 32 * 2048 = 65536. The letter changes from one print to the next.
        for (int i = 0; i < 32; i++) b.Print(std::string(2046, 'a' + i % 26));
    };
    struct Case {
        const char* name;
        std::function<void(DemoBuilder&)> build;
        ReadResult result;
        uint32_t length;  // of the single block, on success
        // Expected message codes in order, on success. The print code is written both as kSvcPrint
        // and as plain 8; a nop is 1.
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"65536 filled exactly", full, ReadResult::Ok, 65536, std::vector<int>(32, kSvcPrint)},
        {"65537",
         [&](DemoBuilder& b) {
             // Here the block really holds 65537 bytes and declares as many, so nothing but the
             // size limit can refuse it. The next case declares the same length but also runs out
             // of data.
             full(b);
             b.Nop();
         },
         ReadResult::BadBlock,
         0,
         {}},
        {"declared 65537, holding 65536",
         [&](DemoBuilder& b) {
             full(b);
             b.DeclaredLength(65537);
         },
         ReadResult::BadBlock,
         0,
         {}},
        {"declared 0",
         [](DemoBuilder& b) { b.Block().Nop().DeclaredLength(0); },
         ReadResult::BadBlock,
         0,
         {}},
        {"declared ffffffff",
         [](DemoBuilder& b) { b.Block().Nop().DeclaredLength(0xFFFFFFFF); },
         ReadResult::BadBlock,
         0,
         {}},
        {"print of 5 in 7",
         [](DemoBuilder& b) { b.Block().Print("abcde"); },
         ReadResult::Ok,
         7,
         {8}},
        {"print of 5 in 6",
         [](DemoBuilder& b) { b.Block().Print("abcde").DeclaredLength(6); },
         ReadResult::BadBlock,
         0,
         {}},
        {"print of 5 and nop in 8",
         [](DemoBuilder& b) { b.Block().Print("abcde").Nop(); },
         ReadResult::Ok,
         8,
         {8, 1}},
        {"print of 5 declared 8, file ends",
         [](DemoBuilder& b) { b.Block().Print("abcde").DeclaredLength(8); },
         ReadResult::BadBlock,
         0,
         {}},
        {"undefined code",
         [](DemoBuilder& b) { b.Block().Nop().Raw(35, {}); },
         ReadResult::BadBlock,
         0,
         {}},
        {"temp entity 14",
         [](DemoBuilder& b) { b.Block().TempEntity(14).Nop(); },
         ReadResult::BadBlock,
         0,
         {}},
        {"server info past its block",
         [](DemoBuilder& b) {
             // The message is longer than 20 bytes and another block follows, so the file does not
             // run out. The refusal has to come from comparing the message with the declared
             // length.
             b.Block().ServerInfo("e1m1", {"maps/e1m1.bsp"}, {"a.wav"}).DeclaredLength(20);
             b.Block().Nop();
         },
         ReadResult::BadBlock,
         0,
         {}},
        // The cut text's own terminator reads as a code-0 message, which a
        // block declared one byte longer than its bytes takes in.
        {"print of 2047, declared one more",
         [](DemoBuilder& b) { b.Block().Print(std::string(2047, 't')).DeclaredLength(2050); },
         ReadResult::Ok,
         2050,
         {kSvcPrint, kSvcBad}},
        // Declared as its bytes, the block ends before that terminator, which
        // is then taken as the start of a block length the file cuts short.
        {"print of 2047, declared as its bytes",
         [](DemoBuilder& b) { b.Block().Print(std::string(2047, 't')); },
         ReadResult::BadBlock,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoBuilder builder("-1");
        c.build(builder);
        // The exact-size buffer matters most here, since several cases declare more bytes than the
        // input holds.
        ReadOutcome out = ReadExact(builder.Bytes());
        EXPECT_EQ(out.result, c.result);
        if (c.result != ReadResult::Ok) {
            EXPECT_EQ(out.demo, nullptr);
            continue;
        }
        ASSERT_NE(out.demo, nullptr);
        // Fatal, because firstBlock is dereferenced next.
        ASSERT_EQ(BlockCount(out.demo.get()), 1);
        // For the cut print this is 2050 although its block has only 2049 message bytes in the
        // file. The reader consumes the code and 2047 characters but counts a terminator as well,
        // giving 2049, and the leftover terminator byte adds one more as a code-0 message.
        EXPECT_EQ(out.demo->firstBlock->length, c.length);
        EXPECT_EQ(MessageCodes(out.demo->firstBlock), c.codes);
    }
}

TEST(ReadDemoFile, BlocksKeepTheirHeadersMessagesAndLinks) {
    DemoBuilder builder = EveryKindDemo();
    Bytes bytes = builder.Bytes();
    ReadOutcome out = ReadViaFile(bytes);
    ASSERT_EQ(out.result, ReadResult::Ok);
    EXPECT_EQ(out.demo->cdTrack, -1);
    EXPECT_EQ(out.demo->progress, nullptr);
    ASSERT_EQ(BlockCount(out.demo.get()), (int)builder.BlockCount());
    size_t index = 0, messages = 0;
    const DemoBlock* prev = nullptr;
    // prev starts as null, so the first pass also checks that the first block has no predecessor.
    for (DemoBlock* b = out.demo->firstBlock; b; prev = b, b = b->next, index++) {
        SCOPED_TRACE(index);
        EXPECT_EQ(b->prev, prev);
        size_t at = builder.BlockOffset(index);
        uint32_t header[4];
        // Each block opens with four little-endian 32-bit words: the length, then three view
        // angles kept as raw bits. The top byte is cast to unsigned before its shift because
        // shifting it as an int could reach the sign bit.
        for (int w = 0; w < 4; w++)
            header[w] = bytes[at + 4 * w] | bytes[at + 4 * w + 1] << 8 |
                        bytes[at + 4 * w + 2] << 16 | (uint32_t)bytes[at + 4 * w + 3] << 24;
        EXPECT_EQ(b->length, header[0]);
        EXPECT_EQ(b->viewAngles[0], header[1]);
        EXPECT_EQ(b->viewAngles[1], header[2]);
        EXPECT_EQ(b->viewAngles[2], header[3]);
        // Asked for, each payload is exactly the bytes after its code byte.
        DemoMessage* first = nullptr;
        // The messages are requested from the record's pool before the loops below walk them. A
        // block whose messages cannot be produced ends the test here.
        ASSERT_EQ(BlockMessages(out.demo->pool, b, &first), ReadResult::Ok);
        ASSERT_NE(first, nullptr);
        // Messages start after the 16-byte header. pos then moves by one code byte plus the
        // payload for each message, in step with the reader's own list.
        size_t pos = at + 16;
        for (const MessageFields& m : MessageFieldsOf(b)) {
            messages++;
            // Fatal, because after one mismatch pos no longer points at a code byte and the
            // remaining comparisons would mean nothing.
            ASSERT_EQ(m.code, bytes[pos]);
            // Messages such as nop have no payload to compare.
            if (m.length) {
                EXPECT_EQ(
                    Bytes(m.payload, m.payload + m.length),
                    Bytes(bytes.begin() + (long)pos + 1, bytes.begin() + (long)pos + 1 + m.length));
            }
            pos += 1 + m.length;
        }
        // A second walk over the same list checks the back links, starting from null for the first
        // message.
        const DemoMessage* prevMessage = nullptr;
        for (const DemoMessage* m = b->firstMessage; m; prevMessage = m, m = m->next)
            EXPECT_EQ((const DemoMessage*)m->prev, prevMessage);
        // The messages must fill the declared length exactly, with no byte left over or counted
        // twice.
        EXPECT_EQ(pos, at + 16 + header[0]);
    }
    EXPECT_EQ(messages, builder.MessageCount());
}

// ---------------------------------------------------------------- damaged files

TEST(ReadDemoFile, EveryCutOfASmallDemo) {
    DemoBuilder builder = EveryKindDemo();
    const Bytes bytes = builder.Bytes();
    const size_t firstLine = 3;  // "-1\n"
    // The index of an entry equals the number of whole blocks before that offset: entry 0 is the
    // end of the first line with no blocks, entry 1 the start of the second block with one, and
    // the last entry the file size with all of them. The loop below turns a position in this list
    // straight into the expected block count.
    std::vector<size_t> boundaries = {firstLine};
    for (size_t i = 1; i < builder.BlockCount(); i++) boundaries.push_back(builder.BlockOffset(i));
    boundaries.push_back(bytes.size());

    // Runs up to and including the full size, so the undamaged file is tested as the last
    // boundary.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        SCOPED_TRACE(cut);
        Bytes prefix(bytes.begin(), bytes.begin() + (long)cut);
        ReadOutcome out = ReadExact(prefix);
        auto boundary = std::find(boundaries.begin(), boundaries.end(), cut);
        // Cuts at 0, 1 and 2 lose the line feed, and without it the first line is refused.
        if (cut < firstLine) {
            ASSERT_EQ(out.result, ReadResult::BadCdTrack);
        } else if (boundary != boundaries.end()) {
            // A file may end between blocks: what is there is read whole.
            ASSERT_EQ(out.result, ReadResult::Ok);
            EXPECT_EQ(BlockCount(out.demo.get()), (int)(boundary - boundaries.begin()));
            EXPECT_EQ(WriteToMemory(out.demo.get()), prefix);
            // A good read has no failure offset to check, so the checks after the branches apply
            // to failed cuts only.
            continue;
        } else {
            ASSERT_EQ(out.result, ReadResult::BadBlock);
        }
        EXPECT_EQ(out.demo, nullptr);
        // The reader must report the point where the data ran out, not the start of the block or
        // message it was reading.
        EXPECT_EQ(out.failOffset, (int64_t)cut);
    }
}

TEST(ReadDemoFile, CutsThroughTheFileReader) {
    // The same through a real file, which reads through its own buffer.
    const Bytes bytes = EveryKindDemo().Bytes();
    struct Case {
        size_t cut;
        ReadResult result;
    };
    // Cut 2 leaves "-1" without its line feed, 3 leaves a demo with no blocks, 5 stops two bytes
    // into the first block's length, and 3 + 16 leaves a complete header with no messages behind
    // it.
    const Case cases[] = {
        {0, ReadResult::BadCdTrack},
        {2, ReadResult::BadCdTrack},
        {3, ReadResult::Ok},
        {5, ReadResult::BadBlock},
        {3 + 16, ReadResult::BadBlock},
        {bytes.size() - 1, ReadResult::BadBlock},
        {bytes.size(), ReadResult::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        ReadOutcome out = ReadViaFile(Bytes(bytes.begin(), bytes.begin() + (long)c.cut));
        EXPECT_EQ(out.result, c.result);
        if (c.result != ReadResult::Ok) {
            EXPECT_EQ(out.failOffset, (int64_t)c.cut);
        }
    }
}

TEST(ReadDemoFile, DamagedBytesNeverCrashAndWhatIsAcceptedWritesBack) {
    // Leaves out the long texts, since each byte of the file costs up to six full reads.
    const Bytes bytes = EveryKindDemo(false).Bytes();
    // Starts after the three bytes of the first line, so a failure here comes from the blocks and
    // BadCdTrack is not an accepted result.
    for (size_t at = 3; at < bytes.size(); at++) {
        // 0x00 also ends texts, 0x23 is 35, the code refused as undefined in the block length
        // cases, and 0xFF placed in a length's high bytes makes it enormous.
        for (uint8_t value : {0x00, 0x01, 0x0B, 0x23, 0x80, 0xFF}) {
            // Writing the same value would only read the undamaged file again.
            if (bytes[at] == value) continue;
            Bytes damaged = bytes;
            damaged[at] = value;
            ReadOutcome out = ReadExact(damaged);
            if (out.result == ReadResult::Ok) {
                // The record holds exactly what the file holds.
                if (WriteToMemory(out.demo.get()) != damaged)
                    ADD_FAILURE() << "byte " << at << " set to " << (int)value;
            } else if ((out.result != ReadResult::BadBlock &&
                        out.result != ReadResult::UnsupportedProtocol) ||
                       out.demo) {
                // Non-fatal, so one run lists each offset and value that goes wrong instead of
                // stopping at the first.
                ADD_FAILURE() << "byte " << at << " set to " << (int)value << ": result "
                              << out.result;
            }
        }
    }
}

// ---------------------------------------------------------------- progress

struct ProgressLog {
    std::vector<int64_t> positions;
};

// Has the signature of the reader's progress callback. The context is the ProgressLog given to
// ReadDemoFile beside it, so it must outlive the read.
void LogProgress(int64_t position, void* context) {
    ((ProgressLog*)context)->positions.push_back(position);
}

TEST(ReadDemoFile, ReportsProgressAfterEvery202ndBlock) {
    TempDir dir;
    // Counts lie on both sides of 202 and 404, with 606 for a third report. For example, 201
    // blocks give no report, 202 and 203 give one, and 404 gives two.
    for (int blocks : {0, 1, 201, 202, 203, 403, 404, 606}) {
        SCOPED_TRACE(blocks);
        // Blocks of varying size, so that positions tell blocks apart and
        // the file passes several buffer refills.
        DemoBuilder builder("-1");
        for (int i = 0; i < blocks; i++) builder.Block().Print(std::string(i * 7 % 400, 'x'));
        builder.WriteFile((dir / "progress.dem").string());
        ProgressLog log;
        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoFile(dir / "progress.dem", &record, LogProgress, &log), ReadResult::Ok);
        DemoPtr demo(record);
        // The record keeps the callback it was read with.
        EXPECT_EQ(demo->progress, LogProgress);
        std::vector<int64_t> expected;
        // The report after block k carries the offset where the next block starts, which is
        // BlockOffset(k) as blocks count from zero. When k is the last block there is no next one,
        // so the file size is expected. With 404 blocks that means BlockOffset(202), then the
        // size. A reader reporting how far its buffer was filled, not how much was consumed, would
        // fail.
        for (int k = 202; k <= blocks; k += 202)
            expected.push_back(k == blocks ? (int64_t)builder.Bytes().size()
                                           : (int64_t)builder.BlockOffset((size_t)k));
        EXPECT_EQ(log.positions, expected);
    }
}

// ---------------------------------------------------------------- release

TEST(ReadDemoFile, FailureLeavesTheOutputUntouched) {
    TempDir dir;
    DemoBuilder builder("-1");
    builder.Block().Print("one");
    builder.Block().Nop();
    builder.Block().Nop().Raw(100, {});  // third block fails
    builder.WriteFile((dir / "third.dem").string());
    WriteFileBytes(dir / "line.dem", {'x', '\n'});
    // One file fails after two good blocks have been built, the other on its first line before any
    // block exists.
    for (const char* name : {"third.dem", "line.dem"}) {
        SCOPED_TRACE(name);
        DemoRecord* untouched = (DemoRecord*)&builder;
        DemoRecord* record = untouched;
        EXPECT_NE(ReadDemoFile(dir / name, &record), ReadResult::Ok);
        EXPECT_EQ(record, untouched);
    }
}

#if defined(__GLIBC__) && !defined(QUORLAN_ASAN)
// Heap bytes in use, mapped chunks included.
size_t HeapInUse() {
    // mallinfo2 has size_t fields; the int fields of the older mallinfo can wrap on large heaps.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(ReadDemoFile, FailureGivesBackAllMemory) {
    // Under the address sanitizer its leak checker covers this instead. The
    // allocator's own bookkeeping may move by a few bytes on the first calls,
    // so many failed reads are measured against a margin that a leak of even
    // one small record per read exceeds.
    TempDir dir;
    // The bad message comes after 3000 good blocks, so each failed read has a great deal to give
    // back.
    DemoBuilder builder("-1");
    for (int i = 0; i < 3000; i++) builder.Block().Print(std::string(i % 300, 'x')).Nop();
    builder.Block().Nop().Raw(100, {});
    builder.WriteFile((dir / "late.dem").string());
    Bytes cutShort = builder.Bytes();
    // The cut lands inside the last block, so the in-memory reader fails from missing data, while
    // the file fails on an undefined code.
    cutShort.resize(cutShort.size() - 5);
    const fs::path late = dir / "late.dem";
    constexpr int kReads = 40;
    DemoRecord* untouched = nullptr;
    DemoRecord* record = untouched;
    // Warm-up rounds let one-time allocations happen before the first measurement. They also
    // confirm that both inputs fail as intended, which the measured loops do not check.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ReadDemoFile(late, &record), ReadResult::BadBlock);
        ASSERT_EQ(ReadDemoBytes(cutShort.data(), cutShort.size(), &record), ReadResult::BadBlock);
    }
    size_t before = HeapInUse();
    for (int i = 0; i < kReads; i++) ReadDemoFile(late, &record);
    // The margin is 1024 bytes for 40 reads, so a leak of 26 bytes per read, 1040 in all, is
    // already over it.
    EXPECT_LE(HeapInUse(), before + 1024);
    // Measured afresh so that drift from the file reads does not count against the in-memory
    // reads.
    before = HeapInUse();
    for (int i = 0; i < kReads; i++) ReadDemoBytes(cutShort.data(), cutShort.size(), &record);
    EXPECT_LE(HeapInUse(), before + 1024);
    EXPECT_EQ(record, untouched);
}
#endif

// ---------------------------------------------------------------- real demos

TEST(ReadDemoFile, RealDemosReadWhole) {
    for (const char* name : {"qfm_demo1.dem", "qfm_demo3.dem", "rec15_play.dem"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = ReadFileBytes(RealDemo(name));
        // Stops here when nothing was loaded, before the first line is taken from an empty buffer.
        ASSERT_FALSE(bytes.empty());
        ProgressLog log;
        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoFile(RealDemo(name), &record, LogProgress, &log), ReadResult::Ok);
        DemoPtr demo(record);
        std::string firstLine(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n'));
        // stoi agrees with the reader only for a plain number: with a carriage return at the end
        // it would stop at the digits, while the reader counts that character as a digit.
        EXPECT_EQ(demo->cdTrack, std::stoi(firstLine));

        // Blocks account for every byte after the first line.
        size_t total = firstLine.size() + 1;
        int blocks = 0;
        const DemoBlock* last = nullptr;
        for (const DemoBlock* b = demo->firstBlock; b; b = b->next, blocks++) {
            // 16 is the block header, which the stored length does not include.
            total += 16 + b->length;
            last = b;
        }
        EXPECT_EQ(total, bytes.size());
        // Whole division, as a remainder of fewer than 202 blocks gives no report.
        EXPECT_EQ(log.positions.size(), (size_t)(blocks / 202));
        ASSERT_NE(last, nullptr);
        // Compares the complete code list, so the last block must hold a single disconnect and
        // nothing else.
        EXPECT_EQ(MessageCodes(last), std::vector<int>{kSvcDisconnect});
        // A level begins with the version banner and then the server info.
        EXPECT_EQ(MessageCodes(demo->firstBlock).at(1), kSvcServerInfo);
    }
}

}  // namespace
