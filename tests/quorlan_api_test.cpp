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
    EXPECT_EQ(failed.message.rfind("quorlan: browser download: cannot write the archive", 0), 0u)
        << failed.message;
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

}  // namespace
