// Tests of what the tool does to the files around its targets: no demo being
// read is ever replaced, a folder of level demos (--dir) gets the whole set or
// keeps what it held, links in it are replaced themselves and never written
// through, a run killed while placing is finished or undone by the next one,
// and every catchable stop signal leaves no temporary file behind.
#include "level_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo_builder.h"
#include "test_support.h"
#include "tool_shell.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- running the tool

// A synthetic recording over maps, each level with frames frames.
void MakeDemo(const fs::path& path, const std::vector<std::string>& maps, int frames = 40) {
    std::vector<LevelOptions> levels = LevelsForMaps(maps);
    for (LevelOptions& level : levels) level.frames = frames;
    WriteFileBytes(path, MakeOneGoDemo(levels));
}

Bytes TextBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Everything under folder, by path relative to it, links not followed: a
// file as its bytes, a link as "link to TARGET", a folder as "folder". A
// missing folder is the one entry "(missing)".
using FolderState = std::map<std::string, Bytes>;

FolderState StateOf(const fs::path& folder) {
    FolderState state;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return {{"(missing)", {}}};
    if (fs::is_symlink(fs::symlink_status(folder, error)))
        return {{"(link)", TextBytes(fs::read_symlink(folder).string())}};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status))
            state[name] = TextBytes("link to " + fs::read_symlink(entry.path()).string());
        else if (fs::is_directory(status))
            state[name] = TextBytes("folder");
        else
            state[name] = ReadFileBytes(entry.path());
    }
    return state;
}

// The names of a state, for a failure message.
std::string NamesOf(const FolderState& state) {
    std::string names;
    for (const auto& [name, bytes] : state) names += name + " ";
    return names;
}

// ---------------------------------------------------------------- inputs

// Each way a target can be the demo being read, by its name, through a link,
// a hard link, another spelling or standard input: the run fails naming the
// file, offers no option that would replace it, and changes nothing.
TEST(InputDemos, NoTargetEverReplacesADemoBeingRead) {
    struct Case {
        const char* what;
        std::string line;
        std::string message;
    };
    const std::string never = ": is one of the demos being read; never replaced\n";
    const std::string refused = ": refusing to write the archive over the demo being read\n";
    const Case cases[] = {
        {"its own first level, forced", "cp run.dem e1m1.dem && $Q split e1m1.dem --dir . --force",
         "quorlan: ./e1m1.dem" + never},
        {"its own first level", "cp run.dem e1m1.dem && $Q split e1m1.dem --dir .",
         "quorlan: ./e1m1.dem" + never},
        {"spelled another way", "cp run.dem e1m1.dem && $Q split ./e1m1.dem --dir ./ --force",
         "quorlan: ./e1m1.dem" + never},
        {"read through a link",
         "cp run.dem e1m1.dem && ln -s e1m1.dem link.dem && $Q split link.dem --dir . --force",
         "quorlan: ./e1m1.dem" + never},
        {"a link at the level's name",
         "mkdir out && ln -s ../run.dem out/e1m2.dem && $Q split run.dem --dir out --force",
         "quorlan: out/e1m2.dem" + never},
        {"a hard link at the level's name",
         "mkdir out && ln run.dem out/e1m3.dem && $Q split run.dem --dir out --force",
         "quorlan: out/e1m3.dem" + never},
        {"standard input", "cp run.dem e1m1.dem && $Q split - --dir . --force < e1m1.dem",
         "quorlan: ./e1m1.dem" + never},
        {"standard input to -o", "$Q split - -o run.dem --force < run.dem",
         "quorlan: run.dem" + refused},
        {"a hard link as -o", "ln run.dem copy.pak && $Q split run.dem -o copy.pak --force",
         "quorlan: copy.pak" + refused},
        {"a link as -o", "ln -s run.dem link.pak && $Q split ./run.dem -o link.pak --force",
         "quorlan: link.pak" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeDemo(dir / "run.dem", {"e1m1", "e1m2", "e1m3", "e1m4", "e1m5"});
        const Bytes demo = ReadFileBytes(dir / "run.dem");
        // The state once the case's links and copies are made.
        std::string setup = c.line.substr(0, c.line.rfind("$Q"));
        if (!setup.empty()) ASSERT_EQ(Shell(setup + "true", dir.path()).status, 0);
        const FolderState before = StateOf(dir.path());
        Outcome run = Shell(c.line.substr(c.line.rfind("$Q")), dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.err.find("--force"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(dir / "run.dem"), demo);
        EXPECT_EQ(StateOf(dir.path()), before) << NamesOf(StateOf(dir.path()));
    }
}

// The public call every front end saves through (the desktop program's Save
// included) refuses the demo it reads as its archive or as a level's file,
// forced or not, and leaves it as it was.
TEST(InputDemos, ConvertDemosNeverSavesOverItsDemo) {
    TempDir dir;
    MakeDemo(dir / "e1m1.dem", {"e1m1", "e1m2", "e1m3"});
    const Bytes demo = ReadFileBytes(dir / "e1m1.dem");
    fs::create_hard_link(dir / "e1m1.dem", dir / "same.pak");
    fs::create_symlink("e1m1.dem", dir / "link.pak");
    DemoSource source;
    source.name = "e1m1.dem";
    source.path = dir / "e1m1.dem";
    for (bool force : {false, true})
        for (const char* target : {"same.pak", "link.pak", ""}) {
            SCOPED_TRACE(std::string(target) + (force ? " forced" : ""));
            ConvertOptions options;
            options.force = force;
            if (*target)
                options.archive = dir / target;
            else
                options.directory = dir.path();
            options.targetName = "target";
            std::vector<LevelRow> rows;
            QuorlanResult result = ConvertDemos({source}, options, &rows);
            EXPECT_EQ(result.code, kQuorlanFailed);
            EXPECT_EQ(result.reason, *target
                                         ? "refusing to write the archive over the demo being read"
                                         : "is one of the demos being read; never replaced");
            EXPECT_EQ(ReadFileBytes(dir / "e1m1.dem"), demo);
        }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.pak")));
    EXPECT_FALSE(fs::exists(dir / "e1m2.dem"));
}

// ---------------------------------------------------------------- all or nothing

// A folder holding an older run's level demos, a dangling link of the
// user's, and something that fails the new run part-way: the run fails and
// leaves every file as it was, the ones --force would have replaced
// included.
TEST(LevelFolder, AFailedRunKeepsEveryFileItWouldHaveReplaced) {
    struct Case {
        const char* what;
        std::string setup;  // run in the folder before the tool
        std::string line;
    };
    const Case cases[] = {
        {"a folder at a level's name", "rm F/e1m3.dem && mkdir F/e1m3.dem && touch F/e1m3.dem/mine",
         "$Q split new.dem --dir F --force"},
        {"a damaged second demo", "true", "$Q split new.dem bad.dem --dir F --force"},
        {"a level demo's name taken, unforced", "true", "$Q split new.dem --dir F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeDemo(dir / "old.dem", {"e1m1", "e1m2", "e1m3", "e1m4"}, 10);
        MakeDemo(dir / "new.dem", {"e1m1", "e1m2", "e1m3", "e1m4", "e1m5"});
        WriteFileBytes(dir / "bad.dem", {'x'});
        ASSERT_EQ(Shell("$Q split old.dem --dir F", dir.path()).status, 0);
        ASSERT_EQ(Shell("ln -s ../nowhere F/e1m5.dem && " + c.setup, dir.path()).status, 0);
        const FolderState before = StateOf(dir / "F");
        Outcome run = Shell(c.line, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(StateOf(dir / "F"), before) << NamesOf(StateOf(dir / "F"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    }
}

// In a shared folder that keeps others' files (sticky, as /tmp), a forced
// run over the user's own older level and another user's file fails on the
// other user's file and leaves the user's own older level in place. Run as
// nobody, beside a file of root's.
TEST(LevelFolder, AForcedRunStoppedByAnotherUsersFileKeepsTheUsersOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to two users";
    TempDir dir;
    MakeDemo(dir / "old.dem", {"e1m1", "e1m2"}, 10);
    MakeDemo(dir / "new.dem", {"e1m1", "e1m2", "e1m3"});
    ASSERT_EQ(Shell("chmod 755 . && $Q split old.dem --dir F && chmod 1777 F && "
                    "chown 65534:65534 F/e1m1.dem",
                    dir.path())
                  .status,
              0);
    const FolderState before = StateOf(dir / "F");
    Outcome run = Shell(
        "setpriv --reuid=65534 --regid=65534 --clear-groups $Q split new.dem --dir F "
        "--force",
        dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "quorlan: F/e1m2.dem: cannot write the level demo: Operation not permitted\n");
    EXPECT_EQ(StateOf(dir / "F"), before) << NamesOf(StateOf(dir / "F"));
}

// A folder target that is a dangling link is the user's: a run that cannot
// make the folder through it leaves the link as it was.
TEST(LevelFolder, AFailedRunKeepsADanglingLinkAsTheFolder) {
    TempDir dir;
    MakeDemo(dir / "run.dem", {"e1m1", "e1m2"});
    fs::create_directory_symlink("nowhere", dir / "F");
    Outcome run = Shell("$Q split run.dem --dir F", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("quorlan: F: cannot make the folder: ", 0), 0u) << run.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "F")));
}

// Level files as a conversion leaves them before they are put in place:
// each temporary file holds "new NAME", and the folder holds "old NAME" at
// the names in old.
std::vector<LevelFile*> PreparedSet(const ArchiveTarget& target,
                                    const std::vector<std::string>& names,
                                    const std::vector<std::string>& old) {
    std::vector<LevelFile*> files;
    for (const std::string& name : old)
        WriteFileBytes(target.directory / name, TextBytes("old " + name));
    for (const std::string& name : names) {
        LevelFile* file = new LevelFile{};
        std::error_code error;
        EXPECT_EQ(OpenLevelFile(&target, file, target.directory / name, &error), PakResult::Ok);
        std::string text = "new " + name;
        EXPECT_TRUE(WriteBytes(&file->stream, (const uint8_t*)text.data(), text.size()));
        EXPECT_TRUE(CloseOut(&file->stream));
        file->open = false;
        files.push_back(file);
    }
    return files;
}

// A rename that fails after some levels are in place and others moved aside
// puts every old file back and leaves no temporary or hidden file; a set
// that goes in whole replaces the old files and leaves nothing else.
TEST(LevelFolder, PlacingIsAllOrNothingReplacedFilesIncluded) {
    TempDir dir;
    ArchiveTarget target;
    target.directory = dir.path();
    target.force = true;
    const std::vector<std::string> names = {"a.dem", "b.dem", "c.dem", "d.dem"};
    const std::vector<std::string> old = {"a.dem", "c.dem", "d.dem"};
    WriteFileBytes(dir / "mine.txt", TextBytes("mine"));
    for (int failing = 0; failing < 4; failing++) {
        SCOPED_TRACE(failing);
        std::vector<LevelFile*> files = PreparedSet(target, names, old);
        const FolderState before = [&] {
            FolderState state = StateOf(dir.path());
            for (LevelFile* file : files) state.erase(file->temporary.filename().string());
            return state;
        }();
        // The level's temporary file is gone: its rename fails.
        fs::remove(files[failing]->temporary);
        int failedLevel = -1;
        std::error_code error;
        EXPECT_NE(PlaceLevelSet(&target, files.data(), 4, true, &failedLevel, &error),
                  PakResult::Ok);
        EXPECT_EQ(failedLevel, failing);
        EXPECT_EQ(StateOf(dir.path()), before) << NamesOf(StateOf(dir.path()));
        for (LevelFile* file : files) delete file;
    }
    std::vector<LevelFile*> files = PreparedSet(target, names, old);
    int failedLevel = -1;
    std::error_code error;
    EXPECT_EQ(PlaceLevelSet(&target, files.data(), 4, true, &failedLevel, &error), PakResult::Ok);
    FolderState after = {{"mine.txt", TextBytes("mine")}};
    for (const std::string& name : names) after[name] = TextBytes("new " + name);
    EXPECT_EQ(StateOf(dir.path()), after) << NamesOf(StateOf(dir.path()));
    for (LevelFile* file : files) delete file;
}

// What a run killed while placing its set leaves (files set aside, its
// journal, some of its new levels) is undone, or finished when the journal
// says the set was whole, by the next run in that folder before anything
// else, which says so in one line.
TEST(LevelFolder, TheNextRunPutsBackWhatAKilledRunSetAside) {
    struct Case {
        const char* what;
        FolderState left;  // what the killed run left
        FolderState after;
        std::string line;
    };
    const Bytes oldOne = TextBytes("old e1m1"), oldTwo = TextBytes("old e1m2");
    const Bytes newOne = TextBytes("new e1m1"), newNine = TextBytes("new e1m9");
    const std::string aside = kAsidePrefix;
    const Case cases[] = {
        {"killed while placing",
         {{"e1m1.dem", newOne},
          {aside + "e1m1.dem", oldOne},
          {aside + "e1m2.dem", oldTwo},
          {"e1m9.dem", newNine},
          {"e1m9.dem.0123abcd.part", newNine},
          {"mine.txt", TextBytes("mine")},
          {kPlacingJournal, TextBytes("e1m9.dem\ne1m9.dem.0123abcd.part\n")}},
         {{"e1m1.dem", oldOne}, {"e1m2.dem", oldTwo}, {"mine.txt", TextBytes("mine")}},
         "quorlan: F: put back 2 level demos that a stopped run had set aside"},
        {"killed once the set was whole",
         {{"e1m1.dem", newOne},
          {aside + "e1m1.dem", oldOne},
          {"e1m9.dem", newNine},
          {kPlacedJournal, TextBytes("e1m9.dem\n")}},
         {{"e1m1.dem", newOne}, {"e1m9.dem", newNine}},
         "quorlan: F: a stopped run had put all its level demos in place; removed the 1 file it "
         "had set aside"},
        {"killed while placing a set that replaced nothing",
         {{"e1m9.dem", newNine},
          {"mine.txt", TextBytes("mine")},
          {kPlacingJournal, TextBytes("e1m9.dem\ne1m9.dem.0123abcd.part\n")}},
         {{"mine.txt", TextBytes("mine")}},
         "quorlan: F: removed the 1 level demo a stopped run had placed of an unfinished set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFileBytes(dir / "bad.dem", {'x'});
        for (const auto& [name, bytes] : c.left) WriteFileBytes(dir / "F" / name, bytes);
        Outcome run = Shell("$Q split bad.dem --dir F", dir.path());
        EXPECT_EQ(run.status, 1);
        std::vector<std::string> lines;
        for (size_t at = 0, end; at < run.err.size(); at = end + 1) {
            end = run.err.find('\n', at);
            if (end == std::string::npos) end = run.err.size();
            lines.push_back(run.err.substr(at, end - at));
        }
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1].rfind("quorlan: bad.dem: ", 0), 0u) << lines[1];
        EXPECT_EQ(StateOf(dir / "F"), c.after) << NamesOf(StateOf(dir / "F"));
    }
}

// ---------------------------------------------------------------- links

// A symbolic link at a level's name in the folder, to a file outside it or
// to nothing, is replaced itself with --force: the file it names stays as
// it was, and nothing is made where a dangling one points. -o LINK still
// saves through the link the user gave, and the game-data check applies to
// the file it names.
TEST(LevelFolder, ALinkInTheFolderIsReplacedNeverWrittenThrough) {
    TempDir dir;
    MakeDemo(dir / "run.dem", {"e1m1", "e1m2", "e1m3"});
    WriteFileBytes(dir / "outside.txt", TextBytes("someone else's file"));
    // A link planted at the journal's name is never written through either.
    ASSERT_EQ(Shell("mkdir F && ln -s ../outside.txt F/e1m2.dem && ln -s ../nowhere F/e1m3.dem && "
                    "ln -s ../outside.txt F/.quorlan-placing",
                    dir.path())
                  .status,
              0);
    Outcome unforced = Shell("$Q split run.dem --dir F", dir.path());
    EXPECT_EQ(unforced.status, 1);
    EXPECT_EQ(unforced.err,
              "quorlan: F/e1m2.dem: already exists; not replaced (--force replaces it)\n");
    Outcome forced = Shell("$Q split run.dem --dir F --force", dir.path());
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ReadFileBytes(dir / "outside.txt"), TextBytes("someone else's file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    ASSERT_EQ(Shell("$Q split run.dem --dir G", dir.path()).status, 0);
    FolderState expected = StateOf(dir / "G");
    EXPECT_EQ(StateOf(dir / "F"), expected) << NamesOf(StateOf(dir / "F"));

    // -o through a link: the file it names gets the archive.
    fs::create_symlink("real.pak", dir / "link.pak");
    ASSERT_EQ(Shell("$Q split run.dem -o link.pak", dir.path()).status, 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.pak")));
    EXPECT_EQ(ReadFileBytes(dir / "real.pak").size() > 12, true);
    // Game data behind a link is refused as it is in place.
    const Bytes game = {'P', 'A', 'C', 'K', 12,  0,   0,   0,   64,  0,  0,
                        0,   'p', 'r', 'o', 'g', 's', '.', 'd', 'a', 't'};
    Bytes pak = game;
    pak.resize(12 + 64, 0);
    WriteFileBytes(dir / "game.pak", pak);
    fs::create_symlink("game.pak", dir / "id1.pak");
    Outcome refused = Shell("$Q split run.dem -o id1.pak", dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "quorlan: id1.pak: holds game data (progs.dat); not replaced (--force replaces "
              "it)\n");
    EXPECT_EQ(ReadFileBytes(dir / "game.pak"), pak);
}

// ---------------------------------------------------------------- signals

// Starts the tool with args in folder cwd, every signal at its default,
// its standard input the read end of a pipe whose write end goes to *feed
// (or /dev/null when feed is null), its standard output and error to the
// descriptors given (/dev/null for -1). The child's pid.
pid_t StartTool(const std::vector<std::string>& args, const fs::path& cwd, int* feed, int out = -1,
                int err = -1) {
    int ends[2] = {-1, -1};
    if (feed && pipe(ends) != 0) return -1;
    std::vector<std::string> all = {QUORLAN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string folder = cwd.string();
    pid_t child = fork();
    if (child == 0) {
        int input = feed ? ends[0] : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        if (feed) close(ends[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(out >= 0 ? out : null, 1);
        dup2(err >= 0 ? err : null, 2);
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (chdir(folder.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (feed) {
        close(ends[0]);
        *feed = ends[1];
    }
    return child;
}

// The names under folder that a run leaves only while it works: temporary
// files and the hidden names of a set being placed.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> left;
    if (!fs::is_directory(folder)) return left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".part" || name[0] == '.') left.push_back(name);
    }
    return left;
}

// Every catchable stop signal that comes while the tool writes its
// temporary files removes them (and a folder the run made), leaves the old
// archive, and ends the tool as that signal ends it. The demo comes through
// a pipe that the test fills only half, so the tool is surely
// mid-conversion when the signal comes.
TEST(StopSignals, EveryStopSignalRemovesTheTemporaryFiles) {
    std::vector<LevelOptions> levels =
        LevelsForMaps({"e1m1", "e1m2", "e1m3", "e1m4", "e1m5", "e1m6", "e1m7", "e1m8"});
    for (LevelOptions& level : levels) level.frames = 8000;
    const Bytes demo = MakeOneGoDemo(levels);
    const Bytes oldArchive = {'P', 'A', 'C', 'K', 12, 0, 0, 0, 0, 0, 0, 0};
    signal(SIGPIPE, SIG_IGN);
    for (bool toFolder : {false, true})
        for (int signalNumber :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
            SCOPED_TRACE(strsignal(signalNumber));
            SCOPED_TRACE(toFolder ? "--dir" : "-o");
            TempDir dir;
            WriteFileBytes(dir / "pak0.pak", oldArchive);
            const fs::path parts = toFolder ? dir / "levels" : dir.path();
            std::vector<std::string> args = {"split", "-", "-o", "pak0.pak"};
            if (toFolder) args = {"split", "-", "--dir", "levels"};
            int feed = -1;
            pid_t child = StartTool(args, dir.path(), &feed);
            ASSERT_GT(child, 0);
            size_t half = demo.size() / 2, sent = 0;
            while (sent < half) {
                ssize_t n = write(feed, demo.data() + sent, half - sent);
                if (n <= 0) break;
                sent += (size_t)n;
            }
            ASSERT_EQ(sent, half);
            // Waits (a minute at most) for the temporary files to hold levels.
            bool writing = false;
            for (int i = 0; i < 6000 && !writing; i++) {
                uintmax_t written = 0;
                std::error_code error;
                for (const std::string& part : Leftovers(parts))
                    written += fs::file_size(parts / part, error);
                writing = written > 1000000;
                if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(writing) << "no temporary file grew";
            kill(child, signalNumber);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            close(feed);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber)
                << "status " << status;
            EXPECT_TRUE(Leftovers(dir.path()).empty());
            EXPECT_EQ(ReadFileBytes(dir / "pak0.pak"), oldArchive);
            if (toFolder) EXPECT_FALSE(fs::exists(dir / "levels"));
        }
    signal(SIGPIPE, SIG_DFL);
}

// A closed pipe on standard output ends the tool as SIGPIPE would, quietly,
// with the archive in place and no temporary file.
TEST(StopSignals, AClosedPipeEndsTheToolAsSigpipeDoes) {
    TempDir dir;
    MakeDemo(dir / "run.dem", {"e1m1", "e1m2", "e1m3"});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child =
        StartTool({"split", "run.dem", "-o", "out.pak"}, dir.path(), nullptr, ends[1], err);
    close(ends[1]);
    close(err);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(ReadFileBytes(dir / "err"), Bytes{});
    EXPECT_GT(ReadFileBytes(dir / "out.pak").size(), 12u);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// ---------------------------------------------------------------- the interrupt campaign

// Runs demogen with args; true when it succeeded.
bool Demogen(const std::string& args) {
    return RunCommand(Quote(DEMOGEN_EXE) + " " + args + " >/dev/null") == 0;
}

// Copies a folder state into folder (which is made anew).
void Lay(const fs::path& folder, const FolderState& state) {
    fs::remove_all(folder);
    if (state.count("(missing)")) return;
    fs::create_directories(folder);
    for (const auto& [name, bytes] : state) WriteFileBytes(folder / name, bytes);
}

// Stop signals at moments drawn from a seed, during many-level --dir runs
// into a folder the run makes, into a folder of other files, and with
// --force over an older set of the same names: after each, the folder is
// exactly what it was or exactly what a whole run makes, with no temporary
// or hidden file. QUORLAN_INTERRUPT_SEED sets the seed.
TEST(StopSignals, InterruptsDuringAFolderRunLeaveTheOldSetOrTheNewOne) {
    TempDir dir;
    std::string oldLevels, newLevels;
    for (int i = 0; i < 300; i++) oldLevels += " 15";
    for (int i = 0; i < 999; i++) newLevels += " 666";
    ASSERT_TRUE(Demogen("protocols " + Quote((dir / "old.dem").string()) + oldLevels));
    ASSERT_TRUE(Demogen("protocols " + Quote((dir / "new.dem").string()) + newLevels));
    ASSERT_EQ(Shell("$Q split old.dem --dir oldset && touch oldset/notes.txt", dir.path()).status,
              0);
    const FolderState oldSet = StateOf(dir / "oldset");
    const FolderState others = {{"notes.txt", TextBytes("notes")}, {"mine.dem", TextBytes("x")}};
    struct Scenario {
        const char* what;
        FolderState before;
        bool force;
        FolderState after;  // what an uninterrupted run leaves
        double seconds;     // how long it takes
    };
    Scenario scenarios[] = {
        {"a folder the run makes", {{"(missing)", {}}}, false, {}, 0},
        {"a folder of other files", others, false, {}, 0},
        {"--force over an older set", oldSet, true, {}, 0},
    };
    const fs::path folder = dir / "F";
    auto argsOf = [](const Scenario& s) {
        std::vector<std::string> args = {"split", "new.dem", "--dir", "F", "-q"};
        if (s.force) args.push_back("--force");
        return args;
    };
    for (Scenario& s : scenarios) {
        Lay(folder, s.before);
        auto start = std::chrono::steady_clock::now();
        pid_t child = StartTool(argsOf(s), dir.path(), nullptr);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.what;
        s.after = StateOf(folder);
        ASSERT_NE(s.after, s.before);
    }
    unsigned seed = 20270103;
    if (const char* given = std::getenv("QUORLAN_INTERRUPT_SEED"))
        seed = std::strtoul(given, 0, 10);
    SCOPED_TRACE("QUORLAN_INTERRUPT_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    int olds = 0, news = 0;
    auto campaignStart = std::chrono::steady_clock::now();
    for (int trial = 0; trial < 36; trial++) {
        Scenario& s = scenarios[trial % 3];
        int signalNumber = random() % 2 ? SIGINT : SIGTERM;
        // Every other moment anywhere in the run, a little past its end
        // included; the others near its end, where the files are placed.
        double from = trial % 2 ? 0.7 : 0, to = trial % 2 ? 1.05 : 1.1;
        double at = std::uniform_real_distribution<double>(from, to)(random) * s.seconds;
        SCOPED_TRACE(std::string(s.what) + ", " + strsignal(signalNumber) + " after " +
                     std::to_string(at) + " s");
        Lay(folder, s.before);
        pid_t child = StartTool(argsOf(s), dir.path(), nullptr);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        kill(child, signalNumber);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
        bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(stopped || finished) << "status " << status;
        FolderState now = StateOf(folder);
        EXPECT_TRUE(now == s.before || now == s.after)
            << now.size() << " entries, " << s.before.size() << " before, " << s.after.size()
            << " after a whole run";
        olds += now == s.before;
        news += now == s.after;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - campaignStart).count();
    EXPECT_LT(seconds, 60.0);
    std::printf("interrupt campaign: %d old sets, %d new sets, %.1f s\n", olds, news, seconds);
}

}  // namespace
