// Tests of finding and naming levels, through the conversion with its levels
// kept: where levels start, which blocks each level gets, which map name and
// demo name every level gets, and the clean failures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A map name of its own for level i: m0, m1, ...
std::string NumberedMap(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%d", i);
    return name;
}

constexpr int kSvcTime = 7;
constexpr int kSvcCdTrack = 32;

// A server-info payload: protocol 15, one client, coop, the level title, the
// model list (closed by an empty text) and an empty sound list.
std::vector<uint8_t> ServerInfo(std::optional<std::string> firstModel,
                                const std::string& title = "the Slipgate Complex") {
    std::vector<uint8_t> bytes = {15, 0, 0, 0, 1, 0};
    auto text = [&](const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    };
    text(title);
    if (firstModel) {
        text(*firstModel);
        text("progs/player.mdl");
    }
    text("");  // end of the models
    text("");  // end of the sounds
    return bytes;
}

MessageSpec Print(const std::string& text) {
    return {kSvcPrint, TextPayload(text)};
}
MessageSpec Time() {
    return {kSvcTime, {0, 0, 128, 63}};
}
MessageSpec CdTrack() {
    return {kSvcCdTrack, {2, 2}};
}
MessageSpec WorldModel(const std::string& model) {
    return {kSvcServerInfo, ServerInfo(model)};
}
MessageSpec MapInfo(const std::string& map) {
    return WorldModel("maps/" + map + ".bsp");
}

// A hand-built demo record, converted on demand with its levels kept,
// released at the end.
struct Splitting {
    DemoRecord* demo = CreateDemo();
    KeptConversion conversion;
    const int& count = conversion.count;

    ~Splitting() { DestroyDemo(demo); }

    // A level start as real recordings have it: banner, server info, cd track.
    DemoBlock* Level(const std::string& map) {
        return AppendBlock(demo, {Print("VERSION 1.09 SERVER"), MapInfo(map), CdTrack()});
    }
    DemoBlock* Frame() { return AppendBlock(demo, {Time(), Print("frame")}); }

    // Writes the record as a demo and converts it; the result of taking and
    // naming its levels. A demo without a level fails the read instead.
    SplitResult Split() {
        ConvertKeeping(demo, &conversion);
        ReadResult read = conversion.result.read;
        EXPECT_TRUE(read == ReadResult::Ok ||
                    (read == ReadResult::NoLevel && conversion.count == 0))
            << read;
        return conversion.result.split;
    }

    const LevelSegment& operator[](int i) const { return conversion[i]; }

    std::vector<std::string> DemoNames() const { return conversion.DemoNames(); }
};

// The message codes of every block of a level, in order, checking the back
// links on the way.
std::vector<std::vector<int>> Chain(const DemoRecord* record) {
    std::vector<std::vector<int>> blocks;
    DemoBlock* prev = nullptr;
    for (DemoBlock* b = record->firstBlock; b; b = b->next) {
        EXPECT_EQ(b->prev, prev) << "broken back link at block " << blocks.size();
        blocks.push_back(MessageCodes(b));
        prev = b;
    }
    return blocks;
}

// The blocks the rewriting puts around a level: a no-op in front, a lone
// disconnect behind.
const std::vector<int> kLeadNop = {kSvcNop};
const std::vector<int> kLoneDisconnect = {kSvcDisconnect};
const std::vector<int> kLevelStart = {kSvcPrint, kSvcServerInfo, kSvcCdTrack};
const std::vector<int> kFrame = {kSvcTime, kSvcPrint};

// True when no entry of the table holds anything.
bool TableIsEmpty(const SegmentTable* table) {
    for (const LevelSegment& s : table->entries)
        if (s.cdTrack || s.firstBlock || s.progress || s.progressContext || s.pool || s.mapName ||
            s.demoName || s.timeText)
            return false;
    return true;
}

// ---------------------------------------------------------------- cutting

TEST(Levels, EachLevelTakesTheBlocksUpToTheNextAndLeadingBlocksGoToNone) {
    Splitting s;
    s.demo->cdTrack = 2;                           // forced when recording: every level keeps it
    AppendBlock(s.demo, {{kSvcCdTrack, {3, 3}}});  // before every level
    const char* maps[] = {"e1m1", "e1m2", "e1m3"};
    for (const char* map : maps) {
        s.Level(map);
        s.Frame();
        s.Frame();
    }
    ASSERT_EQ(s.Split(), SplitResult::Ok);
    ASSERT_EQ(s.count, 3);
    const std::vector<std::vector<int>> expected = {kLeadNop, kLevelStart, kFrame, kFrame,
                                                    kLoneDisconnect};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Chain(&s[i]), expected);
        EXPECT_STREQ(s[i].mapName, maps[i]);
        EXPECT_EQ(s[i].cdTrack, 2);
        EXPECT_EQ(s[i].pool, s.conversion.kept->pool);
        EXPECT_EQ(s[i].timeText, nullptr);
    }
}

TEST(Levels, LevelAtTheFirstBlockTakesTheDemoFromItsStart) {
    Splitting s;
    AppendBlock(s.demo, {Print("banner"), MapInfo("e1m1")});
    s.Frame();
    ASSERT_EQ(s.Split(), SplitResult::Ok);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(Chain(&s[0]), (std::vector<std::vector<int>>{
                                kLeadNop, {kSvcPrint, kSvcServerInfo}, kFrame, kLoneDisconnect}));
}

TEST(Levels, LooksAtTheFirstThreeMessagesOfABlockOnly) {
    struct Case {
        const char* name;
        std::vector<int> levelStartsAt;  // per block: index of the server info, -1 none
        int segments;
    };
    const std::vector<Case> cases = {
        {"first message", {0}, 1},
        {"second message", {1}, 1},
        {"third message", {2}, 1},
        {"fourth message", {3}, 0},
        {"fourth message after a level", {0, 3}, 1},
        {"no server info at all", {-1, -1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Splitting s;
        for (int at : c.levelStartsAt) {
            switch (at) {
                case -1:
                    AppendBlock(s.demo, {Time(), Print("a")});
                    break;
                case 0:
                    AppendBlock(s.demo, {MapInfo("e1m1"), Time()});
                    break;
                case 1:
                    AppendBlock(s.demo, {Print("a"), MapInfo("e1m1")});
                    break;
                case 2:
                    AppendBlock(s.demo, {Print("a"), Time(), MapInfo("e1m1")});
                    break;
                case 3:
                    AppendBlock(s.demo, {Print("a"), Time(), Print("b"), MapInfo("e1m1")});
                    break;
            }
        }
        int blocks = BlockCount(s.demo);
        ASSERT_EQ(s.Split(), SplitResult::Ok);
        ASSERT_EQ(s.count, c.segments);
        EXPECT_EQ(s.conversion.result.read, c.segments ? ReadResult::Ok : ReadResult::NoLevel);
        // A block that starts no level stays in the level it was in, between
        // the level's lead no-op and closing disconnect.
        if (c.segments) {
            EXPECT_EQ(BlockCount(&s[0]), blocks + 2);
        }
    }
}

TEST(Levels, EmptyBlocksAndEmptyDemosStartNoLevel) {
    // A demo without a level fails as one that cannot be read.
    Splitting empty;
    EXPECT_EQ(empty.Split(), SplitResult::Ok);
    EXPECT_EQ(empty.conversion.result.read, ReadResult::NoLevel);
    EXPECT_EQ(empty.count, 0);

    Splitting s;
    AppendBlock(s.demo, {});
    s.Frame();
    EXPECT_EQ(s.Split(), SplitResult::Ok);
    EXPECT_EQ(s.conversion.result.read, ReadResult::NoLevel);
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(TableIsEmpty(s.conversion.table));
}

TEST(Levels, TwoServerInfosInOneBlockStartOneLevelNamedByTheFirst) {
    Splitting s;
    AppendBlock(s.demo, {MapInfo("e1m1"), MapInfo("e1m2"), CdTrack()});
    s.Frame();
    s.Level("e1m3");
    ASSERT_EQ(s.Split(), SplitResult::Ok);
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(
        Chain(&s[0]),
        (std::vector<std::vector<int>>{
            kLeadNop, {kSvcServerInfo, kSvcServerInfo, kSvcCdTrack}, kFrame, kLoneDisconnect}));
    EXPECT_STREQ(s[0].mapName, "e1m1");
    EXPECT_STREQ(s[1].mapName, "e1m3");
}

// ---------------------------------------------------------------- map names

TEST(Levels, TakesTheMapNameFromTheFirstModel) {
    struct Case {
        std::optional<std::string> firstModel;
        const char* mapName;
        const char* demoName;
    };
    const std::vector<Case> cases = {
        {"maps/e1m1.bsp", "e1m1", "e1m1"},
        {"maps/x.y.bsp", "x", "x"},
        {"maps/start", "start", "start"},
        {"MAPS/E1M1.BSP", "E1M1", "E1M1"},
        {"xxxx/dm6.bsp", "dm6", "dm6"},  // the prefix is skipped, not compared
        {"maps/", "", "unnamed"},
        {"maps/.bsp", "", "unnamed"},
        // Shorter than a directory prefix: the part after the last '/'.
        {"a/b", "b", "b"},
        {"/e1", "e1", "e1"},
        {"/a/b", "b", "b"},
        {"e1m", "e1m", "e1m"},
        {"ab.c", "ab", "ab"},
        {"", "", "unnamed"},
        {std::nullopt, "", "unnamed"},  // no model at all
        // Taken as read; only the demo name is made safe.
        {"maps/a;quit.bsp", "a;quit", "a_quit"},
        {"maps/x\"y.bsp", "x\"y", "x_y"},
        {"maps/caf\xc3\xa9 2", "caf\xc3\xa9 2", "caf___2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstModel.value_or("(no model)"));
        Splitting s;
        AppendBlock(s.demo, {{kSvcServerInfo, ServerInfo(c.firstModel)}});
        ASSERT_EQ(s.Split(), SplitResult::Ok);
        ASSERT_EQ(s.count, 1);
        EXPECT_STREQ(s[0].mapName, c.mapName);
        EXPECT_STREQ(s[0].demoName, c.demoName);
    }
}

TEST(FindLevelMapName, ServerInfoCutShortGivesAnEmptyMapName) {
    // Payloads a reader never makes, but finding the map name must not read
    // past.
    const std::vector<std::vector<uint8_t>> payloads = {
        {},
        {15, 0, 0},
        {15, 0, 0, 0, 1, 0},
        {15, 0, 0, 0, 1, 0, 'T', 'i', 't', 'l', 'e'},
        {15, 0, 0, 0, 1, 0, 'T', 0, 'm', 'a', 'p', 's', '/', 'e', '1'},
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.size());
        DemoRecord* demo = CreateDemo();
        DemoBlock* block = AppendBlock(demo, {Print("banner"), {kSvcServerInfo, payload}});
        char mapName[kDemoStringBuffer];
        std::memset(mapName, '#', sizeof mapName);
        EXPECT_TRUE(FindLevelMapName(block, mapName));
        EXPECT_STREQ(mapName, "");
        LevelSegment segment{};
        segment.mapName = CopyText(mapName);
        TakenNames taken;
        ASSERT_EQ(NameSegment(&segment, &taken), SplitResult::Ok);
        EXPECT_STREQ(segment.demoName, "unnamed");
        FreeText(segment.mapName);
        FreeText(segment.demoName);
        DestroyDemo(demo);
    }
}

// ---------------------------------------------------------------- demo names

TEST(Levels, GivesEveryLevelADemoNameNoEarlierLevelHas) {
    struct Case {
        std::vector<std::string> maps;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {{"e1m1", "e1m2", "e1m3"}, {"e1m1", "e1m2", "e1m3"}},
        {{"e1m1", "e1m1"}, {"e1m1", "e1m11"}},
        {{"e1m1", "e1m2", "e1m1"}, {"e1m1", "e1m2", "e1m11"}},
        {{"e1m1", "e1m1", "e1m2", "e1m1"}, {"e1m1", "e1m11", "e1m2", "e1m12"}},
        // Compared with earlier demo names, not with map names.
        {{"e1m1", "e1m1", "e1m11"}, {"e1m1", "e1m11", "e1m111"}},
        {{"e1m11", "e1m1", "e1m1"}, {"e1m11", "e1m1", "e1m12"}},
        // Names differing only in ASCII case are one name, as on file systems
        // that ignore case; the spelling of each is kept. A prefix is no match.
        {{"E1M1", "e1m1"}, {"E1M1", "e1m11"}},
        {{"e1m1", "E1M1", "E1m1", "e1m1"}, {"e1m1", "E1M11", "E1m12", "e1m13"}},
        {{"e1m11", "E1M1", "e1m1"}, {"e1m11", "E1M1", "e1m12"}},
        {{"e1m1", "e1m"}, {"e1m1", "e1m"}},
        // Names Windows reserves for devices, in any case, get a suffix as a
        // repeat does; a suffix that makes one is skipped.
        {{"con", "prn", "aux", "nul"}, {"con1", "prn1", "aux1", "nul1"}},
        {{"CON", "Nul", "con"}, {"CON1", "Nul1", "con2"}},
        {{"com1", "lpt9", "COM5", "lpt0", "com10"}, {"com11", "lpt91", "COM51", "lpt0", "com10"}},
        {{"com", "com", "lpt", "lpt"}, {"com", "com10", "lpt", "lpt10"}},
        {{"con_", "conin", "aux-1", "com"}, {"con_", "conin", "aux-1", "com"}},
        // Names are unique after they are made safe.
        {{"a;b", "a_b", "a b"}, {"a_b", "a_b1", "a_b2"}},
        {{"maps/", "maps/"}, {"unnamed", "unnamed1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.maps));
        Splitting s;
        for (const std::string& map : c.maps) {
            if (map == "maps/")
                AppendBlock(s.demo, {WorldModel(map)});
            else
                s.Level(map);
            s.Frame();
        }
        ASSERT_EQ(s.Split(), SplitResult::Ok);
        EXPECT_EQ(s.DemoNames(), c.names);
        for (int i = 0; i < s.count; i++)
            EXPECT_EQ(s[i].mapName, c.maps[i] == "maps/" ? std::string() : c.maps[i]);
    }
}

TEST(Levels, LongMapNamesAreCutSoNameAndSuffixFitAndStayUnique) {
    const std::string x60(60, 'x');
    const std::string x51(51, 'x');
    const std::string y49(49, 'y');
    struct Case {
        const char* name;
        std::vector<std::string> maps;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"cut to 51", {x60}, {x51}},
        {"suffix replaces the end", {x60, x60}, {x51, std::string(50, 'x') + "1"}},
        {"51 characters and a suffix", {x51, x51}, {x51, std::string(50, 'x') + "1"}},
        // The cut candidate is itself an earlier name: the next suffix is taken.
        {"cut candidate taken",
         {std::string(50, 'x') + "1", x60, x60},
         {std::string(50, 'x') + "1", x51, std::string(50, 'x') + "2"}},
        {"48 characters keep the whole name",
         {std::string(48, 'z'), std::string(48, 'z')},
         {std::string(48, 'z'), std::string(48, 'z') + "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Splitting s;
        for (const std::string& map : c.maps) s.Level(map);
        ASSERT_EQ(s.Split(), SplitResult::Ok);
        EXPECT_EQ(s.DemoNames(), c.names);
        EXPECT_EQ(s[0].mapName, c.maps[0]);  // the map name itself is never cut
    }

    // Two-digit suffixes cut one more character.
    Splitting s;
    for (int i = 0; i < 12; i++) s.Level(y49 + "yy");
    ASSERT_EQ(s.Split(), SplitResult::Ok);
    std::vector<std::string> names = s.DemoNames();
    EXPECT_EQ(names[10], y49 + "10");
    EXPECT_EQ(names[11], y49 + "11");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const std::string& name : names) EXPECT_LE(name.size(), (size_t)kMaxDemoName);
}

TEST(Levels, NineHundredNinetyNineLevelsOnOneMapUseSuffixesUpTo998) {
    Splitting s;
    for (int i = 0; i < 999; i++) s.Level("e1m1");
    ASSERT_EQ(s.Split(), SplitResult::Ok);
    ASSERT_EQ(s.count, 999);
    std::vector<std::string> names = s.DemoNames();
    EXPECT_EQ(names[0], "e1m1");
    EXPECT_EQ(names[1], "e1m11");
    EXPECT_EQ(names[998], "e1m1998");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 999u);
}

// ---------------------------------------------------------------- failures

// A failed split leaves the table empty (texts freed, entries zero), count 0
// and no level kept, and saves nothing.
void ExpectCleanFailure(Splitting& s, SplitResult expected) {
    EXPECT_EQ(s.Split(), expected);
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(TableIsEmpty(s.conversion.table));
    EXPECT_EQ(s.conversion.kept, nullptr);
    EXPECT_EQ(s.conversion.result.save, PakResult::Ok);
}

TEST(Levels, ThousandLevelsOnOneMapFailWithNoUniqueName) {
    Splitting s;
    for (int i = 0; i < 1000; i++) {
        s.Level("e1m1");
        s.Frame();
    }
    ExpectCleanFailure(s, SplitResult::NoUniqueName);
}

TEST(Levels, AThousandLevelsFitTheTableAndOneMoreFailsCleanly) {
    Splitting full;
    for (int i = 0; i < kSegmentTableSize; i++) full.Level(NumberedMap(i));
    ASSERT_EQ(full.Split(), SplitResult::Ok);
    EXPECT_EQ(full.count, kSegmentTableSize);
    EXPECT_STREQ(full[kSegmentTableSize - 1].demoName, "m999");

    Splitting over;
    for (int i = 0; i <= kSegmentTableSize; i++) {
        over.Level(NumberedMap(i));
        over.Frame();
    }
    ExpectCleanFailure(over, SplitResult::TooManyLevels);
}

// ---------------------------------------------------------------- safe names

TEST(SafeDemoName, KeepsLettersDigitsUnderscoreAndDashOnly) {
    struct Case {
        const char* map;
        const char* safe;
    };
    const std::vector<Case> cases = {
        {"e1m1", "e1m1"},         {"Dm6_final-2", "Dm6_final-2"},
        {"a;quit", "a_quit"},     {"x\"y", "x_y"},
        {"a b\tc\nd", "a_b_c_d"}, {"../e1m1", "___e1m1"},
        {"\x80\xff", "__"},       {"", "unnamed"},
    };
    for (const Case& c : cases) {
        char out[64];
        SafeDemoName(c.map, out, sizeof out);
        EXPECT_STREQ(out, c.safe) << c.map;
    }

    // Every byte value: only the allowed ones come through.
    for (int b = 1; b < 256; b++) {
        char map[2] = {(char)b, 0};
        char out[8];
        SafeDemoName(map, out, sizeof out);
        bool allowed = (b < 128 && std::isalnum(b)) || b == '_' || b == '-';
        EXPECT_EQ(out[0], allowed ? (char)b : '_') << "byte " << b;
        EXPECT_EQ(out[1], 0);
    }

    // Never writes past the buffer.
    char small[5] = {'#', '#', '#', '#', '#'};
    SafeDemoName("abcdefgh", small, 4);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], '#');
}

}  // namespace
