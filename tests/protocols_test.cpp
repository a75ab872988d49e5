// Tests of reading demos of protocols 15, 666 and 999: every message found
// where the generator put it, under every coordinate and angle width, levels
// of different protocols in one demo, conversion into level demos that read
// alone, and real recordings of each protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct DemoDeleter {
    void operator()(DemoRecord* demo) const { DestroyDemo(demo); }
};
using DemoPtr = std::unique_ptr<DemoRecord, DemoDeleter>;

// One level list and what it is meant to show.
struct LevelCase {
    std::string name;
    std::vector<LevelOptions> levels;
};

// One level on map with the given protocol, every extension in its frames
// when extended.
LevelOptions Level(const std::string& map, int32_t protocol, uint32_t flags, bool extended) {
    LevelOptions level;
    level.map = map;
    level.frames = 45;
    level.protocol = {protocol, flags};
    level.extensions = extended;
    return level;
}

// A level whose server-info carries FTE's prefix: "FTE2" (or "FTEX") with
// the given extension flags, the game folder written under prediction info.
LevelOptions FteLevel(const std::string& map, int32_t protocol, uint32_t flags, uint32_t extensions,
                      bool extended, uint32_t marker = kMarkerFte2) {
    LevelOptions level = Level(map, protocol, flags, extended);
    level.frames = 100;  // entities travel inside code 86: fewer messages per frame
    level.serverInfoPrefix = {marker, extensions};
    level.gameFolder = extensions & kFtePredInfo ? "id1" : "";
    return level;
}

// Demos of every protocol: 999 under flag sets of every coordinate and angle
// width (including sets no engine writes), each with every extension, and
// levels of different protocols one after another.
std::vector<LevelCase> ProtocolCases() {
    std::vector<LevelCase> cases = {
        {"15 plain", {Level("e1m1", 15, 0, false), Level("e1m2", 15, 0, false)}},
        {"15 with transparency and extensions", {Level("e1m1", 15, 0, true)}},
        {"666", {Level("e1m1", 666, 0, false), Level("e1m1", 666, 0, true)}},
    };
    for (uint32_t flags : {0x00u, 0x02u, 0x04u, 0x06u, 0x08u, 0x0Au, 0x10u, 0x12u, 0x14u, 0x80u,
                           0x82u, 0x88u, 0x98u, 0xE2u, 0x7Eu}) {
        char name[32];
        std::snprintf(name, sizeof name, "999 flags 0x%02x", flags);
        cases.push_back({name, {Level("e1m3", 999, flags, true)}});
    }
    cases.push_back(
        {"mixed 666 999 15 999 666",
         {Level("e1m1", 666, 0, true), Level("e1m2", 999, 0x82, true), Level("e1m3", 15, 0, true),
          Level("e1m3", 999, 0x12, true), Level("e1m4", 666, 0, false)}});
    cases.push_back(
        {"999 wide then narrow", {Level("e1m1", 999, 0x14, true), Level("e1m2", 999, 0x00, true)}});
    // Levels with FTE's extensions: as vkQuake records them, with every
    // extension its client reads over every protocol and width, without
    // prediction info (16-bit angles of predicted entities), with the prefix
    // but no replacement deltas, and mixed with plain levels.
    const uint32_t vk = kFteReplacementDeltas | kFtePredInfo,
                   all = vk | kFteVoiceChat | kFtePrydonCursor;
    cases.push_back(
        {"FTE 999 as vkQuake records",
         {FteLevel("e1m1", 999, 0x12, vk, false), FteLevel("e1m2", 999, 0x12, vk, true)}});
    for (uint32_t flags : {0x00u, 0x08u, 0x14u, 0x82u, 0x9Eu}) {
        char name[40];
        std::snprintf(name, sizeof name, "FTE every extension 999 flags 0x%02x", flags);
        cases.push_back({name, {FteLevel("e1m3", 999, flags, all, true)}});
    }
    cases.push_back({"FTE every extension 15 and 666",
                     {FteLevel("e1m1", 15, 0, all, true), FteLevel("e1m2", 666, 0, all, true)}});
    cases.push_back({"FTE without prediction info",
                     {FteLevel("e1m1", 999, 0x12, kFteReplacementDeltas, true),
                      FteLevel("e1m2", 999, 0x14, kFteReplacementDeltas | kFteVoiceChat, true)}});
    cases.push_back({"FTE prefix without replacement deltas",
                     {FteLevel("e1m1", 666, 0, kFtePredInfo, true),
                      FteLevel("e1m2", 15, 0, kFteCsqc, true, kMarkerFtex),
                      FteLevel("e1m3", 999, 0x12, 0, true)}});
    cases.push_back({"FTE 666 15 999, plain 999, FTE 999",
                     {FteLevel("e1m3", 666, 0, vk, true), FteLevel("e1m4", 15, 0, vk, false),
                      FteLevel("e1m6", 999, 0x12, vk, true), Level("e1m2", 999, 0x82, true),
                      FteLevel("e1m1", 999, 0x12, vk, true)}});
    return cases;
}

// A little-endian 32-bit word at p.
uint32_t WordAt(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The message bytes of each block of a demo file, in order.
std::vector<Bytes> FileBlocks(const Bytes& file) {
    std::vector<Bytes> blocks;
    size_t at = (size_t)(std::find(file.begin(), file.end(), '\n') - file.begin()) + 1;
    while (at + 16 <= file.size()) {
        uint32_t length = WordAt(&file[at]);
        at += 16;
        blocks.emplace_back(file.begin() + (long)at, file.begin() + (long)(at + length));
        at += length;
    }
    return blocks;
}

// Where the reader's whole-block check finds every message of the file.
std::vector<DemoGenMessage> SurveyedMessages(const Bytes& file) {
    std::vector<DemoGenMessage> found;
    DemoProtocol protocol = StartingProtocol();
    std::vector<Bytes> blocks = FileBlocks(file);
    for (size_t b = 0; b < blocks.size(); b++) {
        std::vector<MessageFields> fields(blocks[b].size());
        BlockSurvey survey{};
        ReadResult result = SurveyBlock(&protocol, blocks[b].data(), (uint32_t)blocks[b].size(),
                                        fields.data(), &survey);
        EXPECT_EQ(result, ReadResult::Ok) << "block " << b;
        if (result != ReadResult::Ok) return found;
        for (size_t i = 0; i < survey.messages; i++)
            found.push_back({b, (size_t)(fields[i].payload - 1 - blocks[b].data()),
                             (uint8_t)fields[i].code, (size_t)fields[i].length});
    }
    return found;
}

// Where the message-by-message reader finds every message of the file.
std::vector<DemoGenMessage> StreamedMessages(const Bytes& file) {
    std::vector<DemoGenMessage> found;
    DemoProtocol protocol = StartingProtocol();
    std::vector<Bytes> blocks = FileBlocks(file);
    std::vector<uint8_t> room(kMaxBlockLength);
    for (size_t b = 0; b < blocks.size(); b++) {
        InStream stream;
        OpenInMemory(&stream, blocks[b].data(), blocks[b].size());
        int64_t sum = 0;
        const int64_t length = (int64_t)blocks[b].size();
        while (sum < length) {
            MessageFields m{};
            ReadResult result = ReadMessage(&stream, &protocol, room.data(), length - sum, &m);
            EXPECT_EQ(result, ReadResult::Ok) << "block " << b << " at " << sum;
            if (result != ReadResult::Ok) return found;
            found.push_back({b, (size_t)sum, (uint8_t)m.code, (size_t)m.length});
            sum += m.length + 1;
        }
    }
    return found;
}

// Where the messages of every block the reader kept are found once they are
// asked for (BlockMessages), each block under the protocol it was read by.
std::vector<DemoGenMessage> RecordedMessages(const Bytes& file) {
    std::vector<DemoGenMessage> found;
    DemoRecord* record = nullptr;
    EXPECT_EQ(ReadDemoBytes(file.data(), file.size(), &record), ReadResult::Ok);
    if (!record) return found;
    DemoPtr demo(record);
    size_t b = 0;
    for (DemoBlock* block = demo->firstBlock; block; block = block->next, b++) {
        DemoMessage* first = nullptr;
        EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok) << "block " << b;
        size_t offset = 0;
        for (const DemoMessage* m = first; m; m = m->next) {
            found.push_back({b, offset, (uint8_t)m->code, (size_t)m->length});
            offset += (size_t)m->length + 1;
        }
    }
    return found;
}

TEST(Protocols, EveryMessageIsFoundWhereTheGeneratorPutIt) {
    for (const LevelCase& c : ProtocolCases()) {
        SCOPED_TRACE(c.name);
        DemoBuilder demo = BuildOneGoDemo(c.levels);
        const Bytes file = demo.Bytes();
        ASSERT_GT(demo.MessageCount(), 300u);
        EXPECT_EQ(SurveyedMessages(file), demo.Messages());
        EXPECT_EQ(StreamedMessages(file), demo.Messages());
        EXPECT_EQ(RecordedMessages(file), demo.Messages());
    }
}

// A block keeps the protocol in force at its start packed into one byte:
// unpacked, it sizes messages as the protocol did (its number, widths and
// the width flags a version message keeps), whatever other flags it had.
TEST(Protocols, PackedProtocolKeepsWhatSizesMessages) {
    struct Case {
        int32_t version;
        uint32_t flags;
        uint8_t coordBytes, angleBytes;
    };
    const Case cases[] = {
        {15, 0, 2, 1},
        {666, 0, 2, 1},
        {999, 0, 2, 1},
        {999, 0x02, 2, 2},
        {999, 0x04, 2, 4},
        {999, 0x08, 3, 1},
        {999, 0x10, 4, 1},
        {999, 0x80, 4, 1},
        {999, 0x12, 4, 2},
        {999, 0x9E, 4, 4},
        {999, 0x7E, 4, 4},
        {999, 0x61, 2, 1},
        // A version message to 15 or 666 keeps the 999 flags and their widths.
        {15, 0x82, 4, 2},
        {666, 0x14, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " flags " + std::to_string(c.flags));
        DemoProtocol protocol = StartingProtocol();
        protocol.version = c.version;
        protocol.flags = c.flags;
        DemoProtocol unpacked = UnpackProtocol(PackProtocol(&protocol));
        EXPECT_EQ(unpacked.version, c.version);
        EXPECT_EQ(unpacked.coordBytes, c.coordBytes);
        EXPECT_EQ(unpacked.angleBytes, c.angleBytes);
        EXPECT_EQ(unpacked.flags, c.flags & 0x9Eu);
        EXPECT_FALSE(unpacked.fte);
    }
}

TEST(Protocols, DemosReadWholeAndWriteBackByteForByte) {
    for (const LevelCase& c : ProtocolCases()) {
        SCOPED_TRACE(c.name);
        const Bytes file = MakeOneGoDemo(c.levels);
        TempDir dir;
        WriteFileBytes(dir / "demo.dem", file);
        DemoRecord* record = nullptr;
        DemoProtocol last{};
        ASSERT_EQ(ReadDemoFile(dir / "demo.dem", &record, nullptr, nullptr, nullptr, &last),
                  ReadResult::Ok);
        DemoPtr demo(record);
        EXPECT_EQ(last.version, c.levels.back().protocol.number);
        EXPECT_EQ(last.flags, c.levels.back().protocol.flags);
        EXPECT_EQ(BlockCount(demo.get()), (int)FileBlocks(file).size());
        Bytes written = WriteToMemory(demo.get());
        EXPECT_TRUE(written == file) << "written back differently";
    }
}

// The entries of a pack archive: name and bytes.
std::vector<std::pair<std::string, Bytes>> ArchiveEntries(const Bytes& pak) {
    std::vector<std::pair<std::string, Bytes>> entries;
    if (pak.size() < 12 || std::memcmp(pak.data(), "PACK", 4) != 0) return entries;
    uint32_t directory = WordAt(&pak[4]), size = WordAt(&pak[8]);
    for (uint32_t at = directory; at + 64 <= directory + size && at + 64 <= pak.size(); at += 64) {
        uint32_t offset = WordAt(&pak[at + 56]), length = WordAt(&pak[at + 60]);
        entries.push_back({std::string((const char*)&pak[at]),
                           Bytes(pak.begin() + offset, pak.begin() + offset + length)});
    }
    return entries;
}

// The protocol number (and 999 flags) of the first server-info of a level
// demo's bytes, read as a demo.
std::pair<int32_t, uint32_t> LevelProtocol(const Bytes& level) {
    DemoRecord* record = nullptr;
    if (ReadDemoBytes(level.data(), level.size(), &record) != ReadResult::Ok) return {-1, 0};
    DemoPtr demo(record);
    for (DemoBlock* b = demo->firstBlock; b; b = b->next) {
        DemoMessage* first = nullptr;
        if (BlockMessages(demo->pool, b, &first) != ReadResult::Ok) return {-1, 0};
        for (const DemoMessage* m = first; m; m = m->next)
            if (m->code == kSvcServerInfo) {
                const uint8_t* p = m->payload;
                while (WordAt(p) == kMarkerFte2 || WordAt(p) == kMarkerFtex) p += 8;
                int32_t version = (int32_t)WordAt(p);
                return {version, version == 999 ? WordAt(p + 4) : 0};
            }
    }
    return {0, 0};
}

TEST(Protocols, LevelsBecomeLevelDemosThatReadAloneInTheirProtocol) {
    for (const LevelCase& c : ProtocolCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFileBytes(dir / "demo.dem", MakeOneGoDemo(c.levels));
        SegmentTable* segments = CreateSegmentTable();
        ASSERT_NE(segments, nullptr);
        int count = 0;
        fs::path archive = dir / "pak0.pak";
        OnePassResult result;
        ConvertDemoFile(dir / "demo.dem", &archive, segments, &count, nullptr, nullptr, &result);
        EXPECT_EQ(result.read, ReadResult::Ok);
        EXPECT_EQ(result.split, SplitResult::Ok);
        EXPECT_EQ(result.save, PakResult::Ok);
        ASSERT_EQ(count, (int)c.levels.size());
        auto entries = ArchiveEntries(ReadFileBytes(archive));
        ASSERT_EQ(entries.size(), c.levels.size());
        for (size_t i = 0; i < entries.size(); i++) {
            SCOPED_TRACE("level " + std::to_string(i));
            EXPECT_EQ(std::string(segments->entries[i].mapName), c.levels[i].map);
            EXPECT_TRUE(segments->entries[i].hasLength);
            auto [version, flags] = LevelProtocol(entries[i].second);
            EXPECT_EQ(version, c.levels[i].protocol.number);
            EXPECT_EQ(flags, c.levels[i].protocol.flags);
        }
        DestroySegmentTable(segments, count);
    }
}

TEST(Protocols, UnsupportedProtocolsFailTheReadAndNameTheProtocol) {
    struct Case {
        const char* name;
        LevelOptions level;
        int32_t version;
        uint32_t flags;
        bool fte;
    };
    LevelOptions darkPlaces = Level("e1m1", 3504, 0, false);
    LevelOptions moreFlags = Level("e1m1", 999, 0x80000082u, false);
    LevelOptions fte = Level("e1m1", 3504, 0, false);
    fte.serverInfoPrefix = {kMarkerFte2, 0x08u};
    const Case cases[] = {
        {"DarkPlaces", darkPlaces, 3504, 0, false},
        {"more flags", moreFlags, 999, 0x80000082u, false},
        {"DarkPlaces after FTE's prefix", fte, 3504, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good level first: the failure comes with the second.
        const Bytes file = MakeOneGoDemo({Level("e1m2", 666, 0, true), c.level});
        DemoRecord* record = nullptr;
        DemoProtocol refused{};
        EXPECT_EQ(ReadDemoBytes(file.data(), file.size(), &record, nullptr, &refused),
                  ReadResult::UnsupportedProtocol);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(refused.version, c.version);
        EXPECT_EQ(refused.flags, c.flags);
        EXPECT_EQ(refused.fte, c.fte);
    }
}

TEST(Protocols, RealRecordingsOfEveryProtocolReadAndWriteBackByteForByte) {
    struct Case {
        const char* file;
        int32_t version;
        uint32_t flags;
    };
    const Case cases[] = {{"sample15_3levels.dem", 15, 0},
                          {"sample666_3levels.dem", 666, 0},
                          {"sample999_3levels.dem", 999, 0x82}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = ReadFileBytes(RealDemo(c.file));
        ASSERT_FALSE(file.empty());
        DemoRecord* record = nullptr;
        DemoProtocol last{};
        ASSERT_EQ(ReadDemoFile(RealDemo(c.file), &record, nullptr, nullptr, nullptr, &last),
                  ReadResult::Ok);
        DemoPtr demo(record);
        EXPECT_EQ(last.version, c.version);
        EXPECT_EQ(last.flags, c.flags);
        EXPECT_EQ(BlockCount(demo.get()), 401);  // as the data's README counts them
        Bytes written = WriteToMemory(demo.get());
        size_t firstLine = (size_t)(std::find(file.begin(), file.end(), '\n') - file.begin()) + 1;
        EXPECT_TRUE(std::equal(written.begin() + 3, written.end(), file.begin() + (long)firstLine,
                               file.end()) &&
                    written.size() - 3 == file.size() - firstLine);
    }
}

}  // namespace
