// Tests of the public operations front ends call: the length format, demos
// given as named sources (files and readers), the archive handed to a
// caller's sink, progress over several demos, and the game-data check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "quorlan.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Lengths, TableAndJsonShowASpanOnlyWhenFiniteNotNegativeAndUnderAMillionSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {0, "0:00.0", "0.000"},
        {0.05, "0:00.1", "0.050"},
        {84.6123, "1:24.6", "84.612"},
        {599.96, "10:00.0", "599.960"},
        {999999.9, "16666:39.9", "999999.900"},
        {1000000, "-", "null"},
        {2.3e37, "-", "null"},
        {-0.001, "-", "null"},
        {inf, "-", "null"},
        {-inf, "-", "null"},
        {std::nan(""), "-", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(LengthText(c.seconds), c.text);
        EXPECT_EQ(LengthJson(c.seconds), c.json);
    }
}

// A demo held in memory, read through a DemoSource's reader in small pieces.
struct MemoryReader {
    Bytes bytes;
    size_t at = 0;
    size_t failAt = SIZE_MAX;  // reading from here on fails
};

long long ReadMemory(void* buffer, size_t size, void* context) {
    MemoryReader* reader = (MemoryReader*)context;
    if (reader->at >= reader->failAt) return -1;
    size_t n = std::min<size_t>({size, reader->bytes.size() - reader->at, 1000});
    std::memcpy(buffer, reader->bytes.data() + reader->at, n);
    reader->at += n;
    return (long long)n;
}

// A sink that lays the positioned writes into memory, keeping their order.
struct MemorySink {
    Bytes bytes;
    std::vector<long long> offsets;
    bool fail = false;
};

bool WriteMemory(long long offset, const void* data, size_t size, void* context) {
    MemorySink* sink = (MemorySink*)context;
    if (sink->fail) return false;
    if (sink->bytes.size() < (size_t)offset + size) sink->bytes.resize((size_t)offset + size);
    std::memcpy(sink->bytes.data() + offset, data, size);
    sink->offsets.push_back(offset);
    return true;
}

// Two synthetic recordings in a folder of their own.
class TwoDemos : public testing::Test {
   protected:
    void SetUp() override {
        std::vector<LevelOptions> first = LevelsForMaps({"e1m1", "e1m2", "e1m3"});
        std::vector<LevelOptions> second = LevelsForMaps({"e1m1", "e2m1", "e2m2"});
        for (LevelOptions& level : first) level.frames = 400;
        for (LevelOptions& level : second) level.frames = 400;
        WriteFileBytes(dir / "a.dem", MakeOneGoDemo(first));
        WriteFileBytes(dir / "b.dem", MakeOneGoDemo(second));
    }
    // The first demo by its path, the second through a reader.
    std::vector<DemoSource> Sources(MemoryReader* reader) {
        reader->bytes = ReadFileBytes(dir / "b.dem");
        DemoSource a, b;
        a.name = "a.dem";
        a.path = dir / "a.dem";
        b.name = "b from memory";
        b.read = ReadMemory;
        b.readContext = reader;
        b.size = (long long)reader->bytes.size();
        return {a, b};
    }
    TempDir dir;
};

TEST_F(TwoDemos, ASinkGetsTheBytesOfTheArchiveFileEntriesFirstHeaderLast) {
    MemoryReader reader;
    ConvertOptions toFile;
    toFile.archive = dir / "c.pak";
    std::vector<LevelRow> rows;
    QuorlanResult written = ConvertDemos(Sources(&reader), toFile, &rows);
    ASSERT_EQ(written.code, kQuorlanOk) << written.message;
    EXPECT_EQ(written.message, "");
    ASSERT_EQ(rows.size(), 6u);
    const char* names[] = {"e1m1", "e1m2", "e1m3", "e1m11", "e2m1", "e2m2"};
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].demo, names[i]);
        EXPECT_EQ(rows[i].file, i < 3 ? "a.dem" : "b from memory");
        EXPECT_GT(rows[i].length, 0);
    }

    MemoryReader again;
    MemorySink memory;
    ArchiveSink sink = {WriteMemory, &memory};
    ConvertOptions toSink;
    toSink.sink = &sink;
    toSink.archive = dir / "never.pak";
    std::vector<LevelRow> sinkRows;
    QuorlanResult sent = ConvertDemos(Sources(&again), toSink, &sinkRows);
    ASSERT_EQ(sent.code, kQuorlanOk) << sent.message;
    EXPECT_EQ(memory.bytes, ReadFileBytes(dir / "c.pak"));
    EXPECT_FALSE(fs::exists(dir / "never.pak"));
    ASSERT_GE(memory.offsets.size(), 3u);
    // Each entry goes out as it is finished: more than the header's
    // place, the directory and the header are written apart.
    EXPECT_EQ(memory.offsets.front(), 0);
    EXPECT_EQ(memory.offsets.back(), 0);
    EXPECT_GT(memory.offsets.size(), 3u);
    EXPECT_EQ(sinkRows.size(), rows.size());

    // A sink that fails fails the conversion, naming the target.
    MemoryReader third;
    memory.fail = true;
    toSink.targetName = "browser download";
    QuorlanResult failed = ConvertDemos(Sources(&third), toSink, nullptr);
    EXPECT_EQ(failed.code, kQuorlanFailed);
    EXPECT_EQ(failed.file, "browser download");
    EXPECT_EQ(failed.message,
              "quorlan: browser download: cannot write the archive: the sink refused the write");
    EXPECT_EQ(failed.side, QuorlanSide::Target);
    EXPECT_EQ(failed.saveErrno, 0);

    // Unnamed, the sink is named as what it is; its refusal is never taken
    // for a system's error (no "Success").
    MemoryReader fourth;
    toSink.targetName.clear();
    QuorlanResult unnamed = ConvertDemos(Sources(&fourth), toSink, nullptr);
    EXPECT_EQ(unnamed.message,
              "quorlan: the archive sink: cannot write the archive: the sink refused the write");
}

TEST_F(TwoDemos, AReaderThatFailsFailsTheRunNamingItsDemoAndWritesNothing) {
    MemoryReader reader;
    std::vector<DemoSource> sources = Sources(&reader);
    reader.failAt = reader.bytes.size() / 2;
    ConvertOptions options;
    options.archive = dir / "c.pak";
    QuorlanResult result = ConvertDemos(sources, options, nullptr);
    EXPECT_EQ(result.code, kQuorlanFailed);
    EXPECT_EQ(result.file, "b from memory");
    EXPECT_EQ(result.message.rfind("quorlan: b from memory: cannot read: ", 0), 0u)
        << result.message;
    EXPECT_EQ(result.side, QuorlanSide::Demo);
    EXPECT_FALSE(fs::exists(dir / "c.pak"));
}

TEST_F(TwoDemos, ADemoWithoutALevelFailsEveryTargetAndSendsNoArchive) {
    MemoryReader reader;
    std::vector<DemoSource> sources = Sources(&reader);
    reader.bytes = MakeFrameBlocksDemo(5);
    sources[1].size = (long long)reader.bytes.size();
    const std::string line = "quorlan: b from memory: no level found (no server-info block)";

    MemorySink memory;
    ArchiveSink sink = {WriteMemory, &memory};
    ConvertOptions toSink;
    toSink.sink = &sink;
    std::vector<LevelRow> rows;
    QuorlanResult sent = ConvertDemos(sources, toSink, &rows);
    EXPECT_EQ(sent.code, kQuorlanFailed);
    EXPECT_EQ(sent.file, "b from memory");
    EXPECT_EQ(sent.message, line);
    EXPECT_TRUE(rows.empty());
    // What the sink got before is no archive: its header was never filled in.
    EXPECT_TRUE(memory.bytes.size() < 4 || std::memcmp(memory.bytes.data(), "PACK", 4) != 0);

    reader.at = 0;
    QuorlanResult listed = ListDemos(sources, ConvertOptions{}, &rows);
    EXPECT_EQ(listed.message, line);
    EXPECT_TRUE(rows.empty());

    reader.at = 0;
    ConvertOptions toFile;
    toFile.archive = dir / "c.pak";
    EXPECT_EQ(ConvertDemos(sources, toFile, nullptr).message, line);
    EXPECT_FALSE(fs::exists(dir / "c.pak"));
}

// Records each progress report.
struct Reports {
    std::vector<long long> done;
    std::vector<long long> totals;
};

void Record(long long done, long long total, void* context) {
    Reports* reports = (Reports*)context;
    reports->done.push_back(done);
    reports->totals.push_back(total);
}

TEST_F(TwoDemos, ProgressCoversAllTheDemos) {
    MemoryReader reader;
    Reports reports;
    ConvertOptions options;
    options.progress = Record;
    options.progressContext = &reports;
    std::vector<LevelRow> rows;
    ASSERT_EQ(ListDemos(Sources(&reader), options, &rows).code, kQuorlanOk);
    long long first = (long long)fs::file_size(dir / "a.dem");
    long long total = first + (long long)reader.bytes.size();
    ASSERT_FALSE(reports.done.empty());
    for (size_t i = 0; i < reports.done.size(); i++) {
        EXPECT_EQ(reports.totals[i], total);
        EXPECT_LE(reports.done[i], total);
        if (i) {
            EXPECT_GE(reports.done[i], reports.done[i - 1]);
        }
    }
    EXPECT_GT(reports.done.back(), first);

    // A reader of unknown size makes the total unknown.
    MemoryReader unknown;
    std::vector<DemoSource> sources = Sources(&unknown);
    sources[1].size = -1;
    reports = Reports{};
    ASSERT_EQ(ListDemos(sources, options, &rows).code, kQuorlanOk);
    ASSERT_FALSE(reports.totals.empty());
    EXPECT_EQ(reports.totals.back(), -1);
}

TEST(CheckArchiveTarget, NamesTheFileAndPassesWhatIsNoFile) {
    TempDir dir;
    EXPECT_EQ(CheckArchiveTarget(dir / "missing.pak").code, kQuorlanOk);
    // A folder is no archive, and nothing may replace it.
    QuorlanResult folder = CheckArchiveTarget(dir.path(), "out");
    EXPECT_EQ(folder.code, kQuorlanFailed);
    EXPECT_EQ(folder.message,
              "quorlan: out: is a folder, not an archive file (name a file in it, such as "
              "out/pak0.pak)");
    EXPECT_EQ(CheckArchiveTarget("/dev/null").code, kQuorlanOk);
    const std::string text = "not a pak";
    WriteFileBytes(dir / "notes.txt", Bytes(text.begin(), text.end()));
    QuorlanResult refused = CheckArchiveTarget(dir / "notes.txt");
    EXPECT_EQ(refused.code, kQuorlanFailed);
    EXPECT_EQ(refused.file, (dir / "notes.txt").string());
    EXPECT_EQ(refused.reason, "not a pack archive of demos; not replaced (--force replaces it)");
    EXPECT_EQ(refused.message, "quorlan: " + refused.file + ": " + refused.reason);
    EXPECT_EQ(CheckArchiveTarget(dir / "notes.txt", "my notes").file, "my notes");
}

// ---------------------------------------------------------------- levels alone

uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// The entries of a pack archive in directory order: name and bytes.
std::vector<std::pair<std::string, Bytes>> PakEntries(const Bytes& pak) {
    std::vector<std::pair<std::string, Bytes>> entries;
    if (pak.size() < 12 || std::memcmp(pak.data(), "PACK", 4) != 0) return entries;
    uint32_t directory = Le32(&pak[4]), length = Le32(&pak[8]);
    for (uint32_t at = directory; at + 64 <= directory + length && at + 64 <= pak.size();
         at += 64) {
        const char* name = (const char*)&pak[at];
        uint32_t offset = Le32(&pak[at + 56]), size = Le32(&pak[at + 60]);
        if ((size_t)offset + size > pak.size()) return {};
        entries.push_back({std::string(name, strnlen(name, 56)),
                           Bytes(pak.begin() + offset, pak.begin() + offset + size)});
    }
    return entries;
}

// A demo's CD-track line and the blocks of each of its levels: a level starts
// at a block whose first messages are a print and a server-info, as every
// real recording's level does, and runs to the next one.
struct DemoPieces {
    Bytes line;
    std::vector<Bytes> levels;
};

DemoPieces LevelPieces(const Bytes& demo) {
    DemoPieces pieces;
    size_t at = (size_t)(std::find(demo.begin(), demo.end(), '\n') - demo.begin()) + 1;
    pieces.line.assign(demo.begin(), demo.begin() + (ptrdiff_t)at);
    while (at + 16 <= demo.size()) {
        size_t end = at + 16 + Le32(&demo[at]);
        if (end > demo.size()) break;
        const uint8_t* m = &demo[at + 16];
        const uint8_t* zero = m[0] == kSvcPrint && end > at + 17
                                  ? (const uint8_t*)std::memchr(m + 1, 0, end - at - 17)
                                  : nullptr;
        if (zero && zero + 1 < &demo[0] + end && zero[1] == kSvcServerInfo)
            pieces.levels.emplace_back();
        if (!pieces.levels.empty())
            pieces.levels.back().insert(pieces.levels.back().end(), demo.begin() + (ptrdiff_t)at,
                                        demo.begin() + (ptrdiff_t)end);
        at = end;
    }
    return pieces;
}

// Converts demo files into a pack archive in memory.
Bytes ArchiveOf(const std::vector<fs::path>& files, bool levelsAlone,
                std::vector<LevelRow>* rows = nullptr) {
    std::vector<DemoSource> sources;
    for (const fs::path& file : files) {
        DemoSource source;
        source.name = file.filename().string();
        source.path = file;
        sources.push_back(source);
    }
    MemorySink sink;
    ArchiveSink archive{WriteMemory, &sink};
    ConvertOptions options;
    options.sink = &archive;
    options.levelsAlone = levelsAlone;
    std::vector<LevelRow> ignored;
    QuorlanResult result = ConvertDemos(sources, options, rows ? rows : &ignored);
    EXPECT_EQ(result.code, kQuorlanOk) << result.message;
    return sink.bytes;
}

// Each entry of an archive of levels alone is what converting that level
// alone gives: the demo cut to its CD-track line and that level's blocks, a
// one-level chain, whose level ends as a last level does. The levels that
// end their demo (and hand over to the next demo in the chain) included.
TEST(LevelsAlone, EachEntryIsTheArchiveOfThatLevelAlone) {
    TempDir dir;
    const std::vector<std::vector<std::string>> runs = {
        {"rec15_play.dem"},
        {"vkq_mixed_5levels.dem"},
        {"sample15_3levels.dem", "vkq_fte999_4levels.dem", "sample999_3levels.dem"},
    };
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[0]);
        std::vector<fs::path> files;
        std::vector<Bytes> cuts;
        for (const std::string& name : run) {
            files.push_back(RealDemo(name));
            DemoPieces pieces = LevelPieces(ReadFileBytes(RealDemo(name)));
            for (const Bytes& level : pieces.levels) {
                Bytes cut = pieces.line;
                cut.insert(cut.end(), level.begin(), level.end());
                cuts.push_back(cut);
            }
        }
        std::vector<std::pair<std::string, Bytes>> chained = PakEntries(ArchiveOf(files, false));
        std::vector<std::pair<std::string, Bytes>> alone = PakEntries(ArchiveOf(files, true));
        ASSERT_EQ(alone.size(), cuts.size());
        ASSERT_EQ(chained.size(), cuts.size());
        for (size_t i = 0; i < cuts.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(alone[i].first, chained[i].first);
            fs::path cut = dir / ("level" + std::to_string(i) + ".dem");
            WriteFileBytes(cut, cuts[i]);
            std::vector<std::pair<std::string, Bytes>> single = PakEntries(ArchiveOf({cut}, false));
            ASSERT_EQ(single.size(), 1u);
            EXPECT_TRUE(alone[i].second == single[0].second);
            // Only a level that hands over differs from its chained entry.
            EXPECT_EQ(alone[i].second == chained[i].second, i + 1 == cuts.size());
        }
    }
}

// Each row tells whether its level carries FTE's extensions.
TEST(LevelRows, TellWhichLevelsCarryFteExtensions) {
    std::vector<LevelRow> rows;
    ArchiveOf({RealDemo("vkq_mixed_5levels.dem"), RealDemo("sample15_3levels.dem"),
               RealDemo("vkq_pair666_nopext.dem"), RealDemo("vkq_fte999_4levels.dem")},
              false, &rows);
    std::vector<bool> fte;
    for (const LevelRow& row : rows) fte.push_back(row.fte);
    const std::vector<bool> expected = {true,  true,  true,  false, true, false, false, false,
                                        false, false, false, false, true, true,  true,  true};
    EXPECT_EQ(fte, expected);
}

// A failure's hint names the way out its line ends in, and only then.
TEST(FailureHints, SalvageForDamageAfterALevelForceForATargetThatHoldsSomethingElse) {
    TempDir dir;
    Bytes demo = ReadFileBytes(RealDemo("rec15_play.dem"));
    WriteFileBytes(dir / "cut.dem", Bytes(demo.begin(), demo.begin() + 90000));
    WriteFileBytes(dir / "early.dem", Bytes(demo.begin(), demo.begin() + 40));
    const std::string text = "not a pak";
    WriteFileBytes(dir / "notes.txt", Bytes(text.begin(), text.end()));
    struct Case {
        const char* demo;
        fs::path archive;
        QuorlanHint hint;
        QuorlanSide side;
        const char* ending;
    };
    const Case cases[] = {
        {"cut.dem", dir / "a.pak", QuorlanHint::Salvage, QuorlanSide::Demo,
         " (--salvage converts the levels before it)"},
        {"early.dem", dir / "a.pak", QuorlanHint::None, QuorlanSide::Demo, ""},
        {"cut.dem", dir / "notes.txt", QuorlanHint::Force, QuorlanSide::Target,
         "; not replaced (--force replaces it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo + (" to " + c.archive.filename().string()));
        DemoSource source;
        source.name = c.demo;
        source.path = dir / c.demo;
        ConvertOptions options;
        options.archive = c.archive;
        QuorlanResult result = ConvertDemos({source}, options, nullptr);
        EXPECT_EQ(result.code, kQuorlanFailed);
        EXPECT_EQ(result.hint, c.hint);
        EXPECT_EQ(result.side, c.side);
        std::string ending = c.ending;
        bool ends = result.message.size() >= ending.size() &&
                    result.message.compare(result.message.size() - ending.size(), ending.size(),
                                           ending) == 0;
        EXPECT_TRUE(ends &&
                    (c.hint != QuorlanHint::None || result.message.find("--") == std::string::npos))
            << result.message;
    }
    EXPECT_EQ(CheckArchiveTarget(dir / "notes.txt").hint, QuorlanHint::Force);
    EXPECT_EQ(CheckArchiveTarget(dir / "notes.txt").side, QuorlanSide::Target);
}

// A level demo's file that a folder target already holds is the failure's
// side, named by its path, with forcing as the way out.
TEST(FailureHints, ALevelFileTakenInTheFolderIsItsOwnSide) {
    TempDir dir;
    DemoSource source;
    source.name = "rec15_play.dem";
    source.path = RealDemo("rec15_play.dem");
    ConvertOptions options;
    options.directory = dir / "levels";
    std::vector<LevelRow> rows;
    ASSERT_EQ(ConvertDemos({source}, options, &rows).code, kQuorlanOk);
    ASSERT_FALSE(rows.empty());
    QuorlanResult again = ConvertDemos({source}, options, nullptr);
    EXPECT_EQ(again.code, kQuorlanFailed);
    EXPECT_EQ(again.side, QuorlanSide::LevelFile);
    EXPECT_EQ(again.hint, QuorlanHint::Force);
    EXPECT_EQ(fs::path(again.file).filename(), rows[0].demo + ".dem") << again.message;
}

}  // namespace
