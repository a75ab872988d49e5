// Bad input and failing storage: every truncation and random damage of a
// demo reads completely or fails with a result code; a failed save leaves an
// existing archive as it was and no temporary file behind; the tool answers
// every failure with exit status 1 and one line naming the file and reason.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------- helpers

// Where a demo file's blocks end: the first line's length (line feed
// included) and the end offset of every block, read from the length fields.
struct DemoLayout {
    size_t firstLine = 0;
    std::vector<size_t> blockEnds;
};

DemoLayout LayoutOf(const std::vector<uint8_t>& bytes) {
    DemoLayout layout;
    auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    layout.firstLine = (size_t)(newline - bytes.begin()) + 1;
    size_t at = layout.firstLine;
    while (at + 4 <= bytes.size()) {
        uint32_t length =
            bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | (uint32_t)bytes[at + 3] << 24;
        at += 16 + length;
        if (at > bytes.size()) break;
        layout.blockEnds.push_back(at);
    }
    return layout;
}

// The demo cut after its first whole blocks that reach at least minBytes.
std::vector<uint8_t> WholeBlocksFrom(const std::vector<uint8_t>& demo, size_t minBytes) {
    DemoLayout layout = LayoutOf(demo);
    for (size_t end : layout.blockEnds)
        if (end >= minBytes) return std::vector<uint8_t>(demo.begin(), demo.begin() + end);
    return demo;
}

uint32_t GetLE32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// Converts a demo's bytes with the archive going to memory, expecting the
// reader's result (read, failing at failOffset); when it reads, the levels
// are taken or refused with a result code, and every archive entry reads
// back as a demo.
void ConvertInOnePass(const std::vector<uint8_t>& bytes, ReadResult read, int64_t failOffset,
                      const std::string& what) {
    SegmentTable* segments = CreateSegmentTable();
    ASSERT_NE(segments, nullptr);
    MemoryArchive archive;
    OutStream stream;
    archive.stream = &stream;
    ASSERT_TRUE(OpenOutSink(&stream, MemorySink, &archive, 4096));
    ArchiveTarget target;
    target.stream = &stream;
    InStream input;
    OpenInMemory(&input, bytes.data(), bytes.size());
    int count = -1;
    OnePassResult result;
    ConvertDemoStream(&input, &target, segments, &count, nullptr, nullptr, &result);
    CloseIn(&input);
    EXPECT_TRUE(CloseOut(&stream));
    // A demo that reads but holds no level fails the conversion.
    if (read == ReadResult::Ok && result.read == ReadResult::NoLevel) read = ReadResult::NoLevel;
    EXPECT_EQ(result.read, read) << what;
    if (read != ReadResult::Ok && read != ReadResult::NoLevel) {
        EXPECT_EQ(result.failOffset, failOffset) << what;
    }
    SplitResult split = result.split;
    EXPECT_TRUE(split == SplitResult::Ok || split == SplitResult::NoUniqueName ||
                split == SplitResult::TooManyLevels)
        << what << ": split gave " << split;
    if (result.read == ReadResult::Ok && split == SplitResult::Ok) {
        EXPECT_EQ(result.save, PakResult::Ok) << what;
        if (result.save == PakResult::Ok) {
            const std::vector<uint8_t>& pak = archive.bytes;
            ASSERT_GE(pak.size(), 12u) << what;
            uint32_t directory = GetLE32(&pak[4]);
            ASSERT_EQ((size_t)directory + 64u * (size_t)count, pak.size()) << what;
            for (int i = 0; i < count; i++) {
                const uint8_t* entry = &pak[directory + 64 * i];
                uint32_t offset = GetLE32(entry + 56), size = GetLE32(entry + 60);
                ASSERT_LE((size_t)offset + size, (size_t)directory) << what;
                DemoRecord* level = nullptr;
                EXPECT_EQ(ReadDemoBytes(&pak[offset], size, &level), ReadResult::Ok)
                    << what << ": archive entry " << i;
                DestroyDemo(level);
            }
        }
    } else {
        EXPECT_EQ(count, 0) << what;
        EXPECT_TRUE(archive.bytes.empty()) << what << ": a failed conversion sent an archive";
    }
    DestroySegmentTable(segments, count > 0 ? count : 0);
}

// A pointer value that no reader would hand out, to see that a failed read
// leaves the caller's record untouched.
DemoRecord* const kUntouched = (DemoRecord*)&kUntouched;

// Reads bytes, then converts them in one pass, which must read them alike;
// returns the read's result.
ReadResult ReadAndConvert(const std::vector<uint8_t>& bytes, const std::string& what,
                          int64_t* failOffset = nullptr, int* blocks = nullptr) {
    DemoRecord* demo = kUntouched;
    int64_t offset = -1;
    ReadResult result = ReadDemoBytes(bytes.data(), bytes.size(), &demo, &offset);
    if (failOffset) *failOffset = offset;
    if (result != ReadResult::Ok) {
        EXPECT_EQ(demo, kUntouched) << what << ": a failed read handed out a record";
    } else {
        if (blocks) *blocks = BlockCount(demo);
        DestroyDemo(demo);
    }
    ConvertInOnePass(bytes, result, offset, what);
    return result;
}

// What one run of the command-line tool did.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs quorlan with arguments (already quoted); prefix runs in front of the
// tool in the same shell (a limit, another user).
ToolRun RunTool(const std::string& arguments, const std::string& prefix = "") {
    TempDir logs;
    fs::path out = logs / "out", err = logs / "err";
    ToolRun run;
    run.status = RunCommand(prefix + " " + Quoted(QUORLAN_EXE) + " " + arguments + " >" +
                            Quoted(out.string()) + " 2>" + Quoted(err.string()));
    std::vector<uint8_t> o = ReadFileBytes(out), e = ReadFileBytes(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
}

// Checks the failure contract: status 1, nothing on standard output, and
// exactly one line "quorlan: FILE: reason" holding the expected reason.
void ExpectOneFailureLine(const ToolRun& run, const std::string& file, const std::string& reason,
                          const std::string& what) {
    EXPECT_EQ(run.status, 1) << what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("quorlan: " + file + ": ", 0), 0u) << what << "\n" << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos)
        << what << ": expected \"" << reason << "\" in\n"
        << run.err;
}

// Names of the entries in a folder.
std::set<std::string> FolderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A small demo shaped like a real one-go recording: two levels, an
// announced time, grenade notices, the reconnect and the final disconnect.
std::vector<uint8_t> SmallOneGoDemo() {
    std::vector<LevelOptions> levels = LevelsForMaps({"e1m1", "e1m2"});
    for (LevelOptions& level : levels) {
        level.frames = 4;
        level.grenadeNotice = true;
    }
    return MakeOneGoDemo(levels);
}

// ---------------------------------------------------------------- truncation

// Every prefix of a demo: inside the first line -2; at a block end a
// complete read of exactly the blocks before it (converted all the way);
// anywhere else -3, failing no later than where the bytes end.
void CheckEveryTruncation(const std::vector<uint8_t>& demo, const std::string& name) {
    DemoLayout layout = LayoutOf(demo);
    ASSERT_FALSE(layout.blockEnds.empty()) << name;
    std::set<size_t> ends(layout.blockEnds.begin(), layout.blockEnds.end());
    for (size_t cut = 0; cut <= demo.size(); cut++) {
        std::vector<uint8_t> prefix(demo.begin(), demo.begin() + (ptrdiff_t)cut);
        std::string what = name + " cut at " + std::to_string(cut);
        int64_t failOffset = -1;
        int blocks = -1;
        ReadResult result = ReadAndConvert(prefix, what, &failOffset, &blocks);
        if (cut < layout.firstLine) {
            EXPECT_EQ(result, ReadResult::BadCdTrack) << what;
        } else if (cut == layout.firstLine || ends.count(cut)) {
            ASSERT_EQ(result, ReadResult::Ok) << what;
            EXPECT_EQ(blocks, (int)std::distance(ends.begin(), ends.upper_bound(cut))) << what;
        } else {
            ASSERT_EQ(result, ReadResult::BadBlock) << what;
            EXPECT_LE(failOffset, (int64_t)cut) << what;
            EXPECT_GE(failOffset, (int64_t)layout.firstLine) << what;
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(Truncation, EveryCutOfAGeneratedDemoReadsOrFails) {
    CheckEveryTruncation(SmallOneGoDemo(), "generated demo");
}

TEST(Truncation, EveryCutOfTheStartOfEachRealDemoReadsOrFails) {
    for (const char* name : {"rec15_play.dem", "qfm_demo1.dem", "qfm_demo3.dem"}) {
        std::vector<uint8_t> demo = ReadFileBytes(RealDemo(name));
        ASSERT_FALSE(demo.empty()) << RealDemo(name);
        // The first whole blocks that hold at least a kilobyte.
        CheckEveryTruncation(WholeBlocksFrom(demo, 1024), name);
    }
}

// The tool on cut demos: one line naming the file, a "truncated demo"
// reason for a cut inside a block; no archive written.
TEST(Truncation, ToolReportsACutDemoInOneLineAndWritesNothing) {
    std::vector<uint8_t> demo = SmallOneGoDemo();
    DemoLayout layout = LayoutOf(demo);
    size_t first = layout.firstLine, block1 = layout.blockEnds[0];
    struct Cut {
        size_t at;
        const char* reason;
    };
    const Cut cuts[] = {
        {0, "not a demo: the file is empty"}, {1, "not a demo: malformed first line"},
        {first + 2, "truncated demo"},        // inside a length field
        {first + 9, "truncated demo"},        // inside the view angles
        {first + 17, "truncated demo"},       // inside the first message
        {block1 - 1, "truncated demo"},       // one byte short of a block
        {block1 + 20, "truncated demo"},      // inside the second block
        {demo.size() - 1, "truncated demo"},  // inside the last block
    };
    TempDir dir;
    for (const Cut& cut : cuts) {
        fs::path path = dir / ("cut" + std::to_string(cut.at) + ".dem");
        fs::path archive = dir / "out.pak";
        WriteFileBytes(path, std::vector<uint8_t>(demo.begin(), demo.begin() + (ptrdiff_t)cut.at));
        ToolRun run =
            RunTool("split " + Quoted(path.string()) + " -q -o " + Quoted(archive.string()));
        ExpectOneFailureLine(run, path.string(), cut.reason, "cut at " + std::to_string(cut.at));
        EXPECT_FALSE(fs::exists(archive)) << "cut at " << cut.at;
    }
    // A cut at a block end is a complete (shorter) demo.
    fs::path whole = dir / "whole-blocks.dem";
    WriteFileBytes(whole, std::vector<uint8_t>(demo.begin(), demo.begin() + (ptrdiff_t)block1));
    EXPECT_EQ(RunTool("list -q " + Quoted(whole.string())).status, 0);
}

// ---------------------------------------------------------------- byte flips

// Seeded random damage: one to four bytes of the small demo changed. Each
// variant reads or fails with a code; one that reads writes back to the same
// bytes and converts all the way; the tool fails in one line or succeeds.
TEST(ByteFlips, DamagedDemosReadOrFailWithACode) {
    const std::vector<uint8_t> demo = SmallOneGoDemo();
    const size_t firstLine = LayoutOf(demo).firstLine;
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> where(0, demo.size() - 1);
    std::uniform_int_distribution<int> flips(1, 4), mask(1, 255);
    std::map<ReadResult, int> outcomes;
    TempDir dir;
    int toolRuns = 0;
    for (int variant = 0; variant < 3000; variant++) {
        std::vector<uint8_t> damaged = demo;
        for (int n = flips(random); n > 0; n--) damaged[where(random)] ^= (uint8_t)mask(random);
        std::string what = "variant " + std::to_string(variant);
        ReadResult result = ReadAndConvert(damaged, what);
        outcomes[result]++;
        EXPECT_TRUE(result == ReadResult::Ok || result == ReadResult::BadCdTrack ||
                    result == ReadResult::BadBlock || result == ReadResult::UnsupportedProtocol)
            << what << ": result " << result;
        if (result == ReadResult::Ok &&
            std::equal(damaged.begin(), damaged.begin() + (ptrdiff_t)firstLine, demo.begin())) {
            // Everything after the first line is kept byte for byte.
            DemoRecord* record = nullptr;
            ASSERT_EQ(ReadDemoBytes(damaged.data(), damaged.size(), &record), ReadResult::Ok);
            std::vector<uint8_t> written = WriteToMemory(record);
            DestroyDemo(record);
            EXPECT_TRUE(written.size() == damaged.size() &&
                        std::equal(written.begin(), written.end(), damaged.begin()))
                << what << ": written back differently";
        }
        if (variant % 150 == 0) {
            fs::path path = dir / ("variant" + std::to_string(variant) + ".dem");
            WriteFileBytes(path, damaged);
            ToolRun run = RunTool("list -q " + Quoted(path.string()));
            toolRuns++;
            if (result == ReadResult::Ok) {
                EXPECT_TRUE(run.status == 0 || run.status == 1) << what;
                if (run.status == 1) ExpectOneFailureLine(run, path.string(), "", what);
            } else {
                ExpectOneFailureLine(run, path.string(), "", what);
            }
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The damage reached both outcomes, so both paths were exercised.
    EXPECT_GT(outcomes[ReadResult::Ok], 0);
    EXPECT_GT(outcomes[ReadResult::BadBlock], 0);
}

// ---------------------------------------------------------------- long texts

// A level followed by a block holding one print text of `characters`
// characters. From 2047 characters on the reader cuts the text and supplies
// its terminator; the real terminator is then read as a message of code 0,
// and a no-op closes the block, whose declared length counts the supplied
// byte (found while seeding the fuzzer: the written level then holds one
// byte more than was read).
std::vector<uint8_t> LevelWithLongPrint(int characters) {
    std::vector<uint8_t> demo = MakeOneGoDemo(LevelsForMaps({"e1m1"}));
    bool cut = characters >= 2047;
    uint32_t length = cut ? 2047 + 1 + 1 + 1 + 1 : (uint32_t)characters + 2;
    std::vector<uint8_t> block = {(uint8_t)length, (uint8_t)(length >> 8), 0, 0};
    block.resize(16, 0);
    block.push_back(kSvcPrint);
    block.insert(block.end(), (size_t)(cut ? 2047 : characters), 'A');
    block.push_back(0);
    if (cut) block.push_back(kSvcNop);
    demo.insert(demo.end(), block.begin(), block.end());
    return demo;
}

TEST(LongTexts, LongestPrintTextsReadAndConvert) {
    TempDir dir;
    for (int characters : {2046, 2047}) {
        std::string what = std::to_string(characters) + " characters";
        std::vector<uint8_t> demo = LevelWithLongPrint(characters);
        DemoRecord* record = nullptr;
        ASSERT_EQ(ReadDemoBytes(demo.data(), demo.size(), &record), ReadResult::Ok) << what;
        DemoBlock* last = record->firstBlock;
        while (last->next) last = last->next;
        DemoMessage* print = nullptr;
        ASSERT_EQ(BlockMessages(record->pool, last, &print), ReadResult::Ok) << what;
        ASSERT_NE(print, nullptr) << what;
        EXPECT_EQ(print->code, kSvcPrint) << what;
        EXPECT_EQ(print->length, std::min(characters, 2047) + 1) << what;
        const std::vector<int> codes = characters == 2046 ? std::vector<int>{kSvcPrint}
                                                          : std::vector<int>{kSvcPrint, 0, kSvcNop};
        EXPECT_EQ(MessageCodes(last), codes) << what;
        if (characters == 2046) {
            EXPECT_EQ(WriteToMemory(record), demo) << what << ": not written back as read";
            ConvertInOnePass(demo, ReadResult::Ok, -1, what);
        }
        DestroyDemo(record);

        fs::path path = dir / ("long" + std::to_string(characters) + ".dem");
        WriteFileBytes(path, demo);
        ToolRun run = RunTool("split -q " + Quoted(path.string()) + " -o " +
                              Quoted((dir / "out.pak").string()));
        EXPECT_EQ(run.status, 0) << what << "\n" << run.err;
        EXPECT_EQ(run.err, "") << what;
    }
}

// ---------------------------------------------------------------- saving

// A small tmpfs mounted for one test (root only); unmounted when it goes.
class ScratchMount {
   public:
    ScratchMount(const fs::path& at, const std::string& options) : at_(at) {
        fs::create_directories(at);
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScratchMount() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Makes the mounted file system read-only.
    bool MakeReadOnly() {
        return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

   private:
    fs::path at_;
    bool mounted_ = false;
};

class SaveFaults : public ::testing::Test {
   protected:
    void SetUp() override {
        demo_ = dir_ / "demo.dem";
        WriteFileBytes(demo_, SmallOneGoDemo());
        // An earlier run's archive of demos (a pack whose one entry,
        // old.dem, holds 3000 bytes): a save may replace it.
        oldArchive_ = {'P', 'A', 'C', 'K', 0xC4, 0x0B, 0, 0, 64, 0, 0, 0};
        oldArchive_.resize(12 + 3000, 0x5A);
        std::vector<uint8_t> entry(64, 0);
        std::memcpy(entry.data(), "old.dem", 7);
        entry[56] = 12;
        entry[60] = 0xB8;
        entry[61] = 0x0B;
        oldArchive_.insert(oldArchive_.end(), entry.begin(), entry.end());
    }

    ToolRun Split(const fs::path& archive, const std::string& prefix = "") {
        return RunTool("split -q " + Quoted(demo_.string()) + " -o " + Quoted(archive.string()),
                       prefix);
    }

    // The archive is still exactly the old one and nothing else was left in
    // its folder.
    void ExpectUntouched(const fs::path& archive, const std::set<std::string>& before) {
        EXPECT_EQ(ReadFileBytes(archive), oldArchive_) << archive;
        EXPECT_EQ(FolderEntries(archive.parent_path()), before)
            << "left behind in " << archive.parent_path();
    }

    TempDir dir_;
    fs::path demo_;
    std::vector<uint8_t> oldArchive_;
};

// A disk that fills up while the archive is written: the system's reason,
// the old archive kept, no temporary file left.
TEST_F(SaveFaults, FullDiskKeepsTheOldArchive) {
    fs::path disk = dir_ / "disk";
    ScratchMount mount(disk, "size=64k");
    fs::path archive = disk / "pak0.pak";
    std::string reason, prefix;
    if (mount.mounted()) {
        WriteFileBytes(archive, oldArchive_);
        // Fill every free byte.
        std::vector<uint8_t> filler(4096, 0);
        FILE* file = std::fopen((disk / "filler").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        while (std::fwrite(filler.data(), 1, filler.size(), file) == filler.size()) {
        }
        std::fclose(file);
        reason = "No space left on device";
    } else {
        // Without mounting, a file size limit makes the write fail the same
        // way partway through.
        fs::create_directories(disk);
        WriteFileBytes(archive, oldArchive_);
        prefix = "trap '' XFSZ; ulimit -f 2;";
        reason = "File too large";
    }
    std::set<std::string> before = FolderEntries(disk);
    ToolRun run = Split(archive, prefix);
    ExpectOneFailureLine(run, archive.string(), "cannot write the archive: " + reason, "full disk");
    ExpectUntouched(archive, before);
}

// A full device given as the archive: written into, not replaced, and its
// error reported. A copy of /dev/full's node is used so that a fault cannot
// replace the machine's own.
TEST_F(SaveFaults, FullDeviceReportsNoSpaceAndStaysADevice) {
    fs::path device = dir_ / "full";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
        ToolRun run = Split(device);
        ExpectOneFailureLine(run, device.string(),
                             "cannot write the archive: No space left on device", "full device");
        struct stat info;
        ASSERT_EQ(stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device node was replaced";
        EXPECT_EQ(FolderEntries(dir_.path()), (std::set<std::string>{"demo.dem", "full"}));
    }
    // The writer itself on /dev/full: the failed write is reported.
    KeptConversion conversion;
    ConvertKeeping(SmallOneGoDemo(), &conversion);
    ASSERT_EQ(conversion.result.read, ReadResult::Ok);
    ASSERT_EQ(conversion.result.split, SplitResult::Ok);
    EXPECT_EQ(WritePak(conversion.table, "/dev/full", conversion.count), PakResult::WriteFailed);
}

// A folder the archive cannot be written into: a read-only file system
// (which stops root too) and, for another user, a folder without write
// permission.
TEST_F(SaveFaults, ReadOnlyFolderKeepsTheOldArchive) {
    fs::path disk = dir_ / "readonly";
    ScratchMount mount(disk, "size=64k");
    if (mount.mounted()) {
        fs::path archive = disk / "pak0.pak";
        WriteFileBytes(archive, oldArchive_);
        ASSERT_TRUE(mount.MakeReadOnly());
        std::set<std::string> before = FolderEntries(disk);
        ToolRun run = Split(archive);
        ExpectOneFailureLine(run, archive.string(),
                             "cannot write the archive: Read-only file system", "read-only mount");
        ExpectUntouched(archive, before);
    }

    // Permissions do not stop root: run the tool as nobody then.
    fs::path folder = dir_ / "locked";
    fs::path archive = folder / "pak0.pak";
    WriteFileBytes(archive, oldArchive_);
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::string prefix = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    std::set<std::string> before = FolderEntries(folder);
    ToolRun run = Split(archive, prefix);
    ExpectOneFailureLine(run, archive.string(), "cannot write the archive: Permission denied",
                         "folder without write permission");
    ExpectUntouched(archive, before);
}

TEST_F(SaveFaults, MissingFolderIsReportedAndNotCreated) {
    fs::path archive = dir_ / "no-such-folder" / "pak0.pak";
    ToolRun run = Split(archive);
    ExpectOneFailureLine(run, archive.string(),
                         "cannot write the archive: No such file or directory", "missing folder");
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
    EXPECT_EQ(FolderEntries(dir_.path()), (std::set<std::string>{"demo.dem"}));
}

// A read-only archive is refused even for root, whom permissions would not
// stop, and stays as it was.
TEST_F(SaveFaults, ReadOnlyArchiveIsRefusedAndKept) {
    fs::path archive = dir_ / "pak0.pak";
    WriteFileBytes(archive, oldArchive_);
    fs::permissions(archive,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::set<std::string> before = FolderEntries(dir_.path());
    ToolRun run = Split(archive);
    ExpectOneFailureLine(run, archive.string(), "cannot write the archive: Permission denied",
                         "read-only archive");
    ExpectUntouched(archive, before);
}

// The archive named as the demo itself, directly or through another path:
// refused before anything is written.
TEST_F(SaveFaults, ArchiveOverTheDemoIsRefused) {
    const std::vector<uint8_t> original = ReadFileBytes(demo_);
    fs::create_directories(dir_ / "sub");
    fs::create_symlink(demo_, dir_ / "link.pak");
    fs::create_hard_link(demo_, dir_ / "hard.pak");
    const std::set<std::string> before = FolderEntries(dir_.path());
    const fs::path targets[] = {
        demo_,
        dir_ / "sub" / ".." / "demo.dem",
        dir_ / "." / "demo.dem",
        dir_ / "link.pak",
        dir_ / "hard.pak",
    };
    for (const fs::path& target : targets) {
        ToolRun run = Split(target);
        ExpectOneFailureLine(run, target.string(), "refusing to write the archive over the demo",
                             target.string());
        EXPECT_EQ(ReadFileBytes(demo_), original) << target;
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.pak"));
        EXPECT_EQ(FolderEntries(dir_.path()), before) << target;
    }
}

// ---------------------------------------------------------------- odd demos

TEST(OddDemos, FoldersDevicesAndEmptyFilesGiveAClearError) {
    TempDir dir;
    fs::path empty = dir / "empty.dem";
    WriteFileBytes(empty, {});
    fs::path folder = dir / "folder.dem";
    fs::create_directories(folder);
    struct Case {
        fs::path demo;
        const char* reason;
    };
    const Case cases[] = {
        {folder, "cannot open: it is a folder, not a demo file"},
        {"/dev/null", "cannot open: it is not a regular file"},
        {"/dev/zero", "cannot open: it is not a regular file"},
        {empty, "not a demo: the file is empty"},
        {dir / "missing.dem", "cannot open: No such file or directory"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"list -q ", "split -q -o out.pak "}) {
            ToolRun run = RunTool(command + Quoted(c.demo.string()),
                                  "cd " + Quoted(dir.path().string()) + " &&");
            ExpectOneFailureLine(run, c.demo.string(), c.reason, command + c.demo.string());
            EXPECT_FALSE(fs::exists(dir / "out.pak"));
        }
    }
}

// The reader itself, as the desktop program calls it, on the same inputs:
// a result code, never a record, and a device without end is not read on.
TEST(OddDemos, ReaderRejectsFoldersDevicesAndEmptyFiles) {
    TempDir dir;
    WriteFileBytes(dir / "empty.dem", {});
    struct Case {
        fs::path demo;
        ReadResult result;
    };
    const Case cases[] = {
        {dir.path(), ReadResult::CannotOpen},          {"/dev/null", ReadResult::BadCdTrack},
        {"/dev/zero", ReadResult::BadCdTrack},         {dir / "empty.dem", ReadResult::BadCdTrack},
        {dir / "missing.dem", ReadResult::CannotOpen},
    };
    for (const Case& c : cases) {
        DemoRecord* demo = kUntouched;
        EXPECT_EQ(ReadDemoFile(c.demo, &demo), c.result) << c.demo;
        EXPECT_EQ(demo, kUntouched) << c.demo;
    }
}

// ---------------------------------------------------------------- levels

// A demo of one level start per map name, each followed by a reconnect.
std::vector<uint8_t> LevelStarts(const std::vector<std::string>& maps) {
    DemoBuilder builder;
    for (const std::string& map : maps) {
        builder.Block().Print("level\n").ServerInfo("Level", {"maps/" + map + ".bsp"}, {});
        builder.Block().StuffText("reconnect\n");
    }
    builder.Block().Disconnect();
    return builder.Bytes();
}

// Converts a demo's bytes with the levels kept; checks that a failure
// keeps nothing and leaves every table entry empty.
struct SplitOutcome {
    SplitResult result = SplitResult::Ok;
    int count = 0;
    std::vector<std::string> names;
};

SplitOutcome SplitBytes(const std::vector<uint8_t>& bytes) {
    SplitOutcome outcome;
    KeptConversion conversion;
    ConvertKeeping(bytes, &conversion);
    EXPECT_EQ(conversion.result.read, ReadResult::Ok);
    outcome.result = conversion.result.split;
    outcome.count = conversion.count;
    if (outcome.result == SplitResult::Ok) {
        outcome.names = conversion.DemoNames();
        EXPECT_NE(conversion.kept, nullptr);
    } else {
        EXPECT_EQ(outcome.count, 0);
        EXPECT_EQ(conversion.kept, nullptr) << "levels kept after the failure";
        static const LevelSegment kEmpty{};
        int notEmptied = 0;
        for (int i = 0; i < kSegmentTableSize; i++)
            if (std::memcmp(&conversion.table->entries[i], &kEmpty, sizeof kEmpty) != 0)
                notEmptied++;
        EXPECT_EQ(notEmptied, 0) << "table entries left filled after the failure";
    }
    return outcome;
}

std::vector<std::string> Repeated(const std::string& map, int n) {
    return std::vector<std::string>((size_t)n, map);
}

std::vector<std::string> Distinct(int n) {
    std::vector<std::string> maps;
    for (int i = 0; i < n; i++) maps.push_back("m" + std::to_string(i));
    return maps;
}

TEST(LevelLimits, NineHundredNinetyNineLevelsOnOneMapAreNamed) {
    SplitOutcome outcome = SplitBytes(LevelStarts(Repeated("e1m1", 999)));
    ASSERT_EQ(outcome.result, SplitResult::Ok);
    ASSERT_EQ(outcome.count, 999);
    EXPECT_EQ(outcome.names[0], "e1m1");
    EXPECT_EQ(outcome.names[1], "e1m11");
    EXPECT_EQ(outcome.names[998], "e1m1998");
    EXPECT_EQ(std::set<std::string>(outcome.names.begin(), outcome.names.end()).size(), 999u);
}

TEST(LevelLimits, ThousandLevelsOnOneMapFailWithEverythingReleased) {
    SplitOutcome outcome = SplitBytes(LevelStarts(Repeated("e1m1", 1000)));
    EXPECT_EQ(outcome.result, SplitResult::NoUniqueName);
}

TEST(LevelLimits, TableHoldsAThousandLevelsAndRefusesMore) {
    SplitOutcome full = SplitBytes(LevelStarts(Distinct(1000)));
    EXPECT_EQ(full.result, SplitResult::Ok);
    EXPECT_EQ(full.count, 1000);
    SplitOutcome over = SplitBytes(LevelStarts(Distinct(1001)));
    EXPECT_EQ(over.result, SplitResult::TooManyLevels);
}

TEST(LevelLimits, ToolReportsLevelsItCannotTakeInOneLine) {
    TempDir dir;
    struct Case {
        std::vector<std::string> maps;
        const char* reason;
    };
    const Case cases[] = {
        {Repeated("e1m1", 1000), "no unique demo name: more than 999 levels on one map"},
        {Distinct(1001), "too many levels: the archive holds at most 1000"},
    };
    for (const Case& c : cases) {
        fs::path demo = dir / "many.dem";
        fs::path archive = dir / "out.pak";
        WriteFileBytes(demo, LevelStarts(c.maps));
        ToolRun run =
            RunTool("split -q " + Quoted(demo.string()) + " -o " + Quoted(archive.string()));
        ExpectOneFailureLine(run, demo.string(), c.reason, c.reason);
        EXPECT_FALSE(fs::exists(archive));
    }
}

}  // namespace
