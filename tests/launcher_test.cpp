// Tests of the ./quorlan launcher in a checkout of its own: it starts a tool
// that is up to date without running the build, builds again when a source
// is newer than the tool, and builds into a per-user cache folder when the
// checkout cannot be written. A stand-in cmake on the PATH records each call
// and "builds" a tool that prints its arguments, so no compiler runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"
#include "tool_shell.h"

namespace {

void WriteText(const fs::path& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string ReadText(const fs::path& path) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The number of lines of a text.
size_t LineCount(const std::string& text) {
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// A checkout holding the launcher, a source in each folder the tool is built
// from, and a setup step that installs nothing; beside it the stand-in cmake.
class Launcher : public testing::Test {
   protected:
    void SetUp() override {
        fs::permissions(dir.path(),
                        fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
        repo = dir / "repo";
        fs::create_directories(repo / "core");
        fs::create_directories(repo / "cli");
        fs::create_directories(repo / "cmake");
        fs::create_directories(repo / "tools");
        fs::copy_file(RepoDir() / "quorlan", repo / "quorlan");
        WriteText(repo / "CMakeLists.txt", "project(x)\n");
        WriteText(repo / "core" / "core.cpp", "\n");
        WriteText(repo / "cli" / "main.cpp", "\n");
        WriteText(repo / "tools" / "setup.sh", "#!/bin/sh\nexit 0\n");
        fs::permissions(repo / "tools" / "setup.sh",
                        fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
        fs::create_directories(dir / "bin");
        WriteText(dir / "bin" / "cmake",
                  "#!/bin/sh\n"
                  "echo \"$*\" >>\"$CMAKE_CALLS\"\n"
                  "case \"$1\" in\n"
                  "  -S) mkdir -p \"$4\" && touch \"$4/CMakeCache.txt\" ;;\n"
                  "  --build) mkdir -p \"$2/cli\" && printf '#!/bin/sh\\necho tool \"$*\"\\n' "
                  ">\"$2/cli/quorlan\" && chmod +x \"$2/cli/quorlan\" ;;\n"
                  "esac\n");
        fs::permissions(dir / "bin" / "cmake",
                        fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
        calls = dir / "calls";
        WriteText(calls, "");
        fs::permissions(calls, fs::perms::all & ~fs::perms::owner_exec);
    }

    // Runs the launcher with "list demo.dem" under the given environment
    // settings and command prefix; what it printed.
    std::string Run(const std::string& environment = "", const std::string& prefix = "") {
        return CommandOutput(prefix + "env PATH=" + Quote((dir / "bin").string()) +
                             ":/usr/bin:/bin CMAKE_CALLS=" + Quote(calls.string()) + " " +
                             environment + " " + Quote((repo / "quorlan").string()) +
                             " list demo.dem 2>&1");
    }

    TempDir dir;
    fs::path repo, calls;
};

const std::string kFirstBuild = "quorlan: building the tool (first use)...\n";

TEST_F(Launcher, BuildsOnceAndAgainOnlyWhenASourceIsNewer) {
    EXPECT_EQ(Run(), kFirstBuild + "tool list demo.dem\n");
    std::string first = ReadText(calls);
    EXPECT_EQ(LineCount(first), 2u) << first;
    EXPECT_EQ(first.rfind("-S " + repo.string() + " -B " + (repo / "build").string(), 0), 0u)
        << first;

    // Up to date: the tool runs, the build does not.
    EXPECT_EQ(Run(), "tool list demo.dem\n");
    EXPECT_EQ(ReadText(calls), first);

    // Each folder the tool is built from: a source newer than the tool
    // brings one build, and the run after it none.
    for (const fs::path& source :
         {repo / "core" / "core.cpp", repo / "cli" / "main.cpp", repo / "CMakeLists.txt"}) {
        SCOPED_TRACE(source);
        ASSERT_EQ(RunCommand("touch -d '2001-01-01' " +
                             Quote((repo / "build" / "cli" / "quorlan").string())),
                  0);
        size_t before = LineCount(ReadText(calls));
        EXPECT_EQ(Run(), "tool list demo.dem\n");
        std::string now = ReadText(calls);
        EXPECT_EQ(LineCount(now), before + 1);
        EXPECT_NE(now.find("--build " + (repo / "build").string(), first.size()), std::string::npos)
            << now;
        EXPECT_EQ(Run(), "tool list demo.dem\n");
        EXPECT_EQ(LineCount(ReadText(calls)), before + 1);
    }
}

TEST_F(Launcher, CheckoutThatCannotBeWrittenBuildsIntoTheUsersCache) {
    // Run as the unprivileged user "nobody" (root may write anywhere).
    if (RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0)
        GTEST_SKIP() << "cannot run as another user here";
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "cache");
    ASSERT_EQ(RunCommand("chown 65534 " + Quote((dir / "home").string()) + " " +
                         Quote((dir / "cache").string())),
              0);
    // The checkout's own build folder exists but is not the user's either.
    fs::create_directories(repo / "build");

    struct Case {
        const char* name;
        std::string environment;
        fs::path cacheRoot;  // the folder holding quorlan/<number>
    };
    const Case cases[] = {
        {"HOME", "HOME=" + Quote((dir / "home").string()), dir / "home" / ".cache"},
        {"XDG_CACHE_HOME", "HOME=/nonexistent XDG_CACHE_HOME=" + Quote((dir / "cache").string()),
         dir / "cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(calls, "");
        EXPECT_EQ(Run(c.environment, asNobody), kFirstBuild + "tool list demo.dem\n");
        std::string first = ReadText(calls);
        EXPECT_EQ(LineCount(first), 2u) << first;
        std::vector<fs::path> built;
        for (const auto& entry : fs::directory_iterator(c.cacheRoot / "quorlan"))
            built.push_back(entry.path());
        ASSERT_EQ(built.size(), 1u);
        EXPECT_TRUE(fs::exists(built[0] / "cli" / "quorlan"));
        EXPECT_NE(first.find("-B " + built[0].string()), std::string::npos) << first;
        // Up to date there too.
        EXPECT_EQ(Run(c.environment, asNobody), "tool list demo.dem\n");
        EXPECT_EQ(ReadText(calls), first);
    }
    EXPECT_TRUE(fs::is_empty(repo / "build"));
}

TEST_F(Launcher, CheckoutThatCannotBeWrittenRunsItsUpToDateToolOrBuildsIntoTheTemporaryFolder) {
    if (RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0)
        GTEST_SKIP() << "cannot run as another user here";
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    fs::create_directories(dir / "tmp");
    ASSERT_EQ(RunCommand("chown 65534 " + Quote((dir / "tmp").string())), 0);
    // A home folder this user cannot write, and no cache folder named.
    fs::create_directories(dir / "home");
    const std::string environment =
        "HOME=" + Quote((dir / "home").string()) + " TMPDIR=" + Quote((dir / "tmp").string());

    // No tool in the checkout: built once into the temporary folder, which
    // the next run uses again without building.
    EXPECT_EQ(Run(environment, asNobody), kFirstBuild + "tool list demo.dem\n");
    std::string first = ReadText(calls);
    EXPECT_EQ(LineCount(first), 2u) << first;
    std::vector<fs::path> built;
    for (const auto& entry : fs::directory_iterator(dir / "tmp")) built.push_back(entry.path());
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].filename().string().rfind("quorlan-65534-", 0), 0u) << built[0];
    EXPECT_NE(first.find("-B " + built[0].string()), std::string::npos) << first;
    EXPECT_EQ(Run(environment, asNobody), "tool list demo.dem\n");
    EXPECT_EQ(ReadText(calls), first);

    // An up-to-date tool in the checkout's build folder runs as it stands.
    fs::create_directories(repo / "build" / "cli");
    WriteText(repo / "build" / "cli" / "quorlan", "#!/bin/sh\necho checkout tool \"$*\"\n");
    fs::permissions(repo / "build" / "cli" / "quorlan",
                    fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    EXPECT_EQ(Run(environment, asNobody), "checkout tool list demo.dem\n");
    EXPECT_EQ(ReadText(calls), first);
}

}  // namespace
