// Tests of the reader's whole-block parser against its message-by-message
// reader, and of the two fields the reader leaves on a block: its bytes as in
// the file (written back in one copy until a message changes) and the mark
// of a block without prints, stuff texts or centre prints (skipped by the
// rewriting).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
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

struct TableDeleter {
    int count = 0;
    void operator()(SegmentTable* table) const { DestroySegmentTable(table, count); }
};

// Reads a demo held in memory; fails the test when it cannot be read.
DemoPtr ReadOrFail(const Bytes& file) {
    DemoRecord* record = nullptr;
    ReadResult result = ReadDemoBytes(file.data(), file.size(), &record);
    EXPECT_EQ(result, ReadResult::Ok);
    return DemoPtr(result == ReadResult::Ok ? record : nullptr);
}

// The message bytes of each block of a demo file (after its length and view
// angles), in file order. Stops at the first block the file cuts short.
std::vector<Bytes> FileBlocks(const Bytes& file) {
    std::vector<Bytes> blocks;
    size_t at = (size_t)(std::find(file.begin(), file.end(), '\n') - file.begin()) + 1;
    while (at + 16 <= file.size()) {
        uint32_t length =
            file[at] | file[at + 1] << 8 | file[at + 2] << 16 | (uint32_t)file[at + 3] << 24;
        at += 16;
        if (length > file.size() - at) break;
        blocks.emplace_back(file.begin() + (long)at, file.begin() + (long)(at + length));
        at += length;
    }
    return blocks;
}

// The bytes a block's messages stand for: code byte and payload of each.
Bytes MessageBytes(const DemoBlock* block) {
    Bytes bytes;
    for (const MessageFields& m : MessageFieldsOf(block)) {
        bytes.push_back((uint8_t)m.code);
        if (m.length) bytes.insert(bytes.end(), m.payload, m.payload + m.length);
    }
    return bytes;
}

// True when the block holds a print, stuff text or centre print.
bool HoldsRewrittenText(const DemoBlock* block) {
    for (int code : MessageCodes(block))
        if (code == kSvcPrint || code == kSvcStuffText || code == kSvcCenterPrint) return true;
    return false;
}

// ---------------------------------------------------------------- whole block against stream

// One message as a parser found it.
struct Found {
    int code;
    Bytes payload;
    bool operator==(const Found&) const = default;
};

// What a parser made of one block's bytes.
struct Parse {
    bool ok = false;
    std::vector<Found> messages;
    int64_t consumed = 0;  // stream bytes taken (message by message only)
};

// The whole-block parser on the bytes, held in a heap block of exactly their
// size so that the address sanitizer catches a read past them.
Parse ParseWhole(const Bytes& bytes, DemoProtocol protocol = kProtocol15) {
    auto data = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::vector<MessageFields> fields(bytes.size());
    BlockSurvey survey{};
    ReadResult result =
        SurveyBlock(&protocol, data.get(), (uint32_t)bytes.size(), fields.data(), &survey);
    size_t count = result == ReadResult::Ok ? survey.messages : 0;
    Parse parse;
    parse.ok = count > 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t* p = fields[i].payload;
        EXPECT_TRUE(fields[i].length == 0 ||
                    (p > data.get() && p + fields[i].length <= data.get() + bytes.size()));
        parse.messages.push_back({fields[i].code, Bytes(p, p + fields[i].length)});
    }
    parse.consumed = (int64_t)bytes.size();
    return parse;
}

// The message-by-message reader on the same bytes, each payload placed and
// budgeted as the reader does: right behind its code byte, in a room of
// exactly the block's size.
Parse ParseStream(const Bytes& bytes, DemoProtocol protocol = kProtocol15) {
    auto data = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    auto room = std::make_unique<uint8_t[]>(bytes.size());
    InStream stream;
    OpenInMemory(&stream, data.get(), bytes.size());
    Parse parse;
    int64_t sum = 0;
    const int64_t length = (int64_t)bytes.size();
    while (sum < length) {
        MessageFields m{};
        if (ReadMessage(&stream, &protocol, room.get() + sum + 1, length - sum, &m) !=
            ReadResult::Ok) {
            parse.consumed = InPosition(&stream);
            return parse;
        }
        parse.messages.push_back({m.code, Bytes(m.payload, m.payload + m.length)});
        sum += m.length + 1;
    }
    parse.ok = true;
    parse.consumed = InPosition(&stream);
    return parse;
}

// Checks that both parsers agree on a block: the whole-block parser takes it
// exactly when the stream reads it without cutting a text (a cut text leaves
// its rest in the stream, so fewer bytes than the block's are consumed), and
// then both find the same messages.
void ExpectAgreement(const Bytes& bytes, bool* taken = nullptr,
                     DemoProtocol protocol = kProtocol15) {
    Parse whole = ParseWhole(bytes, protocol);
    Parse stream = ParseStream(bytes, protocol);
    if (taken) *taken = whole.ok;
    if (whole.ok) {
        EXPECT_TRUE(stream.ok);
        EXPECT_EQ(stream.consumed, (int64_t)bytes.size());
        EXPECT_EQ(whole.messages, stream.messages);
    } else {
        EXPECT_TRUE(!stream.ok || stream.consumed < (int64_t)bytes.size())
            << "the stream read " << stream.messages.size() << " messages whole";
    }
}

// The message bytes of a block made by a builder.
Bytes BuiltBlock(const std::function<void(DemoBuilder&)>& add) {
    DemoBuilder builder("");
    add(builder);
    Bytes all = builder.Bytes();
    return Bytes(all.begin() + 1 + 16, all.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SurveyBlock, AgreesWithReadMessageOnHandBuiltBlocks) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool taken;
    };
    auto text = [](int code, const std::string& s) {
        return Bytes{(uint8_t)code} + TextPayload(s);
    };
    const Case cases[] = {
        {"one nop", {kSvcNop}, true},
        {"fixed sizes", BuiltBlock([](DemoBuilder& b) {
             b.UpdateStat()
                 .Version()
                 .SetView()
                 .Time(1)
                 .SetAngle()
                 .Particle()
                 .Damage()
                 .SpawnStatic()
                 .SpawnBaseline()
                 .SpawnStaticSound()
                 .CdTrack(1, 1);
         }),
         true},
        {"texts", BuiltBlock([](DemoBuilder& b) {
             b.Print("p\n")
                 .StuffText("reconnect\n")
                 .CenterPrint("Grenade ")
                 .Finale("f")
                 .Cutscene("")
                 .LightStyle(1, "az")
                 .UpdateName(2, "n");
         }),
         true},
        {"sounds", BuiltBlock([](DemoBuilder& b) { b.Sound(0).Sound(1).Sound(2).Sound(3); }), true},
        {"client data, all bits",
         BuiltBlock([](DemoBuilder& b) { b.ClientData(0xFF, 0x7F).ClientData(0, 0); }), true},
        {"entity updates", BuiltBlock([](DemoBuilder& b) {
             b.EntityUpdate(128).EntityUpdate(0xFF, 0x7F).EntityUpdate(0x81, 0x40);
         }),
         true},
        {"temp entities", BuiltBlock([](DemoBuilder& b) {
             for (int t = 0; t <= 13; t++) b.TempEntity((uint8_t)t);
         }),
         true},
        {"server info", BuiltBlock([](DemoBuilder& b) {
             b.ServerInfo("Level", {"maps/e1m1.bsp", "m.mdl"}, {"a.wav"});
         }),
         true},
        {"server info, empty lists", BuiltBlock([](DemoBuilder& b) { b.ServerInfo("", {}, {}); }),
         true},
        {"print of 2046 characters", text(kSvcPrint, std::string(2046, 'x')), true},
        {"print of 2047 characters, cut by the stream", text(kSvcPrint, std::string(2047, 'x')),
         false},
        {"light style of 2047, cut", Bytes{12, 3} + TextPayload(std::string(2047, 'm')), false},
        {"model name of 2047, cut",
         BuiltBlock([](DemoBuilder& b) { b.ServerInfo("L", {std::string(2047, 'm')}, {}); }),
         false},
        {"temp entity type 14", {23, 14, 1, 2, 3, 4, 5, 6}, false},
        {"undefined code 35", {35}, false},
        {"undefined code 127", {127}, false},
        {"fixed payload one byte short", {kSvcNop, 3, 1, 2, 3, 4}, false},
        {"fixed payload one byte long", {3, 1, 2, 3, 4, 5, 6}, false},
        {"text without terminator", {kSvcPrint, 'a', 'b'}, false},
        {"entity update missing its extra flag byte", {0x81}, false},
        {"client data missing a flag byte", {15, 0}, false},
        {"sound missing its flags", {6}, false},
        {"temp entity missing its type", {kSvcNop, 23}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool taken = false;
        ExpectAgreement(c.bytes, &taken);
        EXPECT_EQ(taken, c.taken);
    }
    // Every proper prefix of a server info fails in both.
    Bytes info = BuiltBlock([](DemoBuilder& b) {
        b.ServerInfo("Lvl", {"maps/a.bsp", "b"}, {"c", "d"});
    });
    for (size_t n = 1; n < info.size(); n++) {
        SCOPED_TRACE("server info prefix " + std::to_string(n));
        bool taken = true;
        ExpectAgreement(Bytes(info.begin(), info.begin() + (long)n), &taken);
        EXPECT_FALSE(taken);
    }
}

TEST(SurveyBlock, AgreesWithReadMessageOnGeneratedAndRealBlocks) {
    std::vector<Bytes> files = {MakeOneGoDemo(SampleLevels()),
                                ReadFileBytes(RealDemo("rec15_play.dem"))};
    for (const Bytes& file : files) {
        std::vector<Bytes> blocks = FileBlocks(file);
        ASSERT_GT(blocks.size(), 10u);
        for (size_t i = 0; i < blocks.size(); i++) {
            SCOPED_TRACE("block " + std::to_string(i));
            bool taken = false;
            ExpectAgreement(blocks[i], &taken);
            EXPECT_TRUE(taken);  // recordings hold no over-long text
        }
    }
}

// Changes one to three bytes of a block at random: overwritten, with
// values that are message codes or flag bytes, inserted, removed, or the
// block cut short there.
void Mutate(Bytes* bytes, std::mt19937* random) {
    const uint8_t interesting[] = {0, 1, 6, 8, 11, 12, 15, 23, 34, 35, 127, 128, 129, 255};
    int edits = 1 + (int)((*random)() % 3);
    for (int e = 0; e < edits && !bytes->empty(); e++) {
        size_t at = (*random)() % bytes->size();
        switch ((*random)() % 5) {
            case 0:
                (*bytes)[at] = (uint8_t)(*random)();
                break;
            case 1:
                (*bytes)[at] = interesting[(*random)() % sizeof interesting];
                break;
            case 2:
                bytes->resize(at + 1);
                break;  // cut short
            case 3:
                bytes->insert(bytes->begin() + (long)at,
                              interesting[(*random)() % sizeof interesting]);
                break;
            case 4:
                bytes->erase(bytes->begin() + (long)at);
                break;
        }
    }
}

TEST(SurveyBlock, AgreesWithReadMessageOnMutatedBlocks) {
    std::vector<Bytes> blocks = FileBlocks(MakeOneGoDemo(SampleLevels()));
    ASSERT_FALSE(blocks.empty());
    std::mt19937 random(20261215);
    bool sawTaken = false, sawRefused = false;
    for (int round = 0; round < 6000; round++) {
        Bytes bytes = blocks[random() % blocks.size()];
        Mutate(&bytes, &random);
        if (bytes.empty()) continue;
        SCOPED_TRACE("round " + std::to_string(round));
        bool taken = false;
        ExpectAgreement(bytes, &taken);
        (taken ? sawTaken : sawRefused) = true;
        if (HasFailure()) break;  // one report is enough
    }
    // The mutations reach both outcomes, or the comparison shows little.
    EXPECT_TRUE(sawTaken);
    EXPECT_TRUE(sawRefused);
}

// A block and the protocol in force at its start.
struct LevelBlock {
    Bytes bytes;
    DemoProtocol protocol;
};

// The blocks of a demo file with the protocols they are read under, up to
// the first that does not measure.
std::vector<LevelBlock> BlocksWithProtocols(const Bytes& file) {
    std::vector<LevelBlock> blocks;
    DemoProtocol protocol = StartingProtocol();
    for (Bytes& bytes : FileBlocks(file)) {
        DemoProtocol before = protocol;
        BlockSurvey survey{};
        if (SurveyBlock(&protocol, bytes.data(), (uint32_t)bytes.size(), nullptr, &survey) !=
            ReadResult::Ok)
            break;
        blocks.push_back({std::move(bytes), before});
    }
    return blocks;
}

// Levels with FTE's extensions over each protocol: as vkQuake records them,
// and with every FTE message and delta field, under every coordinate and
// angle width, with and without prediction info.
Bytes FteLevels() {
    struct Kind {
        BuilderProtocol protocol;
        uint32_t extensions;
        bool every;
    };
    const uint32_t deltas = kFteReplacementDeltas;
    const uint32_t all = kFteReplacementDeltas | kFtePredInfo | kFteVoiceChat | kFtePrydonCursor;
    const Kind kinds[] = {
        {{kRmqProtocol, 0x12}, deltas | kFtePredInfo, false},
        {{kRmqProtocol, 0x12}, all, true},
        {{15, 0}, deltas, true},
        {{666, 0}, all, true},
        {{kRmqProtocol, 0x08 | 0x02}, deltas, true},
        {{kRmqProtocol, 0x80 | 0x04}, all, true},
    };
    std::vector<LevelOptions> levels;
    for (const Kind& kind : kinds) {
        LevelOptions level;
        level.map = "e1m1";
        level.frames = 120;
        level.protocol = kind.protocol;
        level.serverInfoPrefix = {kMarkerFte2, kind.extensions};
        level.extensions = kind.every;
        levels.push_back(level);
    }
    return MakeOneGoDemo(levels);
}

// Whole blocks of FTE levels are read alike both ways: a delta is sized from
// a word where four bytes are at hand and byte by byte where they are not,
// so the bytes are also changed at random, under the level's protocol.
TEST(SurveyBlock, AgreesWithReadMessageOnFteBlocks) {
    std::vector<LevelBlock> blocks;
    for (const Bytes& file : {FteLevels(), ReadFileBytes(RealDemo("vkq_fte999_4levels.dem")),
                              ReadFileBytes(RealDemo("vkq_mixed_5levels.dem"))}) {
        std::vector<LevelBlock> read = BlocksWithProtocols(file);
        EXPECT_EQ(read.size(), FileBlocks(file).size());
        blocks.insert(blocks.end(), read.begin(), read.end());
    }
    size_t fteBlocks = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        SCOPED_TRACE("block " + std::to_string(i));
        bool taken = false;
        ExpectAgreement(blocks[i].bytes, &taken, blocks[i].protocol);
        EXPECT_TRUE(taken);
        fteBlocks += blocks[i].protocol.fte;
    }
    EXPECT_GT(fteBlocks, 700u);
    std::mt19937 random(20270103);
    bool sawTaken = false, sawRefused = false;
    for (int round = 0; round < 6000; round++) {
        const LevelBlock& block = blocks[random() % blocks.size()];
        if (!block.protocol.fte) continue;
        Bytes bytes = block.bytes;
        Mutate(&bytes, &random);
        if (bytes.empty()) continue;
        SCOPED_TRACE("round " + std::to_string(round));
        bool taken = false;
        ExpectAgreement(bytes, &taken, block.protocol);
        (taken ? sawTaken : sawRefused) = true;
        if (HasFailure()) break;  // one report is enough
    }
    EXPECT_TRUE(sawTaken);
    EXPECT_TRUE(sawRefused);
}

// ---------------------------------------------------------------- blocks side by side

// What SurveyBlock makes of one block's bytes read under protocol 15:
// refused (0), taken without a text the rewriting looks at (1), taken with
// one (2).
int ScanOutcome(const Bytes& bytes) {
    DemoProtocol protocol = kProtocol15;
    BlockSurvey survey{};
    ReadResult result =
        SurveyBlock(&protocol, bytes.data(), (uint32_t)bytes.size(), nullptr, &survey);
    if (result != ReadResult::Ok || survey.messages == 0) return 0;
    return survey.holdsText ? 2 : 1;
}

// Checks blocks side by side and one by one and expects the same verdicts.
// Each block lies in a heap block of exactly its header and bytes, so the
// address sanitizer catches a look past its end.
void ExpectSameVerdicts(const std::vector<Bytes>& batch) {
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<BlockAtHand> framed;
    for (const Bytes& bytes : batch) {
        storage.push_back(std::make_unique<uint8_t[]>(16 + bytes.size()));
        std::fill_n(storage.back().get(), 16, 0);
        std::copy(bytes.begin(), bytes.end(), storage.back().get() + 16);
        BlockAtHand block{};
        block.header = storage.back().get();
        block.length = (uint32_t)bytes.size();
        framed.push_back(block);
    }
    // Checked as the reader does, batch after batch from the first block not
    // taken, against surveying the blocks one at a time in order.
    DemoProtocol checked = kProtocol15;
    DemoProtocol alone = kProtocol15;
    size_t at = 0;
    while (at < framed.size()) {
        size_t taken = CheckFramedBlocks(&checked, framed.data() + at, framed.size() - at);
        ASSERT_LE(taken, framed.size() - at);
        for (size_t i = at; i < at + taken; i++) {
            SCOPED_TRACE("block " + std::to_string(i) + " of " + std::to_string(batch.size()));
            BlockSurvey survey{};
            ASSERT_EQ(
                SurveyBlock(&alone, batch[i].data(), (uint32_t)batch[i].size(), nullptr, &survey),
                ReadResult::Ok);
            EXPECT_EQ(framed[i].verdict, BlockVerdict::TakenAsBytes);
            EXPECT_EQ(framed[i].survey.holdsText, survey.holdsText);
            EXPECT_EQ(framed[i].survey.holdsServerInfo, survey.holdsServerInfo);
            EXPECT_EQ(framed[i].survey.times, survey.times);
            EXPECT_EQ(framed[i].survey.lastTime, survey.lastTime);
            // The same messages noted for the intermission screen.
            EXPECT_EQ(framed[i].survey.tallied, survey.tallied);
            if (survey.tallied) {
                EXPECT_EQ(framed[i].survey.talliedAt, survey.talliedAt);
                EXPECT_TRUE(std::equal(survey.talliedHead, survey.talliedHead + kTalliedHead,
                                       framed[i].survey.talliedHead));
            }
        }
        EXPECT_EQ(checked.version, alone.version);
        EXPECT_EQ(checked.flags, alone.flags);
        at += taken;
        if (taken == 0) {
            // The block checking stopped at is one that surveying refuses.
            SCOPED_TRACE("refused block " + std::to_string(at));
            EXPECT_EQ(framed[at].verdict, BlockVerdict::ReadByMessages);
            BlockSurvey survey{};
            EXPECT_NE(
                SurveyBlock(&alone, batch[at].data(), (uint32_t)batch[at].size(), nullptr, &survey),
                ReadResult::Ok);
            break;
        }
    }
}

TEST(CheckFramedBlocks, AgreesWithScanningBlockByBlock) {
    std::vector<Bytes> real = FileBlocks(ReadFileBytes(RealDemo("rec15_play.dem")));
    std::vector<Bytes> generated = FileBlocks(MakeOneGoDemo(SampleLevels()));
    ASSERT_GT(real.size(), 100u);
    ExpectSameVerdicts(real);
    ExpectSameVerdicts(generated);
    // Levels as vkQuake records them: stats as codes 3, 51 and 79 in most
    // frames, the ones the intermission screen shows among them.
    LevelOptions fte;
    fte.frames = 300;
    fte.protocol = {kRmqProtocol, kFlagFloatCoord | kFlagShortAngle};
    fte.serverInfoPrefix = {kMarkerFte2, kFteReplacementDeltas | kFtePredInfo};
    std::vector<Bytes> vkquake = FileBlocks(MakeOneGoDemo({fte, fte}));
    ExpectSameVerdicts(vkquake);
    size_t noted = 0;
    DemoProtocol protocol = kProtocol15;
    for (const Bytes& block : vkquake) {
        BlockSurvey survey{};
        SurveyBlock(&protocol, block.data(), (uint32_t)block.size(), nullptr, &survey);
        noted += survey.tallied != 0;
    }
    EXPECT_GT(noted, 20u);
    // Damaged blocks among sound ones, in batches of every size from one on,
    // so that blocks end, fail and are refilled at every point of a batch.
    std::mt19937 random(20261216);
    const uint8_t interesting[] = {0, 1, 7, 8, 11, 15, 23, 35, 128, 129, 131, 255};
    std::set<int> seen;
    for (int round = 0; round < 400 && !HasFailure(); round++) {
        std::vector<Bytes> batch;
        size_t size = 1 + (size_t)round % 23;
        for (size_t i = 0; i < size; i++) {
            Bytes bytes = (i % 2 ? real : generated)[random() % (i % 2 ? real : generated).size()];
            if (random() % 3 == 0) {
                size_t at = random() % bytes.size();
                if (random() % 2)
                    bytes[at] = interesting[random() % sizeof interesting];
                else
                    bytes.resize(at + 1);
            }
            batch.push_back(bytes);
            seen.insert(ScanOutcome(bytes));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectSameVerdicts(batch);
    }
    EXPECT_EQ(seen.size(), 3u);  // every outcome was met
}

// ---------------------------------------------------------------- fields of read blocks

// Checks the fields the reader gives every block of a record: its file
// bytes, the mark saying whether any print, stuff text or centre print is
// there, and no message records until they are asked for (bare receives how
// many blocks came without). Once asked for, the records are the file
// bytes' messages: each payload holds the bytes right behind its code byte.
void ExpectReaderFields(DemoRecord* demo, int* bare) {
    int index = 0;
    *bare = 0;
    for (DemoBlock* block = demo->firstBlock; block; block = block->next, index++) {
        SCOPED_TRACE("block " + std::to_string(index));
        ASSERT_NE(block->fileBytes, nullptr);
        if (!block->firstMessage) ++*bare;
        DemoMessage* first = nullptr;
        ASSERT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, block->firstMessage);
        Bytes bytes = MessageBytes(block);
        ASSERT_EQ(bytes.size(), block->length);
        EXPECT_EQ(Bytes(block->fileBytes, block->fileBytes + block->length), bytes);
        const uint8_t* at = block->fileBytes;
        for (const MessageFields& m : MessageFieldsOf(block)) {
            EXPECT_EQ(*at, (uint8_t)m.code);
            if (m.length) {
                EXPECT_EQ(Bytes(m.payload, m.payload + m.length), Bytes(at + 1, at + 1 + m.length));
            }
            at += 1 + m.length;
        }
        EXPECT_EQ(block->noRewrittenTexts, !HoldsRewrittenText(block));
        if (::testing::Test::HasFailure()) return;
    }
}

// The record written with every block's file bytes dropped, so each block is
// written message by message.
Bytes WrittenMessageByMessage(DemoRecord* demo) {
    for (DemoBlock* block = demo->firstBlock; block; block = block->next) {
        DemoMessage* first;
        EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
        block->fileBytes = nullptr;
    }
    WriteDemoResult result{1};
    Bytes bytes = WriteToMemory(demo, &result);
    EXPECT_EQ(result, WriteDemoResult::Ok);
    return bytes;
}

// A demo whose first block holds a print of 2047 characters, so the reader
// takes that block message by message: the text is cut, its own terminator
// reads as a message of code 0, and the block's last byte begins the next
// block's length (1, a no-op).
Bytes CutTextDemo() {
    Bytes file = {'-', '1', '\n'};
    Bytes first = Bytes{kSvcPrint} + Bytes(2047, 'x') + Bytes{0, 1};
    uint32_t length = (uint32_t)first.size();
    file.insert(file.end(), {(uint8_t)length, (uint8_t)(length >> 8), 0, 0});
    file.insert(file.end(), 12, 7);  // view angles
    file.insert(file.end(), first.begin(), first.end());
    file.insert(file.end(), {0, 0, 0});  // rest of the next block's length
    file.insert(file.end(), 12, 0);
    file.push_back(kSvcNop);
    return file;
}

TEST(ReaderFields, EveryReadBlockCarriesItsBytesAndItsMark) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"generated one-go demo", MakeOneGoDemo(SampleLevels())},
        {"real recording", ReadFileBytes(RealDemo("qfm_demo1.dem"))},
        {"block read message by message", CutTextDemo()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoPtr demo = ReadOrFail(c.file);
        ASSERT_TRUE(demo);
        int bare = 0;
        ExpectReaderFields(demo.get(), &bare);
        // Only a block read message by message comes with its records; some
        // blocks are marked and some are not, in a recording.
        if (std::string(c.name) == "block read message by message") {
            EXPECT_EQ(bare, BlockCount(demo.get()) - 1);
        } else {
            EXPECT_EQ(bare, BlockCount(demo.get()));
            bool marked = false, unmarked = false;
            for (const DemoBlock* b = demo->firstBlock; b; b = b->next)
                (b->noRewrittenTexts ? marked : unmarked) = true;
            EXPECT_TRUE(marked && unmarked);
        }
    }
}

TEST(ReaderFields, BlockFromTheMessageByMessagePathHoldsTheBytesItIsWrittenAs) {
    DemoPtr demo = ReadOrFail(CutTextDemo());
    ASSERT_TRUE(demo);
    const DemoBlock* first = demo->firstBlock;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(MessageCodes(first), (std::vector<int>{kSvcPrint, kSvcBad}));
    EXPECT_FALSE(first->noRewrittenTexts);
    // The cut text ends in the terminator the reader supplied, followed by
    // the code 0 of the text's own terminator.
    Bytes expected = Bytes{kSvcPrint} + Bytes(2047, 'x') + Bytes{0, 0};
    ASSERT_NE(first->fileBytes, nullptr);
    EXPECT_EQ(Bytes(first->fileBytes, first->fileBytes + first->length), expected);
    EXPECT_TRUE(first->next && first->next->noRewrittenTexts);
}

TEST(ReaderFields, WritingFromFileBytesGivesWhatWritingMessagesGives) {
    const Bytes files[] = {MakeOneGoDemo(SampleLevels()), ReadFileBytes(RealDemo("qfm_demo3.dem")),
                           CutTextDemo()};
    for (const Bytes& file : files) {
        DemoPtr demo = ReadOrFail(file);
        ASSERT_TRUE(demo);
        WriteDemoResult result{1};
        Bytes fromFileBytes = WriteToMemory(demo.get(), &result);
        EXPECT_EQ(result, WriteDemoResult::Ok);
        EXPECT_EQ(fromFileBytes, WrittenMessageByMessage(demo.get()));
        if (file != CutTextDemo()) {
            EXPECT_EQ(fromFileBytes, file);
        }
    }
}

// ---------------------------------------------------------------- edits

// Two builders that differ in one message of the second block.
struct EditedPair {
    Bytes original;
    Bytes edited;
};

EditedPair RemovalPair() {
    auto build = [](bool withNotice) {
        DemoBuilder b("-1");
        b.Block(1, 2, 3).Nop();
        b.Block(4, 5, 6).Time(2.0f).EntityUpdate(128);
        if (withNotice) b.CenterPrint("Grenade notice");
        b.Print("after\n");
        b.Block().Disconnect();
        return b.Bytes();
    };
    return {build(true), build(false)};
}

EditedPair ReplacementPair() {
    auto build = [](const std::string& command) {
        DemoBuilder b("-1");
        b.Block(1, 2, 3).Nop();
        b.Block(4, 5, 6).Time(2.0f).StuffText(command).EntityUpdate(0x81, 0x02);
        b.Block().Disconnect();
        return b.Bytes();
    };
    return {build("reconnect\n"), build("playdemo e1m2\n")};
}

// The message of the block with the given code, the block's messages asked
// for.
DemoMessage* FindCode(DemoRecord* demo, DemoBlock* block, int code) {
    DemoMessage* first = nullptr;
    EXPECT_EQ(BlockMessages(demo->pool, block, &first), ReadResult::Ok);
    for (DemoMessage* m = first; m; m = m->next)
        if (m->code == code) return m;
    return nullptr;
}

TEST(ReaderFields, RemovedMessageDropsTheBytesAndTheBlockIsWrittenWithoutIt) {
    EditedPair pair = RemovalPair();
    DemoPtr demo = ReadOrFail(pair.original);
    ASSERT_TRUE(demo);
    DemoBlock* block = demo->firstBlock->next;
    ASSERT_NE(block->fileBytes, nullptr);
    EXPECT_FALSE(block->noRewrittenTexts);
    DemoMessage* notice = FindCode(demo.get(), block, kSvcCenterPrint);
    ASSERT_NE(notice, nullptr);
    RemoveMessage(block, notice);
    EXPECT_EQ(block->fileBytes, nullptr);
    EXPECT_NE(demo->firstBlock->fileBytes, nullptr);  // other blocks keep theirs
    WriteDemoResult result{1};
    EXPECT_EQ(WriteToMemory(demo.get(), &result), pair.edited);
    EXPECT_EQ(result, WriteDemoResult::Ok);
}

TEST(ReaderFields, ReplacedPayloadDropsTheBytesAndTheBlockIsWrittenWithIt) {
    EditedPair pair = ReplacementPair();
    DemoPtr demo = ReadOrFail(pair.original);
    ASSERT_TRUE(demo);
    DemoBlock* block = demo->firstBlock->next;
    ASSERT_NE(block->fileBytes, nullptr);
    DemoMessage* stuff = FindCode(demo.get(), block, kSvcStuffText);
    ASSERT_NE(stuff, nullptr);
    Bytes command = TextPayload("playdemo e1m2\n");
    int32_t oldLength = stuff->length;
    ASSERT_NE(ReplacePayload(demo.get(), block, stuff, command.data(), command.size()), nullptr);
    EXPECT_EQ(block->fileBytes, nullptr);
    block->length = block->length + (uint32_t)command.size() - (uint32_t)oldLength;
    WriteDemoResult result{1};
    EXPECT_EQ(WriteToMemory(demo.get(), &result), pair.edited);
    EXPECT_EQ(result, WriteDemoResult::Ok);
}

// ---------------------------------------------------------------- rewriting

MessageSpec PrintSpec(const std::string& text) {
    return {kSvcPrint, TextPayload(text)};
}

TEST(FinishSegment, FindsNoticesReconnectAndTimeInHandBuiltBlocks) {
    DemoPtr demo(CreateDemo());
    std::unique_ptr<SegmentTable, TableDeleter> table(CreateSegmentTable(), TableDeleter{2});
    ASSERT_TRUE(demo && table);
    for (int i = 0; i < 2; i++) {
        LevelSegment* s = &table->entries[i];
        s->pool = demo->pool;
        s->cdTrack = -1;
        s->demoName = CopyText(i == 0 ? "first" : "second");
        s->mapName = CopyText("e1m1");
        AppendBlock(s, {{kSvcNop, {}}});
        AppendBlock(s, {{kSvcCenterPrint, TextPayload("Grenade launcher")}, {kSvcNop, {}}});
        AppendBlock(s, {PrintSpec("The recorded time was "), PrintSpec("1:05"), PrintSpec("\n")});
        AppendBlock(s, {{kSvcStuffText, TextPayload("reconnect\n")}});
    }
    for (DemoBlock* b = table->entries[0].firstBlock; b; b = b->next) {
        EXPECT_FALSE(b->noRewrittenTexts);
        EXPECT_EQ(b->fileBytes, nullptr);
    }
    ASSERT_EQ(FinishSegment(&table->entries[0], table->entries[1].demoName), WriteDemoResult::Ok);
    ASSERT_EQ(FinishSegment(&table->entries[1], nullptr), WriteDemoResult::Ok);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        LevelSegment* s = &table->entries[i];
        ASSERT_NE(s->timeText, nullptr);
        EXPECT_STREQ(s->timeText, "1:05");
        DemoBlock* notice = s->firstBlock->next;
        EXPECT_EQ(MessageCodes(notice), std::vector<int>{kSvcNop});
        DemoBlock* chained = notice->next->next;
        ASSERT_EQ(MessageCodes(chained), std::vector<int>{kSvcStuffText});
        EXPECT_STREQ(PayloadText(chained->firstMessage),
                     i == 0 ? "playdemo second\n" : "disconnect\n");
    }
}

// Converts a demo with its levels kept, then writes every level; the
// levels' bytes and their recorded times. viaFile reads the demo from a
// file, so the blocks keep their bytes where the file was read into and are
// written in runs; otherwise it is read from memory, where each block's
// bytes are a copy of their own.
struct Finished {
    std::vector<Bytes> levels;
    std::vector<std::string> times;
};

Finished ConvertAndWrite(const Bytes& file, bool viaFile) {
    Finished out;
    KeptConversion conversion;
    if (viaFile) {
        TempDir dir;
        WriteFileBytes(dir.path() / "demo.dem", file);
        InStream stream;
        EXPECT_TRUE(OpenInFile(&stream, dir.path() / "demo.dem"));
        ArchiveTarget target;
        target.keep = &conversion.kept;
        ConvertDemoStream(&stream, &target, conversion.table, &conversion.count, nullptr, nullptr,
                          &conversion.result);
        CloseIn(&stream);
    } else {
        ConvertKeeping(file, &conversion);
    }
    EXPECT_EQ(conversion.result.read, ReadResult::Ok);
    EXPECT_EQ(conversion.result.split, SplitResult::Ok);
    for (int i = 0; i < conversion.count; i++) {
        WriteDemoResult result{1};
        out.levels.push_back(WriteToMemory(&conversion[i], &result));
        EXPECT_EQ(result, WriteDemoResult::Ok);
        out.times.push_back(conversion[i].timeText ? conversion[i].timeText : "(none)");
    }
    return out;
}

// The last block of a level, a lone disconnect kept by the reader as bytes
// alone, is recognised: the level gets no second disconnect.
TEST(FinishSegment, LoneDisconnectKeptAsBytesEndsTheLevel) {
    DemoBuilder builder;
    builder.Block().ServerInfo("start", {"maps/start.bsp"}, {});
    builder.Block().Time(1.0f).EntityUpdate(0x80);
    builder.Block().Disconnect();
    KeptConversion conversion;
    ConvertKeeping(builder.Bytes(), &conversion);
    ASSERT_EQ(conversion.result.read, ReadResult::Ok);
    ASSERT_EQ(conversion.result.split, SplitResult::Ok);
    ASSERT_EQ(conversion.count, 1);
    // A no-op block in front, nothing behind the recorded disconnect.
    EXPECT_EQ(BlockCount(&conversion[0]), 4);
    DemoBlock* last = conversion[0].firstBlock->next->next->next;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->next, nullptr);
    EXPECT_EQ(last->firstMessage, nullptr);
    EXPECT_EQ(MessageFieldsOf(last).size(), 1u);
    EXPECT_EQ(MessageCodes(last), std::vector<int>{kSvcDisconnect});
}

// A segment made by hand from read blocks that already begins with a lone
// no-op and ends with a lone disconnect, both kept as bytes alone, gets
// neither a second no-op nor a second disconnect.
TEST(FinishSegment, LoneNopAndDisconnectKeptAsBytesAreRecognised) {
    DemoBuilder builder;
    builder.Block().Nop();
    builder.Block().Time(1.0f).EntityUpdate(0x80);
    builder.Block().Disconnect();
    DemoPtr demo = ReadOrFail(builder.Bytes());
    ASSERT_TRUE(demo);
    for (const DemoBlock* b = demo->firstBlock; b; b = b->next) EXPECT_EQ(b->firstMessage, nullptr);
    std::unique_ptr<SegmentTable, TableDeleter> table(CreateSegmentTable(), TableDeleter{1});
    LevelSegment* segment = &table->entries[0];
    segment->pool = demo->pool;
    segment->cdTrack = -1;
    segment->firstBlock = demo->firstBlock;
    segment->demoName = CopyText("start");
    segment->mapName = CopyText("start");
    demo->firstBlock = nullptr;  // the segment has the blocks now
    ASSERT_EQ(FinishSegment(segment, nullptr), WriteDemoResult::Ok);
    EXPECT_EQ(BlockCount(segment), 3);
    EXPECT_EQ(FirstMessageCode(segment->firstBlock), kSvcNop);
}

// The rewriting passes over the blocks the reader marked as holding no text
// it looks at. Every marked block holds none indeed, and rewriting the whole
// demo as one level comes to the same bytes and time whether the marked
// blocks are passed over or every block is examined.
TEST(FinishSegment, SkippingMarkedBlocksChangesNothing) {
    const Bytes files[] = {MakeOneGoDemo(SampleLevels()),
                           ReadFileBytes(RealDemo("rec15_play.dem"))};
    for (const Bytes& file : files) {
        std::vector<Bytes> written;
        std::vector<std::string> times;
        for (bool examineAll : {false, true}) {
            DemoPtr demo = ReadOrFail(file);
            ASSERT_TRUE(demo);
            int marked = 0, unmarked = 0;
            for (DemoBlock* b = demo->firstBlock; b; b = b->next) {
                if (b->noRewrittenTexts) {
                    marked++;
                    for (int code : MessageCodes(b))
                        EXPECT_FALSE(IsRewrittenText(code)) << "a marked block holds " << code;
                } else {
                    unmarked++;
                }
                if (examineAll) {
                    DemoMessage* first;
                    EXPECT_EQ(BlockMessages(demo->pool, b, &first), ReadResult::Ok);
                    b->noRewrittenTexts = false;
                }
            }
            EXPECT_GT(marked, 0);
            EXPECT_GT(unmarked, 0);
            LevelSegment whole{};
            whole.cdTrack = -1;
            whole.pool = demo->pool;
            whole.firstBlock = demo->firstBlock;
            demo->firstBlock = nullptr;  // the segment has the blocks now
            ASSERT_EQ(FinishSegment(&whole, "next"), WriteDemoResult::Ok);
            WriteDemoResult result{1};
            written.push_back(WriteToMemory(&whole, &result));
            EXPECT_EQ(result, WriteDemoResult::Ok);
            times.push_back(whole.timeText ? whole.timeText : "(none)");
            FreeText(whole.timeText);
        }
        EXPECT_EQ(times[0], times[1]);
        EXPECT_TRUE(written[0] == written[1]);
    }
}

// Levels written from a demo read from a file, where unedited blocks go out
// in runs straight from where the file was read into and edited ones (the
// no-op in front, dropped notices, the chained reconnect, the disconnect at
// the end) break the runs, equal levels written block by block.
TEST(FinishSegment, LevelsWrittenInRunsEqualLevelsWrittenBlockByBlock) {
    const Bytes files[] = {MakeOneGoDemo(SampleLevels()),
                           ReadFileBytes(RealDemo("rec15_play.dem"))};
    for (const Bytes& file : files) {
        Finished inRuns = ConvertAndWrite(file, true);
        Finished blockByBlock = ConvertAndWrite(file, false);
        ASSERT_FALSE(inRuns.levels.empty());
        EXPECT_EQ(inRuns.times, blockByBlock.times);
        EXPECT_EQ(inRuns.levels, blockByBlock.levels);
    }
}

}  // namespace
