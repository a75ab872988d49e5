// Tests of the quorlan command-line tool, run as a user runs it: its commands
// and options, its listings, the archives it writes for real recordings, and
// what it says and leaves behind when something goes wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"
#include "tool_shell.h"

namespace {

// A map name of its own for level i: m0, m1, ...
std::string NumberedMap(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%d", i);
    return name;
}

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- running the tool

// Runs quorlan with args in folder cwd, without standard input.
Outcome Quorlan(const std::vector<std::string>& args,
                const fs::path& cwd = fs::temp_directory_path()) {
    std::string line = "$Q";
    for (const std::string& a : args) {
        line += ' ';
        line += Quote(a);
    }
    return Shell(line, cwd);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The names of the files in a folder, sorted.
std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(folder)) names.push_back(f.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The rows of a printed level table, each split at its blanks.
std::vector<std::vector<std::string>> TableRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(text)) {
        std::istringstream in(line);
        std::vector<std::string> cells;
        for (std::string cell; in >> cell;) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// JSON text without the blanks and line ends between its tokens.
std::string CompactJson(const std::string& json) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < json.size(); i++) {
        char c = json[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < json.size())
                out += json[++i];
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------- archives

struct PakEntry {
    std::string name;
    Bytes data;
};

// The entries of a pack archive, checking its header and directory.
std::vector<PakEntry> ReadPak(const fs::path& path) {
    Bytes pak = ReadFileBytes(path);
    auto u32 = [&](size_t at) {
        return pak[at] | pak[at + 1] << 8 | pak[at + 2] << 16 | (uint32_t)pak[at + 3] << 24;
    };
    std::vector<PakEntry> entries;
    if (pak.size() < 12 || std::memcmp(pak.data(), "PACK", 4) != 0) {
        ADD_FAILURE() << path << " is no pack archive";
        return entries;
    }
    uint64_t directory = u32(4), length = u32(8);
    if (length % 64 || directory + length != pak.size()) {
        ADD_FAILURE() << path << ": directory does not end the file";
        return entries;
    }
    uint64_t expectedOffset = 12;
    for (uint64_t e = directory; e < directory + length; e += 64) {
        PakEntry entry;
        entry.name.assign((const char*)&pak[e], strnlen((const char*)&pak[e], 56));
        uint64_t offset = u32(e + 56), size = u32(e + 60);
        EXPECT_EQ(offset, expectedOffset) << entry.name << " does not follow the entry before it";
        if (offset + size > directory) {
            ADD_FAILURE() << entry.name << " runs into the directory";
            return entries;
        }
        entry.data.assign(pak.begin() + offset, pak.begin() + offset + size);
        entries.push_back(entry);
        expectedOffset = offset + size;
    }
    return entries;
}

std::vector<std::string> Names(const std::vector<PakEntry>& entries) {
    std::vector<std::string> names;
    for (const PakEntry& e : entries) names.push_back(e.name);
    return names;
}

// One block of a demo file as framed on disk.
struct RawBlock {
    uint32_t length;
    Bytes angles;
    Bytes body;
};

// The first line and the blocks of a demo file, read by their framing only.
bool RawBlocks(const Bytes& demo, std::string* firstLine, std::vector<RawBlock>* blocks) {
    auto lineEnd = std::find(demo.begin(), demo.end(), '\n');
    if (lineEnd == demo.end()) return false;
    firstLine->assign(demo.begin(), lineEnd + 1);
    size_t at = firstLine->size();
    while (at < demo.size()) {
        if (demo.size() - at < 16) return false;
        RawBlock b;
        b.length = demo[at] | demo[at + 1] << 8 | demo[at + 2] << 16 | (uint32_t)demo[at + 3] << 24;
        if (demo.size() - at - 16 < b.length) return false;
        b.angles.assign(demo.begin() + at + 4, demo.begin() + at + 16);
        b.body.assign(demo.begin() + at + 16, demo.begin() + at + 16 + b.length);
        blocks->push_back(b);
        at += 16 + b.length;
    }
    return true;
}

Bytes Frame(const RawBlock& b) {
    Bytes out(4 + b.angles.size() + b.body.size());
    for (int i = 0; i < 4; i++) out[i] = (uint8_t)(b.length >> (8 * i));
    std::copy(b.angles.begin(), b.angles.end(), out.begin() + 4);
    std::copy(b.body.begin(), b.body.end(), out.begin() + 4 + b.angles.size());
    return out;
}

// A stuff-text message: its code byte, the text and the zero byte.
Bytes StuffBody(const std::string& text) {
    Bytes body(text.size() + 2, 0);
    body[0] = (uint8_t)kSvcStuffText;
    std::copy(text.begin(), text.end(), body.begin() + 1);
    return body;
}

// Checks one level demo of an archive and gives back its blocks as they were
// recorded: without the lead no-op block and the added closing disconnect
// block, and with "reconnect\n" back in place of the chaining command. next
// is the next entry's demo name, empty for the last level; cdTrackLine is
// the first line of the demo the level came from, which the level keeps.
Bytes CheckLevelDemo(const PakEntry& entry, const std::string& next, bool lastEndedRecording,
                     const std::string& cdTrackLine = "-1\n") {
    SCOPED_TRACE(entry.name);
    Bytes recorded;
    // The project's own reader takes every entry.
    DemoRecord* record = nullptr;
    EXPECT_EQ(ReadDemoBytes(entry.data.data(), entry.data.size(), &record), ReadResult::Ok);
    if (record) DestroyDemo(record);

    std::string firstLine;
    std::vector<RawBlock> blocks;
    if (!RawBlocks(entry.data, &firstLine, &blocks) || blocks.size() < 3) {
        ADD_FAILURE() << "not a demo with a level in it";
        return recorded;
    }
    EXPECT_EQ(firstLine, cdTrackLine);
    const Bytes nop = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (uint8_t)kSvcNop};
    EXPECT_EQ(Frame(blocks.front()), nop) << "no lead no-op block";
    EXPECT_EQ(blocks.back().length, 1u);
    EXPECT_EQ(blocks.back().body, Bytes{(uint8_t)kSvcDisconnect}) << "no closing disconnect block";

    const Bytes chain = StuffBody("playdemo " + next + "\n");
    const Bytes reconnect = StuffBody("reconnect\n");
    int chains = 0;
    size_t end = blocks.size() - (lastEndedRecording ? 0 : 1);
    for (size_t i = 1; i < end; i++) {
        RawBlock b = blocks[i];
        EXPECT_EQ(std::search(b.body.begin(), b.body.end(), reconnect.begin(), reconnect.end()),
                  b.body.end())
            << "a reconnect is left in block " << i;
        if (!next.empty() && b.body == chain) {
            chains++;
            b.body = reconnect;
            b.length = (uint32_t)reconnect.size();
        }
        Bytes framed = Frame(b);
        recorded.insert(recorded.end(), framed.begin(), framed.end());
    }
    EXPECT_EQ(chains, next.empty() ? 0 : 1) << "chaining blocks \"playdemo " << next << "\"";
    return recorded;
}

// Checks an archive made from a one-go recording: one entry per level, named
// names, each a level demo that chains to the next; all entries together hold
// the recording's blocks unchanged but for the chaining commands.
void CheckArchive(const fs::path& pak, const fs::path& demo,
                  const std::vector<std::string>& names) {
    std::vector<PakEntry> entries = ReadPak(pak);
    std::vector<std::string> expected;
    for (const std::string& name : names) expected.push_back(name + ".dem");
    ASSERT_EQ(Names(entries), expected);

    Bytes input = ReadFileBytes(demo);
    std::string firstLine;
    std::vector<RawBlock> ignored;
    ASSERT_TRUE(RawBlocks(input, &firstLine, &ignored));
    Bytes recorded;
    for (size_t i = 0; i < entries.size(); i++) {
        bool last = i + 1 == entries.size();
        Bytes level = CheckLevelDemo(entries[i], last ? "" : names[i + 1], last, firstLine);
        recorded.insert(recorded.end(), level.begin(), level.end());
    }
    EXPECT_TRUE(recorded == Bytes(input.begin() + firstLine.size(), input.end()))
        << "the levels together are not the recording";
}

// ---------------------------------------------------------------- demos used

fs::path SharedDemo(const std::string& name) {
    fs::path path = RealDemo(name);
    if (!fs::exists(path)) ADD_FAILURE() << "missing " << path;
    return path;
}

// Demos made once for the whole program.
class Demos : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        StitchResult stitched = StitchRealLevels(
            {SharedDemo("qfm_demo1.dem").string(), SharedDemo("qfm_demo3.dem").string()}, 2 << 20,
            Stitched().string());
        ASSERT_TRUE(stitched.ok) << stitched.error;
        ASSERT_EQ(stitched.levels, 3);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // Real levels e1m3, e1m6, e1m3 joined as a one-go recording.
    static fs::path Stitched() { return *folder_ / "stitched.dem"; }

    TempDir dir;  // each test's own folder

    static TempDir* folder_;
};
TempDir* Demos::folder_ = nullptr;

// A synthetic recording over maps; the level at noTime announces no time.
// lengths receives the game time each level spans, as the generator wrote it.
// screens receives what each level's messages set for its intermission
// screen, as the generator wrote them.
fs::path MakeDemo(const fs::path& path, const std::vector<std::string>& maps, int noTime = -1,
                  std::vector<float>* lengths = nullptr,
                  std::vector<LevelScreen>* screens = nullptr) {
    std::vector<LevelOptions> levels = LevelsForMaps(maps);
    if (noTime >= 0) levels[noTime].announcedTime.reset();
    WriteFileBytes(path, MakeOneGoDemo(levels, lengths, screens));
    return path;
}

// A finish in seconds as the level table shows it: minutes, seconds with
// two digits, milliseconds ("1:07.305"); "-" for none.
std::string TableFinish(std::optional<float> seconds) {
    if (!seconds) return "-";
    long ms = std::lround((double)*seconds * 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld.%03ld", ms / 60000, ms / 1000 % 60, ms % 1000);
    return text;
}

// A count and its total as the level table shows them ("3/20", "-").
std::string TableCount(std::optional<int32_t> count, std::optional<int32_t> total) {
    if (!count && !total) return "-";
    return (count ? std::to_string(*count) : "-") + "/" + (total ? std::to_string(*total) : "-");
}

// A length in seconds as the level table shows it: minutes, seconds with
// two digits, tenths ("1:07.3").
std::string TableLength(double seconds) {
    long tenths = (std::lround(seconds * 1000) + 50) / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// The "length" values of a JSON level list, in order ("null" as NaN).
std::vector<double> JsonLengths(const std::string& json) {
    std::vector<double> lengths;
    const std::string key = "\"length\":";
    std::string compact = CompactJson(json);
    for (size_t at = compact.find(key); at != std::string::npos; at = compact.find(key, at + 1)) {
        std::string value = compact.substr(at + key.size(), 16);
        lengths.push_back(value.rfind("null", 0) == 0 ? std::nan("") : std::stod(value));
    }
    return lengths;
}

// ---------------------------------------------------------------- commands

TEST_F(Demos, HelpAndVersion) {
    for (const char* help : {"--help", "-h"}) {
        Outcome run = Quorlan({help});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("quorlan split DEMO... [-o ARCHIVE | --dir FOLDER] [--force]"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("quorlan list DEMO... [--json]"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    // After a command, its own usage: on standard output, exit 0, nothing
    // read or written, wherever among its arguments the option stands.
    fs::path demo = MakeDemo(dir / "d.dem", {"e1m1"});
    struct CommandHelp {
        std::vector<std::string> args;
        const char* usage;  // the usage line it starts with
        const char* other;  // the other command, which it leaves out
    };
    const CommandHelp commands[] = {
        {{"split", "--help"}, "usage: quorlan split DEMO... [-o ARCHIVE | --dir FOLDER]", "list"},
        {{"split", "-h"}, "usage: quorlan split DEMO...", "list"},
        {{"split", "d.dem", "-o", "x.pak", "--help"}, "usage: quorlan split DEMO...", "list"},
        {{"split", "missing.dem", "-q", "-h", "--bogus"}, "usage: quorlan split DEMO...", "list"},
        {{"list", "--help"},
         "usage: quorlan list DEMO... [--json] [--salvage] [--plain] [-q]\n",
         "split"},
        {{"list", "-h"}, "usage: quorlan list DEMO...", "split"},
        {{"list", "d.dem", "--json", "--help"}, "usage: quorlan list DEMO...", "split"},
    };
    for (const CommandHelp& c : commands) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome run = Quorlan(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind(c.usage, 0), 0u) << run.out;
        EXPECT_EQ(run.out.find(std::string("quorlan ") + c.other), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit status: 0 success"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(dir / "x.pak"));
        EXPECT_FALSE(fs::exists(dir / "pak0.pak"));
    }
    // An option's value is not taken for the option.
    Outcome named = Quorlan({"split", "d.dem", "-o", "--help", "-q"}, dir.path());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(fs::exists(dir / "--help"));

    Outcome version = Quorlan({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quorlan ", 0), 0u) << version.out;
    EXPECT_EQ(Lines(version.out).size(), 1u);
}

TEST_F(Demos, UsageErrorsExitWithTwoAndWriteNothing) {
    fs::path demo = MakeDemo(dir / "d.dem", {"e1m1"});
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"convert", "d.dem"},
        {"split"},
        {"list"},
        {"list", "--json"},
        {"split", "d.dem", "-o"},
        {"split", "d.dem", "--json"},
        {"split", "d.dem", "-o", "x.pak", "--dir", "levels"},
        {"split", "d.dem", "--dir"},
        {"split", "-", "d.dem", "-"},
        {"list", "d.dem", "--dir", "levels"},
        {"list", "d.dem", "--force"},
        {"split", "--bogus", "d.dem"},
        {"list", "d.dem", "-o", "x.pak"},
        {"--version", "d.dem"},
        // One target only: a second one is no afterthought to take silently.
        {"split", "d.dem", "-o", "a.pak", "-o", "b.pak"},
        {"split", "d.dem", "-o", "a.pak", "--output", "a.pak"},
        {"split", "d.dem", "--dir", "A", "--dir", "B"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome run = Quorlan(args, dir.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("quorlan: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
        std::vector<std::string> files;
        for (const auto& f : fs::directory_iterator(dir.path()))
            files.push_back(f.path().filename());
        EXPECT_EQ(files, std::vector<std::string>{"d.dem"});
    }
}

TEST_F(Demos, ListShowsMapDemoNameTimeAndLengthAndWritesNothing) {
    std::vector<float> lengths;
    std::vector<LevelScreen> screens;
    fs::path demo =
        MakeDemo(dir / "d.dem", {"e1m1", "e1m2", "e1m1", "e1m3"}, 2, &lengths, &screens);
    ASSERT_EQ(lengths.size(), 4u);
    ASSERT_EQ(screens.size(), 4u);
    Outcome run = Quorlan({"list", "d.dem"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::vector<std::string>> expected = {
        {"Map", "Demo", "name", "Time", "Length", "Finish", "Kills", "Secrets"}};
    const char* maps[] = {"e1m1", "e1m2", "e1m1", "e1m3"};
    const char* names[] = {"e1m1", "e1m2", "e1m11", "e1m3"};
    double finished = 0;
    int32_t kills = 0, totalKills = 0, secrets = 0, totalSecrets = 0;
    for (int i = 0; i < 4; i++) {
        const LevelScreen& screen = screens[i];
        // The levels that announce a time reach an intermission.
        EXPECT_EQ(screen.finish.has_value(), i != 2);
        expected.push_back({maps[i], names[i], i == 2 ? "-" : StitchedLevelTime(i),
                            TableLength(lengths[i]), TableFinish(screen.finish),
                            TableCount(screen.kills, screen.totalKills),
                            TableCount(screen.secrets, screen.totalSecrets)});
        if (!screen.finish) continue;
        finished += std::lround((double)*screen.finish * 1000) / 1000.0;
        kills += screen.kills.value_or(0);
        totalKills += screen.totalKills.value_or(0);
        secrets += screen.secrets.value_or(0);
        totalSecrets += screen.totalSecrets.value_or(0);
    }
    expected.push_back({"Total", "3", "levels", TableFinish((float)finished),
                        TableCount(kills, totalKills), TableCount(secrets, totalSecrets)});
    EXPECT_EQ(TableRows(run.out), expected) << run.out;
    // Within 80 columns, the header as the manual shows it.
    for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(Lines(run.out)[0], "Map   Demo name  Time  Length  Finish    Kills  Secrets");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Demos, ListJsonGivesEveryTextByteAsItsCodePoint) {
    // Map names with a quote, a Latin-1 byte and a control character.
    std::vector<float> lengths;
    MakeDemo(dir / "d.dem",
             {"e1m1", "x\"y", "caf\xe9",
              "a\x01"
              "b",
              "e1m1"},
             2, &lengths);
    Outcome run = Quorlan({"list", "--json", "d.dem"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Each object's texts, then its length in seconds (checked apart).
    std::string compact = CompactJson(run.out);
    for (size_t at = compact.find(",\"length\":"); at != std::string::npos;
         at = compact.find(",\"length\":", at))
        compact.erase(at, compact.find('}', at) - at);
    std::string expected =
        "[" + std::string("{\"map\":\"e1m1\",\"demo\":\"e1m1\",\"time\":\"") +
        StitchedLevelTime(0) + "\"}," + "{\"map\":\"x\\\"y\",\"demo\":\"x_y\",\"time\":\"" +
        StitchedLevelTime(1) + "\"}," +
        "{\"map\":\"caf\xc3\xa9\",\"demo\":\"caf_\",\"time\":null}," +
        "{\"map\":\"a\\u0001b\",\"demo\":\"a_b\",\"time\":\"" + StitchedLevelTime(3) + "\"}," +
        "{\"map\":\"e1m1\",\"demo\":\"e1m11\",\"time\":\"" + StitchedLevelTime(4) + "\"}]";
    EXPECT_EQ(compact, expected) << run.out;
    std::vector<double> shown = JsonLengths(run.out);
    ASSERT_EQ(shown.size(), lengths.size()) << run.out;
    for (size_t i = 0; i < shown.size(); i++) EXPECT_NEAR(shown[i], lengths[i], 0.0005) << i;

    // The plain table shows the same characters, control characters as \xNN.
    Outcome table = Quorlan({"list", "d.dem"}, dir.path());
    std::vector<std::vector<std::string>> rows = TableRows(table.out);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[2][0], "x\"y");
    EXPECT_EQ(rows[3][0], "caf\xc3\xa9");
    EXPECT_EQ(rows[4][0], "a\\x01b");

    // No level at all: a failure, and no array.
    WriteFileBytes(dir / "none.dem", MakeFrameBlocksDemo(3));
    Outcome none = Quorlan({"list", "--json", "none.dem"}, dir.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
}

TEST_F(Demos, FileNamesAndTextsShowControlCharactersAndBytesThatAreNoUtf8Escaped) {
    // A map name with Quake's high-bit bytes (a C1 control among them) and
    // file names with an escape sequence, a C1 control (U+0085) and bytes
    // that are no UTF-8 (a stray 0xFF, an overlong '/', a cut sequence).
    MakeDemo(dir / "d.dem", {"e1m1", "\x85\xe9\x9f"});
    const std::string escape = "in\x1b[2Jk.dem", c1 = "nel\xc2\x85.dem",
                      bad = "\xff\xc0\xafx\xe2\x82.dem", good = "\xce\xa9\xe2\x82\xac.dem";
    for (const std::string& name : {escape, c1, bad, good})
        fs::copy_file(dir / "d.dem", dir / name);
    const std::string escapeShown = "in\\x1b[2Jk.dem", c1Shown = "nel\\x85.dem",
                      badShown = "\\xff\\xc0\\xafx\\xe2\\x82.dem";

    // Failure lines, a usage error, the table and the "Wrote" line.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a line standard output must hold ("" for none)
        std::string err;  // the first line of standard error ("" for none)
    };
    const std::vector<Case> cases = {
        {{"list", "gone\x01\xff.dem"},
         1,
         "",
         "quorlan: gone\\x01\\xff.dem: cannot open: No such file or directory"},
        {{"split", "x.dem", "--bogus\x1b"}, 2, "", "quorlan: unknown option '--bogus\\x1b'"},
        {{"split", "d.dem", "-o", "out\x07\x9b.pak"}, 0, "Wrote out\\x07\\x9b.pak", ""},
        {{"split", "d.dem", "-o", "\xc2\x9b.pak"}, 0, "Wrote \\x9b.pak", ""},
        {{"split", "d.dem", "--dir",
          "lev\x0a"
          "els"},
         0,
         "Wrote lev\\x0aels",
         ""},
        {{"list", escape, c1, bad, good}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome run = Quorlan(c.args, dir.path());
        EXPECT_EQ(run.status, c.status);
        if (!c.out.empty()) {
            std::vector<std::string> lines = Lines(run.out);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.out), lines.end()) << run.out;
        }
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err);
        for (const std::string& text : {run.out, run.err})
            for (char ch : text)
                EXPECT_TRUE(ch == '\n' || (unsigned char)ch >= 0x20) << (int)(unsigned char)ch;
    }

    // The table: the map's bytes as their code points, C1 controls escaped;
    // the file names shown as above.
    Outcome table = Quorlan({"list", escape, c1, bad, good}, dir.path());
    std::vector<std::vector<std::string>> rows = TableRows(table.out);
    // The header, eight levels and the Total line.
    ASSERT_EQ(rows.size(), 10u) << table.out;
    EXPECT_EQ(rows[9][0], "Total");
    EXPECT_EQ(rows[2][0], "\\x85\xc3\xa9\\x9f");
    const std::string files[] = {escapeShown, escapeShown, c1Shown, c1Shown,
                                 badShown,    badShown,    good,    good};
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(rows[i + 1].back(), files[i]) << i;

    // JSON: the map's bytes as their code points (U+0085 as itself), file
    // names as UTF-8 with U+FFFD for each byte that is none, controls escaped.
    Outcome json = Quorlan({"list", "--json", escape, c1, bad, good}, dir.path());
    EXPECT_EQ(json.status, 0);
    std::string compact = CompactJson(json.out);
    EXPECT_NE(compact.find("\"map\":\"\xc2\x85\xc3\xa9\xc2\x9f\""), std::string::npos) << compact;
    const std::string fffd = "\xef\xbf\xbd";
    for (const std::string& file :
         {std::string("in\\u001b[2Jk.dem"), std::string("nel\xc2\x85.dem"),
          fffd + fffd + fffd + "x" + fffd + fffd + ".dem", good})
        EXPECT_NE(compact.find("\"file\":\"" + file + "\"}"), std::string::npos) << file << "\n"
                                                                                 << compact;
    // Valid UTF-8 throughout, with no raw control character.
    for (size_t at = 0; at < json.out.size();) {
        unsigned char lead = (unsigned char)json.out[at];
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ASSERT_TRUE(lead < 0x80 || lead >= 0xC2) << at;
        for (size_t i = 1; i < n; i++)
            ASSERT_EQ((unsigned char)json.out.at(at + i) & 0xC0, 0x80) << at;
        EXPECT_TRUE(lead >= 0x20 || lead == '\n') << at;
        at += n;
    }
}

TEST_F(Demos, SplitWritesPakZeroInTheCurrentFolderByDefault) {
    MakeDemo(dir / "d.dem", {"e1m1", "e1m2", "e1m1"});
    Outcome list = Quorlan({"list", "d.dem"}, dir.path());
    Outcome run = Quorlan({"split", "d.dem"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "no progress bar when standard error is no terminal";
    EXPECT_EQ(run.out, list.out + "Wrote pak0.pak\n");
    CheckArchive(dir / "pak0.pak", dir / "d.dem", {"e1m1", "e1m2", "e1m11"});

    fs::create_directory(dir / "out");
    Outcome named = Quorlan({"split", "-q", "d.dem", "-o", "out/levels.pak"}, dir.path());
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(Lines(named.out).back(), "Wrote out/levels.pak");
    EXPECT_EQ(ReadFileBytes(dir / "out" / "levels.pak"), ReadFileBytes(dir / "pak0.pak"));
}

TEST_F(Demos, ProgressBarOnATerminalUnlessQuiet) {
    if (RunCommand("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) cannot give the tool a terminal here";
    // script runs the tool on a terminal of its own.
    auto onTerminal = [&](const std::string& options) {
        std::string command =
            Quote(QUORLAN_EXE) + " list " + options + " " + Quote(Stitched().string());
        return CommandOutput("script -qec " + Quote(command) + " /dev/null </dev/null");
    };
    std::string shown = onTerminal("");
    EXPECT_NE(shown.find("reading ["), std::string::npos) << shown.substr(0, 300);
    EXPECT_NE(shown.find("e1m31"), std::string::npos);
    std::string quiet = onTerminal("-q");
    EXPECT_EQ(quiet.find("reading ["), std::string::npos);
    EXPECT_NE(quiet.find("e1m31"), std::string::npos);
}

// ---------------------------------------------------------------- real recordings

TEST_F(Demos, StitchedRealLevelsBecomeChainedLevelDemosWithTheirTimes) {
    Outcome run = Quorlan({"split", "-q", Stitched().string(), "-o", "levels.pak"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    CheckArchive(dir / "levels.pak", Stitched(), {"e1m3", "e1m6", "e1m31"});

    Outcome list = Quorlan({"list", "--json", Stitched().string()});
    std::string compact = CompactJson(list.out);
    for (size_t at = compact.find(",\"length\":"); at != std::string::npos;
         at = compact.find(",\"length\":", at))
        compact.erase(at, compact.find('}', at) - at);
    EXPECT_EQ(compact, "[{\"map\":\"e1m3\",\"demo\":\"e1m3\",\"time\":\"" + StitchedLevelTime(0) +
                           "\"}," + "{\"map\":\"e1m6\",\"demo\":\"e1m6\",\"time\":\"" +
                           StitchedLevelTime(1) + "\"}," +
                           "{\"map\":\"e1m3\",\"demo\":\"e1m31\",\"time\":null}]");
}

TEST_F(Demos, RealOneGoRecordingBecomesItsFiveLevels) {
    fs::path demo = SharedDemo("rec15_play.dem");
    Outcome run = Quorlan({"split", demo.string(), "-o", "pak0.pak"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    CheckArchive(dir / "pak0.pak", demo, {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"});
    std::vector<std::vector<std::string>> rows = TableRows(run.out);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[4], (std::vector<std::string>{"e1m3", "e1m31", "-", "0:06.2", "0:03.540", "0/35",
                                                 "0/2"}));
    EXPECT_EQ(rows[6],
              (std::vector<std::string>{"Total", "3", "levels", "0:12.142", "0/81", "0/9"}));
}

// The length of every level of the real one-go recordings: the game time
// from the level's first svc_time message to its last. The scripted
// recordings run 100 frames of 0.05 s per level; rec15_play's levels end
// through the map's exits and a death.
TEST_F(Demos, RealRecordingsShowTheLengthOfEveryLevel) {
    struct Case {
        const char* file;
        std::vector<std::string> lengths;
    };
    const Case cases[] = {
        {"rec15_play.dem", {"0:06.6", "0:07.1", "0:03.0", "0:06.2", "0:03.0"}},
        {"sample15_3levels.dem", {"0:04.9", "0:04.9", "0:04.9", "0:04.9"}},
        {"sample666_3levels.dem", {"0:04.9", "0:04.9", "0:04.9", "0:04.9"}},
        {"sample999_3levels.dem", {"0:04.9", "0:04.9", "0:04.9", "0:04.9"}},
        {"qfm_demo1.dem", {"1:04.0"}},
        {"qfm_demo3.dem", {"1:17.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Outcome run = Quorlan({"list", SharedDemo(c.file).string()});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::vector<std::string>> rows = TableRows(run.out);
        ASSERT_EQ(rows.size(), c.lengths.size() + 2);
        for (size_t i = 0; i < c.lengths.size(); i++) EXPECT_EQ(rows[i + 1][3], c.lengths[i]);
        Outcome json = Quorlan({"list", "--json", SharedDemo(c.file).string()});
        std::vector<double> seconds = JsonLengths(json.out);
        ASSERT_EQ(seconds.size(), c.lengths.size());
        for (size_t i = 0; i < seconds.size(); i++)
            EXPECT_EQ(TableLength(seconds[i]), c.lengths[i]);
    }
}

// ---------------------------------------------------------------- pipes and standard streams

// The archive a pipe, a FIFO or standard output gets is the one a file gets,
// written front to back, and a demo on standard input converts as the file
// does; with the archive on standard output the level table goes to
// standard error.
TEST_F(Demos, PipesAndStandardStreamsGetTheArchiveAFileGets) {
    MakeDemo(dir / "d.dem", {"e1m1", "e1m2", "e1m1"});
    Outcome file = Quorlan({"split", "d.dem", "-o", "file.pak"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string table =
        Lines(file.out).size() == 6 ? file.out.substr(0, file.out.rfind("Wrote")) : "";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string line;  // runs the tool as $Q
        std::string out;   // what standard output gets, when not the archive
        std::string err;   // what standard error gets
    };
    const std::vector<Case> cases = {
        {"-o - into a pipe", "$Q split d.dem -o - | cat >got.pak", "",
         table + "Wrote standard output\n"},
        {"-o /dev/stdout into a pipe", "$Q split d.dem -o /dev/stdout | cat >got.pak", "",
         table + "Wrote standard output\n"},
        {"-o /dev/stdout into a file", "$Q split d.dem -o /dev/stdout >got.pak", "",
         table + "Wrote standard output\n"},
        {"-o FIFO", "cat fifo >got.pak & $Q split d.dem -o fifo; wait", table + "Wrote fifo\n", ""},
        {"demo - from a pipe", "cat d.dem | $Q split - -o got.pak", table + "Wrote got.pak\n", ""},
        {"demo - from a file", "$Q split - -o got.pak <d.dem", table + "Wrote got.pak\n", ""},
        {"both -", "cat d.dem | $Q split - -o - >got.pak", "", table + "Wrote standard output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "got.pak");
        Outcome run = Shell(c.line, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_TRUE(ReadFileBytes(dir / "got.pak") == ReadFileBytes(dir / "file.pak"));
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
    Outcome list = Shell("cat d.dem | $Q list -", dir.path());
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, table);
    Outcome json = Shell("$Q list --json - <d.dem", dir.path());
    EXPECT_EQ(json.out, Quorlan({"list", "--json", "d.dem"}, dir.path()).out);
}

// A demo on standard input fails as the same bytes in a file do, named
// "standard input"; nothing is written then, and no archive goes to a
// terminal or a demo is read from one.
TEST_F(Demos, AFailedWriteToStandardOutputFailsAndAClosedPipeStopsQuietly) {
    MakeDemo(dir / "d.dem", {"e1m1", "e1m2"});
    const std::string full = "quorlan: standard output: cannot write: No space left on device\n";
    // A FIFO whose only reader is gone: each write fails with EPIPE, as
    // SIGPIPE is ignored.
    const std::string closed = "mkfifo p && exec 4<>p 5>p 4<&- && trap '' PIPE && ";
    struct Case {
        std::string line;  // the command, the tool as $Q
        std::string err;   // all of standard error
        bool archive;      // x.pak is written
    };
    const std::vector<Case> cases = {
        {"$Q list d.dem >/dev/full", full, false},
        {"$Q list --json d.dem >/dev/full", full, false},
        {"$Q list d.dem d.dem --json >/dev/full", full, false},
        {"$Q split d.dem -o x.pak >/dev/full", full, true},
        {"$Q --help >/dev/full", full, false},
        {"$Q --version >/dev/full", full, false},
        {"$Q split --help >/dev/full", full, false},
        {"$Q list --help >/dev/full", full, false},
        {closed + "$Q list d.dem >&5", "", false},
        {closed + "$Q list --json d.dem >&5", "", false},
        {closed + "$Q split d.dem -o x.pak >&5", "", true},
        {closed + "$Q split d.dem -o - >&5", "", false},
        {closed + "$Q split d.dem -o /dev/stdout >&5", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome run = Shell(c.line, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(fs::exists(dir / "x.pak"), c.archive);
        std::error_code ignored;
        fs::remove(dir / "x.pak", ignored);
        fs::remove(dir / "p", ignored);
        EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"d.dem"});
    }
}

TEST_F(Demos, StandardInputFailsAsAFileWould) {
    const Bytes rec15 = ReadFileBytes(SharedDemo("rec15_play.dem"));
    WriteFileBytes(dir / "cut.dem", Bytes(rec15.begin(), rec15.begin() + 100000));
    WriteFileBytes(dir / "empty.dem", {});
    DemoBuilder malformed;
    malformed.Block().Nop();
    malformed.Block().Nop().Raw(60, {1, 2, 3});
    malformed.Block().Nop();
    WriteFileBytes(dir / "malformed.dem", malformed.Bytes());
    for (const char* name : {"cut.dem", "empty.dem", "malformed.dem"}) {
        SCOPED_TRACE(name);
        Outcome fromFile = Quorlan({"split", name, "-o", "pak0.pak"}, dir.path());
        Outcome fromPipe =
            Shell("cat " + std::string(name) + " | $Q split - -o pak0.pak", dir.path());
        EXPECT_EQ(fromPipe.status, 1);
        EXPECT_EQ(fromFile.status, 1);
        std::string reason = fromFile.err.substr(fromFile.err.find(": ", 9) + 2);
        EXPECT_EQ(fromPipe.err, "quorlan: standard input: " + reason);
        EXPECT_FALSE(fs::exists(dir / "pak0.pak"));
    }
    if (RunCommand("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) cannot give the tool a terminal here";
    const std::string q = Quote(QUORLAN_EXE), demo = Quote((dir / "cut.dem").string());
    std::string toTerminal = CommandOutput("script -qec " + Quote(q + " split " + demo + " -o -") +
                                           " /dev/null </dev/null");
    EXPECT_NE(
        toTerminal.find("quorlan: standard output: refusing to write an archive to a terminal"),
        std::string::npos)
        << toTerminal;
    std::string fromTerminal =
        CommandOutput("script -qec " + Quote(q + " list -") + " /dev/null </dev/null");
    EXPECT_NE(fromTerminal.find("quorlan: standard input: cannot read a demo from a terminal"),
              std::string::npos)
        << fromTerminal;
}

// The progress shown for a demo of unknown size counts the bytes read.
TEST_F(Demos, ProgressCountsBytesForStandardInput) {
    if (RunCommand("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) cannot give the tool a terminal here";
    std::string command =
        "cat " + Quote(Stitched().string()) + " | " + Quote(QUORLAN_EXE) + " list -";
    std::string shown = CommandOutput("script -qec " + Quote(command) + " /dev/null </dev/null");
    EXPECT_NE(shown.find("reading 1.0 MiB"), std::string::npos) << shown.substr(0, 300);
    EXPECT_EQ(shown.find("reading ["), std::string::npos);
    EXPECT_NE(shown.find("e1m31"), std::string::npos);
}

// ---------------------------------------------------------------- failures

TEST_F(Demos, FailuresGiveOneLineAndLeaveTheArchiveAlone) {
    const Bytes oldArchive = {'P', 'A', 'C', 'K', 12, 0, 0, 0, 0, 0, 0, 0};
    const Bytes rec15 = ReadFileBytes(SharedDemo("rec15_play.dem"));
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "out");
    const fs::path archive = dir / "out" / "pak0.pak";

    // A demo whose second block holds an undefined message code.
    DemoBuilder malformed;
    malformed.Block().Nop();
    malformed.Block().Nop().Raw(60, {1, 2, 3});
    malformed.Block().Nop();
    WriteFileBytes(dir / "in" / "malformed.dem", malformed.Bytes());
    const size_t badStart = malformed.BlockOffset(1), badEnd = malformed.BlockOffset(2);

    std::vector<LevelOptions> many;
    for (int i = 0; i < 1001; i++) {
        LevelOptions level;
        level.map = NumberedMap(i);
        level.frames = 0;
        many.push_back(level);
    }
    WriteFileBytes(dir / "in" / "many.dem", MakeOneGoDemo(many));
    for (LevelOptions& level : many) level.map = "e1m1";
    many.pop_back();
    WriteFileBytes(dir / "in" / "same.dem", MakeOneGoDemo(many));

    WriteFileBytes(dir / "in" / "empty.dem", {});
    const std::string text = "These are my notes on e1m1.\nNot a demo.\n";
    WriteFileBytes(dir / "in" / "notes.txt", Bytes(text.begin(), text.end()));
    WriteFileBytes(dir / "in" / "truncated.dem", Bytes(rec15.begin(), rec15.begin() + 100000));
    WriteFileBytes(dir / "in" / "good.dem", rec15);

    struct Case {
        const char* name;
        std::string demo;          // file name in "in"
        std::string target;        // archive argument
        std::string blamed;        // the file the line names
        std::string reason;        // what the line says about it
        const char* archiveState;  // "old", "none", "folder", "read-only"
    };
    const std::string in = (dir / "in").string() + "/";
    const std::string out = archive.string();
    const std::vector<Case> cases = {
        {"missing demo", "missing.dem", out, in + "missing.dem",
         "cannot open: No such file or directory", "old"},
        {"demo is a folder", "", out, in, "cannot open", "old"},
        {"empty file", "empty.dem", out, in + "empty.dem", "not a demo", "old"},
        {"text file", "notes.txt", out, in + "notes.txt", "malformed first line", "old"},
        {"truncated demo", "truncated.dem", out, in + "truncated.dem", "truncated", "old"},
        {"malformed block", "malformed.dem", out, in + "malformed.dem",
         "malformed block at byte offset ", "old"},
        {"too many levels", "many.dem", out, in + "many.dem", "too many levels", "old"},
        {"no unique name", "same.dem", out, in + "same.dem", "no unique demo name", "old"},
        {"read-only archive", "good.dem", out, out, "cannot write the archive: Permission denied",
         "read-only"},
        {"missing folder", "good.dem", (dir / "nowhere" / "pak0.pak").string(),
         (dir / "nowhere" / "pak0.pak").string(),
         "cannot write the archive: No such file or directory", "none"},
        {"archive is a folder", "good.dem", out, out, "is a folder, not an archive file", "folder"},
        {"archive is the demo", "good.dem", in + "good.dem", in + "good.dem", "refusing", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(archive, ignored);
        std::string state = c.archiveState;
        if (state == "old" || state == "read-only") WriteFileBytes(archive, oldArchive);
        if (state == "read-only")
            fs::permissions(archive, fs::perms::owner_read | fs::perms::group_read);
        if (state == "folder") fs::create_directory(archive);

        Outcome run = Quorlan({"split", in + c.demo, "-o", c.target}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        std::string head = "quorlan: " + c.blamed + ": ";
        EXPECT_EQ(run.err.rfind(head, 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason, head.size()), std::string::npos) << run.err;

        if (state == "old" || state == "read-only") {
            EXPECT_EQ(ReadFileBytes(archive), oldArchive);
        }
        if (state == "folder") {
            EXPECT_TRUE(fs::is_empty(archive));
        }
        std::vector<std::string> left;
        for (const auto& f : fs::directory_iterator(dir / "out"))
            left.push_back(f.path().filename());
        EXPECT_EQ(left, state == "none" ? std::vector<std::string>{}
                                        : std::vector<std::string>{"pak0.pak"});
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_EQ(ReadFileBytes(dir / "in" / "good.dem"), rec15);

        if (std::string(c.name) == "malformed block") {
            // The offset given lies in the block that is malformed.
            size_t at = std::stoul(run.err.substr(run.err.find(c.reason) + c.reason.size()));
            EXPECT_GE(at, badStart);
            EXPECT_LE(at, badEnd);
        }
    }

    // The same failures from list, which writes nothing at all.
    Outcome list = Quorlan({"list", in + "notes.txt"}, dir.path());
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(Lines(list.err).size(), 1u);
    EXPECT_NE(list.err.find("malformed first line"), std::string::npos);
}

// ---------------------------------------------------------------- several demos

// The blocks of a level demo as framed on disk.
std::vector<RawBlock> LevelBlocks(const PakEntry& entry) {
    std::string firstLine;
    std::vector<RawBlock> blocks;
    EXPECT_TRUE(RawBlocks(entry.data, &firstLine, &blocks)) << entry.name;
    EXPECT_EQ(firstLine, "-1\n") << entry.name;
    return blocks;
}

TEST_F(Demos, EveryLevelKeepsTheFirstLineOfItsOwnDemo) {
    // A CD track forced when recording, none, an odd spelling quakespasm
    // reads, and one it refuses (which becomes -1), in one archive and in a
    // folder alike.
    const char* const lines[] = {"2", "-1", " +7", "3\r"};
    const char* const expected[] = {"2\n", "-1\n", " +7\n", "-1\n"};
    std::vector<std::string> args = {"split"};
    for (int i = 0; i < 4; i++) {
        std::string name = "p" + std::to_string(i) + ".dem";
        WriteFileBytes(dir / name,
                       MakeOneGoDemo(LevelsForMaps({"e1m1", "e1m2"}), nullptr, nullptr, lines[i]));
        args.push_back(name);
    }
    for (const std::vector<std::string>& target :
         {std::vector<std::string>{"-o", "c.pak"}, std::vector<std::string>{"--dir", "levels"}}) {
        std::vector<std::string> run = args;
        run.insert(run.end(), target.begin(), target.end());
        run.push_back("-q");
        Outcome outcome = Quorlan(run, dir.path());
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    std::vector<PakEntry> entries = ReadPak(dir / "c.pak");
    ASSERT_EQ(entries.size(), 8u);
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(entries[i].name);
        std::string firstLine;
        std::vector<RawBlock> blocks;
        ASSERT_TRUE(RawBlocks(entries[i].data, &firstLine, &blocks));
        EXPECT_EQ(firstLine, expected[i / 2]);
        EXPECT_TRUE(ReadFileBytes(dir / "levels" / entries[i].name) == entries[i].data);
    }
}

// The values of one key in a JSON level list, in order: the text of each
// (a number, "null", or a string with its quotes).
std::vector<std::string> JsonValues(const std::string& json, const std::string& name) {
    std::vector<std::string> values;
    const std::string key = "\"" + name + "\":";
    std::string compact = CompactJson(json);
    for (size_t at = compact.find(key); at != std::string::npos; at = compact.find(key, at + 1)) {
        size_t from = at + key.size();
        size_t to = compact[from] == '"' ? compact.find('"', from + 1) + 1
                                         : compact.find_first_of(",}", from);
        values.push_back(compact.substr(from, to - from));
    }
    return values;
}

// The level table's Total line is the sum of the JSON rows whose finish is
// not null, over several demos; -q changes nothing of the table; the JSON
// rows carry the finish, the counts and the player (null where unknown).
TEST_F(Demos, TheTotalLineIsTheSumOfTheJsonRows) {
    std::vector<LevelOptions> first = LevelsForMaps({"e1m1", "e1m2", "e1m2"});
    first[1].announcedTime.reset();  // died: no intermission
    WriteFileBytes(dir / "a.dem", MakeOneGoDemo(first));
    LevelOptions red;
    red.map = "e1m3";
    red.frames = 0;
    red.player = "\xf2\xe5\xe4";  // "red" in Quake's coloured characters
    red.events = {{LevelEvent::kStat, 12, 40}, {LevelEvent::kKilled}, {LevelEvent::kIntermission}};
    LevelOptions unnamed = red;
    unnamed.map = "e1m4";
    unnamed.events = {{LevelEvent::kView, 0, 9}};
    WriteFileBytes(dir / "b.dem", MakeOneGoDemo({red, unnamed}));

    Outcome table = Quorlan({"list", "a.dem", "b.dem"}, dir.path());
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(Quorlan({"list", "-q", "a.dem", "b.dem"}, dir.path()).out, table.out);
    Outcome json = Quorlan({"list", "--json", "a.dem", "b.dem"}, dir.path());
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> finishes = JsonValues(json.out, "finish");
    std::vector<std::string> kills = JsonValues(json.out, "kills");
    std::vector<std::string> totalKills = JsonValues(json.out, "total_kills");
    std::vector<std::string> secrets = JsonValues(json.out, "secrets");
    std::vector<std::string> totalSecrets = JsonValues(json.out, "total_secrets");
    std::vector<std::string> players = JsonValues(json.out, "player");
    ASSERT_EQ(finishes.size(), 5u) << json.out;
    ASSERT_EQ(players.size(), 5u) << json.out;
    EXPECT_EQ(finishes[1], "null");
    EXPECT_EQ(finishes[4], "null");
    EXPECT_EQ(finishes[3], "2.500");
    EXPECT_EQ(kills[3], "1");
    EXPECT_EQ(totalKills[3], "40");
    EXPECT_EQ(secrets[3], "null");
    EXPECT_EQ(players[0], "\"player\"");
    EXPECT_EQ(players[3], "\"red\"");
    EXPECT_EQ(players[4], "null");
    long long levels = 0, ms = 0, sums[4] = {};
    for (size_t i = 0; i < finishes.size(); i++) {
        if (finishes[i] == "null") continue;
        levels++;
        ms += std::llround(std::stod(finishes[i]) * 1000);
        const std::vector<std::string>* counts[4] = {&kills, &totalKills, &secrets, &totalSecrets};
        for (int k = 0; k < 4; k++)
            if ((*counts[k])[i] != "null") sums[k] += std::stoll((*counts[k])[i]);
    }
    EXPECT_EQ(levels, 3);
    char finish[32];
    std::snprintf(finish, sizeof finish, "%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60,
                  ms % 1000);
    std::vector<std::vector<std::string>> rows = TableRows(table.out);
    ASSERT_EQ(rows.size(), 7u) << table.out;
    EXPECT_EQ(rows.back(),
              (std::vector<std::string>{"Total", std::to_string(levels), "levels", finish,
                                        std::to_string(sums[0]) + "/" + std::to_string(sums[1]),
                                        std::to_string(sums[2]) + "/" + std::to_string(sums[3])}))
        << table.out;
}

TEST_F(Demos, SeveralDemosMakeOneArchiveWithOneChain) {
    MakeDemo(dir / "a.dem", {"e1m1", "e1m2"});
    MakeDemo(dir / "b.dem", {"e1m1", "e1m3"});
    Outcome run = Quorlan({"split", "a.dem", "b.dem", "-o", "c.pak", "-q"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<PakEntry> entries = ReadPak(dir / "c.pak");
    ASSERT_EQ(Names(entries),
              (std::vector<std::string>{"e1m1.dem", "e1m2.dem", "e1m11.dem", "e1m3.dem"}));
    // Within each demo the levels chain by its reconnects, as one demo's do.
    CheckLevelDemo(entries[0], "e1m2", false);
    CheckLevelDemo(entries[2], "e1m3", false);
    CheckLevelDemo(entries[3], "", true);
    // The first demo's last level ends with the recording's stop: its
    // disconnect block makes way for one holding only the hand-over, then
    // the closing disconnect.
    std::vector<RawBlock> handOver = LevelBlocks(entries[1]);
    ASSERT_GE(handOver.size(), 4u);
    EXPECT_EQ(handOver[handOver.size() - 2].body, StuffBody("playdemo e1m11\n"));
    EXPECT_EQ(handOver.back().body, Bytes{(uint8_t)kSvcDisconnect});
    EXPECT_NE(handOver[handOver.size() - 3].body, Bytes{(uint8_t)kSvcDisconnect});
    const Bytes playdemo = {'p', 'l', 'a', 'y', 'd', 'e', 'm', 'o'};
    for (size_t i = 0; i + 2 < handOver.size(); i++)
        EXPECT_EQ(std::search(handOver[i].body.begin(), handOver[i].body.end(), playdemo.begin(),
                              playdemo.end()),
                  handOver[i].body.end())
            << "block " << i;

    // The table and the JSON name each level's demo file; the rows are
    // those of the archive.
    std::vector<std::vector<std::string>> rows = TableRows(run.out);
    ASSERT_EQ(rows.size(), 7u) << run.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Map", "Demo", "name", "Time", "Length", "Finish",
                                                 "Kills", "Secrets", "File"}));
    const char* files[] = {"a.dem", "a.dem", "b.dem", "b.dem"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(rows[i + 1][1] + ".dem", entries[i].name);
        EXPECT_EQ(rows[i + 1].back(), files[i]);
    }
    EXPECT_EQ(rows[5][0], "Total");
    EXPECT_EQ(rows[6], (std::vector<std::string>{"Wrote", "c.pak"}));
    Outcome list = Quorlan({"list", "a.dem", "b.dem"}, dir.path());
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out + "Wrote c.pak\n", run.out);
    Outcome json = Quorlan({"list", "a.dem", "b.dem", "--json"}, dir.path());
    std::string compact = CompactJson(json.out);
    EXPECT_NE(
        compact.find("\"demo\":\"e1m11\",\"time\":\"" + StitchedLevelTime(0) + "\",\"length\":"),
        std::string::npos)
        << json.out;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '{'), 4) << json.out;
    EXPECT_NE(compact.find("\"file\":\"a.dem\"},{\"map\":\"e1m1\",\"demo\":\"e1m11\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(compact.find("\"file\":\"b.dem\"}]"), std::string::npos) << json.out;

    // Standard input may stand for one of them: the same archive.
    Outcome piped = Shell("$Q split a.dem - -o p.pak -q <b.dem", dir.path());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadFileBytes(dir / "p.pak"), ReadFileBytes(dir / "c.pak"));
}

TEST_F(Demos, ADemoWithoutALevelFailsAndWritesNothing) {
    // A vkQuake recording stopped before its level loaded holds its first
    // line and the lone "cmd pext" block; a file may hold the first line only.
    const Bytes vkquake = ReadFileBytes(SharedDemo("vkq_pair666_fte.dem"));
    std::string firstLine;
    std::vector<RawBlock> blocks;
    ASSERT_TRUE(RawBlocks(vkquake, &firstLine, &blocks));
    ASSERT_EQ(blocks.at(0).body, Bytes({9, 'c', 'm', 'd', ' ', 'p', 'e', 'x', 't', '\n', 0}));
    size_t pextEnd = firstLine.size() + 16 + blocks[0].body.size();
    WriteFileBytes(dir / "pext.dem", Bytes(vkquake.begin(), vkquake.begin() + pextEnd));
    WriteFileBytes(dir / "line.dem", {'-', '1', '\n'});
    WriteFileBytes(dir / "frames.dem", MakeFrameBlocksDemo(3));
    // Frames, then a block whose length runs past the end.
    Bytes damaged = MakeFrameBlocksDemo(3);
    damaged.insert(damaged.end(), {0xFF, 0, 0, 0, 0, 0});
    WriteFileBytes(dir / "damaged.dem", damaged);
    MakeDemo(dir / "a.dem", {"e1m1", "e1m2"});
    ASSERT_EQ(Quorlan({"split", "a.dem"}, dir.path()).status, 0);
    const Bytes oldArchive = ReadFileBytes(dir / "pak0.pak");

    struct Case {
        std::string args;    // after "$Q", with X for the demo
        std::string blamed;  // the file the line names
        std::string reason;
    };
    const std::string none = "no level found (no server-info block)";
    const std::vector<Case> cases = {
        {"split X", "X", none},
        {"split X -o pak0.pak --force", "X", none},
        {"split X --dir levels", "X", none},
        {"split X --salvage", "X", none},
        {"list X", "X", none},
        {"list --json X", "X", none},
        {"split a.dem X", "X", none},
        {"list a.dem X --json", "X", none},
        {"split - <X", "standard input", none},
    };
    for (const char* demo : {"pext.dem", "line.dem", "frames.dem"}) {
        for (const Case& c : cases) {
            std::string line = "$Q " + c.args;
            line.replace(line.find('X'), 1, demo);
            SCOPED_TRACE(line);
            Outcome run = Shell(line, dir.path());
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            std::string blamed = c.blamed == "X" ? demo : c.blamed;
            EXPECT_EQ(run.err, "quorlan: " + blamed + ": " + c.reason + "\n");
            EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), oldArchive);
            EXPECT_FALSE(fs::exists(dir / "levels"));
            EXPECT_EQ(FolderNames(dir.path()),
                      (std::vector<std::string>{"a.dem", "damaged.dem", "frames.dem", "line.dem",
                                                "pak0.pak", "pext.dem"}));
        }
    }
    // Salvaging a demo with no level in front of its damage fails as well.
    Outcome salvaged = Quorlan({"split", "damaged.dem", "--salvage"}, dir.path());
    EXPECT_EQ(salvaged.status, 1);
    EXPECT_EQ(salvaged.err.rfind("quorlan: damaged.dem: truncated demo", 0), 0u) << salvaged.err;
    EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), oldArchive);
}

TEST_F(Demos, AFailingDemoAmongSeveralIsNamedAndNothingIsWritten) {
    MakeDemo(dir / "a.dem", {"e1m1", "e1m2"});
    MakeDemo(dir / "b.dem", {"e1m3"});
    const Bytes good = ReadFileBytes(dir / "b.dem");
    WriteFileBytes(dir / "cut.dem", Bytes(good.begin(), good.begin() + good.size() / 2));
    struct Case {
        const char* name;
        std::string line;    // the command, the tool as $Q
        std::string blamed;  // the file the failure line names
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"second truncated", "$Q split a.dem cut.dem -o out.pak", "cut.dem", "truncated demo"},
        {"first missing", "$Q split gone.dem a.dem -o out.pak", "gone.dem", "cannot open"},
        {"last missing", "$Q split a.dem b.dem gone.dem --dir levels", "gone.dem", "cannot open"},
        {"folder fails", "$Q split a.dem cut.dem b.dem --dir levels", "cut.dem", "truncated demo"},
        {"standard input", "$Q split a.dem - b.dem -o out.pak <cut.dem", "standard input",
         "truncated demo"},
        {"listed", "$Q list b.dem a.dem cut.dem --json", "cut.dem", "truncated demo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Shell(c.line, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("quorlan: " + c.blamed + ": " + c.reason, 0), 0u) << run.err;
        EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"a.dem", "b.dem", "cut.dem"}));
    }
}

TEST_F(Demos, DirWritesTheArchivesEntriesAsFilesAllOrNothing) {
    MakeDemo(dir / "a.dem", {"e1m1", "e1m2"});
    MakeDemo(dir / "b.dem", {"e1m1"});
    ASSERT_EQ(Quorlan({"split", "a.dem", "b.dem", "-o", "c.pak"}, dir.path()).status, 0);
    Outcome run = Quorlan({"split", "a.dem", "b.dem", "--dir", "levels/run"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Lines(run.out).back(), "Wrote levels/run");
    std::vector<std::string> names;
    for (const PakEntry& entry : ReadPak(dir / "c.pak")) {
        names.push_back(entry.name);
        EXPECT_EQ(ReadFileBytes(dir / "levels" / "run" / entry.name), entry.data) << entry.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FolderNames(dir / "levels" / "run"), names);

    // The player's own recordings beside them, one of them in the way of a
    // level's name: the run fails naming it and leaves the folder as it was.
    fs::create_directory(dir / "mine");
    const std::string own = "my own recording\n";
    WriteFileBytes(dir / "mine" / "old.dem", Bytes(own.begin(), own.end()));
    WriteFileBytes(dir / "mine" / "e1m2.dem", Bytes(own.begin(), own.end()));
    Outcome inTheWay = Quorlan({"split", "a.dem", "b.dem", "--dir", "mine"}, dir.path());
    EXPECT_EQ(inTheWay.status, 1);
    EXPECT_EQ(inTheWay.out, "");
    EXPECT_EQ(inTheWay.err,
              "quorlan: mine/e1m2.dem: already exists; not replaced (--force replaces it)\n");
    EXPECT_EQ(FolderNames(dir / "mine"), (std::vector<std::string>{"e1m2.dem", "old.dem"}));
    EXPECT_EQ(ReadFileBytes(dir / "mine" / "e1m2.dem"), Bytes(own.begin(), own.end()));

    // A second demo that fails leaves it as it was too, and a folder the run
    // made goes again.
    WriteFileBytes(dir / "bad.dem", {'x'});
    fs::remove(dir / "mine" / "e1m2.dem");
    for (const char* folder : {"mine", "new/deeper"}) {
        SCOPED_TRACE(folder);
        Outcome failed = Quorlan({"split", "a.dem", "bad.dem", "--dir", folder}, dir.path());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err.rfind("quorlan: bad.dem: ", 0), 0u) << failed.err;
    }
    EXPECT_EQ(FolderNames(dir / "mine"), std::vector<std::string>{"old.dem"});
    EXPECT_FALSE(fs::exists(dir / "new"));

    // --force replaces what is in the way.
    WriteFileBytes(dir / "mine" / "e1m2.dem", Bytes(own.begin(), own.end()));
    Outcome forced = Quorlan({"split", "a.dem", "b.dem", "--dir", "mine", "--force"}, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ReadFileBytes(dir / "mine" / "e1m2.dem"),
              ReadFileBytes(dir / "levels" / "run" / "e1m2.dem"));
    EXPECT_EQ(FolderNames(dir / "mine"),
              (std::vector<std::string>{"e1m1.dem", "e1m11.dem", "e1m2.dem", "old.dem"}));
}

TEST_F(Demos, NamesStayUniqueWhereCaseIsIgnoredAndWindowsDevicesAreAvoided) {
    // Each level's file must survive a file system that ignores case, and
    // Windows, where "con.dem" is the console.
    MakeDemo(dir / "a.dem", {"e1m1", "E1M1", "con", "e1m2"});
    MakeDemo(dir / "b.dem", {"Com1", "E1M2"});
    const std::vector<std::string> names = {"e1m1", "E1M11", "con1", "e1m2", "Com11", "E1M21"};
    Outcome run = Quorlan({"split", "a.dem", "b.dem", "-o", "c.pak"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> entries;
    for (const std::string& name : names) entries.push_back(name + ".dem");
    std::vector<PakEntry> pak = ReadPak(dir / "c.pak");
    EXPECT_EQ(Names(pak), entries);
    Outcome folder = Quorlan({"split", "a.dem", "b.dem", "--dir", "levels"}, dir.path());
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.out, run.out.substr(0, run.out.rfind("Wrote")) + "Wrote levels\n");
    for (const PakEntry& entry : pak)
        EXPECT_EQ(ReadFileBytes(dir / "levels" / entry.name), entry.data) << entry.name;
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(FolderNames(dir / "levels"), entries);
}

TEST_F(Demos, AFolderAsTheArchiveFailsBeforeAnyDemoIsRead) {
    MakeDemo(dir / "d.dem", {"e1m1"});
    fs::create_directory(dir / "adir");
    WriteFileBytes(dir / "adir" / "keep.txt", {'k'});
    fs::create_directory(dir / "emptydir");
    struct Case {
        std::string line;  // the command, the tool as $Q
        std::string err;
    };
    const std::string folder = ": is a folder, not an archive file (name a file in it, such as ";
    const std::vector<Case> cases = {
        {"$Q split d.dem -o adir", "quorlan: adir" + folder + "adir/pak0.pak)\n"},
        {"$Q split d.dem -o emptydir/", "quorlan: emptydir/" + folder + "emptydir/pak0.pak)\n"},
        {"$Q split d.dem -o emptydir --force",
         "quorlan: emptydir" + folder + "emptydir/pak0.pak)\n"},
        // Before any demo is read: a missing one is not reached, nor is the
        // end of standard input awaited.
        {"$Q split gone.dem -o adir/", "quorlan: adir/" + folder + "adir/pak0.pak)\n"},
        {"sleep 5 | $Q split - -o adir & sleep 1; kill $! 2>/dev/null; wait $!",
         "quorlan: adir" + folder + "adir/pak0.pak)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome run = Shell(c.line, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(FolderNames(dir / "adir"), std::vector<std::string>{"keep.txt"});
        EXPECT_TRUE(fs::is_empty(dir / "emptydir"));
        EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"adir", "d.dem", "emptydir"}));
    }
}

TEST_F(Demos, AReplacedArchiveKeepsItsPermissions) {
    MakeDemo(dir / "d.dem", {"e1m1"});
    ASSERT_EQ(Quorlan({"split", "d.dem", "-o", "new.pak"}, dir.path()).status, 0);
    const Bytes archive = ReadFileBytes(dir / "new.pak");
    struct Case {
        const char* what;
        Bytes old;  // the file there before
        bool force;
    };
    const std::vector<Case> cases = {
        {"an archive of demos", archive, false},
        {"game data", {'b', 'i', 'n', 'd'}, true},
    };
    for (const Case& c : cases) {
        for (mode_t mode : {0600, 0640, 0604}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(mode));
            WriteFileBytes(dir / "pak0.pak", c.old);
            ASSERT_EQ(chmod((dir / "pak0.pak").c_str(), mode), 0);
            std::vector<std::string> args = {"split", "d.dem"};
            if (c.force) args.push_back("--force");
            Outcome run = Quorlan(args, dir.path());
            EXPECT_EQ(run.status, 0) << run.err;
            struct stat info;
            ASSERT_EQ(stat((dir / "pak0.pak").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, mode);
            EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), archive);
        }
    }
}

// A pack archive holding entries of the given names, each with a few bytes.
Bytes PakOf(const std::vector<std::string>& names) {
    Bytes data = {'P', 'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes directory;
    for (const std::string& name : names) {
        Bytes entry(64, 0);
        std::copy(name.begin(), name.end(), entry.begin());
        uint32_t offset = (uint32_t)data.size(), size = 3;
        for (int i = 0; i < 4; i++) entry[56 + i] = (uint8_t)(offset >> (8 * i));
        for (int i = 0; i < 4; i++) entry[60 + i] = (uint8_t)(size >> (8 * i));
        data.insert(data.end(), {'a', 'b', 'c'});
        directory.insert(directory.end(), entry.begin(), entry.end());
    }
    uint32_t at = (uint32_t)data.size(), length = (uint32_t)directory.size();
    for (int i = 0; i < 4; i++) data[4 + i] = (uint8_t)(at >> (8 * i));
    for (int i = 0; i < 4; i++) data[8 + i] = (uint8_t)(length >> (8 * i));
    data.insert(data.end(), directory.begin(), directory.end());
    return data;
}

TEST_F(Demos, GameDataIsNeverReplacedUnlessForced) {
    MakeDemo(dir / "d.dem", {"e1m1"});
    ASSERT_EQ(Quorlan({"split", "d.dem", "-o", "fresh.pak"}, dir.path()).status, 0);
    const Bytes fresh = ReadFileBytes(dir / "fresh.pak");
    const std::string text = "bind x quit\n";
    Bytes damaged = PakOf({"e1m1.dem"});
    damaged[8] = 0x7f;  // a directory past the end
    const std::string keep = "; not replaced (--force replaces it)\n";
    struct Case {
        const char* name;
        Bytes before;
        std::string line;  // the refusal line after "quorlan: pak0.pak: "; empty: replaced
    };
    const std::vector<Case> cases = {
        {"game pak", PakOf({"sound/a.wav", "progs.dat", "maps/e1m1.bsp", "e1m1.dem"}),
         "holds game data (progs.dat and 3 more entries)" + keep},
        {"one entry", PakOf({"gfx.wad"}), "holds game data (gfx.wad)" + keep},
        {"text file", Bytes(text.begin(), text.end()), "not a pack archive of demos" + keep},
        {"damaged pak", damaged, "damaged pack archive" + keep},
        {"demos", PakOf({"e1m1.dem", "START.DEM", "x.Dem"}), ""},
        {"empty pak", PakOf({}), ""},
        {"empty file", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir / "pak0.pak", c.before);
        Outcome run = Quorlan({"split", "d.dem"}, dir.path());
        if (c.line.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), fresh);
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "quorlan: pak0.pak: " + c.line);
        EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), c.before);
        // Refused before any demo is read: a demo that is not there does
        // not change the line.
        EXPECT_EQ(Quorlan({"split", "gone.dem"}, dir.path()).err, run.err);
        Outcome forced = Quorlan({"split", "d.dem", "--force"}, dir.path());
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), fresh);
    }
    EXPECT_EQ(FolderNames(dir.path()),
              (std::vector<std::string>{"d.dem", "fresh.pak", "pak0.pak"}));
}

TEST_F(Demos, AbsurdLengthsShowAsDashAndNull) {
    // One level whose clock jumps by 2.3e37 s (a damaged demo), one of
    // 1,000,000 s, and one just under it.
    DemoBuilder demo;
    const std::vector<std::string> models = {"", "maps/e1m1.bsp"};
    const float spans[] = {2.3e37f, 1000000.0f, 999999.0f};
    for (float span : spans) {
        demo.Block().ServerInfo("level", models, {""});
        demo.Block().Time(1.0f);
        demo.Block().Time(1.0f + span);
    }
    demo.Block().Disconnect();
    WriteFileBytes(dir / "long.dem", demo.Bytes());
    Outcome table = Quorlan({"list", "long.dem"}, dir.path());
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::vector<std::string>> rows = TableRows(table.out);
    ASSERT_EQ(rows.size(), 5u) << table.out;
    // The length: the fourth cell from the end (the map name is empty).
    EXPECT_EQ(rows[1][rows[1].size() - 4], "-");
    EXPECT_EQ(rows[2][rows[2].size() - 4], "-");
    EXPECT_EQ(rows[3][rows[3].size() - 4], "16666:39.0") << table.out;
    Outcome json = Quorlan({"list", "long.dem", "--json"}, dir.path());
    std::string compact = CompactJson(json.out);
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '{'), 3) << json.out;
    size_t first = compact.find("\"length\":null,");
    EXPECT_NE(first, std::string::npos) << json.out;
    EXPECT_NE(compact.find("\"length\":null,", first + 1), std::string::npos) << json.out;
    EXPECT_NE(compact.find("\"length\":999999.000,"), std::string::npos) << json.out;
}

}  // namespace
