// Tests of the one-pass conversion (ConvertDemoFile) against the steps it
// stands for, run one after the other on the same file: ReadDemoFile,
// SplitLevels, FinishSegments and SavePak. Over real, generated and damaged
// demos both give the same results, level texts and archive bytes; a failure
// is the first step's that fails, leaves no temporary file and keeps an
// archive already in place; the memory of levels already written is used
// again; the reader's progress reports come as they do when reading alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMiB = 1 << 20;

// ---------------------------------------------------------------- demo bytes

uint32_t GetLE32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// Where a demo file's pieces lie: the first line's length (line feed
// included) and the start of every whole block, read from the length fields.
struct Layout {
    size_t firstLine = 0;
    std::vector<size_t> blockStarts;
};

Layout LayoutOf(const Bytes& bytes) {
    Layout layout;
    layout.firstLine = (size_t)(std::find(bytes.begin(), bytes.end(), '\n') - bytes.begin()) + 1;
    size_t at = layout.firstLine;
    while (at + 16 <= bytes.size()) {
        size_t next = at + 16 + GetLE32(&bytes[at]);
        if (next > bytes.size()) break;
        layout.blockStarts.push_back(at);
        at = next;
    }
    return layout;
}

// The offsets at which a level starts (a block whose first message is the
// version print followed by a server-info, as every generated level has).
std::vector<size_t> LevelStarts(const Bytes& bytes) {
    std::vector<size_t> starts;
    for (size_t at : LayoutOf(bytes).blockStarts) {
        const uint8_t* m = &bytes[at + 16];
        const uint8_t* end = m + GetLE32(&bytes[at]);
        if (m == end || m[0] != kSvcPrint) continue;
        const uint8_t* zero = (const uint8_t*)std::memchr(m + 1, 0, (size_t)(end - m - 1));
        if (zero && zero + 1 < end && zero[1] == kSvcServerInfo) starts.push_back(at);
    }
    return starts;
}

// Where the first block starts that lies more than offset bytes into level
// level (counted from 0).
size_t BlockStartAfter(const Bytes& demo, int level, size_t offset) {
    std::vector<size_t> starts = LayoutOf(demo).blockStarts;
    return *std::upper_bound(starts.begin(), starts.end(), LevelStarts(demo).at(level) + offset);
}

Bytes Cut(const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + (ptrdiff_t)std::min(size, bytes.size()));
}

// A demo's blocks after those of another demo (the second one's first line
// dropped).
Bytes Joined(const Bytes& first, const Bytes& second) {
    Bytes joined = first;
    size_t line = LayoutOf(second).firstLine;
    joined.insert(joined.end(), second.begin() + (ptrdiff_t)line, second.end());
    return joined;
}

// A block of raw message bytes whose length field says declaredLength (and
// whose view angles are zero).
Bytes RawBlock(uint32_t declaredLength, const Bytes& messages) {
    Bytes block;
    block.reserve(16 + messages.size());
    for (int i = 0; i < 16; i++) block.push_back(i < 4 ? (uint8_t)(declaredLength >> (8 * i)) : 0);
    for (uint8_t byte : messages) block.push_back(byte);
    return block;
}

// The demo with more bytes put in at an offset.
Bytes Inserted(const Bytes& demo, size_t at, const Bytes& more) {
    Bytes bytes = demo;
    bytes.insert(bytes.begin() + (ptrdiff_t)at, more.begin(), more.end());
    return bytes;
}

// The demo with another first line.
Bytes WithFirstLine(const Bytes& demo, const std::string& line) {
    Bytes bytes(line.begin(), line.end());
    bytes.push_back('\n');
    bytes.insert(bytes.end(), demo.begin() + (ptrdiff_t)LayoutOf(demo).firstLine, demo.end());
    return bytes;
}

// Levels on the given maps with frames blocks each, with or without an
// announced time.
std::vector<LevelOptions> Levels(const std::vector<std::string>& maps, int frames, bool times) {
    std::vector<LevelOptions> levels = LevelsForMaps(maps);
    for (LevelOptions& level : levels) {
        level.frames = frames;
        if (!times) level.announcedTime.reset();
    }
    return levels;
}

// count maps named m0, m1, ... or, with same, all named "start".
std::vector<std::string> Maps(int count, bool same = false) {
    std::vector<std::string> maps;
    for (int i = 0; i < count; i++) {
        std::string name = same ? "start" : "m";
        if (!same) name += std::to_string(i);
        maps.push_back(name);
    }
    return maps;
}

// A demo of count levels without frames or announced times.
Bytes ManyLevels(int count, bool sameMap) {
    return MakeOneGoDemo(Levels(Maps(count, sameMap), 0, false));
}

// A four-level demo with times, grenade notices and a restart: the base of
// the damaged demos.
Bytes DamageBase() {
    std::vector<LevelOptions> levels = SampleLevels();
    levels.resize(4);
    return MakeOneGoDemo(levels);
}

// The real demo's bytes; none when it is not there.
std::optional<Bytes> Real(const std::string& name) {
    fs::path path = RealDemo(name);
    if (!fs::exists(path)) return std::nullopt;
    return ReadFileBytes(path);
}

// ---------------------------------------------------------------- the two paths

struct Level {
    std::string mapName;
    std::string demoName;
    std::optional<std::string> timeText;
    bool operator==(const Level&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Level& level) {
    return out << "{" << level.mapName << ", " << level.demoName << ", "
               << (level.timeText ? *level.timeText : "(no time)") << "}";
}

std::vector<Level> LevelsOf(const SegmentTable* table, int count) {
    std::vector<Level> levels;
    for (int i = 0; i < count; i++) {
        const LevelSegment& s = table->entries[i];
        levels.push_back({s.mapName ? s.mapName : "(null)", s.demoName ? s.demoName : "(null)",
                          s.timeText ? std::optional<std::string>(s.timeText) : std::nullopt});
    }
    return levels;
}

// What one way of converting gave.
struct Outcome {
    int read = -100;
    int64_t failOffset = -1;
    int split = -100;
    int save = -100;
    std::error_code saveError;
    int count = -1;
    std::vector<Level> levels;
    std::vector<int64_t> progress;  // positions reported, in order
    size_t poolBytes = 0;  // the whole path: the pool after reading; one pass: mostPoolBytes
    bool tableEmptied = true;  // every entry past count is zero-filled, no blocks left
};

void RecordProgress(int64_t position, void* context) {
    ((std::vector<int64_t>*)context)->push_back(position);
}

// True when the table's entries from `from` on hold nothing (checked over the
// first few entries past it: a failed conversion must leave no text there).
bool EmptyFrom(const SegmentTable* table, int from) {
    for (int i = from; i < std::min(from + 8, kSegmentTableSize); i++) {
        const LevelSegment& s = table->entries[i];
        if (s.mapName || s.demoName || s.timeText || s.firstBlock) return false;
    }
    return true;
}

// Reads, splits, rewrites and (when archive is given) saves one step after
// the other, stopping at the first failure.
Outcome WholePath(const fs::path& demo, const fs::path* archive) {
    Outcome out;
    DemoRecord* record = nullptr;
    int64_t failOffset = -1;
    out.read = ReadDemoFile(demo, &record, RecordProgress, &out.progress, &failOffset);
    out.split = out.save = 0;
    out.count = 0;
    if (out.read != kReadOk) {
        out.failOffset = failOffset;
        return out;
    }
    out.poolBytes = PoolBytesReserved(record->pool);
    SegmentTable* table = CreateSegmentTable();
    int count = 0;
    out.split = SplitLevels(table, &count, record);
    if (out.split == kSplitOk && FinishSegments(table, count) != 0) out.split = kSplitNoMemory;
    if (out.split == kSplitOk) {
        out.count = count;
        out.levels = LevelsOf(table, count);
        if (archive) out.save = SavePak(table, count, *archive, &out.saveError);
    }
    DestroySegmentTable(table, count);
    DestroyDemo(record);
    return out;
}

// The same in one pass.
Outcome OnePath(const fs::path& demo, const fs::path* archive) {
    Outcome out;
    SegmentTable* table = CreateSegmentTable();
    int count = -1;
    OnePassResult result;
    ConvertDemoFile(demo, archive, table, &count, RecordProgress, &out.progress, &result);
    out.read = result.read;
    out.failOffset = result.read != kReadOk ? result.failOffset : -1;
    out.split = result.split;
    out.save = result.save;
    out.saveError = result.saveError;
    out.count = count;
    out.poolBytes = result.mostPoolBytes;
    int kept = std::max(count, 0);
    out.levels = LevelsOf(table, kept);
    out.tableEmptied = EmptyFrom(table, kept);
    // The levels left in the table no longer hold blocks: those were in the
    // conversion's own memory, given back when it ended.
    for (int i = 0; i < kept; i++)
        if (table->entries[i].firstBlock) out.tableEmptied = false;
    DestroySegmentTable(table, kept);
    return out;
}

// The one pass keeping its levels, as the desktop program reads a demo, and
// saving them afterwards (when archive is given and the levels were made),
// after the demo file is closed.
Outcome KeptPath(const fs::path& demo, const fs::path* archive) {
    Outcome out;
    SegmentTable* table = CreateSegmentTable();
    InStream stream;
    DemoRecord* kept = nullptr;
    int count = -1;
    OnePassResult result{};
    if (OpenInFile(&stream, demo)) {
        // Anything but null, to see that a failure leaves null there.
        kept = (DemoRecord*)&out;
        ArchiveTarget keep;
        keep.keep = &kept;
        ConvertDemoStream(&stream, &keep, table, &count, RecordProgress, &out.progress, &result);
        CloseIn(&stream);
    } else {
        result.read = kReadCannotOpen;
        count = 0;
    }
    out.read = result.read;
    out.failOffset = result.read != kReadOk ? result.failOffset : -1;
    out.split = result.split;
    out.count = count;
    bool made = result.read == kReadOk && result.split == kSplitOk;
    EXPECT_EQ(result.save, kPakOk);
    EXPECT_EQ(kept != nullptr, made)
        << "the demo record after read " << result.read << ", split " << result.split;
    int levels = std::max(count, 0);
    out.levels = LevelsOf(table, levels);
    out.tableEmptied = EmptyFrom(table, levels);
    // Every level kept holds its blocks.
    for (int i = 0; i < levels; i++)
        if (!table->entries[i].firstBlock) out.tableEmptied = false;
    out.save = archive && made ? SavePak(table, count, *archive, &out.saveError) : kPakOk;
    if (made) out.poolBytes = PoolBytesReserved(kept->pool);
    DestroySegmentTable(table, levels);
    if (made) DestroyDemo(kept);
    return out;
}

// Expects the one pass to have come to what the whole path came to.
void ExpectSame(const Outcome& one, const Outcome& whole, const std::string& what) {
    EXPECT_EQ(one.read, whole.read) << what;
    // A demo that cannot be opened has no place where reading stopped.
    if (whole.read != kReadOk && whole.read != kReadCannotOpen) {
        EXPECT_EQ(one.failOffset, whole.failOffset) << what;
    }
    EXPECT_EQ(one.split, whole.split) << what;
    EXPECT_EQ(one.save, whole.save) << what;
    if (whole.save != kPakOk) {
        EXPECT_EQ(one.saveError, whole.saveError) << what;
    }
    EXPECT_EQ(one.count, whole.count) << what;
    EXPECT_EQ(one.levels, whole.levels) << what;
    EXPECT_EQ(one.progress, whole.progress) << what;
    EXPECT_TRUE(one.tableEmptied) << what << ": entries past the count or blocks left behind";
}

std::set<std::string> FolderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The names in a folder (and its subfolders) that end in ".part".
std::vector<std::string> PartFiles(const fs::path& folder) {
    std::vector<std::string> parts;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0)
            parts.push_back(entry.path().string());
    }
    return parts;
}

// The file's bytes, or none when there is no file.
std::optional<Bytes> FileOrNone(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return ReadFileBytes(path);
}

// ---------------------------------------------------------------- the table

constexpr int kAny = -99;           // no particular result expected
constexpr int kFromRealFile = -98;  // the read's result follows from where a real demo is cut

struct Case {
    std::string name;
    std::function<std::optional<Bytes>()> make;  // none: the input is not there
    int read;
    int split;
    int count;  // kAny when not fixed
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// The demo cut at offset: what reading it must give follows from where the
// cut falls.
Case CutCase(const std::string& name, std::function<std::optional<Bytes>()> make, size_t offset) {
    return {name, [make, offset]() -> std::optional<Bytes> {
                std::optional<Bytes> bytes = make();
                if (bytes) bytes = Cut(*bytes, offset);
                return bytes;
            },
            kAny, kAny, kAny};
}

// A cut demo reads when the cut falls right after its first line or a whole
// block; anywhere else in the blocks it fails with a bad block, inside the
// first line with a bad CD track.
int ReadResultOfCut(const Bytes& whole, size_t offset) {
    Layout layout = LayoutOf(whole);
    if (offset < layout.firstLine) return kReadBadCdTrack;
    if (offset == layout.firstLine || offset >= whole.size()) return kReadOk;
    std::vector<size_t>& starts = layout.blockStarts;
    return std::find(starts.begin(), starts.end(), offset) != starts.end() ? kReadOk
                                                                           : kReadBadBlock;
}

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"real_qfm_demo1", [] { return Real("qfm_demo1.dem"); }, kReadOk, kSplitOk, 1},
        {"real_qfm_demo3", [] { return Real("qfm_demo3.dem"); }, kReadOk, kSplitOk, 1},
        // Five levels, e1m3 twice: the second gets a suffixed name.
        {"real_rec15_play", [] { return Real("rec15_play.dem"); }, kReadOk, kSplitOk, 5},
        {"sample", [] { return MakeOneGoDemo(SampleLevels()); }, kReadOk, kSplitOk, 5},
        {"one_level", [] { return MakeOneGoDemo(Levels({"e1m1"}, 40, true)); }, kReadOk, kSplitOk,
         1},
        {"two_levels_no_times", [] { return MakeOneGoDemo(Levels({"e1m1", "e1m2"}, 30, false)); },
         kReadOk, kSplitOk, 2},
        {"eight_levels_with_times",
         [] { return MakeOneGoDemo(Levels(Maps(8), 25, true)); }, kReadOk, kSplitOk, 8},
        // Repeated names get suffixes; a long name is cut to leave them room.
        {"repeated_names",
         [] {
             std::string longName(60, 'q');
             return MakeOneGoDemo(
                 Levels({"e1m3", "e1m3", "e1m3", longName, longName, "e1m31", "e1m3"}, 3, true));
         },
         kReadOk, kSplitOk, 7},
        {"odd_names", [] { return MakeOneGoDemo(Levels({"dm/x y", "", "e2m1"}, 5, true)); },
         kReadOk, kSplitOk, 3},
        // Frames before the first level: left out of every level.
        {"blocks_before_first_level",
         [] { return Joined(MakeFrameBlocksDemo(250), MakeOneGoDemo(SampleLevels())); }, kReadOk,
         kSplitOk, 5},
        {"no_level", [] { return MakeFrameBlocksDemo(450); }, kReadOk, kSplitOk, 0},
        {"first_line_only", [] { return Bytes{'-', '1', '\n'}; }, kReadOk, kSplitOk, 0},
        {"cd_track_2", [] { return WithFirstLine(MakeOneGoDemo(SampleLevels()), "2"); }, kReadOk,
         kSplitOk, 5},
        // Levels left without their closing blocks: no reconnect to replace,
        // no disconnect at the end.
        {"no_closing_blocks",
         [] {
             std::vector<LevelOptions> levels = Levels({"e1m1", "e1m2", "e1m3"}, 10, true);
             for (LevelOptions& level : levels) {
                 level.endWithReconnect = false;
                 level.endWithDisconnect = false;
             }
             return MakeOneGoDemo(levels);
         },
         kReadOk, kSplitOk, 3},
        // Every level a reconnect with a disconnect in front (a restart).
        {"reconnects_and_disconnects",
         [] {
             std::vector<LevelOptions> levels = Levels({"e1m1", "e1m1", "e1m2"}, 10, true);
             for (LevelOptions& level : levels) level.endWithDisconnect = true;
             return MakeOneGoDemo(levels);
         },
         kReadOk, kSplitOk, 3},
        // 999 names for one map; the thousandth level has none left.
        {"names_run_out", [] { return ManyLevels(kSegmentTableSize, true); }, kReadOk,
         kSplitNoUniqueName, 0},
        {"too_many_levels", [] { return ManyLevels(kSegmentTableSize + 1, false); }, kReadOk,
         kSplitTooManyLevels, 0},
        // Both failures: finding the levels fails before naming them would.
        {"too_many_levels_one_name", [] { return ManyLevels(kSegmentTableSize + 1, true); },
         kReadOk, kSplitTooManyLevels, 0},
        // Levels over several 1 MiB pieces of memory: each level start gives
        // back what the levels before took while the next ones are read.
        {"large_levels", [] { return MakeOneGoDemo(Levels(Maps(4), 14000, true)); }, kReadOk,
         kSplitOk, 4},
        {"large_levels_cut_in_third",
         [] {
             Bytes demo = MakeOneGoDemo(Levels(Maps(4), 14000, true));
             // Inside the header of the first block 700000 bytes into the
             // third level, wherever the generator's blocks fall.
             return Cut(demo, BlockStartAfter(demo, 2, 700000) + 5);
         },
         kReadBadBlock, 0, 0},
        {"empty_file", [] { return Bytes{}; }, kReadBadCdTrack, 0, 0},
        {"bad_cd_track", [] { return WithFirstLine(MakeOneGoDemo(SampleLevels()), "x1"); },
         kReadBadCdTrack, 0, 0},
        // A length over the largest block, in the third level.
        {"bad_block_length",
         [] {
             Bytes demo = DamageBase();
             size_t at = BlockStartAfter(demo, 2, 40);
             return Inserted(demo, at, RawBlock(kMaxBlockLength + 1, {kSvcNop}));
         },
         kReadBadBlock, 0, 0},
        // An undefined message code in the second level; an undefined
        // temp-entity type in the fourth.
        {"bad_message_code",
         [] {
             Bytes demo = DamageBase();
             size_t at = BlockStartAfter(demo, 1, 500);
             return Inserted(demo, at, RawBlock(3, {kSvcNop, 60, kSvcNop}));
         },
         kReadBadBlock, 0, 0},
        {"bad_temp_entity",
         [] {
             Bytes demo = DamageBase();
             size_t at = BlockStartAfter(demo, 3, 0);
             return Inserted(demo, at, RawBlock(2, {23, 200}));
         },
         kReadBadBlock, 0, 0},
    };

    // Cuts inside the first line, a block header, a server-info message and
    // other messages, at level boundaries, and spread over the whole demo.
    Bytes base = DamageBase();
    Layout layout = LayoutOf(base);
    std::vector<size_t> levels = LevelStarts(base);
    std::vector<size_t> offsets = {0, 1, 2, layout.firstLine, layout.firstLine + 7,
                                   layout.firstLine + 16 + 40, levels.at(1), levels.at(1) + 9,
                                   levels.at(1) + 16 + 60, levels.at(2) - 1, levels.at(3) + 3,
                                   base.size() - 1, base.size()};
    for (int i = 1; i <= 24; i++) offsets.push_back(base.size() * i / 25 + i % 7);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    for (size_t offset : offsets) {
        Case c = CutCase("cut_" + std::to_string(offset), DamageBase, offset);
        c.read = ReadResultOfCut(base, offset);
        cases.push_back(c);
    }
    // The real one-go recording cut at nine places spread over it, most in
    // the middle of a level after others were written.
    for (int i = 1; i <= 9; i++) {
        cases.push_back({"real_rec15_cut_" + std::to_string(i),
                         [i]() -> std::optional<Bytes> {
                             std::optional<Bytes> bytes = Real("rec15_play.dem");
                             if (bytes) bytes = Cut(*bytes, bytes->size() * (size_t)i / 10 + 5);
                             return bytes;
                         },
                         kFromRealFile, kAny, kAny});
    }
    return cases;
}

// What the case's read must give, for the cuts of a real demo worked out
// from the file itself.
int ExpectedRead(const Case& c, const Bytes& input) {
    if (c.read != kFromRealFile) return c.read;
    std::optional<Bytes> whole = Real("rec15_play.dem");
    return whole ? ReadResultOfCut(*whole, input.size()) : kAny;
}

class OnePassMatchesWholePath : public ::testing::TestWithParam<Case> {
  protected:
    // Writes the case's demo into the folder; false when it is not there.
    bool MakeDemo() {
        std::optional<Bytes> bytes = GetParam().make();
        if (!bytes) return false;
        input_ = *bytes;
        WriteFileBytes(demo_, input_);
        return true;
    }

    // The expected results of the case, beside the comparison itself: they
    // keep the table honest (a damaged demo that failed to be damaged, or a
    // generator change that made every case fail alike, would show here).
    void ExpectCaseResults(const Outcome& whole) {
        const Case& c = GetParam();
        int read = ExpectedRead(c, input_);
        if (read != kAny) {
            EXPECT_EQ(whole.read, read);
        }
        if (whole.read == kReadOk && c.split != kAny) {
            EXPECT_EQ(whole.split, c.split);
        }
        if (whole.read != kReadOk || whole.split != kSplitOk) {
            EXPECT_EQ(whole.count, 0);
        }
        if (c.count != kAny) {
            EXPECT_EQ(whole.count, c.count);
        }
    }

    TempDir dir_;
    fs::path demo_ = dir_ / "demo.dem";
    Bytes input_;
};

// The archive, results and texts of one pass are those of the whole path.
TEST_P(OnePassMatchesWholePath, Archive) {
    if (!MakeDemo()) GTEST_SKIP() << "real demo not found";
    fs::path wholeArchive = dir_ / "whole.pak";
    fs::path oneArchive = dir_ / "one.pak";
    Outcome whole = WholePath(demo_, &wholeArchive);
    Outcome one = OnePath(demo_, &oneArchive);
    ExpectCaseResults(whole);
    ExpectSame(one, whole, GetParam().name);
    std::optional<Bytes> wholeBytes = FileOrNone(wholeArchive);
    std::optional<Bytes> oneBytes = FileOrNone(oneArchive);
    bool made = whole.read == kReadOk && whole.split == kSplitOk;
    EXPECT_EQ(wholeBytes.has_value(), made);
    ASSERT_EQ(oneBytes.has_value(), wholeBytes.has_value());
    if (oneBytes) {
        EXPECT_GE(oneBytes->size(), 12u);
        EXPECT_TRUE(*oneBytes == *wholeBytes) << "archives differ: " << oneBytes->size()
                                              << " bytes against " << wholeBytes->size();
    }
    EXPECT_EQ(PartFiles(dir_.path()), std::vector<std::string>{});
}

// Listing (no archive): the same results and texts, and nothing written.
TEST_P(OnePassMatchesWholePath, List) {
    if (!MakeDemo()) GTEST_SKIP() << "real demo not found";
    Outcome whole = WholePath(demo_, nullptr);
    Outcome one = OnePath(demo_, nullptr);
    ExpectCaseResults(whole);
    ExpectSame(one, whole, GetParam().name);
    EXPECT_EQ(one.save, kPakOk);
    EXPECT_EQ(FolderEntries(dir_.path()), std::set<std::string>{"demo.dem"});
}

// Keeping the levels instead of saving them: the same results and texts,
// nothing written, and the kept levels saved later make the whole path's
// archive.
TEST_P(OnePassMatchesWholePath, KeepThenSave) {
    if (!MakeDemo()) GTEST_SKIP() << "real demo not found";
    fs::path wholeArchive = dir_ / "whole.pak";
    fs::path keptArchive = dir_ / "kept.pak";
    Outcome whole = WholePath(demo_, &wholeArchive);
    Outcome kept = KeptPath(demo_, &keptArchive);
    ExpectCaseResults(whole);
    ExpectSame(kept, whole, GetParam().name);
    std::optional<Bytes> wholeBytes = FileOrNone(wholeArchive);
    std::optional<Bytes> keptBytes = FileOrNone(keptArchive);
    ASSERT_EQ(keptBytes.has_value(), wholeBytes.has_value());
    if (keptBytes) {
        EXPECT_TRUE(*keptBytes == *wholeBytes)
            << "archives differ: " << keptBytes->size() << " bytes against " << wholeBytes->size();
    }
    EXPECT_EQ(PartFiles(dir_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Demos, OnePassMatchesWholePath, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---------------------------------------------------------------- failures

// Where a save fails, with the result it fails with.
struct SaveFault {
    std::string name;
    int save;
};

// Lowers the largest file the process may write while it lives; a write
// past it then fails (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldSignal_);
    }
    bool set() const { return set_; }

  private:
    rlimit old_;
    sighandler_t oldSignal_;
    bool set_ = false;
};

class FailurePrecedence : public ::testing::TestWithParam<SaveFault> {
  protected:
    // The demos: a sound one, one that fails to read in its third level, one
    // with more levels than the table holds.
    void SetUp() override {
        Bytes good = MakeOneGoDemo(Levels(Maps(4), 400, true));
        // Its archive is larger than the demo: a file size limit of
        // kLimitBytes stops it partway.
        ASSERT_GT(good.size(), 5 * kLimitBytes);
        WriteFileBytes(dir_ / "good.dem", good);
        WriteFileBytes(dir_ / "bad-read.dem", Cut(good, LevelStarts(good).at(2) + 100));
        WriteFileBytes(dir_ / "too-many.dem", ManyLevels(kSegmentTableSize + 1, false));
        old_ = Bytes(3000, 0x5A);
    }

    static constexpr rlim_t kLimitBytes = 20000;

    // Prepares the target of the fault; false when it cannot be had here.
    bool MakeTarget(fs::path* target) {
        const std::string& fault = GetParam().name;
        folder_ = dir_ / "out";
        fs::create_directories(folder_);
        *target = folder_ / "pak0.pak";
        if (fault == "missing_folder") {
            *target = folder_ / "missing" / "pak0.pak";
        } else if (fault == "read_only_archive") {
            WriteFileBytes(*target, old_);
            fs::permissions(*target, fs::perms::owner_read | fs::perms::group_read);
        } else if (fault == "folder_as_archive") {
            fs::create_directories(*target);
        } else if (fault == "file_size_limit") {
            WriteFileBytes(*target, old_);
        } else if (fault == "full_device") {
            if (!fs::exists("/dev/full")) return false;
            *target = "/dev/full";
        }
        return true;
    }

    TempDir dir_;
    fs::path folder_;
    Bytes old_;
};

// Every demo against every failing target: a failed read is reported before
// anything about the save, then a failed split, then the save's failure; the
// one pass says the same as the whole path. Whatever fails, the target's
// folder holds what it held before (an archive there keeps its bytes, no
// temporary file stays, a missing folder is not made).
TEST_P(FailurePrecedence, FirstFailingStepIsReported) {
    fs::path target;
    if (!MakeTarget(&target)) GTEST_SKIP() << "no /dev/full here";
    const std::set<std::string> before = FolderEntries(folder_);
    const std::optional<Bytes> oldBytes = fs::is_regular_file(target)
                                              ? std::optional<Bytes>(ReadFileBytes(target))
                                              : std::nullopt;
    struct Demo {
        const char* file;
        int read, split, save;
    } demos[] = {
        {"good.dem", kReadOk, kSplitOk, GetParam().save},
        {"bad-read.dem", kReadBadBlock, 0, 0},
        {"too-many.dem", kReadOk, kSplitTooManyLevels, 0},
    };
    for (const Demo& demo : demos) {
        SCOPED_TRACE(demo.file);
        fs::path path = dir_ / demo.file;
        Outcome whole, one;
        {
            std::optional<FileSizeLimit> limit;
            if (GetParam().name == "file_size_limit") {
                limit.emplace(kLimitBytes);
                ASSERT_TRUE(limit->set());
            }
            whole = WholePath(path, &target);
            one = OnePath(path, &target);
        }
        EXPECT_EQ(whole.read, demo.read);
        EXPECT_EQ(whole.split, demo.split);
        EXPECT_EQ(whole.save, demo.save);
        ExpectSame(one, whole, demo.file);
        if (demo.save != kPakOk) {
            EXPECT_TRUE(one.saveError) << "no reason given for the save";
        }
        EXPECT_EQ(one.count, demo.read == kReadOk && demo.split == kSplitOk ? 4 : 0);
        EXPECT_EQ(FolderEntries(folder_), before);
        EXPECT_EQ(PartFiles(dir_.path()), std::vector<std::string>{});
        if (oldBytes) {
            EXPECT_TRUE(ReadFileBytes(target) == *oldBytes) << "the archive changed";
        }
    }
    if (target == "/dev/full") {
        struct stat info;
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FailurePrecedence,
    ::testing::Values(SaveFault{"missing_folder", kPakCannotOpen},
                      SaveFault{"read_only_archive", kPakCannotOpen},
                      SaveFault{"folder_as_archive", kPakCannotOpen},
                      SaveFault{"file_size_limit", kPakWriteFailed},
                      SaveFault{"full_device", kPakWriteFailed}),
    [](const ::testing::TestParamInfo<SaveFault>& info) { return info.param.name; });

// A sound demo over an archive already there: it is replaced by the new one,
// and no temporary file stays (the other side of keeping it on failure).
TEST(OnePassSave, ReplacesAnArchiveInPlace) {
    TempDir dir;
    WriteFileBytes(dir / "demo.dem", MakeOneGoDemo(SampleLevels()));
    fs::path whole = dir / "whole.pak", one = dir / "one.pak";
    WriteFileBytes(one, Bytes(3000, 0x5A));
    ASSERT_EQ(WholePath(dir / "demo.dem", &whole).save, kPakOk);
    Outcome result = OnePath(dir / "demo.dem", &one);
    EXPECT_EQ(result.save, kPakOk);
    EXPECT_EQ(result.count, 5);
    EXPECT_TRUE(ReadFileBytes(one) == ReadFileBytes(whole));
    EXPECT_EQ(FolderEntries(dir.path()), (std::set<std::string>{"demo.dem", "one.pak", "whole.pak"}));
}

// A demo that is not there, and a folder given as the demo: neither can be
// opened, and nothing is written.
TEST(OnePassSave, UnreadableDemo) {
    TempDir dir;
    fs::create_directories(dir / "folder.dem");
    fs::path archive = dir / "pak0.pak";
    for (const char* name : {"none.dem", "folder.dem"}) {
        Outcome whole = WholePath(dir / name, &archive);
        Outcome one = OnePath(dir / name, &archive);
        EXPECT_EQ(whole.read, kReadCannotOpen);
        ExpectSame(one, whole, name);
        EXPECT_EQ(one.split, 0);
        EXPECT_EQ(one.save, 0);
        EXPECT_EQ(one.count, 0);
        EXPECT_EQ(FolderEntries(dir.path()), std::set<std::string>{"folder.dem"}) << name;
    }
}

// A pipe given as the archive is written into only after the whole demo has
// been read, as the whole path does: a demo whose read fails sends nothing
// down it, and a good one sends, front to back, the archive a file gets.
TEST(OnePassSave, PipeGetsWhatTheWholePathSends) {
    TempDir dir;
    Bytes demo = MakeOneGoDemo(Levels({"e1m1", "e1m2", "e1m3"}, 3, true));
    WriteFileBytes(dir / "good.dem", demo);
    WriteFileBytes(dir / "bad.dem", Cut(demo, demo.size() - 50));
    fs::path pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opened without waiting, so the pipe always has a reader; the archive is
    // small enough to fit the pipe's buffer whole.
    auto send = [&](const char* name, bool onePass, Bytes* received) {
        int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader, 0);
        Outcome outcome = onePass ? OnePath(dir / name, &pipe) : WholePath(dir / name, &pipe);
        uint8_t buffer[65536];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
            received->insert(received->end(), buffer, buffer + n);
        close(reader);
        return outcome;
    };
    for (const char* name : {"bad.dem", "good.dem"}) {
        Bytes fromOne, fromWhole;
        Outcome one = send(name, true, &fromOne);
        Outcome whole = send(name, false, &fromWhole);
        ExpectSame(one, whole, name);
        EXPECT_TRUE(fromOne == fromWhole) << name << ": " << fromOne.size() << " bytes, not "
                                          << fromWhole.size();
        if (std::string(name) == "bad.dem") {
            EXPECT_EQ(one.read, kReadBadBlock);
            EXPECT_TRUE(fromOne.empty()) << fromOne.size() << " bytes reached the pipe";
        } else {
            EXPECT_EQ(one.save, kPakOk);
            fs::path file = dir / "file.pak";
            ASSERT_EQ(OnePath(dir / name, &file).save, kPakOk);
            EXPECT_TRUE(fromOne == ReadFileBytes(file));
            fs::remove(file);
        }
    }
    EXPECT_TRUE(PartFiles(dir.path()).empty());
}

// ---------------------------------------------------------------- memory

// Sizes of the archive's entries, read from its directory.
std::vector<uint32_t> EntrySizes(const Bytes& pak) {
    std::vector<uint32_t> sizes;
    if (pak.size() < 12) return sizes;
    uint32_t directory = GetLE32(&pak[4]), length = GetLE32(&pak[8]);
    for (uint32_t at = directory; at + 64 <= directory + length && at + 64 <= pak.size(); at += 64)
        sizes.push_back(GetLE32(&pak[at + 60]));
    return sizes;
}

// A long recording of many levels converts with the memory of a few levels:
// what was read before a level's start is given back when it starts, and the
// archive is still that of the whole path.
TEST(OnePassMemory, LevelsAlreadyWrittenAreGivenBack) {
    TempDir dir;
    // 40 levels of about 500 KB: some 20 MB.
    fs::path demo = dir / "long.dem";
    WriteFileBytes(demo, MakeOneGoDemo(Levels(Maps(40), 5600, true)));
    const size_t demoBytes = fs::file_size(demo);
    fs::path wholeArchive = dir / "whole.pak", oneArchive = dir / "one.pak";
    Outcome whole = WholePath(demo, &wholeArchive);
    Outcome one = OnePath(demo, &oneArchive);
    ASSERT_EQ(whole.save, kPakOk);
    ExpectSame(one, whole, "long demo");
    ASSERT_EQ(one.count, 40);
    const Bytes pak = ReadFileBytes(oneArchive);
    EXPECT_TRUE(pak == ReadFileBytes(wholeArchive));

    std::vector<uint32_t> sizes = EntrySizes(pak);
    ASSERT_EQ(sizes.size(), 40u);
    const size_t largestLevel = *std::max_element(sizes.begin(), sizes.end());
    // At a level's start the pool holds at most the level before it (which
    // may still be being written) and what was read of this one. Each is
    // counted as its bytes plus 2 MiB: the 1 MiB pieces of memory it only
    // partly fills at its ends, and its block records. Beyond that: the
    // buffers read ahead (a ring of a few 1 MiB buffers, 4 MiB allowed) and
    // the newest 1 MiB pieces of the block and message records.
    const size_t bound = 2 * (largestLevel + 2 * kMiB) + 4 * kMiB + 2 * kMiB;
    EXPECT_LE(one.poolBytes, bound) << "largest level " << largestLevel << ", demo " << demoBytes;
    // At least the buffer the level start was read into.
    EXPECT_GE(one.poolBytes, kMiB - 4096);
    // Holding everything read, as the whole path does, would break the bound
    // by far: a pass that never gave memory back would hold nearly all of it
    // at the last level's start.
    EXPECT_GE(whole.poolBytes, demoBytes);
    EXPECT_GT(whole.poolBytes, 3 * bound);
}

// Keeping the levels for a later save holds what reading the whole demo
// holds, and no more than that (the rewritten levels' few new blocks aside).
TEST(OnePassMemory, KeptLevelsHoldWhatAWholeReadHolds) {
    TempDir dir;
    fs::path demo = dir / "long.dem";
    WriteFileBytes(demo, MakeOneGoDemo(Levels(Maps(40), 5600, true)));
    const size_t demoBytes = fs::file_size(demo);
    Outcome whole = WholePath(demo, nullptr);
    Outcome kept = KeptPath(demo, nullptr);
    ExpectSame(kept, whole, "long demo");
    ASSERT_EQ(kept.count, 40);
    EXPECT_GE(kept.poolBytes, demoBytes);
    EXPECT_LE(kept.poolBytes, whole.poolBytes + kMiB) << "demo " << demoBytes;
}

// ---------------------------------------------------------------- progress

// The reader's reports come as when the file is read alone, on sound and cut
// demos: the same positions in the same order.
TEST(OnePassProgress, ReportsAsReadingAlone) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> demos = {
        {"levels", MakeOneGoDemo(Levels(Maps(6), 300, true))},
        {"cut", Cut(MakeOneGoDemo(Levels(Maps(6), 300, true)), 130001)},
        {"frames", MakeFrameBlocksDemo(3000)},
    };
    if (std::optional<Bytes> real = Real("rec15_play.dem")) demos.push_back({"rec15", *real});
    for (const auto& [name, bytes] : demos) {
        fs::path demo = dir / (name + ".dem");
        WriteFileBytes(demo, bytes);
        Outcome whole = WholePath(demo, nullptr);
        Outcome one = OnePath(demo, nullptr);
        EXPECT_GE(whole.progress.size(), 5u) << name;
        EXPECT_TRUE(std::is_sorted(whole.progress.begin(), whole.progress.end())) << name;
        EXPECT_EQ(one.progress, whole.progress) << name;
        EXPECT_EQ(one.read, whole.read) << name;
    }
}

}  // namespace
