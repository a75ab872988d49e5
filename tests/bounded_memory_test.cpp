// Tests of the conversion's memory bound and of demos opened one at a time:
// a level past the memory budget (set tiny here, so that every level passes
// it) is read again from the demo's file or through a reader of the
// caller's, or spooled when the demo cannot be read again, and the archive, the folder's files, the
// front-to-back archive and the listing are the bytes and rows of the conversion that holds every
// level; the spool files go after success and failure; any number of demos
// converts under a small limit of open files, and too many levels over many
// demos fail naming the demo of the first level too many.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Where a test's files go, with its own temporary folder for the spools
// (TMPDIR, which the system's temporary folder follows).
class BoundedMemory : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* was = std::getenv("TMPDIR");
        savedTmp_ = was ? was : "";
        hadTmp_ = was != nullptr;
        dir_ = fs::temp_directory_path() /
               ("quorlan-bounded-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (hadTmp_)
            setenv("TMPDIR", savedTmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    // The files left in the spools' folder.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))
            names.push_back(entry.path().filename().string());
        return names;
    }
    fs::path dir_;
    std::string savedTmp_;
    bool hadTmp_ = false;
};

// Where a conversion saves.
enum class Target { kArchive, kFrontToBack, kFolder, kList };

// How a spilled level is read again: from its file, through a reader of
// any part of the caller's, or not at all (spooled).
enum class Reread { kFile, kReader, kSpooled };

// Demo files opened in turn.
struct Turns {
    std::vector<fs::path> files;
    Reread reread;
    InStream stream{};
};

// A caller's reader of any part of the file at the path context names.
long long ReadFileAt(void* buffer, size_t size, long long offset, void* context) {
    std::FILE* file = std::fopen(((const fs::path*)context)->c_str(), "rb");
    if (!file) return -1;
    size_t got =
        std::fseek(file, (long)offset, SEEK_SET) == 0 ? std::fread(buffer, 1, size, file) : 0;
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? -1 : (long long)got;
}

InStream* OpenTurn(int index, DemoRereader* reread, std::error_code* error, void* context) {
    Turns* turns = (Turns*)context;
    if (!OpenInFile(&turns->stream, turns->files[(size_t)index])) {
        *error = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    if (turns->reread == Reread::kFile) reread->file = turns->files[(size_t)index];
    if (turns->reread == Reread::kReader) {
        reread->readAt = ReadFileAt;
        reread->context = &turns->files[(size_t)index];
    }
    return &turns->stream;
}

void CloseTurn(int, InStream* stream, void*) {
    CloseIn(stream);
}

// The temporary files a conversion told of.
struct Notices {
    int made = 0;
    int gone = 0;
    int spools = 0;  // made in the system's temporary folder
};

void CountNotice(const fs::path& path, bool made, void* context) {
    Notices* notices = (Notices*)context;
    (made ? notices->made : notices->gone)++;
    if (made && path.parent_path() == fs::temp_directory_path()) notices->spools++;
}

// What a conversion came to.
struct Converted {
    OnePassResult result{};
    int count = 0;
    std::vector<std::string> names;
    std::vector<std::string> times;
    Bytes archive;                       // the archive, or the listing's nothing
    std::map<std::string, Bytes> files;  // a folder's level demos
    Notices notices;
};

// Converts the demo files to target under budget (0: the default one).
Converted Convert(const fs::path& dir, const std::vector<fs::path>& demos, Target target,
                  size_t budget, Reread reread, bool salvage = false) {
    static int run = 0;
    Converted out;
    Turns turns{demos, reread};
    DemoInputs inputs;
    inputs.count = (int)demos.size();
    inputs.open = OpenTurn;
    inputs.close = CloseTurn;
    inputs.context = &turns;
    inputs.memoryBudget = budget;
    inputs.temporaryNotice = CountNotice;
    inputs.noticeContext = &out.notices;
    ArchiveTarget archive;
    archive.temporaryNotice = CountNotice;
    archive.noticeContext = &out.notices;
    fs::path path = dir / ("out" + std::to_string(++run));
    MemoryArchive memory;
    OutStream stream;
    if (target == Target::kArchive) archive.path = path.string() + ".pak";
    if (target == Target::kFolder) archive.directory = path;
    if (target == Target::kFrontToBack) {
        EXPECT_TRUE(OpenOutSink(&stream, MemorySink, &memory, 4096));
        memory.stream = &stream;
        archive.stream = &stream;
    }
    SegmentTable* table = CreateSegmentTable();
    std::vector<int> firstLevels(demos.size());
    ConversionRequest request;
    request.archive = target == Target::kList ? nullptr : &archive;
    request.segments = table;
    request.firstLevels = firstLevels.data();
    request.salvage = salvage;
    ConvertDemoInputs(&inputs, &request, &out.count, &out.result);
    for (int i = 0; i < out.count; i++) {
        out.names.push_back(table->entries[i].demoName);
        const char* time = table->entries[i].timeText;
        out.times.push_back(time ? time : "(none)");
    }
    DestroySegmentTable(table, out.count);
    if (target == Target::kFrontToBack) {
        CloseOut(&stream);
        out.archive = memory.bytes;
    }
    if (target == Target::kArchive && fs::exists(archive.path))
        out.archive = ReadFileBytes(archive.path);
    if (target == Target::kFolder && fs::exists(path))
        for (const auto& entry : fs::directory_iterator(path))
            out.files[entry.path().filename().string()] = ReadFileBytes(entry.path());
    return out;
}

// Writes generated demo bytes to a file of the test's folder.
fs::path Generated(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::path path = dir / name;
    WriteFileBytes(path, bytes);
    return path;
}

// Levels whose rewriting does all it can: grenade notices dropped (one
// inside the time announcement), a reconnect chained, the time taken from
// split prints.
std::vector<LevelOptions> RewrittenLevels() {
    std::vector<LevelOptions> levels = LevelsForMaps({"e1m1", "e1m2", "e1m1"});
    for (size_t i = 0; i < levels.size(); i++) {
        levels[i].frames = 300;
        levels[i].grenadeNotice = true;
        levels[i].grenadeNoticeInAnnouncement = i == 1;
        levels[i].splitTime = i == 2;
        levels[i].announcedTime = "1:0" + std::to_string(i);
    }
    return levels;
}

// The demo sets converted: real recordings (one, chained, of every
// protocol, with FTE's extensions) and generated ones.
std::vector<std::pair<std::string, std::vector<fs::path>>> DemoSets(const fs::path& dir) {
    fs::path rewritten = Generated(dir, "rewritten.dem", MakeOneGoDemo(RewrittenLevels()));
    std::vector<LevelOptions> last = LevelsForMaps({"e2m1"});
    last[0].frames = 200;
    fs::path closing = Generated(dir, "closing.dem", MakeOneGoDemo(last));
    return {
        {"one real level", {RealDemo("qfm_demo1.dem")}},
        {"two real recordings chained", {RealDemo("qfm_demo1.dem"), RealDemo("qfm_demo3.dem")}},
        {"three levels of each protocol",
         {RealDemo("sample15_3levels.dem"), RealDemo("sample666_3levels.dem"),
          RealDemo("sample999_3levels.dem")}},
        {"vkQuake with FTE's extensions",
         {RealDemo("vkq_fte999_4levels.dem"), RealDemo("vkq_mixed_5levels.dem")}},
        {"generated levels rewritten, then another recording", {rewritten, closing}},
    };
}

// Every level spilled, read again from its file or from the spool, gives
// the bytes of the conversion that holds every level, to every target.
TEST_F(BoundedMemory, SpilledLevelsGiveTheBytesOfLevelsHeldWhole) {
    for (const auto& [name, demos] : DemoSets(dir_)) {
        for (Target target :
             {Target::kArchive, Target::kFrontToBack, Target::kFolder, Target::kList}) {
            Converted held = Convert(dir_, demos, target, 0, Reread::kFile);
            ASSERT_EQ(held.result.read, ReadResult::Ok) << name;
            ASSERT_EQ(held.result.split, SplitResult::Ok) << name;
            ASSERT_EQ(held.result.save, PakResult::Ok) << name;
            EXPECT_EQ(held.result.spilledLevels, 0) << name;
            for (Reread reread : {Reread::kFile, Reread::kReader, Reread::kSpooled}) {
                SCOPED_TRACE(name + ", reread " + std::to_string((int)reread) + ", target " +
                             std::to_string((int)target));
                Converted spilled = Convert(dir_, demos, target, 1, reread);
                EXPECT_EQ(spilled.result.read, ReadResult::Ok);
                EXPECT_EQ(spilled.result.split, SplitResult::Ok);
                EXPECT_EQ(spilled.result.save, PakResult::Ok);
                EXPECT_GT(spilled.result.spilledLevels, 0);
                EXPECT_EQ(spilled.names, held.names);
                EXPECT_EQ(spilled.times, held.times);
                EXPECT_TRUE(spilled.archive == held.archive);
                EXPECT_TRUE(spilled.files == held.files);
                if (target != Target::kList)
                    EXPECT_FALSE(held.archive.empty() && held.files.empty());
                // Every temporary file told of went again.
                EXPECT_EQ(spilled.notices.made, spilled.notices.gone);
                if (reread == Reread::kSpooled || target == Target::kFrontToBack)
                    EXPECT_GT(spilled.notices.spools, 0);
                // A demo that can be read again needs no spool of its levels.
                if (reread != Reread::kSpooled && target != Target::kFrontToBack)
                    EXPECT_EQ(spilled.notices.spools, 0);
                EXPECT_TRUE(Leftovers().empty());
            }
        }
    }
}

// A damaged demo spilled and salvaged gives the salvaged archive of levels
// held whole; without salvaging it fails as it does held whole, and no
// spool, archive or temporary file is left.
TEST_F(BoundedMemory, DamagedDemosSpilledFailOrSalvageAsHeldWhole) {
    Bytes demo = ReadFileBytes(RealDemo("sample15_3levels.dem"));
    demo.resize(demo.size() - 7);  // the file ends inside its last block
    fs::path cut = Generated(dir_, "cut.dem", demo);
    std::vector<fs::path> demos = {RealDemo("qfm_demo1.dem"), cut};
    for (Target target : {Target::kArchive, Target::kFrontToBack, Target::kFolder}) {
        for (Reread reread : {Reread::kFile, Reread::kReader, Reread::kSpooled}) {
            SCOPED_TRACE(std::to_string((int)target) + ", reread " + std::to_string((int)reread));
            Converted held = Convert(dir_, demos, target, 0, reread, true);
            Converted spilled = Convert(dir_, demos, target, 1, reread, true);
            ASSERT_EQ(held.result.read, ReadResult::Ok);
            ASSERT_EQ(held.result.salvaged.size(), 1u);
            EXPECT_EQ(spilled.result.read, ReadResult::Ok);
            EXPECT_GT(spilled.result.spilledLevels, 0);
            EXPECT_EQ(spilled.names, held.names);
            EXPECT_TRUE(spilled.archive == held.archive);
            EXPECT_TRUE(spilled.files == held.files);

            Converted failed = Convert(dir_, demos, target, 1, reread, false);
            EXPECT_EQ(failed.result.read, ReadResult::BadBlock);
            EXPECT_EQ(failed.result.failedDemo, 1);
            EXPECT_TRUE(failed.archive.empty());
            EXPECT_TRUE(failed.files.empty());
            EXPECT_EQ(failed.notices.made, failed.notices.gone);
            EXPECT_TRUE(Leftovers().empty());
        }
    }
}

// An archive that goes out front to back counts the memory of every demo
// it holds: many small demos, none of which passes the budget alone, are
// spooled once all they hold passes it, to the same bytes.
TEST_F(BoundedMemory, AnArchiveFrontToBackCountsEveryDemoHeld) {
    std::vector<fs::path> demos(6, RealDemo("sample15_3levels.dem"));
    Converted held = Convert(dir_, demos, Target::kFrontToBack, 0, Reread::kFile);
    Converted one = Convert(dir_, {demos[0]}, Target::kList, 0, Reread::kFile);
    ASSERT_LT(one.result.mostPoolBytes, (size_t)6 << 20);
    Converted spooled = Convert(dir_, demos, Target::kFrontToBack, (size_t)6 << 20, Reread::kFile);
    ASSERT_EQ(held.result.save, PakResult::Ok);
    EXPECT_EQ(held.notices.spools, 0);
    EXPECT_EQ(spooled.result.save, PakResult::Ok);
    EXPECT_GT(spooled.notices.spools, 0);
    EXPECT_EQ(spooled.names, held.names);
    EXPECT_TRUE(spooled.archive == held.archive);
    EXPECT_TRUE(Leftovers().empty());
}

// A save that fails after levels were spilled (a level's name taken in the
// folder) leaves no spool behind.
TEST_F(BoundedMemory, AFailedSaveLeavesNoSpool) {
    fs::path folder = dir_ / "taken";
    fs::create_directories(folder);
    WriteFileBytes(folder / "e1m3.dem", {1, 2, 3});
    std::vector<fs::path> demos = {RealDemo("qfm_demo1.dem")};
    Turns turns{demos, Reread::kSpooled};
    DemoInputs inputs;
    inputs.count = 1;
    inputs.open = OpenTurn;
    inputs.close = CloseTurn;
    inputs.context = &turns;
    inputs.memoryBudget = 1;
    Notices notices;
    inputs.temporaryNotice = CountNotice;
    inputs.noticeContext = &notices;
    ArchiveTarget archive;
    archive.directory = folder;
    SegmentTable* table = CreateSegmentTable();
    int count = 0;
    int firstLevel = 0;
    OnePassResult result;
    ConversionRequest request;
    request.archive = &archive;
    request.segments = table;
    request.firstLevels = &firstLevel;
    ConvertDemoInputs(&inputs, &request, &count, &result);
    DestroySegmentTable(table, count);
    EXPECT_EQ(result.save, PakResult::NameTaken);
    EXPECT_GT(result.spilledLevels, 0);
    EXPECT_GT(notices.spools, 0);
    EXPECT_EQ(notices.made, notices.gone);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(ReadFileBytes(folder / "e1m3.dem"), Bytes({1, 2, 3}));
}

// Demos of one level each, on maps of their own, as files p0001.dem ...
void WriteOneLevelDemos(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 1; i <= count; i++) {
        std::vector<LevelOptions> level = LevelsForMaps({"m" + std::to_string(i)});
        level[0].frames = 2;
        char name[32];
        std::snprintf(name, sizeof name, "p%04d.dem", i);
        WriteFileBytes(folder / name, MakeOneGoDemo(level));
    }
}

// Each demo is opened only in its turn: a thousand convert, and two
// thousand fail for their levels, naming the demo of the 1,001st, under a
// limit of 64 open files. A missing demo still fails before anything is
// written.
TEST_F(BoundedMemory, ManyDemosOpenOneAtATime) {
    fs::path folder = dir_ / "many";
    WriteOneLevelDemos(folder, 2000);
    std::string tool = QUORLAN_EXE;
    std::string run = "cd '" + folder.string() + "' && ulimit -n 64 && '" + tool + "' ";

    int status = -1;
    std::string listed = CommandOutput(run + "split p0*.dem p1000.dem -o a.pak -q 2>&1", &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_TRUE(fs::exists(folder / "a.pak"));
    EXPECT_NE(listed.find("Wrote a.pak"), std::string::npos) << listed.substr(0, 400);

    std::string failed = CommandOutput(run + "split p*.dem -o b.pak -q 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(failed,
              "quorlan: p1001.dem: " + SplitFailureReason(SplitResult::TooManyLevels) + "\n");
    EXPECT_FALSE(fs::exists(folder / "b.pak"));

    std::string missing = CommandOutput(run + "split p0*.dem gone.dem -o c.pak -q 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(missing.rfind("quorlan: gone.dem: cannot open: ", 0), 0u) << missing;
    EXPECT_FALSE(fs::exists(folder / "c.pak"));
}

}  // namespace
