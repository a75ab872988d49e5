// Tests of the demo stream writer: the CD-track line, the framing of blocks
// and messages, the consistency checks, failing streams, and writing back
// real and generated demos byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct DemoDeleter {
    // Since the pointer owns the record, a test that leaves early through an ASSERT still destroys
    // it.
    void operator()(DemoRecord* demo) const { DestroyDemo(demo); }
};
using DemoPtr = std::unique_ptr<DemoRecord, DemoDeleter>;

// The left operand is taken by value, so the bytes are appended to a copy and the caller's vector
// stays as it was. Chains such as Header(1) + Bytes{kSvcNop} pass temporaries along.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No final zero is added, unlike TextPayload, which includes one. The CD-track line ends with its
// line feed alone.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Four little-endian bytes.
Bytes U32(uint32_t v) {
    // For example 0x80000001 becomes 01 00 00 80.
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// A block header: length, then the three view-angle words.
Bytes Header(uint32_t length, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
    return U32(length) + U32(a0) + U32(a1) + U32(a2);
}

// Bytes after the first line feed.
Bytes AfterFirstLine(const Bytes& bytes) {
    auto lf = std::find(bytes.begin(), bytes.end(), '\n');
    // The line feed itself is left out too. Bytes without one give an empty result, so callers
    // first make sure that their input has content.
    return lf == bytes.end() ? Bytes() : Bytes(lf + 1, bytes.end());
}

// ---------------------------------------------------------------- framing

TEST(WriteDemo, FirstLineIsTheCdTrackInDecimal) {
    struct Case {
        int32_t cdTrack;
        const char* line;
    };
    // The two limits cover the longest lines. INT32_MIN matters most, because its positive
    // counterpart does not fit into 32 bits.
    const Case cases[] = {
        {-1, "-1\n"},
        {0, "0\n"},
        {2, "2\n"},
        {123456, "123456\n"},
        {INT32_MIN, "-2147483648\n"},
        {INT32_MAX, "2147483647\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DemoPtr demo(CreateDemo());
        demo->cdTrack = c.cdTrack;
        WriteDemoResult result{1};
        // The record has no blocks, so the line must be the whole output, with nothing after it.
        EXPECT_EQ(WriteToMemory(demo.get(), &result), Text(c.line));
        EXPECT_EQ(result, WriteDemoResult::Ok);
    }
}

TEST(WriteDemo, BlocksAndConsistencyChecks) {
    struct Case {
        const char* name;
        // Each case fills a fresh record through this function. Several of them overwrite the
        // length that AppendBlock computed, to make it disagree with the messages.
        std::function<void(DemoRecord*)> build;
        WriteDemoResult result;
        Bytes written;  // after the "0\n" line
    };
    const Case cases[] = {
        {"block of 5 with a 4-byte payload",
         [](DemoRecord* d) {
             // One byte for the code and four for the payload give the length 5 without any
             // change.
             AppendBlock(d, {{kMsgVersion, {15, 0, 0, 0}}});
         },
         WriteDemoResult::Ok, Header(5) + Bytes{kMsgVersion, 15, 0, 0, 0}},
        {"view angles as stored",
         [](DemoRecord* d) {
             DemoBlock* b = AppendBlock(d, {{kSvcNop, {}}});
             // The words are written as they are stored, lowest byte first: this one goes out as
             // 44 33 22 11.
             b->viewAngles[0] = 0x11223344;
             b->viewAngles[1] = 0xDEADBEEF;
             b->viewAngles[2] = 1;
         },
         WriteDemoResult::Ok, Header(1, 0x11223344, 0xDEADBEEF, 1) + Bytes{kSvcNop}},
        {"codes 0 and 255",
         [](DemoRecord* d) {
             // The lowest and the highest code that fit into one byte. The length is 1 + 1 + 17 =
             // 19.
             AppendBlock(d, {{0, {}}, {255, Bytes(17, 0x5A)}});
         },
         WriteDemoResult::Ok, Header(19) + Bytes{0, 255} + Bytes(17, 0x5A)},
        {"zero-length block in the middle is left out unread",
         [](DemoRecord* d) {
             AppendBlock(d, {{kSvcNop, {}}});
             // Code 256 would make the result Inconsistent if the writer looked at it. The result
             // Ok therefore shows that a block of length 0 is passed over with its messages, and
             // its header is not written either.
             AppendBlock(d, {{256, {}}})->length = 0;
             AppendBlock(d, {{kSvcDisconnect, {}}});
         },
         WriteDemoResult::Ok, Header(1) + Bytes{kSvcNop} + Header(1) + Bytes{kSvcDisconnect}},
        {"message of length 0 with a payload writes its code only",
         [](DemoRecord* d) {
             DemoBlock* b = AppendBlock(d, {{kSvcNop, {}}, {kSvcPrint, {'a', 0}}});
             // The cast yields the address of the print's bytes, and the assignment computes a new
             // distance from the no-op's own link. As the no-op's length is 0, those bytes must
             // appear only once in the output.
             b->firstMessage->payload = (uint8_t*)b->firstMessage->next->payload;
         },
         WriteDemoResult::Ok, Header(4) + Bytes{kSvcNop, kSvcPrint, 'a', 0}},
        {"length without messages", [](DemoRecord* d) { AppendBlock(d, {})->length = 5; },
         WriteDemoResult::Inconsistent, Header(5)},
        {"block of 5 with a 5-byte payload",
         [](DemoRecord* d) {
             // AppendBlock counts 6 here. All five payload bytes still reach the output, so the
             // sum is compared after a message is written, not before.
             AppendBlock(d, {{kMsgDamage, {1, 2, 3, 4, 5}}})->length = 5;
         },
         WriteDemoResult::Inconsistent, Header(5) + Bytes{kMsgDamage, 1, 2, 3, 4, 5}},
        {"block of 5 with a 3-byte payload",
         [](DemoRecord* d) {
             // The messages end at 4 bytes, one short of the length. This is found only when the
             // list has run out.
             AppendBlock(d, {{kMsgSetAngle, {1, 2, 3}}})->length = 5;
         },
         WriteDemoResult::Inconsistent, Header(5) + Bytes{kMsgSetAngle, 1, 2, 3}},
        {"sum passes the length before the last message",
         [](DemoRecord* d) {
             // The sum reaches 2 with the second no-op, which is still allowed, and 3 with the
             // third, which is too much. The third code is already out by then.
             AppendBlock(d, {{kSvcNop, {}}, {kSvcNop, {}}, {kSvcNop, {}}})->length = 2;
         },
         WriteDemoResult::Inconsistent, Header(2) + Bytes{kSvcNop, kSvcNop, kSvcNop}},
        {"code 256 first in the second block",
         [](DemoRecord* d) {
             AppendBlock(d, {{kSvcNop, {}}});
             // The code does not fit into its one byte. The header is written before the messages
             // are looked at, so it is in the output, but nothing of the bad message or of the one
             // after it is.
             AppendBlock(d, {{256, {}}, {kSvcNop, {}}});
         },
         WriteDemoResult::Inconsistent, Header(1) + Bytes{kSvcNop} + Header(2)},
        {"code 256 after a message",
         [](DemoRecord* d) {
             // The same check in the middle of a block: the set-view before it is complete in the
             // output, and the length 4 is 3 + 1.
             AppendBlock(d, {{kMsgSetView, {1, 0}}, {256, {}}});
         },
         WriteDemoResult::Inconsistent, Header(4) + Bytes{kMsgSetView, 1, 0}},
        // Lengths compare as signed 32-bit numbers: this one is negative.
        {"length above the signed range",
         [](DemoRecord* d) {
             // As a signed number this is -2147483647, so the sum of 1 after the first no-op
             // already exceeds it and the second is not written. An unsigned comparison would have
             // let both through.
             AppendBlock(d, {{kSvcNop, {}}, {kSvcNop, {}}})->length = 0x80000001;
         },
         WriteDemoResult::Inconsistent, Header(0x80000001) + Bytes{kSvcNop}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoPtr demo(CreateDemo());
        c.build(demo.get());
        WriteDemoResult result{1};
        Bytes written = WriteToMemory(demo.get(), &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(written, Text("0\n") + c.written);
    }
}

// ---------------------------------------------------------------- streams

// A sink that records the size of every call and accepts the first
// `accepted` calls; later calls take nothing, or half when shortWrite.
struct SinkLog {
    std::vector<size_t> calls;
    Bytes received;
    // By default every call is accepted, so a test only sets this when it wants a failure.
    size_t accepted = SIZE_MAX;
    bool shortWrite = false;
};

size_t LoggingSink(void* context, const uint8_t* data, size_t size) {
    SinkLog* log = (SinkLog*)context;
    log->calls.push_back(size);
    // The call has already been recorded at this point, so with accepted = 2 the first two calls
    // succeed and the third is the first to fail. Half of a 1-byte write is 0, half of the 12
    // angle bytes is 6.
    size_t take = log->calls.size() <= log->accepted ? size : log->shortWrite ? size / 2 : 0;
    log->received.insert(log->received.end(), data, data + take);
    return take;
}

// Two blocks: a print and a no-op, then a set-view.
DemoPtr SmallDemo() {
    // The output is 43 bytes: 3 for the line "-1", 16 + 5 for the first block and 16 + 3 for the
    // second. The tests below choose their buffer sizes and call counts to suit this.
    DemoPtr demo(CreateDemo());
    demo->cdTrack = -1;
    AppendBlock(demo.get(), {{kSvcPrint, {'h', 'i', 0}}, {kSvcNop, {}}});
    AppendBlock(demo.get(), {{kMsgSetView, {1, 0}}});
    return demo;
}

TEST(WriteDemo, EveryFieldIsOneWrite) {
    DemoPtr demo = SmallDemo();
    SinkLog log;
    OutStream stream;
    ASSERT_TRUE(OpenOutSink(&stream, LoggingSink, &log, 0));
    EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Ok);
    EXPECT_TRUE(CloseOut(&stream));
    // In order: the line, then length, angles, code and payload of the print, and the no-op's code
    // alone, since an empty payload causes no write. The second block adds length, angles, code
    // and payload.
    EXPECT_EQ(log.calls, (std::vector<size_t>{3, 4, 12, 1, 3, 1, 4, 12, 1, 2}));
    const Bytes expected = Text("-1\n") + Header(5) + Bytes{kSvcPrint, 'h', 'i', 0, kSvcNop} +
                           Header(3) + Bytes{kMsgSetView, 1, 0};
    EXPECT_EQ(log.received, expected);
}

TEST(WriteDemo, FailedWriteEndsTheDemoAtOnce) {
    // Every write goes straight to the sink; the one that fails must be the
    // last one attempted, whether it takes nothing or only part.
    for (bool shortWrite : {false, true}) {
        // The small demo takes ten writes, so the values 0 to 9 make each of them fail once.
        for (size_t accepted = 0; accepted < 10; accepted++) {
            SCOPED_TRACE(testing::Message() << "accepted " << accepted << " short " << shortWrite);
            DemoPtr demo = SmallDemo();
            SinkLog log;
            log.accepted = accepted;
            log.shortWrite = shortWrite;
            OutStream stream;
            ASSERT_TRUE(OpenOutSink(&stream, LoggingSink, &log, 0));
            EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Failed);
            EXPECT_EQ(log.calls.size(), accepted + 1);
            EXPECT_FALSE(CloseOut(&stream));
            // Closing must report the earlier failure again and must not try to write anything
            // more.
            EXPECT_EQ(log.calls.size(), accepted + 1);
        }
    }
}

TEST(WriteDemo, FailingBufferedStreamGivesFailure) {
    DemoPtr demo = SmallDemo();
    SinkLog log;
    log.accepted = 0;
    OutStream stream;
    // The buffer is smaller than the 43 bytes of the demo, so it has to be emptied while WriteDemo
    // runs. The failure thus shows in its result and not only when the stream is closed.
    ASSERT_TRUE(OpenOutSink(&stream, LoggingSink, &log, 16));
    EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Failed);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_FALSE(CloseOut(&stream));
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST(WriteDemo, WritesFromTheStreamsPositionAndDoesNotFlush) {
    DemoPtr demo = SmallDemo();
    const Bytes demoBytes = WriteToMemory(demo.get());
    SinkLog log;
    OutStream stream;
    // The 12 bytes in front and the 43 of the demo fit into this buffer, so the sink stays unused
    // until the stream is closed.
    ASSERT_TRUE(OpenOutSink(&stream, LoggingSink, &log, 4096));
    const Bytes before = Text("PACK") + U32(0) + U32(0);
    ASSERT_TRUE(WriteBytes(&stream, before.data(), before.size()));
    EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Ok);
    EXPECT_TRUE(log.calls.empty());
    // The position counts bytes still held in the buffer: 12 + 43 = 55, although the sink has
    // received none yet.
    EXPECT_EQ(OutPosition(&stream), (int64_t)(before.size() + demoBytes.size()));
    EXPECT_TRUE(CloseOut(&stream));
    EXPECT_EQ(log.received, before + demoBytes);
}

// ---------------------------------------------------------------- round trips

// Reads bytes and writes them back; fails the test when the read fails.
Bytes ReadAndWrite(const Bytes& bytes) {
    DemoRecord* record = nullptr;
    ReadResult read = ReadDemoBytes(bytes.data(), bytes.size(), &record);
    EXPECT_EQ(read, ReadResult::Ok);
    // A function with a result cannot use ASSERT, so it returns no bytes after a failed read. The
    // record is handed to its owner only once the read has succeeded.
    if (read != ReadResult::Ok) return {};
    DemoPtr demo(record);
    WriteDemoResult result{1};
    Bytes written = WriteToMemory(demo.get(), &result);
    EXPECT_EQ(result, WriteDemoResult::Ok);
    return written;
}

TEST(WriteDemo, RealDemosWriteBackByteForByte) {
    TempDir dir;
    for (const char* name : {"qfm_demo1.dem", "qfm_demo3.dem", "rec15_play.dem"}) {
        SCOPED_TRACE(name);
        const Bytes original = ReadFileBytes(RealDemo(name));
        // Two empty vectors would compare equal, so a file that could not be loaded has to end the
        // test here.
        ASSERT_FALSE(original.empty());
        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoFile(RealDemo(name), &record), ReadResult::Ok);
        DemoPtr demo(record);
        OutStream stream;
        ASSERT_TRUE(OpenOutFile(&stream, dir / "copy.dem"));
        EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Ok);
        // The file is read back only after closing, because bytes may still be in the stream's
        // buffer before that.
        EXPECT_TRUE(CloseOut(&stream));
        const Bytes copy = ReadFileBytes(dir / "copy.dem");
        ASSERT_EQ(copy.size(), original.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole demos.
        EXPECT_TRUE(AfterFirstLine(copy) == AfterFirstLine(original));
    }
}

// Every message kind, texts of 2046 characters, server info first, in the
// middle and last in its block, and a first line that is written otherwise.
Bytes EveryKindDemo(const std::string& firstLine) {
    DemoBuilder b(firstLine);
    b.Block(0x3F800000, 0x40000000, 0xC2B40000)
        .Print("Quorlan 1.0\n")
        .ServerInfo("the Slipgate Complex", {"maps/e1m1.bsp", "progs/player.mdl"}, {"a.wav"})
        .CdTrack(6, 6)
        .SetView(1)
        .SignonNum(1);
    b.Block().ServerInfo("", {}, {}).Nop();
    b.Block().Nop().ServerInfo("start", {"maps/start.bsp"}, {});
    // The four values cover every combination of the two lowest flag bits.
    for (int flags = 0; flags < 4; flags++) b.Block().Sound(flags).Time(flags * 0.5f);
    for (int type = 0; type <= 13; type++) b.Block().TempEntity(type);
    for (int code = 128; code < 256; code++) {
        // 128 is a multiple of 16, so the first update opens a new block. The 128 codes fill eight
        // blocks of 16.
        if (code % 16 == 0) b.Block();
        // The product is taken before the mask: code 128 gives 0, code 129 gives 37. Because 37 is
        // odd, the 128 codes give 128 different values, spread over all seven bits.
        b.EntityUpdate(code, (uint8_t)(code * 37 & 0x7F));
    }
    // All bits set, none set, and a mixture, so that optional fields are present, absent and
    // partly present.
    b.Block().ClientData(0xFF, 0x7F).ClientData(0, 0).ClientData(0x12, 0x70);
    b.Block().Bad().UpdateStat(1, 100).Version().StuffText("bf\n").SetAngle();
    b.Block().LightStyle(0, "m").UpdateName(0, "player").UpdateFrags().StopSound().UpdateColors();
    b.Block().Particle().Damage().SpawnStatic().SpawnBinary().SpawnBaseline();
    b.Block().SetPause().CenterPrint("Grenade ").KilledMonster().FoundSecret();
    b.Block().SpawnStaticSound().Intermission().Finale("The end").SellScreen().Cutscene("c");
    b.Block().Print(std::string(2046, 'p')).CenterPrint(std::string(2046, 'c'));
    b.Block().ServerInfo(std::string(2046, 'l'), {std::string(2046, 'm')},
                         {std::string(2046, 's')});
    b.Block().StuffText("reconnect\n");
    b.Block().Disconnect();
    return b.Bytes();
}

TEST(WriteDemo, GeneratedDemosWriteBackByteForByte) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"every kind", EveryKindDemo("-1")},
        {"sample levels", MakeOneGoDemo(SampleLevels())},
        {"committed sample", ReadFileBytes(RepoDir() / "samples" / "quorlan-sample.dem")},
        {"many maps", MakeOneGoDemo(LevelsForMaps({"e1m1", "e1m2", "e1m3", "e2m1", "start"}))},
        {"frame blocks", MakeFrameBlocksDemo(2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This catches a sample file that is missing or empty before its bytes are compared.
        ASSERT_GT(c.bytes.size(), 16u);
        Bytes written = ReadAndWrite(c.bytes);
        EXPECT_TRUE(AfterFirstLine(written) == AfterFirstLine(c.bytes));
    }
}

TEST(WriteDemo, FirstLineIsWrittenAsItWasRead) {
    // The reader takes characters below '0' as digits ("3\r" reads as
    // 3 * 10 + ('\r' - '0') = -5) where quakespasm's fscanf skips leading
    // white space and reads a sign and octal digits: a record read from a
    // file is written with its line's bytes, whatever they read as.
    for (const char* line : {"-1", "2", "3\r", " 2", "+2", "007", "-0", "", "-", "123456"}) {
        SCOPED_TRACE(line);
        Bytes written = ReadAndWrite(EveryKindDemo(line));
        // The builder gives the same bytes for the same line, so a second call serves as the
        // expected output. The whole demo is compared here, first line included.
        EXPECT_TRUE(written == EveryKindDemo(line));
    }
}

TEST(WriteDemo, LargeGeneratedDemoThroughFiles) {
    // Larger than the streams' buffers, through real files both ways.
    TempDir dir;
    std::vector<LevelOptions> levels = LevelsForMaps({"e1m1", "e1m2", "e1m3", "e1m4", "e2m1"});
    // The reference is needed: a copy would leave the levels in the vector with their old number
    // of frames.
    for (LevelOptions& level : levels) level.frames = 600;
    const Bytes bytes = MakeOneGoDemo(levels);
    ASSERT_GT(bytes.size(), 200000u);
    WriteFileBytes(dir / "in.dem", bytes);
    DemoRecord* record = nullptr;
    ASSERT_EQ(ReadDemoFile(dir / "in.dem", &record), ReadResult::Ok);
    DemoPtr demo(record);
    OutStream stream;
    ASSERT_TRUE(OpenOutFile(&stream, dir / "out.dem"));
    EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Ok);
    // The position must equal the input's size even though the buffer has been emptied several
    // times along the way.
    EXPECT_EQ(OutPosition(&stream), (int64_t)bytes.size());
    EXPECT_TRUE(CloseOut(&stream));
    EXPECT_TRUE(ReadFileBytes(dir / "out.dem") == bytes);
}

TEST(WriteDemo, BlocksChangedAfterReadingAreWrittenFromTheirFields) {
    // Blocks read from a file lie in the pool right behind their headers and
    // are written from there in runs; a block whose header fields changed
    // since must be written from its fields, and the runs around it go on.
    TempDir dir;
    const Bytes bytes = MakeOneGoDemo(LevelsForMaps({"e1m1", "e1m2"}));
    WriteFileBytes(dir / "in.dem", bytes);
    DemoRecord* record = nullptr;
    ASSERT_EQ(ReadDemoFile(dir / "in.dem", &record), ReadResult::Ok);
    DemoPtr demo(record);
    DemoBlock* third = demo->firstBlock->next->next;
    ASSERT_NE(third, nullptr);
    // A set fileBytes shows that the block is one of those that lie in the pool as they were read,
    // which is the case this test is about.
    ASSERT_NE(third->fileBytes, nullptr);
    // The third block's header: behind the first line and two whole blocks.
    const size_t thirdHeader = bytes.size() - AfterFirstLine(bytes).size() + 16 +
                               demo->firstBlock->length + 16 + demo->firstBlock->next->length;
    // XOR with a value whose four bytes are all non-zero changes every byte of the word, whatever
    // it held before.
    third->viewAngles[1] ^= 0x01020304u;
    OutStream stream;
    ASSERT_TRUE(OpenOutFile(&stream, dir / "out.dem"));
    EXPECT_EQ(WriteDemo(demo.get(), &stream), WriteDemoResult::Ok);
    EXPECT_TRUE(CloseOut(&stream));
    Bytes expected = bytes;
    // The second angle word starts 8 bytes into the header, after the length and the first angle.
    // Its lowest byte comes first, so i = 0 applies 0x04 and i = 3 applies 0x01.
    for (int i = 0; i < 4; i++) expected[thirdHeader + 8 + i] ^= (uint8_t)(0x01020304u >> (8 * i));
    EXPECT_TRUE(ReadFileBytes(dir / "out.dem") == expected);
}

}  // namespace
