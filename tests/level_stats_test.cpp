// Tests of what each level's intermission screen shows, as the front ends
// get it through the public API: the finish (the time of the frame of the
// first intermission or finale), the kills and secrets stats, the player's
// name, and the run's total over the finished levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "quorlan.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Count = std::optional<int>;

// A demo held in memory, read through a DemoSource's reader piece bytes at
// a time.
struct PieceReader {
    const Bytes* bytes;
    size_t at;
    size_t piece;
};

long long ReadPieces(void* buffer, size_t size, void* context) {
    PieceReader* reader = (PieceReader*)context;
    size_t n = std::min({size, reader->bytes->size() - reader->at, reader->piece});
    std::memcpy(buffer, reader->bytes->data() + reader->at, n);
    reader->at += n;
    return (long long)n;
}

// The level rows of demos held in memory, listed as the front ends list
// them; each demo is read piece bytes at a time.
std::vector<LevelRow> RowsOf(const std::vector<Bytes>& demos, size_t piece = 1 << 20) {
    std::vector<PieceReader> readers;
    for (const Bytes& demo : demos) readers.push_back({&demo, 0, piece});
    std::vector<DemoSource> sources;
    for (size_t i = 0; i < demos.size(); i++) {
        DemoSource source;
        source.name = "demo" + std::to_string(i) + ".dem";
        source.read = ReadPieces;
        source.readContext = &readers[i];
        source.size = (long long)demos[i].size();
        sources.push_back(source);
    }
    std::vector<LevelRow> rows;
    QuorlanResult result = ListDemos(sources, ConvertOptions{}, &rows);
    EXPECT_EQ(result.code, kQuorlanOk) << result.message;
    return rows;
}

// What a level's row should say about its intermission screen.
struct Screen {
    double finish;  // seconds; NaN for none
    Count kills, totalKills, secrets, totalSecrets;
    std::optional<std::string> player;
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Checks a row against what its screen should show.
void ExpectScreen(const LevelRow& row, const Screen& screen) {
    if (std::isnan(screen.finish)) {
        EXPECT_EQ(FinishJson(row.finish), "null") << row.finish;
    } else {
        EXPECT_NEAR(row.finish, screen.finish, 0.0005);
    }
    EXPECT_EQ(row.kills, screen.kills);
    EXPECT_EQ(row.totalKills, screen.totalKills);
    EXPECT_EQ(row.secrets, screen.secrets);
    EXPECT_EQ(row.totalSecrets, screen.totalSecrets);
    EXPECT_EQ(row.player, screen.player);
}

// Checks a row against the screen the generator wrote for its level.
void ExpectGeneratorScreen(const LevelRow& row, const LevelScreen& written) {
    EXPECT_EQ(written.finish.has_value(), !std::isnan(row.finish));
    if (written.finish) EXPECT_NEAR(row.finish, *written.finish, 0.0005);
    EXPECT_EQ(row.kills, written.kills);
    EXPECT_EQ(row.totalKills, written.totalKills);
    EXPECT_EQ(row.secrets, written.secrets);
    EXPECT_EQ(row.totalSecrets, written.totalSecrets);
}

// ---------------------------------------------------------------- real recordings

// The values an independent parser read from the real recordings, and the
// scripted ones: levels changed from the console reach no intermission.
TEST(RealRecordings, ShowWhatTheirIntermissionScreensShowed) {
    const std::optional<std::string> player = "player";
    struct Case {
        const char* file;
        std::vector<Screen> screens;
    };
    const Case cases[] = {
        {"rec15_play.dem",
         {{4.085, 0, 20, 0, 4, player},
          {4.517, 0, 26, 0, 3, player},
          {kNone, 0, 35, 0, 2, player},
          {3.540, 0, 35, 0, 2, player},
          {kNone, 0, 42, 0, 3, player}}},
        {"qfm_demo1.dem", {{kNone, 11, 35, 0, 2, player}}},
        {"qfm_demo3.dem", {{kNone, 11, 28, 0, 4, player}}},
        {"sample15_3levels.dem",
         {{kNone, 0, 20, 0, 4, player},
          {kNone, 0, 26, 0, 3, player},
          {kNone, 0, 26, 0, 3, player},
          {kNone, 0, 35, 0, 2, player}}},
        {"vkq_fte999_4levels.dem",
         {{kNone, 0, 20, 0, 4, player},
          {kNone, 0, 26, 0, 3, player},
          {kNone, 0, 26, 0, 3, player},
          {kNone, 0, 35, 0, 2, player}}},
        {"vkq_mixed_5levels.dem",
         {{kNone, 0, 35, 0, 2, player},
          {kNone, 0, 42, 0, 3, player},
          {kNone, 0, 28, 0, 4, player},
          {kNone, 0, 26, 0, 3, player},
          {kNone, 0, 20, 0, 4, player}}},
        {"vkq_pair666_fte.dem",
         {{kNone, 0, 26, 0, 3, player},
          {kNone, 0, 35, 0, 2, player},
          {kNone, 0, 28, 0, 4, player}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes demo = ReadFileBytes(RealDemo(c.file));
        ASSERT_FALSE(demo.empty());
        std::vector<LevelRow> rows = RowsOf({demo});
        ASSERT_EQ(rows.size(), c.screens.size());
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(i);
            ExpectScreen(rows[i], c.screens[i]);
        }
    }
    // The run: the three levels that finished, e1m3 once (the attempt
    // after the death).
    LevelTotal total = TotalOfLevels(RowsOf({ReadFileBytes(RealDemo("rec15_play.dem"))}));
    EXPECT_EQ(total.levels, 3);
    EXPECT_EQ(FinishText(total.finish), "0:12.142");
    EXPECT_EQ(total.kills, 0);
    EXPECT_EQ(total.totalKills, 81);
    EXPECT_EQ(total.secrets, 0);
    EXPECT_EQ(total.totalSecrets, 9);
}

// The same demo read through the stream in small pieces, where blocks
// straddle the pieces and are read message by message, shows the same.
TEST(RealRecordings, ReadInSmallPiecesShowTheSame) {
    Bytes demo = ReadFileBytes(RealDemo("rec15_play.dem"));
    std::vector<LevelRow> whole = RowsOf({demo});
    for (size_t piece : {7, 100, 4099}) {
        SCOPED_TRACE(piece);
        std::vector<LevelRow> pieces = RowsOf({demo}, piece);
        ASSERT_EQ(pieces.size(), whole.size());
        for (size_t i = 0; i < whole.size(); i++) {
            EXPECT_EQ(FinishJson(pieces[i].finish), FinishJson(whole[i].finish));
            EXPECT_EQ(pieces[i].kills, whole[i].kills);
            EXPECT_EQ(pieces[i].totalKills, whole[i].totalKills);
            EXPECT_EQ(pieces[i].secrets, whole[i].secrets);
            EXPECT_EQ(pieces[i].totalSecrets, whole[i].totalSecrets);
            EXPECT_EQ(pieces[i].player, whole[i].player);
        }
    }
}

// ---------------------------------------------------------------- generated levels

LevelEvent Stat(uint8_t stat, int32_t value) {
    return {LevelEvent::kStat, stat, value};
}
LevelEvent StatByte(uint8_t stat, int32_t value) {
    return {LevelEvent::kStatByte, stat, value};
}
LevelEvent StatFloat(uint8_t stat, float value) {
    return {LevelEvent::kStatFloat, stat, 0, value};
}
LevelEvent Event(LevelEvent::Kind kind, const std::string& text = "") {
    return {kind, 0, 0, 0, text};
}
LevelEvent Name(uint8_t slot, const std::string& name) {
    return {LevelEvent::kName, slot, 0, 0, name};
}
LevelEvent View(int32_t entity) {
    return {LevelEvent::kView, 0, entity};
}

const LevelEvent kKilled = Event(LevelEvent::kKilled);
const LevelEvent kSecret = Event(LevelEvent::kSecret);
const LevelEvent kIntermission = Event(LevelEvent::kIntermission);

// A level of nothing but its sign-on (time 1.0) and events, the k-th one
// in a block of its own at 1.0 + 0.5 k: no random frame sets a stat.
LevelOptions EventLevel(const std::vector<LevelEvent>& events, const std::string& map = "e1m1") {
    LevelOptions level;
    level.map = map;
    level.frames = 0;
    level.events = events;
    return level;
}

// One level per case: its events, and what its row shows.
TEST(GeneratedLevels, ShowTheFirstFinishAndTheStatsAtIt) {
    const std::optional<std::string> player = "player";
    struct Case {
        const char* name;
        LevelOptions level;
        Screen screen;
    };
    LevelOptions fte = EventLevel({StatByte(12, 30), StatFloat(11, 3.9f), StatByte(14, 2), kKilled,
                                   kIntermission, StatByte(14, 9)});
    fte.protocol = {kRmqProtocol, kFlagFloatCoord | kFlagShortAngle};
    fte.serverInfoPrefix = {kMarkerFte2, kFteReplacementDeltas | kFtePredInfo};
    LevelOptions coloured = EventLevel({});
    coloured.player = "\xf0\xec\xe1\xf9\xe5\xf2";  // "player" in Quake's red
    const Case cases[] = {
        {"no intermission",
         EventLevel({Stat(12, 30), Stat(11, 4), kKilled, kSecret}),
         {kNone, 1, 30, 1, 4, player}},
        {"an intermission",
         EventLevel({Stat(12, 20), kKilled, kIntermission, kKilled}),
         {2.5, 1, 20, Count(), Count(), player}},
        {"an episode's end: intermission, then finale",
         EventLevel(
             {Stat(12, 5), kKilled, kIntermission, kKilled, Event(LevelEvent::kFinale, "x")}),
         {2.5, 1, 5, Count(), Count(), player}},
        {"a finale alone",
         EventLevel({Event(LevelEvent::kFinale, "The End")}),
         {1.5, Count(), Count(), Count(), Count(), player}},
        {"a cutscene ends nothing",
         EventLevel({Event(LevelEvent::kCutscene, "..."), kKilled}),
         {kNone, 1, Count(), Count(), Count(), player}},
        {"stats set before the counting messages",
         EventLevel({Stat(14, 5), kKilled, kKilled, Stat(13, 2), kSecret}),
         {kNone, 7, Count(), 3, Count(), player}},
        {"a total that changes mid-way",
         EventLevel({Stat(12, 10), kKilled, Stat(12, 12), kIntermission}),
         {3.0, 1, 12, Count(), Count(), player}},
        {"stats the screen does not show",
         EventLevel({Stat(10, 7), Stat(15, 1)}),
         {kNone, Count(), Count(), Count(), Count(), player}},
        {"FTE's byte and float stats", fte, {3.5, 3, 30, Count(), 3, player}},
        {"a coloured name", coloured, {kNone, Count(), Count(), Count(), Count(), "player"}},
        {"the view's player, renamed",
         EventLevel({Name(1, "second"), View(2), Name(0, "first"), Name(1, "renamed")}),
         {kNone, Count(), Count(), Count(), Count(), "renamed"}},
        {"a name cut to the scoreboard's 31 bytes",
         EventLevel({Name(0, std::string(40, 'n'))}),
         {kNone, Count(), Count(), Count(), Count(), std::string(31, 'n')}},
        {"a view with no name", EventLevel({View(5)}), {kNone}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LevelScreen> written;
        Bytes demo = MakeOneGoDemo({c.level}, nullptr, &written);
        std::vector<LevelRow> rows = RowsOf({demo});
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(written.size(), 1u);
        ExpectScreen(rows[0], c.screen);
        ExpectGeneratorScreen(rows[0], written[0]);
    }
}

// Several tallied messages in one block, and a block read message by
// message: the same counts.
TEST(GeneratedLevels, CountEveryTalliedMessageOfABlock) {
    DemoBuilder demo;
    demo.Block().Print("\x02\nVERSION\n").ServerInfo("start", {"maps/e1m1.bsp"}, {""}).SetView(1);
    demo.Block().Time(1.0f).UpdateName(0, "runner").UpdateStat(12, 9).UpdateStat(11, 2);
    demo.Block().Time(1.5f).KilledMonster().KilledMonster().FoundSecret().KilledMonster();
    demo.Block().Time(2.0f).Intermission().KilledMonster().Time(2.25f);
    demo.Block().Disconnect();
    for (size_t piece : {size_t(1) << 20, size_t(3)}) {
        SCOPED_TRACE(piece);
        std::vector<LevelRow> rows = RowsOf({demo.Bytes()}, piece);
        ASSERT_EQ(rows.size(), 1u);
        // The intermission's frame carries a later time after it: the
        // frame's last one is its time.
        ExpectScreen(rows[0], {2.25, 3, 9, 1, 2, "runner"});
        EXPECT_EQ(demo.Screen().finish, 2.25f);
    }
}

// A restart after a death, a level after it that says nothing, and two
// demos: each level starts from zero, and the total counts the finished
// levels once each over all demos.
TEST(GeneratedLevels, EachLevelStartsFromZeroAndTheTotalSpansTheDemos) {
    LevelOptions died = EventLevel({Stat(12, 3), kKilled, kSecret});
    LevelOptions finished = EventLevel({Stat(12, 3), kKilled, kKilled, kIntermission});
    LevelOptions silent = EventLevel({}, "e1m2");
    silent.player = "";
    std::vector<LevelScreen> written;
    Bytes first = MakeOneGoDemo({died, finished, silent}, nullptr, &written);
    Bytes second = MakeOneGoDemo({EventLevel({Stat(11, 6), kSecret, kIntermission}, "e1m3")});
    std::vector<LevelRow> rows = RowsOf({first, second});
    ASSERT_EQ(rows.size(), 4u);
    ExpectScreen(rows[0], {kNone, 1, 3, 1, Count(), "player"});
    ExpectScreen(rows[1], {3.0, 2, 3, Count(), Count(), "player"});
    ExpectScreen(rows[2], {kNone, Count(), Count(), Count(), Count(), ""});
    ExpectScreen(rows[3], {2.5, Count(), Count(), 1, 6, "player"});
    for (size_t i = 0; i < written.size(); i++) ExpectGeneratorScreen(rows[i], written[i]);
    LevelTotal total = TotalOfLevels(rows);
    EXPECT_EQ(total.levels, 2);
    EXPECT_NEAR(total.finish, 5.5, 1e-9);
    EXPECT_EQ(total.kills, 2);
    EXPECT_EQ(total.totalKills, 3);
    EXPECT_EQ(total.secrets, 1);
    EXPECT_EQ(total.totalSecrets, 6);
}

// ---------------------------------------------------------------- texts and totals

TEST(FinishTexts, MillisecondsForTheTableSecondsForJson) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {0, "0:00.000", "0.000"},
        {4.085f, "0:04.085", "4.085"},
        {59.9996, "1:00.000", "60.000"},
        {3723.5, "62:03.500", "3723.500"},
        {999999.9, "16666:39.900", "999999.900"},
        {1000000, "-", "null"},
        {-0.001, "-", "null"},
        {inf, "-", "null"},
        {std::nan(""), "-", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(FinishText(c.seconds), c.text);
        EXPECT_EQ(FinishJson(c.seconds), c.json);
    }
    EXPECT_EQ(CountText(11, 35), "11/35");
    EXPECT_EQ(CountText(3, std::nullopt), "3/-");
    EXPECT_EQ(CountText(std::nullopt, 4), "-/4");
    EXPECT_EQ(CountText(std::nullopt, std::nullopt), "-");
    EXPECT_EQ(CountText(-1, 0), "-1/0");
    EXPECT_EQ(LevelCountText(1), "1 level");
    EXPECT_EQ(LevelCountText(0), "0 levels");
}

// The total counts the rows whose finish is shown, each finish as shown
// (in whole milliseconds), and adds nothing for a count a level never set.
TEST(Totals, CountTheLevelsWithAShownFinish) {
    auto row = [](double finish, Count kills, Count total) {
        LevelRow r;
        r.finish = finish;
        r.kills = kills;
        r.totalKills = total;
        r.secrets = 1;
        r.totalSecrets = 2;
        return r;
    };
    std::vector<LevelRow> rows = {
        row(1.0004, 1, 10),      row(2.0004, Count(), 20), row(kNone, 5, 50),
        row(-1, 5, 50),          row(2e30, 5, 50),         row(0.0004, 2147483647, 2147483647),
        row(0.0005, 1, Count()),
    };
    LevelTotal total = TotalOfLevels(rows);
    EXPECT_EQ(total.levels, 4);
    // 1.000 + 2.000 + 0.000 + 0.001: the shown milliseconds.
    EXPECT_EQ(FinishText(total.finish), "0:03.001");
    EXPECT_EQ(FinishJson(total.finish), "3.001");
    EXPECT_EQ(total.kills, 2147483647LL + 2);
    EXPECT_EQ(total.totalKills, 2147483647LL + 30);
    EXPECT_EQ(total.secrets, 4);
    EXPECT_EQ(total.totalSecrets, 8);
    EXPECT_EQ(TotalOfLevels({}).levels, 0);
}

}  // namespace
