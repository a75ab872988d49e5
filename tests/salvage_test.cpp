// Salvaging damaged recordings (--salvage): real recordings cut short, cut
// inside a block's header, its messages or a level's server-info block,
// zero-filled behind their end, or with a block's length overwritten give
// every level in front of the damaged block, the last one ending where that
// block starts, and exactly the archive that the recording cut there gives.
// The tool says where the damage lies in one warning line; without the
// option it fails as before, adding that salvaging would help, and writes
// nothing. Damage in front of every level start, and a protocol the reader
// refuses, stay failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_shell.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- demo bytes

uint32_t GetLE32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

void PutLE32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(value >> (8 * i));
}

// Where every whole block of a demo file starts, read from the length fields.
std::vector<size_t> BlockStarts(const Bytes& demo) {
    std::vector<size_t> starts;
    size_t at = (size_t)(std::find(demo.begin(), demo.end(), '\n') - demo.begin()) + 1;
    while (at + 16 <= demo.size()) {
        size_t next = at + 16 + GetLE32(&demo[at]);
        if (next > demo.size()) break;
        starts.push_back(at);
        at = next;
    }
    return starts;
}

// Where each level starts: a block whose first message is the version print
// and whose second is the server-info, as in every real recording.
std::vector<size_t> LevelStarts(const Bytes& demo) {
    std::vector<size_t> starts;
    for (size_t at : BlockStarts(demo)) {
        const uint8_t* m = &demo[at + 16];
        const uint8_t* end = m + GetLE32(&demo[at]);
        if (m == end || m[0] != kSvcPrint) continue;
        const uint8_t* zero = (const uint8_t*)std::memchr(m + 1, 0, (size_t)(end - m - 1));
        if (zero && zero + 1 < end && zero[1] == kSvcServerInfo) starts.push_back(at);
    }
    return starts;
}

// The block that starts the given number of blocks after level level's start.
size_t BlockInLevel(const Bytes& demo, int level, int blocks) {
    std::vector<size_t> starts = BlockStarts(demo);
    size_t levelStart = LevelStarts(demo).at(level);
    size_t index = (size_t)(std::find(starts.begin(), starts.end(), levelStart) - starts.begin());
    return starts.at(index + blocks);
}

Bytes Cut(const Bytes& demo, size_t size) {
    return Bytes(demo.begin(), demo.begin() + (ptrdiff_t)size);
}

// ---------------------------------------------------------------- converting

// What converting demo bytes in one pass, the archive going to memory, came to.
struct Converted {
    OnePassResult result;
    std::vector<std::string> names;  // the levels' demo names
    Bytes archive;                   // empty when none was made
};

Converted Convert(const Bytes& demo, bool salvage) {
    Converted out;
    SegmentTable* segments = CreateSegmentTable();
    MemoryArchive archive;
    OutStream stream;
    archive.stream = &stream;
    EXPECT_TRUE(OpenOutSink(&stream, MemorySink, &archive, 4096));
    ArchiveTarget target;
    target.stream = &stream;
    InStream input;
    OpenInMemory(&input, demo.data(), demo.size());
    int count = 0;
    ConvertDemoStream(&input, &target, segments, &count, nullptr, nullptr, &out.result, salvage);
    CloseIn(&input);
    EXPECT_TRUE(CloseOut(&stream));
    for (int i = 0; i < count; i++) out.names.push_back(segments->entries[i].demoName);
    out.archive = archive.bytes;
    DestroySegmentTable(segments, count);
    return out;
}

// ---------------------------------------------------------------- the tool

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs quorlan with arguments (already quoted), without standard input
// unless input names a file for it.
ToolRun RunTool(const std::string& arguments, const std::string& input = "/dev/null") {
    TempDir logs;
    fs::path out = logs / "out", err = logs / "err";
    ToolRun run;
    run.status = RunCommand(Quote(QUORLAN_EXE) + " " + arguments + " <" + Quote(input) + " >" +
                            Quote(out.string()) + " 2>" + Quote(err.string()));
    Bytes o = ReadFileBytes(out), e = ReadFileBytes(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
}

// The warning line for a demo salvaged up to the block at damagedAt.
std::string Warning(const std::string& file, size_t damagedAt, bool endsInside,
                    const std::vector<std::string>& names) {
    std::string kept =
        names.size() == 1 ? "salvaged 1 level (" + names.back() + "), ending at the damage"
                          : "salvaged " + std::to_string(names.size()) + " levels, the last one (" +
                                names.back() + ") ending at the damage";
    return "quorlan: " + file + ": damaged at byte offset " + std::to_string(damagedAt) + " (" +
           (endsInside ? "the file ends inside a block" : "malformed block") + "); " + kept + "\n";
}

// ---------------------------------------------------------------- the cases

// A real recording, damaged.
struct DamageCase {
    const char* name;
    const char* recording;               // in ../shared/data
    std::vector<std::string> demoNames;  // of the whole recording's levels
    // Damages the recording; damagedAt receives where the first damaged block
    // starts, or the size of a recording that is still whole.
    std::function<Bytes(const Bytes& recording, size_t* damagedAt)> damage;
    bool damaged;
    bool endsInside;  // the file ends inside the damaged block
};

void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.recording << " " << c.name;
}

const std::vector<std::string> kRec15 = {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"};
const std::vector<std::string> kSample999 = {"e1m1", "e1m2", "e1m21", "e1m3"};

// Cuts the recording at an offset from a block's start.
std::function<Bytes(const Bytes&, size_t*)> CutInBlock(int level, int blocks, size_t into) {
    return [=](const Bytes& demo, size_t* damagedAt) {
        size_t block = BlockInLevel(demo, level, blocks);
        *damagedAt = block;
        return Cut(demo, block + into);
    };
}

// Cuts the recording halfway into a block's messages.
std::function<Bytes(const Bytes&, size_t*)> CutInMessages(int level, int blocks) {
    return [=](const Bytes& demo, size_t* damagedAt) {
        size_t block = BlockInLevel(demo, level, blocks);
        *damagedAt = block;
        return Cut(demo, block + 16 + GetLE32(&demo[block]) / 2);
    };
}

// Overwrites a block's length field with length(its own length).
std::function<Bytes(const Bytes&, size_t*)> NewLength(int level, int blocks,
                                                      std::function<uint32_t(uint32_t)> length) {
    return [=](const Bytes& demo, size_t* damagedAt) {
        size_t block = BlockInLevel(demo, level, blocks);
        *damagedAt = block;
        Bytes damaged = demo;
        PutLE32(&damaged[block], length(GetLE32(&demo[block])));
        return damaged;
    };
}

Bytes ZeroFilled(const Bytes& demo, size_t* damagedAt) {
    *damagedAt = demo.size();
    Bytes damaged = demo;
    damaged.resize(demo.size() + 65536, 0);
    return damaged;
}

std::vector<DamageCase> Cases() {
    std::vector<DamageCase> cases;
    const std::pair<const char*, std::vector<std::string>> recordings[] = {
        {"rec15_play.dem", kRec15}, {"sample999_3levels.dem", kSample999}};
    for (const auto& recording : recordings) {
        const char* name = recording.first;
        const std::vector<std::string>& names = recording.second;
        auto add = [&](const char* what, std::function<Bytes(const Bytes&, size_t*)> damage,
                       bool damaged, bool endsInside) {
            cases.push_back({what, name, names, damage, damaged, endsInside});
        };
        add("block_boundary", CutInBlock(2, 5, 0), false, false);
        add("length_field", CutInBlock(2, 5, 2), true, true);
        add("view_angles", CutInBlock(2, 5, 9), true, true);
        add("messages", CutInMessages(2, 5), true, true);
        add("last_level_messages", CutInMessages((int)names.size() - 1, 3), true, true);
        // The next level's first block is lost: the level before it is whole.
        add("server_info_block", CutInMessages(3, 0), true, true);
        add("zero_filled", ZeroFilled, true, false);
        add("impossible_length", NewLength(1, 7, [](uint32_t) { return 65537u; }), true, false);
        add("zero_length", NewLength(1, 7, [](uint32_t) { return 0u; }), true, false);
        // The block's last message then runs past its end.
        add("short_length", NewLength(2, 4, [](uint32_t n) { return n - 1; }), true, false);
        add(
            "whole",
            [](const Bytes& demo, size_t* at) {
                *at = demo.size();
                return demo;
            },
            false, false);
    }
    return cases;
}

class SalvageReal : public ::testing::TestWithParam<DamageCase> {};

// Converting in one pass: the levels in front of the damaged block, the
// reported block start, and the archive of the recording cut there.
TEST_P(SalvageReal, ConvertsWhatLiesBeforeTheDamage) {
    const DamageCase& c = GetParam();
    Bytes recording = ReadFileBytes(RealDemo(c.recording));
    if (recording.empty()) GTEST_SKIP() << RealDemo(c.recording) << " is not there";
    size_t damagedAt = 0;
    Bytes damaged = c.damage(recording, &damagedAt);
    std::vector<size_t> starts = LevelStarts(recording);
    ASSERT_EQ(starts.size(), c.demoNames.size());
    size_t levels =
        (size_t)(std::lower_bound(starts.begin(), starts.end(), damagedAt) - starts.begin());
    std::vector<std::string> names(c.demoNames.begin(), c.demoNames.begin() + (ptrdiff_t)levels);

    Converted salvaged = Convert(damaged, true);
    EXPECT_EQ(salvaged.result.read, ReadResult::Ok);
    ASSERT_EQ(salvaged.result.salvaged.size(), c.damaged ? 1u : 0u);
    if (c.damaged) {
        const SalvagedDemo& report = salvaged.result.salvaged[0];
        EXPECT_EQ(report.damagedAt, (int64_t)damagedAt);
        EXPECT_EQ(report.levels, (int)levels);
    }
    EXPECT_EQ(salvaged.names, names);
    Converted cut = Convert(Cut(recording, damagedAt), false);
    ASSERT_EQ(cut.result.read, ReadResult::Ok);
    EXPECT_EQ(cut.names, names);
    EXPECT_FALSE(salvaged.archive.empty());
    EXPECT_TRUE(salvaged.archive == cut.archive) << "the archive differs from the cut recording's";

    Converted plain = Convert(damaged, false);
    if (c.damaged) {
        EXPECT_EQ(plain.result.read, ReadResult::BadBlock);
        EXPECT_EQ(plain.result.levelsBeforeDamage, (int)levels);
        EXPECT_TRUE(plain.archive.empty());
    } else {
        EXPECT_TRUE(plain.archive == salvaged.archive);
    }
}

// The tool: with --salvage exit 0, the levels, the archive and one warning
// line; without it one failure line with the hint and no archive.
TEST_P(SalvageReal, ToolWarnsOrFailsWithTheHint) {
    const DamageCase& c = GetParam();
    Bytes recording = ReadFileBytes(RealDemo(c.recording));
    if (recording.empty()) GTEST_SKIP() << RealDemo(c.recording) << " is not there";
    size_t damagedAt = 0;
    Bytes damaged = c.damage(recording, &damagedAt);
    Converted expected = Convert(damaged, true);
    TempDir dir;
    fs::path demo = dir / "run.dem", salvagedPak = dir / "salvaged.pak",
             plainPak = dir / "plain.pak";
    WriteFileBytes(demo, damaged);

    ToolRun salvage = RunTool("split --salvage -q " + Quote(demo.string()) + " -o " +
                              Quote(salvagedPak.string()));
    EXPECT_EQ(salvage.status, 0) << salvage.err;
    EXPECT_EQ(salvage.err,
              c.damaged ? Warning(demo.string(), damagedAt, c.endsInside, expected.names) : "");
    EXPECT_NE(salvage.out.find("Wrote " + salvagedPak.string()), std::string::npos);
    EXPECT_TRUE(ReadFileBytes(salvagedPak) == expected.archive);

    ToolRun plain = RunTool("split -q " + Quote(demo.string()) + " -o " + Quote(plainPak.string()));
    if (!c.damaged) {
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(ReadFileBytes(plainPak) == expected.archive);
        return;
    }
    std::string reason = c.endsInside ? "truncated demo: the file ends inside a block (" +
                                            std::to_string(damaged.size()) + " bytes read)"
                                      : "malformed block at byte offset ";
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err.rfind("quorlan: " + demo.string() + ": " + reason, 0), 0u) << plain.err;
    const std::string hint = " (--salvage converts the levels before it)\n";
    ASSERT_GE(plain.err.size(), hint.size());
    EXPECT_EQ(plain.err.substr(plain.err.size() - hint.size()), hint) << plain.err;
    EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(plainPak));
}

INSTANTIATE_TEST_SUITE_P(Recordings, SalvageReal, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             std::string name = info.param.recording;
                             name = name.substr(0, name.find('_'));
                             return name + "_" + info.param.name;
                         });

// ---------------------------------------------------------------- failures stay failures

Bytes Rec15() {
    return ReadFileBytes(RealDemo("rec15_play.dem"));
}

// Damage in front of every level start leaves nothing to salvage: the
// tool fails as without the option, without the hint, and writes nothing.
TEST(SalvageFails, DamageBeforeTheFirstLevel) {
    Bytes recording = Rec15();
    if (recording.empty()) GTEST_SKIP() << "rec15_play.dem is not there";
    size_t first = LevelStarts(recording).at(0);
    TempDir dir;
    for (size_t cut : {first + 9, first + 100}) {
        fs::path demo = dir / "run.dem", pak = dir / "out.pak";
        WriteFileBytes(demo, Cut(recording, cut));
        ToolRun run =
            RunTool("split --salvage -q " + Quote(demo.string()) + " -o " + Quote(pak.string()));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "quorlan: " + demo.string() +
                               ": truncated demo: the file ends inside a block (" +
                               std::to_string(cut) + " bytes read)\n");
        EXPECT_FALSE(fs::exists(pak));
        Converted converted = Convert(Cut(recording, cut), true);
        EXPECT_EQ(converted.result.read, ReadResult::BadBlock);
        EXPECT_TRUE(converted.result.salvaged.empty());
        EXPECT_EQ(converted.result.levelsBeforeDamage, 0);
    }
}

// A server-info naming a protocol the reader does not know is a refusal, not
// damage: salvaging converts nothing and the line names the protocol.
TEST(SalvageFails, UnsupportedProtocolIsNoDamage) {
    Bytes recording = Rec15();
    if (recording.empty()) GTEST_SKIP() << "rec15_play.dem is not there";
    size_t level = LevelStarts(recording).at(2);
    const uint8_t* m = &recording[level + 16];
    size_t serverInfo = (size_t)((const uint8_t*)std::memchr(m + 1, 0, 4096) + 1 - &recording[0]);
    ASSERT_EQ(recording[serverInfo], kSvcServerInfo);
    PutLE32(&recording[serverInfo + 1], 3504);
    TempDir dir;
    fs::path demo = dir / "run.dem", pak = dir / "out.pak";
    WriteFileBytes(demo, recording);
    ToolRun run =
        RunTool("split --salvage -q " + Quote(demo.string()) + " -o " + Quote(pak.string()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorlan: " + demo.string() +
                           ": protocol 3504 is not supported (15, 666 and 999 are)\n");
    EXPECT_FALSE(fs::exists(pak));
}

// ---------------------------------------------------------------- list and standard input

// The help names the option for both commands.
TEST(SalvageTool, HelpNamesTheOption) {
    ToolRun help = RunTool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("[--json] [--salvage]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--salvage  converts a damaged DEMO"), std::string::npos) << help.out;
}

// list --salvage shows the salvaged levels and warns; a damaged demo on
// standard input salvages to the archive the file gives.
TEST(SalvageTool, ListAndStandardInput) {
    Bytes recording = Rec15();
    if (recording.empty()) GTEST_SKIP() << "rec15_play.dem is not there";
    size_t block = BlockInLevel(recording, 4, 10);
    Bytes damaged = Cut(recording, block + 20);
    Converted expected = Convert(damaged, true);
    ASSERT_EQ(expected.names, kRec15);
    TempDir dir;
    fs::path demo = dir / "run.dem", pak = dir / "from-stdin.pak";
    WriteFileBytes(demo, damaged);

    ToolRun list = RunTool("list --salvage --json " + Quote(demo.string()));
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, Warning(demo.string(), block, true, kRec15));
    for (const std::string& name : kRec15)
        EXPECT_NE(list.out.find("\"demo\": \"" + name + "\""), std::string::npos) << list.out;

    ToolRun piped = RunTool("split - --salvage -q -o " + Quote(pak.string()), demo.string());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, Warning("standard input", block, true, kRec15));
    EXPECT_TRUE(ReadFileBytes(pak) == expected.archive);
}

// ---------------------------------------------------------------- several demos

// The demo names of the levels that ListDemos gives for demo files.
std::vector<std::string> ListedNames(const std::vector<fs::path>& files) {
    std::vector<DemoSource> demos;
    for (const fs::path& file : files) demos.push_back({file.string(), file});
    std::vector<LevelRow> rows;
    QuorlanResult listed = ListDemos(demos, ConvertOptions{}, &rows);
    EXPECT_EQ(listed.code, kQuorlanOk) << listed.message;
    std::vector<std::string> names;
    for (const LevelRow& row : rows) names.push_back(row.demo);
    return names;
}

// Salvaging applies to each demo: a damaged one in the middle ends where its
// damage starts and hands over to the next demo; the archive is the one the
// demos cut there give, and each salvaged demo gets its warning line, in
// order. Without the option the first damaged demo fails the run with the
// hint; a demo with no level in front of its damage fails it either way.
TEST(SalvageSeveral, EachDemoSalvagesAndHandsOver) {
    Bytes rec15 = Rec15(), sample15 = ReadFileBytes(RealDemo("sample15_3levels.dem")),
          sample999 = ReadFileBytes(RealDemo("sample999_3levels.dem"));
    if (rec15.empty() || sample15.empty() || sample999.empty())
        GTEST_SKIP() << "the real recordings are not there";
    size_t rec15Damage = BlockInLevel(rec15, 4, 10);
    size_t sample999Damage = sample999.size();
    Bytes zeroFilled = sample999;
    zeroFilled.resize(sample999.size() + 65536, 0);
    TempDir dir;
    fs::path first = dir / "first.dem", middle = dir / "middle.dem", last = dir / "last.dem";
    fs::path firstCut = dir / "first-cut.dem", lastCut = dir / "last-cut.dem";
    WriteFileBytes(first, Cut(rec15, rec15Damage + 20));
    WriteFileBytes(middle, sample15);
    WriteFileBytes(last, zeroFilled);
    WriteFileBytes(firstCut, Cut(rec15, rec15Damage));
    WriteFileBytes(lastCut, Cut(sample999, sample999Damage));
    std::vector<std::string> names = ListedNames({firstCut, middle, lastCut});
    ASSERT_EQ(names.size(), 13u);
    std::vector<std::string> firstNames(names.begin(), names.begin() + 5);
    std::vector<std::string> lastNames(names.begin() + 9, names.end());
    auto demos = [](std::vector<fs::path> files) {
        std::string line;
        for (const fs::path& file : files) line += " " + Quote(file.string());
        return line;
    };
    fs::path salvagedPak = dir / "salvaged.pak", cutPak = dir / "cut.pak", plainPak = dir / "p.pak";

    ToolRun salvaged = RunTool("split --salvage -q" + demos({first, middle, last}) + " -o " +
                               Quote(salvagedPak.string()));
    EXPECT_EQ(salvaged.status, 0) << salvaged.err;
    EXPECT_EQ(salvaged.err, Warning(first.string(), rec15Damage, true, firstNames) +
                                Warning(last.string(), sample999Damage, false, lastNames));
    ToolRun cut =
        RunTool("split -q" + demos({firstCut, middle, lastCut}) + " -o " + Quote(cutPak.string()));
    EXPECT_EQ(cut.status, 0) << cut.err;
    Bytes archive = ReadFileBytes(salvagedPak);
    EXPECT_FALSE(archive.empty());
    EXPECT_TRUE(archive == ReadFileBytes(cutPak)) << "salvaged and cut archives differ";

    ToolRun plain =
        RunTool("split -q" + demos({middle, first, last}) + " -o " + Quote(plainPak.string()));
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "quorlan: " + first.string() +
                             ": truncated demo: the file ends inside a block (" +
                             std::to_string(rec15Damage + 20) +
                             " bytes read) (--salvage converts the levels before it)\n");
    EXPECT_FALSE(fs::exists(plainPak));

    fs::path early = dir / "early.dem";
    size_t firstLevel = LevelStarts(rec15).at(0);
    WriteFileBytes(early, Cut(rec15, firstLevel + 9));
    ToolRun nothing = RunTool("split --salvage -q" + demos({middle, early, last}) + " -o " +
                              Quote(plainPak.string()));
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "quorlan: " + early.string() +
                               ": truncated demo: the file ends inside a block (" +
                               std::to_string(firstLevel + 9) + " bytes read)\n");
    EXPECT_FALSE(fs::exists(plainPak));
}

}  // namespace
