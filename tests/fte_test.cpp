// Tests of levels with FTE's extensions as vkQuake records them: its real
// recordings read whole and write back byte for byte, convert into the
// expected levels and level demos of the expected shape, and FTE content that
// cannot be sized fails with the one line that names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "level_report.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct DemoDeleter {
    void operator()(DemoRecord* demo) const { DestroyDemo(demo); }
};
using DemoPtr = std::unique_ptr<DemoRecord, DemoDeleter>;

// A real vkQuake recording and what it holds.
struct Recording {
    const char* file;
    std::vector<std::string> demoNames;
    std::vector<bool> fte;  // per level: its server-info carries the prefix
    float seconds;          // game time each level was recorded for
};

const Recording kRecordings[] = {
    {"vkq_fte999_4levels.dem", {"e1m1", "e1m2", "e1m21", "e1m3"}, {true, true, true, true}, 5.0f},
    {"vkq_mixed_5levels.dem",
     {"e1m3", "e1m4", "e1m6", "e1m2", "e1m1"},
     {true, true, true, false, true},
     3.0f},
};

// The codes of a block's messages, made from its bytes.
std::vector<const DemoMessage*> Messages(DemoRecord* demo, DemoBlock* block) {
    std::vector<const DemoMessage*> messages;
    DemoMessage* first = nullptr;
    EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
    for (const DemoMessage* m = first; m; m = m->next) messages.push_back(m);
    return messages;
}

TEST(FteRecordings, EveryBlockMeasuresWholeAndWritesBackByteForByte) {
    for (const Recording& r : kRecordings) {
        SCOPED_TRACE(r.file);
        const Bytes file = ReadFileBytes(RealDemo(r.file));
        ASSERT_FALSE(file.empty());
        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoFile(RealDemo(r.file), &record), ReadResult::Ok);
        DemoPtr demo(record);
        int blocks = 0;
        for (DemoBlock* block = demo->firstBlock; block; block = block->next, blocks++) {
            // Taken by the whole-block check: kept as its bytes, no records made.
            EXPECT_EQ(block->firstMessage, nullptr) << "block " << blocks;
            DemoProtocol protocol = UnpackProtocol(block->protocol);
            BlockSurvey survey;
            EXPECT_EQ(SurveyBlock(&protocol, block->fileBytes, block->length, nullptr, &survey),
                      ReadResult::Ok)
                << "block " << blocks;
        }
        EXPECT_GT(blocks, 100);
        const Bytes written = WriteToMemory(demo.get());
        const size_t firstLine =
            (size_t)(std::find(file.begin(), file.end(), '\n') - file.begin()) + 1;
        const size_t writtenLine =
            (size_t)(std::find(written.begin(), written.end(), '\n') - written.begin()) + 1;
        EXPECT_TRUE(Bytes(written.begin() + (long)writtenLine, written.end()) ==
                    Bytes(file.begin() + (long)firstLine, file.end()))
            << "written back differently";
    }
}

TEST(FteRecordings, ConvertIntoTheirLevelsWithTheirLengths) {
    for (const Recording& r : kRecordings) {
        SCOPED_TRACE(r.file);
        KeptConversion conversion;
        ConvertKeeping(ReadFileBytes(RealDemo(r.file)), &conversion);
        EXPECT_EQ(conversion.result.read, ReadResult::Ok);
        EXPECT_EQ(conversion.result.split, SplitResult::Ok);
        EXPECT_EQ(conversion.DemoNames(), r.demoNames);
        for (int i = 0; i < conversion.count; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(std::string(conversion[i].mapName), r.demoNames[(size_t)i].substr(0, 4));
            ASSERT_TRUE(conversion[i].hasLength);
            EXPECT_NEAR(conversion[i].length, r.seconds, 0.3f);
        }
    }
}

// The generator's marathons of levels as vkQuake records them (the
// benchmark's), with every FTE field, and the same levels in plain protocol
// 15: each block is taken whole by the check and written back byte for
// byte, and the demo converts into as many levels as the generator says,
// each with the prefix or without it.
TEST(FteGenerated, MarathonsOfEachKindReadWholeAndConvert) {
    struct Kind {
        const char* argument;
        bool fte;
    };
    for (const Kind& kind : {Kind{"", true}, Kind{"every", true}, Kind{"plain", false}}) {
        SCOPED_TRACE(kind.argument);
        TempDir dir;
        const fs::path path = dir / "marathon.dem";
        const std::string said = CommandOutput(std::string("\"") + DEMOGEN_EXE + "\" fte \"" +
                                               path.string() + "\" 2 " + kind.argument);
        const size_t levelsAt = said.rfind(", ");
        ASSERT_NE(levelsAt, std::string::npos) << said;
        const int levels = std::atoi(said.c_str() + levelsAt + 2);
        EXPECT_GE(levels, 2);
        const Bytes file = ReadFileBytes(path);
        EXPECT_GE(file.size(), 2u << 20);

        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoFile(path, &record), ReadResult::Ok);
        DemoPtr demo(record);
        int serverInfos = 0, fteBlocks = 0, blocks = 0;
        for (DemoBlock* block = demo->firstBlock; block; block = block->next, blocks++) {
            EXPECT_EQ(block->firstMessage, nullptr) << "block " << blocks;
            fteBlocks += UnpackProtocol(block->protocol).fte;
            for (const DemoMessage* m : Messages(demo.get(), block))
                serverInfos += m->code == kSvcServerInfo;
        }
        EXPECT_EQ(serverInfos, levels);
        // Every block after the first level's server-info block is read under
        // a prefix: all but that block and the lone "cmd pext" block before it.
        EXPECT_EQ(fteBlocks, kind.fte ? blocks - 2 : 0);
        EXPECT_TRUE(WriteToMemory(demo.get()) == file) << "written back differently";

        KeptConversion conversion;
        ConvertKeeping(file, &conversion);
        EXPECT_EQ(conversion.result.read, ReadResult::Ok);
        EXPECT_EQ(conversion.count, levels);
    }
}

// The entries of a pack archive, in order.
std::vector<Bytes> ArchiveEntries(const Bytes& pak) {
    std::vector<Bytes> entries;
    if (pak.size() < 12 || std::memcmp(pak.data(), "PACK", 4) != 0) return entries;
    uint32_t directory = WordAt(&pak[4]), size = WordAt(&pak[8]);
    for (uint32_t at = directory; at + 64 <= directory + size && at + 64 <= pak.size(); at += 64) {
        uint32_t offset = WordAt(&pak[at + 56]), length = WordAt(&pak[at + 60]);
        entries.emplace_back(pak.begin() + offset, pak.begin() + offset + length);
    }
    return entries;
}

// Level demos of an FTE level start with the lead no-op block and then the
// server-info block with the prefix; their first code 86 begins with "reset
// all" (removing entity 0); they end with the block holding only
// svc_disconnect. A plain level keeps today's shape.
TEST(FteRecordings, LevelDemosStartWithThePrefixResetAllAndEndDisconnected) {
    for (const Recording& r : kRecordings) {
        SCOPED_TRACE(r.file);
        TempDir dir;
        fs::path archive = dir / "pak0.pak";
        SegmentTable* segments = CreateSegmentTable();
        ASSERT_NE(segments, nullptr);
        int count = 0;
        OnePassResult result;
        ConvertDemoFile(RealDemo(r.file), &archive, segments, &count, nullptr, nullptr, &result);
        DestroySegmentTable(segments, count);
        ASSERT_EQ(result.save, PakResult::Ok);
        std::vector<Bytes> entries = ArchiveEntries(ReadFileBytes(archive));
        ASSERT_EQ(entries.size(), r.fte.size());
        for (size_t i = 0; i < entries.size(); i++) {
            SCOPED_TRACE(i);
            DemoRecord* record = nullptr;
            ASSERT_EQ(ReadDemoBytes(entries[i].data(), entries[i].size(), &record), ReadResult::Ok);
            DemoPtr demo(record);
            DemoBlock* block = demo->firstBlock;
            ASSERT_NE(block, nullptr);
            auto lead = Messages(demo.get(), block);
            ASSERT_EQ(lead.size(), 1u);
            EXPECT_EQ(lead[0]->code, kSvcNop);
            block = block->next;
            ASSERT_NE(block, nullptr);
            auto start = Messages(demo.get(), block);
            ASSERT_GE(start.size(), 2u);
            ASSERT_EQ(start[1]->code, kSvcServerInfo);
            const uint8_t* info = start[1]->payload;
            EXPECT_EQ(std::memcmp(info, "FTE2", 4) == 0, (bool)r.fte[i]);
            // The first code 86, after the input ack and the time.
            const DemoMessage* entities = nullptr;
            DemoBlock* last = block;
            for (DemoBlock* b = block; b; b = b->next) {
                last = b;
                for (const DemoMessage* m : Messages(demo.get(), b))
                    if (!entities && m->code == kSvcFteEntities) entities = m;
            }
            if (r.fte[i]) {
                ASSERT_NE(entities, nullptr);
                ASSERT_GE(entities->length, 8);
                const uint8_t* p = entities->payload + 6;
                EXPECT_EQ(p[1] & 0x80, 0x80) << "a removal";
                EXPECT_EQ(p[0] | (p[1] & 0x3F) << 8 | ((p[1] & 0x40) ? p[2] << 14 : 0), 0)
                    << "of entity 0";
            } else {
                EXPECT_EQ(entities, nullptr);
            }
            auto end = Messages(demo.get(), last);
            ASSERT_EQ(end.size(), 1u);
            EXPECT_EQ(end[0]->code, kSvcDisconnect);
        }
    }
}

// ---------------------------------------------------------------- refusals

// A demo of one FTE level (replacement deltas, protocol 15) whose second
// block holds the given message; offset receives the message's place.
Bytes DemoWithMessage(uint8_t code, const Bytes& payload, size_t* offset) {
    DemoBuilder demo;
    demo.Block();
    demo.ServerInfo("L", {"maps/e1m1.bsp"}, {}, {15, 0}, {kMarkerFte2, kFteReplacementDeltas});
    demo.Block();
    demo.Time(1.0f);
    demo.Raw(code, payload);
    *offset = demo.MessageOffset(demo.Messages().back());
    return demo.Bytes();
}

// Each thing that cannot be sized fails the read with ReadResult::UnsupportedProtocol
// and the tool's one line naming it, never as a malformed block.
TEST(FteRefusals, EachFailsWithTheLineThatNamesIt) {
    struct Case {
        const char* name;
        Bytes demo;
        std::string line;  // with %d for the offset of the refused message
    };
    size_t csqc = 0, bit31 = 0, bones = 0, unused = 0;
    auto withFlags = [](uint32_t marker, uint32_t flags) {
        DemoBuilder demo;
        demo.ServerInfo("L", {"maps/e1m1.bsp"}, {}, {999, 0x12}, {marker, flags});
        return demo.Bytes();
    };
    const Case cases[] = {
        {"FTE2 flags", withFlags(kMarkerFte2, 0x68),
         "FTE extension flags 0x40 are not supported (vkQuake's 0x2B are)"},
        {"FTE2 flags, several", withFlags(kMarkerFte2, 0x2C | 0x100),
         "FTE extension flags 0x104 are not supported (vkQuake's 0x2B are)"},
        {"FTEX flags", withFlags(kMarkerFtex, 0x40000002),
         "FTEX extension flags 0x2 are not supported (vkQuake's 0x40000000, CSQC, is)"},
        {"CSQC data", DemoWithMessage(83, {1, 2, 3}, &csqc),
         "CSQC data (code 83) at byte offset %d cannot be read"},
        {"delta bit 31", DemoWithMessage(21, {0x80, 0x80, 0x80, 0x80}, &bit31),
         "an FTE entity delta with bit 31 set at byte offset %d cannot be read"},
        {"bone data", DemoWithMessage(66, {1, 0, 0x80, 0x80, 0x04, 0x81, 0}, &bones),
         "FTE bone data with flags 0x81 at byte offset %d cannot be read"},
        {"bone data in entity updates",
         DemoWithMessage(86, {0, 0, 0x80, 0x3F, 2, 0, 0x80, 0x80, 0x04, 0x01}, &unused),
         "FTE bone data with flags 0x1 at byte offset %d cannot be read"},
    };
    const size_t offsets[] = {0, 0, 0, csqc, bit31, bones, unused};
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        DemoRecord* record = nullptr;
        DemoProtocol refused{};
        int64_t failOffset = 0;
        ReadResult result =
            ReadDemoBytes(c.demo.data(), c.demo.size(), &record, &failOffset, &refused);
        EXPECT_EQ(result, ReadResult::UnsupportedProtocol);
        EXPECT_EQ(record, nullptr);
        std::string line = c.line;
        size_t mark = line.find("%d");
        if (mark != std::string::npos) line.replace(mark, 2, std::to_string(offsets[i]));
        EXPECT_EQ(ReadFailureReason(result, failOffset, (int64_t)c.demo.size(), "", refused), line);
    }
}

// The tool prints the line for a real recording whose extension flags it
// cannot read, and exits with 1.
TEST(FteRefusals, TheToolNamesTheRefusalOfARealRecording) {
    Bytes file = ReadFileBytes(RealDemo("vkq_fte999_4levels.dem"));
    ASSERT_FALSE(file.empty());
    auto at = std::search(file.begin(), file.end(), std::begin("FTE2"), std::end("FTE2") - 1);
    ASSERT_NE(at, file.end());
    at[4] |= 0x40;
    TempDir dir;
    WriteFileBytes(dir / "run.dem", file);
    int status = 0;
    std::string out = CommandOutput(
        "cd '" + dir.path().string() + "' && '" + QUORLAN_EXE + "' split run.dem -o out.pak 2>&1",
        &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out,
              "quorlan: run.dem: FTE extension flags 0x40 are not supported (vkQuake's 0x2B "
              "are)\n");
    EXPECT_FALSE(fs::exists(dir / "out.pak"));
}

}  // namespace
