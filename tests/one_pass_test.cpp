// Tests of the one-pass conversion (ConvertDemoFile, ConvertDemoStream) over
// real, generated and damaged demos: the results, level texts and archive
// bytes are those expected from what the generator wrote (or the real demos'
// known levels), built here byte by byte from the demo's own blocks; a read
// fails where reading the demo alone fails; a failure is the first step's
// that fails, leaves no temporary file and keeps an archive already in place;
// keeping the levels and saving them later makes the same archive; the memory
// of levels already written is used again; the reader's progress reports
// come as they do when reading alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// ---------------------------------------------------------------- expected archives

// One block of a demo file: its 16 header bytes (length and view angles) and
// its message bytes.
struct FileBlock {
    Bytes header;
    Bytes body;
};

// The whole blocks of a demo file, by their framing.
std::vector<FileBlock> FileBlocks(const Bytes& demo) {
    std::vector<FileBlock> blocks;
    for (size_t at : LayoutOf(demo).blockStarts) {
        size_t end = at + 16 + GetLE32(&demo[at]);
        blocks.push_back({Bytes(demo.begin() + (ptrdiff_t)at, demo.begin() + (ptrdiff_t)at + 16),
                          Bytes(demo.begin() + (ptrdiff_t)at + 16, demo.begin() + (ptrdiff_t)end)});
    }
    return blocks;
}

void PutLE32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(value >> (8 * i));
}

// A block framed again: its length field says its body's size.
void AppendFramed(Bytes* out, const FileBlock& block) {
    size_t at = out->size();
    out->insert(out->end(), block.header.begin(), block.header.end());
    PutLE32(&(*out)[at], (uint32_t)block.body.size());
    out->insert(out->end(), block.body.begin(), block.body.end());
}

// A block of one message with no payload, its view angles zero.
FileBlock LoneMessage(int code) {
    return {Bytes(16, 0), Bytes{(uint8_t)code}};
}

// A text message as written: code byte, text, zero byte.
Bytes TextMessage(int code, const std::string& text) {
    Bytes bytes(text.size() + 2, 0);
    bytes[0] = (uint8_t)code;
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

// The centre prints the generator writes as grenade notices.
const char* const kNotices[] = {"Grenade launcher armed\n", "Ogre-Grenade incoming!\n",
                                "Grenade away!\n"};

// Replaces the first place where pattern lies in body; false when it lies
// nowhere.
bool ReplaceFirst(Bytes* body, const Bytes& pattern, const Bytes& with) {
    auto at = std::search(body->begin(), body->end(), pattern.begin(), pattern.end());
    if (at == body->end()) return false;
    at = body->erase(at, at + (ptrdiff_t)pattern.size());
    body->insert(at, with.begin(), with.end());
    return true;
}

// The first line of a level demo cut from a recording whose first line is
// line (its line feed included): the same bytes when C's "%i" reads a number
// from them with the line feed right behind it, as quakespasm reads it;
// "-1\n" otherwise.
std::string ExpectedCdTrackLine(const std::string& line) {
    int track = 0;
    char end = 0;
    bool read = std::sscanf(line.c_str(), "%i%c", &track, &end) == 2 && end == '\n' &&
                std::strlen(line.c_str()) == line.size();
    return read ? line : "-1\n";
}

// The level demo expected for one level's recorded blocks: the recording's
// first line as ExpectedCdTrackLine gives it, a lone no-op block in front
// (unless the level begins with a no-op), the grenade notices gone (and the
// blocks they leave empty), the first "reconnect\n" stuff text handing over
// to next ("disconnect\n" when next is empty) and, when the next level is the
// same recording's (nextInRecording), the blocks behind it gone, and a lone
// disconnect block at the end unless one ends the level.
Bytes ExpectedLevelDemo(std::vector<FileBlock> blocks, const std::string& next,
                        const std::string& firstLine, bool nextInRecording) {
    std::vector<FileBlock> kept;
    for (FileBlock& block : blocks) {
        for (const char* notice : kNotices)
            while (ReplaceFirst(&block.body, TextMessage(kSvcCenterPrint, notice), {})) {
            }
        if (!block.body.empty()) kept.push_back(block);
    }
    const Bytes command =
        TextMessage(kSvcStuffText, next.empty() ? "disconnect\n" : "playdemo " + next + "\n");
    for (size_t i = 0; i < kept.size(); i++) {
        if (!ReplaceFirst(&kept[i].body, TextMessage(kSvcStuffText, "reconnect\n"), command))
            continue;
        if (nextInRecording) kept.resize(i + 1);
        break;
    }
    std::string line = ExpectedCdTrackLine(firstLine);
    Bytes demo(line.begin(), line.end());
    if (kept.empty() || kept.front().body[0] != kSvcNop) AppendFramed(&demo, LoneMessage(kSvcNop));
    for (const FileBlock& block : kept) AppendFramed(&demo, block);
    if (kept.empty() || kept.back().body != Bytes{(uint8_t)kSvcDisconnect})
        AppendFramed(&demo, LoneMessage(kSvcDisconnect));
    return demo;
}

// The archive expected for a recording whose levels start where LevelStarts
// finds them, named names (one per level): each level's blocks, from its
// start up to the next level's, made into a level demo handing over to the
// next, then the directory.
Bytes ExpectedArchive(const Bytes& recording, const std::vector<std::string>& names) {
    std::vector<size_t> starts = LevelStarts(recording);
    EXPECT_EQ(starts.size(), names.size()) << "levels in the recording";
    std::vector<size_t> blockStarts = LayoutOf(recording).blockStarts;
    std::vector<FileBlock> blocks = FileBlocks(recording);
    std::string firstLine(recording.begin(),
                          recording.begin() + (ptrdiff_t)LayoutOf(recording).firstLine);
    auto indexOf = [&](size_t offset) {
        return (size_t)(std::find(blockStarts.begin(), blockStarts.end(), offset) -
                        blockStarts.begin());
    };
    Bytes pak(12, 0);
    Bytes directory;
    for (size_t i = 0; i < starts.size() && i < names.size(); i++) {
        size_t first = indexOf(starts[i]);
        size_t end = i + 1 < starts.size() ? indexOf(starts[i + 1]) : blocks.size();
        Bytes level = ExpectedLevelDemo(std::vector<FileBlock>(blocks.begin() + (ptrdiff_t)first,
                                                               blocks.begin() + (ptrdiff_t)end),
                                        i + 1 < names.size() ? names[i + 1] : "", firstLine,
                                        i + 1 < starts.size());
        Bytes entry(64, 0);
        std::string name = names[i] + ".dem";
        std::copy(name.begin(), name.end(), entry.begin());
        PutLE32(&entry[56], (uint32_t)pak.size());
        PutLE32(&entry[60], (uint32_t)level.size());
        directory.insert(directory.end(), entry.begin(), entry.end());
        pak.insert(pak.end(), level.begin(), level.end());
    }
    std::copy(std::begin("PACK"), std::begin("PACK") + 4, pak.begin());
    PutLE32(&pak[4], (uint32_t)pak.size());
    PutLE32(&pak[8], (uint32_t)directory.size());
    pak.insert(pak.end(), directory.begin(), directory.end());
    return pak;
}

// Expects an archive to be the one expected for the recording, and every
// entry to read back as a demo.
void ExpectArchive(const Bytes& pak, const Bytes& recording, const std::vector<std::string>& names,
                   const std::string& what) {
    Bytes expected = ExpectedArchive(recording, names);
    EXPECT_TRUE(pak == expected) << what << ": archive of " << pak.size() << " bytes, "
                                 << expected.size() << " expected";
    if (pak != expected || pak.size() < 12) return;
    for (size_t at = GetLE32(&pak[4]); at + 64 <= pak.size(); at += 64) {
        DemoRecord* level = nullptr;
        EXPECT_EQ(ReadDemoBytes(&pak[GetLE32(&pak[at + 56])], GetLE32(&pak[at + 60]), &level),
                  ReadResult::Ok)
            << what << ": entry " << (const char*)&pak[at];
        DestroyDemo(level);
    }
}

// ---------------------------------------------------------------- outcomes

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

// The levels the generator was told to write: their maps, the demo names
// expected for them (names, or the maps when names is empty) and their
// announced times.
std::vector<Level> Expected(const std::vector<LevelOptions>& options,
                            const std::vector<std::string>& names = {}) {
    std::vector<Level> levels;
    for (size_t i = 0; i < options.size(); i++)
        levels.push_back({options[i].map, names.empty() ? options[i].map : names.at(i),
                          options[i].announcedTime});
    return levels;
}

std::vector<std::string> DemoNamesOf(const std::vector<Level>& levels) {
    std::vector<std::string> names;
    for (const Level& level : levels) names.push_back(level.demoName);
    return names;
}

// What one way of converting gave.
struct Outcome {
    ReadResult read{-100};
    int64_t failOffset = -1;
    SplitResult split{-100};
    PakResult save{-100};
    std::error_code saveError;
    int count = -1;
    std::vector<Level> levels;
    std::vector<int64_t> progress;  // positions reported, in order
    size_t poolBytes = 0;      // reading alone: the pool after reading; one pass: mostPoolBytes
    bool tableEmptied = true;  // every entry past count is zero-filled, no blocks left
    bool hasLevel = false;     // reading alone: a block starts with a server-info
};

// True when one of the first three messages of a block of the record is a
// server-info, which starts a level.
bool HasLevel(DemoRecord* record) {
    for (DemoBlock* block = record->firstBlock; block; block = block->next) {
        DemoMessage* first = nullptr;
        if (BlockMessages(record->pool, block, &first) != ReadResult::Ok) continue;
        const DemoMessage* m = first;
        for (int i = 0; m && i < 3; i++, m = m->next)
            if (m->code == kSvcServerInfo) return true;
    }
    return false;
}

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

// Reads the demo file alone, as ReadDemoFile does: its result, where it
// failed, its progress reports and the pool it took.
Outcome ReadAlone(const fs::path& demo) {
    Outcome out;
    DemoRecord* record = nullptr;
    int64_t failOffset = -1;
    out.read = ReadDemoFile(demo, &record, RecordProgress, &out.progress, &failOffset);
    if (out.read != ReadResult::Ok) out.failOffset = failOffset;
    if (record) {
        out.poolBytes = PoolBytesReserved(record->pool);
        out.hasLevel = HasLevel(record);
        DestroyDemo(record);
    }
    return out;
}

// Converts in one pass, saving to archive when given.
Outcome OnePath(const fs::path& demo, const fs::path* archive) {
    Outcome out;
    SegmentTable* table = CreateSegmentTable();
    int count = -1;
    OnePassResult result;
    ConvertDemoFile(demo, archive, table, &count, RecordProgress, &out.progress, &result);
    out.read = result.read;
    out.failOffset = result.read != ReadResult::Ok ? result.failOffset : -1;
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
        result.read = ReadResult::CannotOpen;
        count = 0;
    }
    out.read = result.read;
    out.failOffset = result.read != ReadResult::Ok ? result.failOffset : -1;
    out.split = result.split;
    out.count = count;
    bool made = result.read == ReadResult::Ok && result.split == SplitResult::Ok;
    EXPECT_EQ(result.save, PakResult::Ok);
    EXPECT_EQ(kept != nullptr, made)
        << "the demo record after read " << result.read << ", split " << result.split;
    int levels = std::max(count, 0);
    out.levels = LevelsOf(table, levels);
    out.tableEmptied = EmptyFrom(table, levels);
    // Every level kept holds its blocks.
    for (int i = 0; i < levels; i++)
        if (!table->entries[i].firstBlock) out.tableEmptied = false;
    out.save = archive && made ? WritePak(table, *archive, count, &out.saveError) : PakResult::Ok;
    if (made) out.poolBytes = PoolBytesReserved(kept->pool);
    DestroySegmentTable(table, levels);
    if (made) DestroyDemo(kept);
    return out;
}

// Expects a conversion to read as reading the demo alone does: the same
// result, failure offset and progress reports; after a failed read nothing
// else happened.
void ExpectReadAsAlone(const Outcome& out, const Outcome& alone, const std::string& what) {
    // A demo that reads but holds no level fails the conversion.
    bool noLevel = alone.read == ReadResult::Ok && !alone.hasLevel;
    EXPECT_EQ(out.read, noLevel ? ReadResult::NoLevel : alone.read) << what;
    // A demo that cannot be opened has no place where reading stopped.
    if (alone.read != ReadResult::Ok && alone.read != ReadResult::CannotOpen) {
        EXPECT_EQ(out.failOffset, alone.failOffset) << what;
    }
    EXPECT_EQ(out.progress, alone.progress) << what;
    if (out.read != ReadResult::Ok) {
        EXPECT_EQ(out.split, SplitResult::Ok) << what;
        EXPECT_EQ(out.save, PakResult::Ok) << what;
    }
    if (out.read != ReadResult::Ok || out.split != SplitResult::Ok) {
        EXPECT_EQ(out.count, 0) << what;
    }
    EXPECT_TRUE(out.tableEmptied) << what << ": entries past the count or blocks left behind";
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

constexpr int kAny = -99;  // no particular count expected
// No particular result expected.
constexpr ReadResult kAnyRead{-99};
constexpr SplitResult kAnySplit{-99};
// The read's result follows from where a real demo is cut.
constexpr ReadResult kFromRealFile{-98};

struct Case {
    std::string name;
    std::function<std::optional<Bytes>()> make;  // none: the input is not there
    ReadResult read;
    SplitResult split;
    int count;  // kAny when not fixed
    // The levels expected when the demo reads whole; for a cut demo that
    // reads, its first count levels are expected by name (their times may
    // be cut off). Unset when no level is made.
    std::function<std::vector<Level>()> levels = nullptr;
};

// The real demos' levels, none with an announced time.
std::vector<Level> RealLevels(const std::vector<std::string>& maps,
                              const std::vector<std::string>& names) {
    std::vector<Level> levels;
    for (size_t i = 0; i < maps.size(); i++) levels.push_back({maps[i], names[i], std::nullopt});
    return levels;
}

// The levels of rec15_play.dem: five, e1m3 twice, the second with a suffixed
// name.
std::vector<Level> Rec15Levels() {
    return RealLevels({"e1m1", "e1m2", "e1m3", "e1m3", "e1m4"},
                      {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"});
}

// The levels of the damaged demos' base.
std::vector<Level> DamageBaseLevels() {
    std::vector<LevelOptions> levels = SampleLevels();
    levels.resize(4);
    return Expected(levels, {"e1m1", "e1m2", "e1m3", "e1m31"});
}

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// The demo cut at offset: what reading it must give follows from where the
// cut falls.
Case CutCase(const std::string& name, std::function<std::optional<Bytes>()> make, size_t offset,
             std::function<std::vector<Level>()> levels) {
    return {name,
            [make, offset]() -> std::optional<Bytes> {
                std::optional<Bytes> bytes = make();
                if (bytes) bytes = Cut(*bytes, offset);
                return bytes;
            },
            kAnyRead,
            kAnySplit,
            kAny,
            levels};
}

// A cut demo reads when the cut falls right after a whole block; right after
// its first line it holds no level; anywhere else in the blocks it fails
// with a bad block, inside the first line with a bad CD track.
ReadResult ReadResultOfCut(const Bytes& whole, size_t offset) {
    Layout layout = LayoutOf(whole);
    if (offset < layout.firstLine) return ReadResult::BadCdTrack;
    if (offset == layout.firstLine) return ReadResult::NoLevel;
    if (offset >= whole.size()) return ReadResult::Ok;
    std::vector<size_t>& starts = layout.blockStarts;
    return std::find(starts.begin(), starts.end(), offset) != starts.end() ? ReadResult::Ok
                                                                           : ReadResult::BadBlock;
}

// Three levels as vkQuake records them when its extensions go off for the
// second and come back for the third.
std::vector<LevelOptions> FtePlainFteLevels() {
    std::vector<LevelOptions> levels = Levels({"e1m1", "e1m2", "e1m3"}, 20, true);
    for (size_t i : {0u, 2u}) {
        levels[i].protocol = {999, 0x12};
        levels[i].serverInfoPrefix = {kMarkerFte2, kFteReplacementDeltas | kFtePredInfo};
        levels[i].gameFolder = "id1";
    }
    levels[1].protocol = {999, 0x82};
    return levels;
}

// Repeated names get suffixes; a long name is cut to leave them room.
std::vector<std::string> RepeatedNames() {
    std::string longName(60, 'q');
    return {"e1m3", "e1m3", "e1m3", longName, longName, "e1m31", "e1m3"};
}

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"real_qfm_demo1", [] { return Real("qfm_demo1.dem"); }, ReadResult::Ok, SplitResult::Ok, 1,
         [] { return RealLevels({"e1m3"}, {"e1m3"}); }},
        {"real_qfm_demo3", [] { return Real("qfm_demo3.dem"); }, ReadResult::Ok, SplitResult::Ok, 1,
         [] { return RealLevels({"e1m6"}, {"e1m6"}); }},
        // Five levels, e1m3 twice: the second gets a suffixed name.
        {"real_rec15_play", [] { return Real("rec15_play.dem"); }, ReadResult::Ok, SplitResult::Ok,
         5, Rec15Levels},
        {"sample", [] { return MakeOneGoDemo(SampleLevels()); }, ReadResult::Ok, SplitResult::Ok, 5,
         [] {
             return Expected(SampleLevels(), {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"});
         }},
        {"one_level", [] { return MakeOneGoDemo(Levels({"e1m1"}, 40, true)); }, ReadResult::Ok,
         SplitResult::Ok, 1, [] { return Expected(Levels({"e1m1"}, 40, true)); }},
        {"two_levels_no_times",
         [] {
             return MakeOneGoDemo(Levels({"e1m1", "e1m2"}, 30, false));
         },
         ReadResult::Ok, SplitResult::Ok, 2,
         [] {
             return Expected(Levels({"e1m1", "e1m2"}, 30, false));
         }},
        {"eight_levels_with_times", [] { return MakeOneGoDemo(Levels(Maps(8), 25, true)); },
         ReadResult::Ok, SplitResult::Ok, 8, [] { return Expected(Levels(Maps(8), 25, true)); }},
        // Repeated names get suffixes; a long name is cut to leave them room.
        {"repeated_names", [] { return MakeOneGoDemo(Levels(RepeatedNames(), 3, true)); },
         ReadResult::Ok, SplitResult::Ok, 7,
         [] {
             std::string q51(51, 'q'), q50(50, 'q');
             return Expected(Levels(RepeatedNames(), 3, true),
                             {"e1m3", "e1m31", "e1m32", q51, q50 + "1", "e1m311", "e1m33"});
         }},
        {"odd_names",
         [] {
             return MakeOneGoDemo(Levels({"dm/x y", "", "e2m1"}, 5, true));
         },
         ReadResult::Ok, SplitResult::Ok, 3,
         [] {
             return Expected(Levels({"dm/x y", "", "e2m1"}, 5, true),
                             {"dm_x_y", "unnamed", "e2m1"});
         }},
        // Frames before the first level: left out of every level.
        {"blocks_before_first_level",
         [] { return Joined(MakeFrameBlocksDemo(250), MakeOneGoDemo(SampleLevels())); },
         ReadResult::Ok, SplitResult::Ok, 5,
         [] {
             return Expected(SampleLevels(), {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"});
         }},
        // No level: the demo fails, nothing is written.
        {"no_level", [] { return MakeFrameBlocksDemo(450); }, ReadResult::NoLevel, SplitResult::Ok,
         0},
        {"first_line_only",
         [] {
             return Bytes{'-', '1', '\n'};
         },
         ReadResult::NoLevel, SplitResult::Ok, 0},
        {"cd_track_2", [] { return WithFirstLine(MakeOneGoDemo(SampleLevels()), "2"); },
         ReadResult::Ok, SplitResult::Ok, 5,
         [] {
             return Expected(SampleLevels(), {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"});
         }},
        {"cd_track_forced_by_the_generator",
         [] {
             return MakeOneGoDemo(Levels({"e1m1", "e1m2"}, 10, true), nullptr, nullptr, "11");
         },
         ReadResult::Ok, SplitResult::Ok, 2,
         [] {
             return Expected(Levels({"e1m1", "e1m2"}, 10, true));
         }},
        // vkQuake's lone "cmd pext" block at the start and again behind the
        // reconnect of the level without FTE's extensions: in no level.
        {"fte_plain_fte", [] { return MakeOneGoDemo(FtePlainFteLevels()); }, ReadResult::Ok,
         SplitResult::Ok, 3, [] { return Expected(FtePlainFteLevels()); }},
        {"real_vkq_mixed_5levels", [] { return Real("vkq_mixed_5levels.dem"); }, ReadResult::Ok,
         SplitResult::Ok, 5,
         [] {
             return RealLevels({"e1m3", "e1m4", "e1m6", "e1m2", "e1m1"},
                               {"e1m3", "e1m4", "e1m6", "e1m2", "e1m1"});
         }},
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
         ReadResult::Ok, SplitResult::Ok, 3,
         [] {
             return Expected(Levels({"e1m1", "e1m2", "e1m3"}, 10, true));
         }},
        // Every level a reconnect with a disconnect in front (a restart).
        {"reconnects_and_disconnects",
         [] {
             std::vector<LevelOptions> levels = Levels({"e1m1", "e1m1", "e1m2"}, 10, true);
             for (LevelOptions& level : levels) level.endWithDisconnect = true;
             return MakeOneGoDemo(levels);
         },
         ReadResult::Ok, SplitResult::Ok, 3,
         [] {
             return Expected(Levels({"e1m1", "e1m1", "e1m2"}, 10, true), {"e1m1", "e1m11", "e1m2"});
         }},
        // 999 names for one map; the thousandth level has none left.
        {"names_run_out", [] { return ManyLevels(kSegmentTableSize, true); }, ReadResult::Ok,
         SplitResult::NoUniqueName, 0},
        {"too_many_levels", [] { return ManyLevels(kSegmentTableSize + 1, false); }, ReadResult::Ok,
         SplitResult::TooManyLevels, 0},
        // Both failures: finding the levels fails before naming them would.
        {"too_many_levels_one_name", [] { return ManyLevels(kSegmentTableSize + 1, true); },
         ReadResult::Ok, SplitResult::TooManyLevels, 0},
        // Levels over several 1 MiB pieces of memory: each level start gives
        // back what the levels before took while the next ones are read.
        {"large_levels", [] { return MakeOneGoDemo(Levels(Maps(4), 14000, true)); }, ReadResult::Ok,
         SplitResult::Ok, 4, [] { return Expected(Levels(Maps(4), 14000, true)); }},
        {"large_levels_cut_in_third",
         [] {
             Bytes demo = MakeOneGoDemo(Levels(Maps(4), 14000, true));
             // Inside the header of the first block 700000 bytes into the
             // third level, wherever the generator's blocks fall.
             return Cut(demo, BlockStartAfter(demo, 2, 700000) + 5);
         },
         ReadResult::BadBlock, SplitResult::Ok, 0},
        {"empty_file", [] { return Bytes{}; }, ReadResult::BadCdTrack, SplitResult::Ok, 0},
        {"bad_cd_track", [] { return WithFirstLine(MakeOneGoDemo(SampleLevels()), "x1"); },
         ReadResult::BadCdTrack, SplitResult::Ok, 0},
        // A length over the largest block, in the third level.
        {"bad_block_length",
         [] {
             Bytes demo = DamageBase();
             size_t at = BlockStartAfter(demo, 2, 40);
             return Inserted(demo, at, RawBlock(kMaxBlockLength + 1, {kSvcNop}));
         },
         ReadResult::BadBlock, SplitResult::Ok, 0},
        // An undefined message code in the second level; an undefined
        // temp-entity type in the fourth.
        {"bad_message_code",
         [] {
             Bytes demo = DamageBase();
             size_t at = BlockStartAfter(demo, 1, 500);
             return Inserted(demo, at, RawBlock(3, {kSvcNop, 60, kSvcNop}));
         },
         ReadResult::BadBlock, SplitResult::Ok, 0},
        {"bad_temp_entity",
         [] {
             Bytes demo = DamageBase();
             size_t at = BlockStartAfter(demo, 3, 0);
             return Inserted(demo, at, RawBlock(2, {23, 200}));
         },
         ReadResult::BadBlock, SplitResult::Ok, 0},
    };

    // Cuts inside the first line, a block header, a server-info message and
    // other messages, at level boundaries, and spread over the whole demo.
    Bytes base = DamageBase();
    Layout layout = LayoutOf(base);
    std::vector<size_t> levels = LevelStarts(base);
    std::vector<size_t> offsets = {0,
                                   1,
                                   2,
                                   layout.firstLine,
                                   layout.firstLine + 7,
                                   layout.firstLine + 16 + 40,
                                   levels.at(1),
                                   levels.at(1) + 9,
                                   levels.at(1) + 16 + 60,
                                   levels.at(2) - 1,
                                   levels.at(3) + 3,
                                   base.size() - 1,
                                   base.size()};
    for (int i = 1; i <= 24; i++) offsets.push_back(base.size() * i / 25 + i % 7);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    for (size_t offset : offsets) {
        Case c = CutCase("cut_" + std::to_string(offset), DamageBase, offset, DamageBaseLevels);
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
                         kFromRealFile, kAnySplit, kAny, Rec15Levels});
    }
    // First lines of every spelling the reader takes: kept by each level
    // when quakespasm reads them as a track, else -1 (ExpectedCdTrackLine).
    struct FirstLine {
        const char* name;
        std::string line;
    };
    const FirstLine lines[] = {
        {"spaces", "  2"},      {"tab", "\t5"},
        {"plus", "+2"},         {"octal", "010"},
        {"minus_zero", "-0"},   {"six_digits", "123456"},
        {"cr", "2\r"},          {"minus_only", "-"},
        {"empty", ""},          {"eight_after_zero", "08"},
        {"inner_minus", "1-2"}, {"nul", std::string(1, '\0')},
        {"space_after", "2 "},
    };
    for (const FirstLine& first : lines) {
        std::string line = first.line;
        cases.push_back(
            {std::string("cd_track_") + first.name,
             [line] { return WithFirstLine(MakeOneGoDemo(SampleLevels()), line); }, ReadResult::Ok,
             SplitResult::Ok, 5,
             [] {
                 return Expected(SampleLevels(), {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"});
             }});
    }
    return cases;
}

// What the case's read must give, for the cuts of a real demo worked out
// from the file itself.
ReadResult ExpectedRead(const Case& c, const Bytes& input) {
    if (c.read != kFromRealFile) return c.read;
    std::optional<Bytes> whole = Real("rec15_play.dem");
    return whole ? ReadResultOfCut(*whole, input.size()) : kAnyRead;
}

class OnePassConverts : public ::testing::TestWithParam<Case> {
   protected:
    // Writes the case's demo into the folder; false when it is not there.
    bool MakeDemo() {
        std::optional<Bytes> bytes = GetParam().make();
        if (!bytes) return false;
        input_ = *bytes;
        WriteFileBytes(demo_, input_);
        alone_ = ReadAlone(demo_);
        return true;
    }

    // The levels expected of the case's demo: all of them, or for a cut
    // demo that reads, those it begins (LevelStarts finds them in the bytes).
    std::vector<Level> ExpectedLevels() const {
        const Case& c = GetParam();
        std::vector<Level> levels = c.levels ? c.levels() : std::vector<Level>{};
        if (c.count == kAny) levels.resize(std::min(levels.size(), LevelStarts(input_).size()));
        return levels;
    }

    // Expects the case's results, its level texts, and a read that went as
    // reading the demo alone goes.
    void ExpectCase(const Outcome& out) {
        const Case& c = GetParam();
        const std::string& what = c.name;
        ExpectReadAsAlone(out, alone_, what);
        ReadResult read = ExpectedRead(c, input_);
        if (read != kAnyRead) {
            EXPECT_EQ(out.read, read) << what;
        }
        if (out.read == ReadResult::Ok && c.split != kAnySplit) {
            EXPECT_EQ(out.split, c.split) << what;
        }
        if (c.count != kAny) {
            EXPECT_EQ(out.count, c.count) << what;
        }
        if (out.read != ReadResult::Ok || out.split != SplitResult::Ok) return;
        std::vector<Level> expected = ExpectedLevels();
        if (c.count != kAny) {
            EXPECT_EQ(out.levels, expected) << what;
            return;
        }
        // A cut that falls between blocks: the levels it begins, by name
        // (an announced time may lie past the cut).
        ASSERT_EQ(out.levels.size(), expected.size()) << what;
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(out.levels[i].mapName, expected[i].mapName) << what;
            EXPECT_EQ(out.levels[i].demoName, expected[i].demoName) << what;
        }
    }

    TempDir dir_;
    fs::path demo_ = dir_ / "demo.dem";
    Bytes input_;
    Outcome alone_;  // the demo read alone
};

// The archive is the one expected of the demo's levels, made only when
// reading and splitting succeed; results and texts are the case's.
TEST_P(OnePassConverts, Archive) {
    if (!MakeDemo()) GTEST_SKIP() << "real demo not found";
    fs::path archive = dir_ / "one.pak";
    Outcome one = OnePath(demo_, &archive);
    ExpectCase(one);
    EXPECT_EQ(one.save, PakResult::Ok);
    bool made = one.read == ReadResult::Ok && one.split == SplitResult::Ok;
    std::optional<Bytes> bytes = FileOrNone(archive);
    ASSERT_EQ(bytes.has_value(), made);
    if (bytes) ExpectArchive(*bytes, input_, DemoNamesOf(ExpectedLevels()), GetParam().name);
    EXPECT_EQ(PartFiles(dir_.path()), std::vector<std::string>{});
}

// Listing (no archive): the same results and texts, and nothing written.
TEST_P(OnePassConverts, List) {
    if (!MakeDemo()) GTEST_SKIP() << "real demo not found";
    Outcome one = OnePath(demo_, nullptr);
    ExpectCase(one);
    EXPECT_EQ(one.save, PakResult::Ok);
    EXPECT_EQ(FolderEntries(dir_.path()), std::set<std::string>{"demo.dem"});
}

// Keeping the levels instead of saving them: the same results and texts,
// nothing written, and the kept levels saved later make the archive the
// conversion saves as it goes.
TEST_P(OnePassConverts, KeepThenSave) {
    if (!MakeDemo()) GTEST_SKIP() << "real demo not found";
    fs::path oneArchive = dir_ / "one.pak";
    fs::path keptArchive = dir_ / "kept.pak";
    Outcome one = OnePath(demo_, &oneArchive);
    Outcome kept = KeptPath(demo_, &keptArchive);
    ExpectCase(kept);
    EXPECT_EQ(kept.levels, one.levels);
    std::optional<Bytes> oneBytes = FileOrNone(oneArchive);
    std::optional<Bytes> keptBytes = FileOrNone(keptArchive);
    ASSERT_EQ(keptBytes.has_value(), oneBytes.has_value());
    if (keptBytes) {
        EXPECT_TRUE(*keptBytes == *oneBytes)
            << "archives differ: " << keptBytes->size() << " bytes against " << oneBytes->size();
        ExpectArchive(*keptBytes, input_, DemoNamesOf(ExpectedLevels()), GetParam().name);
    }
    EXPECT_EQ(PartFiles(dir_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Demos, OnePassConverts, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------- failures

// Where a save fails, with the result it fails with.
struct SaveFault {
    std::string name;
    PakResult save;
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
// anything about the save, then a failed split, then the save's failure, and
// the read goes as reading the demo alone goes. Whatever fails, the target's
// folder holds what it held before (an archive there keeps its bytes, no
// temporary file stays, a missing folder is not made).
TEST_P(FailurePrecedence, FirstFailingStepIsReported) {
    fs::path target;
    if (!MakeTarget(&target)) GTEST_SKIP() << "no /dev/full here";
    const std::set<std::string> before = FolderEntries(folder_);
    const std::optional<Bytes> oldBytes =
        fs::is_regular_file(target) ? std::optional<Bytes>(ReadFileBytes(target)) : std::nullopt;
    struct Demo {
        const char* file;
        ReadResult read;
        SplitResult split;
        PakResult save;
    } demos[] = {
        {"good.dem", ReadResult::Ok, SplitResult::Ok, GetParam().save},
        {"bad-read.dem", ReadResult::BadBlock, SplitResult::Ok, PakResult::Ok},
        {"too-many.dem", ReadResult::Ok, SplitResult::TooManyLevels, PakResult::Ok},
    };
    for (const Demo& demo : demos) {
        SCOPED_TRACE(demo.file);
        fs::path path = dir_ / demo.file;
        Outcome one;
        {
            std::optional<FileSizeLimit> limit;
            if (GetParam().name == "file_size_limit") {
                limit.emplace(kLimitBytes);
                ASSERT_TRUE(limit->set());
            }
            one = OnePath(path, &target);
        }
        EXPECT_EQ(one.read, demo.read);
        EXPECT_EQ(one.split, demo.split);
        EXPECT_EQ(one.save, demo.save);
        ExpectReadAsAlone(one, ReadAlone(path), demo.file);
        if (demo.save != PakResult::Ok) {
            EXPECT_TRUE(one.saveError) << "no reason given for the save";
        }
        EXPECT_EQ(one.count, demo.read == ReadResult::Ok && demo.split == SplitResult::Ok ? 4 : 0);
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

INSTANTIATE_TEST_SUITE_P(Targets, FailurePrecedence,
                         ::testing::Values(SaveFault{"missing_folder", PakResult::CannotOpen},
                                           SaveFault{"read_only_archive", PakResult::CannotOpen},
                                           SaveFault{"folder_as_archive", PakResult::CannotOpen},
                                           SaveFault{"file_size_limit", PakResult::WriteFailed},
                                           SaveFault{"full_device", PakResult::WriteFailed}),
                         [](const ::testing::TestParamInfo<SaveFault>& info) {
                             return info.param.name;
                         });

// A sound demo over an archive already there: it is replaced by the new one,
// and no temporary file stays (the other side of keeping it on failure).
TEST(OnePassSave, ReplacesAnArchiveInPlace) {
    TempDir dir;
    WriteFileBytes(dir / "demo.dem", MakeOneGoDemo(SampleLevels()));
    fs::path fresh = dir / "fresh.pak", one = dir / "one.pak";
    WriteFileBytes(one, Bytes(3000, 0x5A));
    ASSERT_EQ(OnePath(dir / "demo.dem", &fresh).save, PakResult::Ok);
    Outcome result = OnePath(dir / "demo.dem", &one);
    EXPECT_EQ(result.save, PakResult::Ok);
    EXPECT_EQ(result.count, 5);
    EXPECT_TRUE(ReadFileBytes(one) == ReadFileBytes(fresh));
    ExpectArchive(ReadFileBytes(one), MakeOneGoDemo(SampleLevels()),
                  {"e1m1", "e1m2", "e1m3", "e1m31", "e1m4"}, "sample");
    EXPECT_EQ(FolderEntries(dir.path()),
              (std::set<std::string>{"demo.dem", "fresh.pak", "one.pak"}));
}

// A demo that is not there, and a folder given as the demo: neither can be
// opened, and nothing is written.
TEST(OnePassSave, UnreadableDemo) {
    TempDir dir;
    fs::create_directories(dir / "folder.dem");
    fs::path archive = dir / "pak0.pak";
    for (const char* name : {"none.dem", "folder.dem"}) {
        Outcome one = OnePath(dir / name, &archive);
        EXPECT_EQ(one.read, ReadResult::CannotOpen);
        ExpectReadAsAlone(one, ReadAlone(dir / name), name);
        EXPECT_TRUE(one.saveError == std::error_code()) << name;
        EXPECT_EQ(one.split, SplitResult::Ok);
        EXPECT_EQ(one.save, PakResult::Ok);
        EXPECT_EQ(one.count, 0);
        EXPECT_EQ(FolderEntries(dir.path()), std::set<std::string>{"folder.dem"}) << name;
    }
}

// A pipe given as the archive is written into only after the whole demo has
// been read: a demo whose read fails sends nothing down it, and a good one
// sends, front to back, the archive a file gets.
TEST(OnePassSave, PipeGetsWhatAFileGets) {
    TempDir dir;
    Bytes demo = MakeOneGoDemo(Levels({"e1m1", "e1m2", "e1m3"}, 3, true));
    WriteFileBytes(dir / "good.dem", demo);
    WriteFileBytes(dir / "bad.dem", Cut(demo, demo.size() - 50));
    fs::path pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opened without waiting, so the pipe always has a reader; the archive is
    // small enough to fit the pipe's buffer whole.
    auto send = [&](const char* name, Bytes* received) {
        int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader, 0);
        Outcome outcome = OnePath(dir / name, &pipe);
        uint8_t buffer[65536];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
            received->insert(received->end(), buffer, buffer + n);
        close(reader);
        return outcome;
    };
    for (const char* name : {"bad.dem", "good.dem"}) {
        Bytes fromOne;
        Outcome one = send(name, &fromOne);
        ExpectReadAsAlone(one, ReadAlone(dir / name), name);
        if (std::string(name) == "bad.dem") {
            EXPECT_EQ(one.read, ReadResult::BadBlock);
            EXPECT_EQ(one.save, PakResult::Ok);
            EXPECT_TRUE(fromOne.empty()) << fromOne.size() << " bytes reached the pipe";
        } else {
            EXPECT_EQ(one.save, PakResult::Ok);
            EXPECT_EQ(one.count, 3);
            fs::path file = dir / "file.pak";
            ASSERT_EQ(OnePath(dir / name, &file).save, PakResult::Ok);
            EXPECT_TRUE(fromOne == ReadFileBytes(file));
            ExpectArchive(fromOne, demo, {"e1m1", "e1m2", "e1m3"}, name);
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
// archive is still the one expected.
TEST(OnePassMemory, LevelsAlreadyWrittenAreGivenBack) {
    TempDir dir;
    // 40 levels of about 500 KB: some 20 MB.
    fs::path demo = dir / "long.dem";
    WriteFileBytes(demo, MakeOneGoDemo(Levels(Maps(40), 5600, true)));
    const size_t demoBytes = fs::file_size(demo);
    fs::path oneArchive = dir / "one.pak";
    Outcome whole = ReadAlone(demo);
    Outcome one = OnePath(demo, &oneArchive);
    ASSERT_EQ(one.save, PakResult::Ok);
    ExpectReadAsAlone(one, whole, "long demo");
    ASSERT_EQ(one.count, 40);
    EXPECT_EQ(one.levels, Expected(Levels(Maps(40), 5600, true)));
    const Bytes pak = ReadFileBytes(oneArchive);
    ExpectArchive(pak, ReadFileBytes(demo), Maps(40), "long demo");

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
    // Holding everything read, as reading alone does, would break the bound
    // by far: a pass that never gave memory back would hold nearly all of it
    // at the last level's start.
    EXPECT_GE(whole.poolBytes, demoBytes);
    EXPECT_GT(whole.poolBytes, 3 * bound);
}

// The pool bytes of the whole demo read, with the messages of its blocks
// that hold texts asked for, as the rewriting asks for them.
size_t WholeReadWithTextRecords(const fs::path& demo) {
    DemoRecord* record = nullptr;
    if (ReadDemoFile(demo, &record) != ReadResult::Ok) return 0;
    for (DemoBlock* b = record->firstBlock; b; b = b->next) {
        DemoMessage* first;
        if (!b->noRewrittenTexts) EXPECT_EQ(BlockMessages(record->pool, b, &first), ReadResult::Ok);
    }
    size_t bytes = PoolBytesReserved(record->pool);
    DestroyDemo(record);
    return bytes;
}

// Keeping the levels for a later save holds what reading the whole demo and
// making the records of its texts holds, and no more than that (the
// rewritten levels' few new blocks aside).
TEST(OnePassMemory, KeptLevelsHoldWhatAWholeReadHolds) {
    TempDir dir;
    fs::path demo = dir / "long.dem";
    WriteFileBytes(demo, MakeOneGoDemo(Levels(Maps(40), 5600, true)));
    const size_t demoBytes = fs::file_size(demo);
    Outcome whole = ReadAlone(demo);
    Outcome kept = KeptPath(demo, nullptr);
    ExpectReadAsAlone(kept, whole, "long demo");
    ASSERT_EQ(kept.count, 40);
    EXPECT_GE(kept.poolBytes, demoBytes);
    const size_t withTexts = WholeReadWithTextRecords(demo);
    EXPECT_GT(withTexts, whole.poolBytes);
    EXPECT_LE(kept.poolBytes, withTexts + kMiB) << "demo " << demoBytes;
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
        Outcome whole = ReadAlone(demo);
        Outcome one = OnePath(demo, nullptr);
        EXPECT_GE(whole.progress.size(), 5u) << name;
        EXPECT_TRUE(std::is_sorted(whole.progress.begin(), whole.progress.end())) << name;
        EXPECT_EQ(one.progress, whole.progress) << name;
        // A demo of frames alone reads, but holds no level to convert.
        EXPECT_EQ(one.read, name == "frames" ? ReadResult::NoLevel : whole.read) << name;
    }
}

// A malformed block's failure line says what in it was malformed, after the
// offset; a file that ends inside a block says so instead.
TEST(OnePassFailure, AMalformedBlockLineSaysWhatWasMalformed) {
    struct Case {
        const char* name;
        Bytes block;  // inserted in the second level
        std::string reason;
    };
    const Case cases[] = {
        {"length past the largest", RawBlock(kMaxBlockLength + 1, {kSvcNop}),
         "block length 65537 (a block holds 1 to 65536 bytes)"},
        {"length 0", RawBlock(0, {}), "block length 0 (a block holds 1 to 65536 bytes)"},
        {"undefined code", RawBlock(2, {kSvcNop, 45}), "undefined message code 45"},
        {"undefined temp entity", RawBlock(2, {23, 200}), "svc_temp_entity of undefined type 200"},
        {"sound past the block", RawBlock(3, {6, 0, 1}), "svc_sound runs past the block"},
        {"print past the block", RawBlock(3, {kSvcPrint, 'a', 'b'}),
         "svc_print runs past the block"},
        {"entity update past the block", RawBlock(2, {0x81, 0}),
         "an entity update (code 129) runs past the block"},
    };
    Bytes base = DamageBase();
    size_t at = BlockStartAfter(base, 1, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes demo = Inserted(base, at, c.block);
        DemoRecord* record = nullptr;
        int64_t failOffset = -1;
        DemoProtocol protocol = StartingProtocol();
        ReadResult read = ReadDemoBytes(demo.data(), demo.size(), &record, &failOffset, &protocol);
        ASSERT_EQ(read, ReadResult::BadBlock);
        EXPECT_EQ(ReadFailureReason(read, failOffset, (int64_t)demo.size(), "", protocol),
                  "malformed block at byte offset " + std::to_string(failOffset) + ": " + c.reason);
        // Cut inside a block of a sound length, the file ends there: no
        // reason is made up.
        if (c.block.size() < 18) continue;
        Bytes cut = Cut(demo, at + 16 + (c.block.size() - 16) / 2);
        read = ReadDemoBytes(cut.data(), cut.size(), &record, &failOffset, &protocol);
        ASSERT_EQ(read, ReadResult::BadBlock);
        EXPECT_EQ(ReadFailureReason(read, failOffset, (int64_t)cut.size(), "", protocol),
                  "truncated demo: the file ends inside a block (" + std::to_string(cut.size()) +
                      " bytes read)");
    }
}

}  // namespace
