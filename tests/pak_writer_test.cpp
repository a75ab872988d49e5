// Tests of the pack archive writer: the archive's layout, its result codes
// (every failed write reported), and saving that never destroys an archive
// that is already there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support.h"

namespace {

constexpr int kSvcTime = 7;

MessageSpec Print(const std::string& text) {
    return {kSvcPrint, TextPayload(text)};
}
MessageSpec Time() {
    return {kSvcTime, {0, 0, 128, 63}};
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Level segments filled by hand: named, with a few blocks each.
struct Segments {
    DemoRecord* demo = CreateDemo();
    SegmentTable* table = CreateSegmentTable();
    int count = 0;

    ~Segments() {
        DestroySegmentTable(table, count);
        DestroyDemo(demo);
    }

    // Adds a segment named name with `blocks` blocks of frame messages.
    LevelSegment* Add(const std::string& name, int blocks) {
        LevelSegment* s = &table->entries[count++];
        s->cdTrack = -1;
        s->pool = demo->pool;
        s->demoName = CopyText(name.c_str());
        AppendBlock(s, {{kSvcNop, {}}});
        for (int i = 0; i < blocks; i++)
            AppendBlock(s, {Time(), Print("frame " + std::to_string(i))});
        AppendBlock(s, {{kSvcDisconnect, {}}});
        return s;
    }

    // What WriteDemo makes of segment i.
    std::vector<uint8_t> DemoBytes(int i) const { return WriteToMemory(&table->entries[i]); }
};

struct Entry {
    std::string name;       // up to the first zero of the name field
    std::string nameField;  // all 56 bytes
    uint32_t offset;
    uint32_t size;
};

// The directory of an archive's bytes; checks the header on the way.
std::vector<Entry> Directory(const std::vector<uint8_t>& pak) {
    std::vector<Entry> entries;
    if (pak.size() < 12 || std::string(pak.begin(), pak.begin() + 4) != "PACK") {
        ADD_FAILURE() << "no PACK header";
        return entries;
    }
    uint32_t at = U32At(pak, 4), length = U32At(pak, 8);
    if (length % 64 != 0 || (uint64_t)at + length != pak.size()) {
        ADD_FAILURE() << "directory at " << at << " of " << length << " bytes in a file of "
                      << pak.size();
        return entries;
    }
    for (uint32_t e = at; e < at + length; e += 64) {
        std::string field(pak.begin() + e, pak.begin() + e + 56);
        entries.push_back(
            {field.substr(0, field.find('\0')), field, U32At(pak, e + 56), U32At(pak, e + 60)});
    }
    return entries;
}

// ---------------------------------------------------------------- layout

TEST(WritePak, EmptyTableGivesTheHeaderAlone) {
    TempDir dir;
    Segments s;
    ASSERT_EQ(WritePak(s.table, dir / "pak0.pak", 0), PakResult::Ok);
    std::vector<uint8_t> expected = {'P', 'A', 'C', 'K', 12, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), expected);
}

TEST(WritePak, StoresEveryLevelDemoInOrderWithItsDirectoryEntry) {
    for (int levels : {1, 2, 3}) {
        SCOPED_TRACE(levels);
        TempDir dir;
        Segments s;
        for (int i = 0; i < levels; i++) s.Add("e1m" + std::to_string(i + 1), 2 + 5 * i);
        ASSERT_EQ(WritePak(s.table, dir / "pak0.pak", s.count), PakResult::Ok);

        std::vector<uint8_t> pak = ReadFileBytes(dir / "pak0.pak");
        std::vector<Entry> entries = Directory(pak);
        ASSERT_EQ((int)entries.size(), levels);
        size_t at = 12;
        for (int i = 0; i < levels; i++) {
            SCOPED_TRACE(i);
            std::vector<uint8_t> demo = s.DemoBytes(i);
            EXPECT_EQ(entries[i].name, "e1m" + std::to_string(i + 1) + ".dem");
            EXPECT_EQ(entries[i].nameField,
                      entries[i].name + std::string(56 - entries[i].name.size(), '\0'));
            EXPECT_EQ(entries[i].offset, at);
            EXPECT_EQ(entries[i].size, demo.size());
            EXPECT_TRUE(std::equal(demo.begin(), demo.end(), pak.begin() + at));
            EXPECT_EQ(std::string(pak.begin() + at, pak.begin() + at + 3), "-1\n");
            at += demo.size();
        }
        EXPECT_EQ(U32At(pak, 4), at);  // the directory follows the last entry
        EXPECT_EQ(pak.size(), at + 64u * levels);
    }
}

TEST(WritePak, FitsNamesIntoTheFiftySixByteField) {
    const std::string name51(51, 'n');
    const std::string name70(70, 'm');  // longer than any name the splitter makes
    TempDir dir;
    Segments s;
    s.Add(name51, 1);
    s.Add(name70, 1);
    s.Add("", 1);
    ASSERT_EQ(WritePak(s.table, dir / "pak0.pak", s.count), PakResult::Ok);
    std::vector<uint8_t> pak = ReadFileBytes(dir / "pak0.pak");
    std::vector<Entry> entries = Directory(pak);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].nameField, name51 + ".dem" + std::string(1, '\0'));
    // An over-long name is cut; it never runs into the offset field.
    EXPECT_EQ(entries[1].nameField, name70.substr(0, 55) + std::string(1, '\0'));
    EXPECT_EQ(entries[1].offset, entries[0].offset + entries[0].size);
    EXPECT_EQ(entries[1].size, s.DemoBytes(1).size());
    EXPECT_EQ(entries[2].name, ".dem");
}

TEST(WritePak, ReplacesAnExistingFileInsteadOfAppending) {
    TempDir dir;
    Segments big;
    for (int i = 0; i < 3; i++) big.Add("big" + std::to_string(i), 50);
    ASSERT_EQ(WritePak(big.table, dir / "pak0.pak", big.count), PakResult::Ok);
    Segments small;
    small.Add("e1m1", 1);
    ASSERT_EQ(WritePak(small.table, dir / "pak0.pak", small.count), PakResult::Ok);
    std::vector<uint8_t> pak = ReadFileBytes(dir / "pak0.pak");
    EXPECT_EQ(pak.size(), 12 + small.DemoBytes(0).size() + 64);
    EXPECT_EQ(Directory(pak).size(), 1u);
}

// ---------------------------------------------------------------- failures

TEST(WritePak, InconsistentLevelDemoStopsTheWriteWithMinusFive) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 3);
    LevelSegment* second = s.Add("e1m2", 3);
    s.Add("e1m3", 3);
    // A code above 255 in the second level's third block.
    DemoBlock* bad = second->firstBlock->next->next;
    bad->firstMessage->next->code = 300;
    WriteDemoResult result{1};
    WriteToMemory(second, &result);
    ASSERT_EQ(result, WriteDemoResult::Inconsistent);
    ASSERT_EQ(WritePak(s.table, dir / "pak0.pak", s.count), PakResult::Inconsistent);
    // Every entry is measured before the first byte goes out: the bad level
    // is found then, and neither an archive nor its temporary file is left.
    EXPECT_FALSE(fs::exists(dir / "pak0.pak"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WritePak, PathThatCannotBeOpenedGivesMinusTwo) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 1);
    EXPECT_EQ(WritePak(s.table, dir / "missing" / "pak0.pak", s.count), PakResult::CannotOpen);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(WritePak(s.table, dir.path(), s.count), PakResult::CannotOpen);  // a folder
}

// A sink that takes `limit` bytes in all and refuses the rest.
struct LimitedSink {
    size_t limit;
    size_t taken = 0;
    static size_t Take(void* context, const uint8_t*, size_t size) {
        auto* sink = (LimitedSink*)context;
        size_t room = sink->limit - sink->taken;
        size_t n = std::min(room, size);
        sink->taken += n;
        return n;
    }
};

PakResult WriteWithLimit(const Segments& s, size_t limit) {
    LimitedSink sink{limit};
    OutStream stream;
    OpenOutSink(&stream, LimitedSink::Take, &sink, 0);
    PakResult result = WritePakStream(s.table, &stream, s.count);
    CloseOut(&stream);
    return result;
}

TEST(WritePak, ReportsAFailedWriteAnywhereAsMinusFour) {
    Segments s;
    s.Add("e1m1", 4);
    s.Add("e1m2", 4);
    size_t data = s.DemoBytes(0).size() + s.DemoBytes(1).size();
    // Everything goes to the sink once, front to back.
    size_t total = 12 + data + 2 * 64;
    struct Case {
        const char* where;
        size_t limit;
    };
    const std::vector<Case> cases = {
        {"the header", 0},
        {"the header, half", 6},
        {"the first level demo", 13},
        {"the second level demo", 12 + data - 1},
        {"the first directory entry", 12 + data + 10},
        {"the second directory entry", 12 + data + 64 + 63},
        {"the archive's last byte", total - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteWithLimit(s, c.limit), PakResult::WriteFailed) << c.where;
    EXPECT_EQ(WriteWithLimit(s, total), PakResult::Ok);
}

TEST(WritePak, FullDeviceGivesMinusFour) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    Segments s;
    s.Add("e1m1", 2);
    // Nothing reaches the device before the buffer is flushed: the failure
    // shows at the flush or the close, and must still be reported.
    EXPECT_EQ(WritePak(s.table, "/dev/full", s.count), PakResult::WriteFailed);
    EXPECT_EQ(WritePak(s.table, "/dev/full", 0), PakResult::WriteFailed);
    // The save carries the system's reason with its result.
    std::error_code error;
    EXPECT_EQ(WritePak(s.table, "/dev/full", s.count, &error), PakResult::WriteFailed);
    EXPECT_EQ(error, std::errc::no_space_on_device) << error.message();
}

// Counts the bytes and keeps none.
size_t CountingSink(void* context, const uint8_t*, size_t size) {
    *(uint64_t*)context += size;
    return size;
}

TEST(WritePak, ArchivePastTwoGibibytesIsRefusedWithMinusSix) {
    // Every entry is the same level of (2^31 - 13) / 1000 bytes, made of big
    // print messages: a thousand of them fit below 2 GiB, their directory
    // does not. The entries share one chain, so no memory is needed for that.
    const uint64_t levelBytes = (INT32_MAX - 12) / 1000;
    DemoRecord* demo = CreateDemo();
    LevelSegment level{};
    level.cdTrack = -1;
    level.pool = demo->pool;
    for (uint64_t left = levelBytes - 3; left > 0;) {
        uint64_t payload = std::min<uint64_t>(60000, left - 17);
        AppendBlock(&level, {{kSvcPrint, std::vector<uint8_t>(payload, 'x')}});
        left -= 17 + payload;
    }
    ASSERT_EQ(WriteToMemory(&level).size(), levelBytes);
    SegmentTable* table = CreateSegmentTable();
    for (LevelSegment& entry : table->entries) entry = level;

    struct Case {
        int count;
        PakResult result;
    };
    for (Case c : {Case{999, PakResult::Ok}, Case{1000, PakResult::TooLarge}}) {
        SCOPED_TRACE(c.count);
        uint64_t written = 0;
        OutStream stream;
        OpenOutSink(&stream, CountingSink, &written, 0);
        EXPECT_EQ(WritePakStream(table, &stream, c.count), c.result);
        CloseOut(&stream);
        // The whole archive once, or nothing: the size is known before the
        // first byte goes out.
        EXPECT_EQ(written, c.result == PakResult::Ok ? 12 + 999 * (levelBytes + 64) : 0);
    }
    for (LevelSegment& entry : table->entries) entry = LevelSegment{};
    DestroySegmentTable(table, 0);
    DestroyDemo(demo);
}

// ---------------------------------------------------------------- saving

// Names of the files in a folder, sorted.
std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WritePakSaves, WritesTheArchiveAndLeavesNothingElse) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 3);
    s.Add("e1m2", 3);
    ASSERT_EQ(WritePak(s.table, dir / "direct.pak", s.count), PakResult::Ok);
    std::error_code error;
    ASSERT_EQ(WritePak(s.table, dir / "pak0.pak", s.count, &error), PakResult::Ok);
    EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), ReadFileBytes(dir / "direct.pak"));
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"direct.pak", "pak0.pak"}));

    // An existing archive is replaced.
    Segments other;
    other.Add("start", 1);
    ASSERT_EQ(WritePak(other.table, dir / "pak0.pak", other.count, &error), PakResult::Ok);
    EXPECT_EQ(Directory(ReadFileBytes(dir / "pak0.pak"))[0].name, "start.dem");
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"direct.pak", "pak0.pak"}));
}

TEST(WritePakSaves, SavesThroughASymbolicLink) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 3);
    ASSERT_EQ(WritePak(s.table, dir / "direct.pak", s.count), PakResult::Ok);
    fs::create_directories(dir / "game");
    WriteFileBytes(dir / "game" / "pak0.pak", {'o', 'l', 'd'});
    fs::create_symlink(fs::path("game") / "pak0.pak", dir / "link.pak");
    fs::create_symlink(fs::path("game") / "new.pak", dir / "dangling.pak");

    std::error_code error;
    ASSERT_EQ(WritePak(s.table, dir / "link.pak", s.count, &error), PakResult::Ok);
    ASSERT_EQ(WritePak(s.table, dir / "dangling.pak", s.count, &error), PakResult::Ok);
    // The links stay links; the files they name hold the archive.
    EXPECT_TRUE(fs::is_symlink(dir / "link.pak"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.pak"));
    EXPECT_EQ(ReadFileBytes(dir / "game" / "pak0.pak"), ReadFileBytes(dir / "direct.pak"));
    EXPECT_EQ(ReadFileBytes(dir / "game" / "new.pak"), ReadFileBytes(dir / "direct.pak"));
    EXPECT_EQ(FolderNames(dir / "game"), (std::vector<std::string>{"new.pak", "pak0.pak"}));
}

TEST(WritePakSaves, FailureLeavesTheExistingArchiveAndNoTemporaryFile) {
    const std::vector<uint8_t> old = {'P', 'A', 'C', 'K', 12, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        PakResult result;
    };
    for (Case c : {Case{"inconsistent level", PakResult::Inconsistent},
                   Case{"read-only archive", PakResult::CannotOpen},
                   Case{"archive is a folder", PakResult::CannotOpen}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Segments s;
        s.Add("e1m1", 3);
        LevelSegment* bad = s.Add("e1m2", 3);
        fs::path target = dir / "pak0.pak";
        std::string what = c.name;
        if (what == "inconsistent level") {
            bad->firstBlock->next->firstMessage->code = 256;
            WriteFileBytes(target, old);
        } else if (what == "read-only archive") {
            WriteFileBytes(target, old);
            fs::permissions(target,
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        } else {
            fs::create_directory(target);
            WriteFileBytes(target / "inside", old);
        }
        std::error_code error;
        EXPECT_EQ(WritePak(s.table, target, s.count, &error), c.result);
        EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"pak0.pak"});
        if (what == "archive is a folder") {
            EXPECT_TRUE(fs::is_directory(target));
            EXPECT_EQ(ReadFileBytes(target / "inside"), old);
        } else {
            EXPECT_EQ(ReadFileBytes(target), old);
        }
        if (c.result == PakResult::CannotOpen) {
            EXPECT_TRUE(error) << "a failure to open comes with the system's reason";
        }
        if (what == "read-only archive") {
            EXPECT_EQ(error, std::errc::permission_denied);
        }
    }
}

TEST(WritePakSaves, AReplacedArchiveKeepsItsPermissions) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 3);
    // A new archive gets what the system gives a new file.
    std::ofstream(dir / "plain").put('x');
    const fs::perms fresh = fs::status(dir / "plain").permissions();
    std::error_code error;
    ASSERT_EQ(WritePak(s.table, dir / "new.pak", s.count, &error), PakResult::Ok);
    EXPECT_EQ(fs::status(dir / "new.pak").permissions(), fresh);
    using P = fs::perms;
    for (P mode : {P::owner_read | P::owner_write, P::owner_read | P::owner_write | P::group_read,
                   P::owner_all | P::group_read | P::others_read}) {
        SCOPED_TRACE((int)mode);
        fs::path target = dir / "pak0.pak";
        WriteFileBytes(target, {'o', 'l', 'd'});
        fs::permissions(target, mode);
        ASSERT_EQ(WritePak(s.table, target, s.count, &error), PakResult::Ok);
        EXPECT_EQ(fs::status(target).permissions(), mode);
        EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(dir / "new.pak"));
    }
}

TEST(WritePakSaves, AWriteFailedWithEinvalGivesTheReasonOneMoreByteFailsWith) {
    // Windows C runtimes may say EINVAL for a short write on a full disk; one
    // more byte then tells the real reason. /dev/full stands for the full disk.
    TempDir dir;
    WriteFileBytes(dir / "roomy.part", {'x'});
    struct Case {
        const char* what;
        fs::path temporary;
        int systemError;
        std::errc expected;
    };
    const Case cases[] = {
        {"full disk", "/dev/full", EINVAL, std::errc::no_space_on_device},
        {"room left: the reason stays", dir / "roomy.part", EINVAL, std::errc::invalid_argument},
        {"no temporary file", "", EINVAL, std::errc::invalid_argument},
        {"another reason is kept", "/dev/full", EIO, std::errc::io_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WriteFailure(c.temporary, c.systemError), c.expected);
    }
}

TEST(WritePakSaves, MissingFolderGivesMinusTwoWithTheReason) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 1);
    std::error_code error;
    EXPECT_EQ(WritePak(s.table, dir / "missing" / "pak0.pak", s.count, &error),
              PakResult::CannotOpen);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(FolderNames(dir.path()).empty());
}

TEST(WritePakSaves, WritesIntoADeviceInsteadOfReplacingIt) {
    // "-o /dev/null" run by root must not turn the device into a file. The
    // same null device is made inside the test's own folder.
    TempDir dir;
    fs::path node = dir / "null";
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node";
    int probe = open(node.c_str(), O_WRONLY);
    if (probe < 0) GTEST_SKIP() << "device nodes do not work in " << dir.path();
    close(probe);
    Segments s;
    s.Add("e1m1", 2);
    std::error_code error;
    EXPECT_EQ(WritePak(s.table, node, s.count, &error), PakResult::Ok);
    EXPECT_TRUE(fs::is_character_file(node));
    EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"null"});
}

// Everything that was in a pipe, read without waiting.
std::vector<uint8_t> Drain(int reader) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

TEST(WritePakSaves, WritesAPipeFrontToBackAndLeavesItAPipe) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 3);
    s.Add("e1m2", 2);
    ASSERT_EQ(WritePak(s.table, dir / "file.pak", s.count), PakResult::Ok);
    fs::path pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    // Also reached through a link, as /dev/stdout reaches a pipe.
    fs::create_symlink("pipe", dir / "link");
    for (const char* name : {"pipe", "link"}) {
        SCOPED_TRACE(name);
        // A reader is there, so opening the pipe for writing does not wait;
        // the archive is small enough to fit the pipe's buffer whole.
        int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        std::error_code error;
        EXPECT_EQ(WritePak(s.table, dir / name, s.count, &error), PakResult::Ok) << error.message();
        EXPECT_EQ(Drain(reader), ReadFileBytes(dir / "file.pak"));
        close(reader);
    }
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"file.pak", "link", "pipe"}));
}

TEST(WritePakSaves, RelativeTargetIsWrittenInTheCurrentFolder) {
    TempDir dir;
    Segments s;
    s.Add("e1m1", 1);
    fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    std::error_code error;
    PakResult result = WritePak(s.table, "pak0.pak", s.count, &error);
    fs::current_path(previous);
    EXPECT_EQ(result, PakResult::Ok);
    EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"pak0.pak"});
    EXPECT_EQ(Directory(ReadFileBytes(dir / "pak0.pak")).size(), 1u);
}

}  // namespace
