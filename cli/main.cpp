// quorlan: splits a demo recorded in one go through several levels into one
// demo per level, chained to each other, stored in one Quake pack archive.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "interrupt.h"
#include "level_report.h"
#include "quorlan.h"
#include "run_quorlan.h"
#include "terminal.h"

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

static const char kVersion[] = "quorlan " QUORLAN_VERSION;

// The first lines of "quorlan --help": the commands and what they do.
static const char kUsageHead[] =
    "usage: quorlan split DEMO... [-o ARCHIVE | --dir FOLDER] [--force] [--salvage]\n"
    "                     [--plain] [-q]\n"
    "       quorlan list DEMO... [--json] [--salvage] [--plain] [-q]\n"
    "       quorlan --help | --version\n"
    "\n"
    "split  converts DEMO, recorded in one go through several levels, into one\n"
    "       demo per level stored in the pack archive ARCHIVE (default pak0.pak\n"
    "       in the current folder). Each level demo starts the next one; the\n"
    "       last one disconnects. Several demos make one archive and one chain,\n"
    "       in the order given. Prints the levels and \"Wrote ARCHIVE\".\n"
    "list   prints the levels of each DEMO (map, demo name, announced time or\n"
    "       \"-\", length, and the demo's file when there are several) without\n"
    "       writing anything; --json prints them as a JSON array.\n";

// The first lines of "quorlan split --help".
static const char kSplitHead[] =
    "usage: quorlan split DEMO... [-o ARCHIVE | --dir FOLDER] [--force] [--salvage]\n"
    "                     [--plain] [-q]\n"
    "\n"
    "Converts DEMO, recorded in one go through several levels, into one demo per\n"
    "level stored in the pack archive ARCHIVE (default pak0.pak in the current\n"
    "folder). Each level demo starts the next one; the last one disconnects.\n"
    "Several demos make one archive and one chain, in the order given. Prints the\n"
    "levels and \"Wrote ARCHIVE\".\n";

// The options of split, as both texts above go on.
static const char kSplitOptions[] =
    "DEMO - reads a demo from standard input; -o - writes the archive to\n"
    "       standard output (the levels and \"Wrote\" then go to standard error).\n"
    "--dir  writes each level demo as FOLDER/NAME.dem instead of an archive.\n"
    "--force  replaces an archive that holds game data, or level demos in FOLDER;\n"
    "       without it they are kept and nothing is written.\n"
    "--salvage  converts a damaged DEMO (cut short, zero-filled, a broken block)\n"
    "       up to the damage: every level before it, the last one up to it; a\n"
    "       warning says where the damage lies. Without it a damaged demo fails.\n"
    "--plain  writes every level recorded with vkQuake's FTE extensions in the\n"
    "       plain protocol 15, 666 or 999, so that quakespasm and the other engines\n"
    "       of those protocols play it; a line says what no plain protocol holds.\n"
    "-q     no progress bar while a large demo is read.\n";

// The last line of the texts of commands that convert.
static const char kConvertExit[] =
    "\nExit status: 0 success, 1 the conversion failed, 2 usage error.\n";

// What "quorlan --help" prints.
static std::string Usage() {
    return std::string(kUsageHead) + kSplitOptions + kConvertExit;
}

// What "quorlan split --help" prints.
static std::string SplitUsage() {
    return std::string(kSplitHead) + kSplitOptions + kConvertExit;
}

// What "quorlan list --help" prints.
static const char kListUsage[] =
    "usage: quorlan list DEMO... [--json] [--salvage] [--plain] [-q]\n"
    "\n"
    "Prints the levels of each DEMO (map, demo name, announced time or \"-\",\n"
    "length, and the demo's file when there are several) without writing\n"
    "anything.\n"
    "DEMO - reads a demo from standard input.\n"
    "--json  prints the levels as a JSON array.\n"
    "--salvage  lists a damaged DEMO (cut short, zero-filled, a broken block) up\n"
    "       to the damage, as split converts it; a warning says where the damage\n"
    "       lies. Without it a damaged demo fails.\n"
    "--plain  lists as split --plain converts: each JSON row gets a \"dropped\"\n"
    "       object (what the rewrite drops, by kind, with counts).\n"
    "-q     no progress bar while a large demo is read.\n"
    "\n"
    "Exit status: 0 success, 1 the listing failed, 2 usage error.\n";

struct Options {
    std::string command;
    std::vector<std::string> demos;
    std::string archive = "pak0.pak";
    bool archiveGiven = false;
    std::string directory;
    bool json = false;
    bool quiet = false;
    bool force = false;
    bool salvage = false;
    bool plain = false;  // levels with FTE's extensions in a plain protocol
    bool help = false;   // --help after the command: print its usage only
};

// Progress shown on standard error while the demos are read.
struct ProgressBar {
    int shownPercent;  // or tenths of a MiB read, when the size is unknown
};

// Shows how much of demos of unknown size is read, when it changes by a
// tenth of a MiB.
static void ShowBytesRead(ProgressBar* bar, long long position) {
    int tenths = (int)(position * 10 / (1 << 20));
    if (tenths == bar->shownPercent) return;
    bar->shownPercent = tenths;
    char line[64];
    std::snprintf(line, sizeof line, "\rreading %d.%d MiB", tenths / 10, tenths % 10);
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// Draws the progress bar when the shown percentage changes.
static void ShowProgress(long long position, long long total, void* context) {
    ProgressBar* bar = (ProgressBar*)context;
    if (total < 0) return ShowBytesRead(bar, position);
    if (total == 0) return;
    int percent = (int)(position * 100 / total);
    if (percent > 100) percent = 100;
    if (percent == bar->shownPercent) return;
    bar->shownPercent = percent;
    char line[64];
    int filled = percent * 30 / 100;
    std::snprintf(line, sizeof line, "\rreading [%-30.*s] %3d%%", filled,
                  "##############################", percent);
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// Clears the progress bar's line if one was drawn.
static void ClearProgress(const ProgressBar& bar) {
    if (bar.shownPercent >= 0) std::fputs("\r                                          \r", stderr);
}

// Prints each line of text on standard error, shown safely.
static void PrintLines(const std::string& text) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        std::fprintf(stderr, "%s\n", Shown(text.substr(start, end - start)).c_str());
    std::fprintf(stderr, "%s\n", Shown(text.substr(start)).c_str());
}

// Prints one failure line naming the file and the reason.
static int Fail(const std::string& file, const std::string& reason) {
    PrintLines("quorlan: " + file + ": " + reason);
    return kExitFailed;
}

// Writes text to a standard stream and hands it to the system. A failure
// gives one line naming the stream and the system's reason, except for a
// pipe that its reader closed: then the tool stops quietly, as it would on
// SIGPIPE. Returns the exit status.
static int WriteReport(std::FILE* stream, const std::string& text) {
    errno = 0;
    bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) == 0 && written && !std::ferror(stream)) return kExitOk;
    int reason = errno ? errno : EIO;
    if (reason == EPIPE) return kExitFailed;
    const char* name = stream == stdout ? "standard output" : "standard error";
    return Fail(name, std::string("cannot write: ") + std::strerror(reason));
}

// Prints a usage error.
static int UsageError(const std::string& what) {
    PrintLines("quorlan: " + what);
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
}

// Parses the arguments; an empty command means a usage error was printed.
static int ParseArguments(int argc, char** argv, Options* options) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError("no command given");
    options->command = args[0];
    if (options->command != "split" && options->command != "list")
        return UsageError("unknown command '" + options->command + "'");
    bool split = options->command == "split";
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            options->help = true;
            return kExitOk;
        }
        if (a == "-q" || a == "--quiet") {
            options->quiet = true;
        } else if (a == "--salvage") {
            options->salvage = true;
        } else if (a == "--plain") {
            options->plain = true;
        } else if (a == "--json" && !split) {
            options->json = true;
        } else if ((a == "-o" || a == "--output") && split) {
            if (i + 1 == args.size()) return UsageError(a + " needs an archive name");
            if (options->archiveGiven) return UsageError("more than one archive given (-o)");
            options->archive = args[++i];
            options->archiveGiven = true;
        } else if (a == "--dir" && split) {
            if (i + 1 == args.size() || args[i + 1].empty())
                return UsageError(a + " needs a folder name");
            if (!options->directory.empty())
                return UsageError("more than one folder given (--dir)");
            options->directory = args[++i];
        } else if (a == "--force" && split) {
            options->force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else if (a == "-" && std::count(options->demos.begin(), options->demos.end(), a)) {
            return UsageError("standard input given as more than one demo");
        } else {
            options->demos.push_back(a);
        }
    }
    if (options->demos.empty()) return UsageError("no demo given");
    if (options->archiveGiven && !options->directory.empty())
        return UsageError("-o and --dir cannot be used together");
    return kExitOk;
}

// The path a command-line argument names; arguments are UTF-8 on every
// platform (the Windows entry converts its UTF-16 arguments).
static fs::path PathFromArgument(const std::string& argument) {
    return fs::path(std::u8string((const char8_t*)argument.data(), argument.size()));
}

// True when one of the demos is read from standard input.
static bool FromStandardInput(const Options& options) {
    return std::count(options.demos.begin(), options.demos.end(), "-") > 0;
}

// True for the archive arguments that mean standard output: "-" and the
// names Linux gives it, which are written into as the open stream they are.
static bool ToStandardOutput(const Options& options) {
    const std::string& a = options.archive;
    return options.command == "split" && options.directory.empty() &&
           (a == "-" || a == "/dev/stdout" || a == "/dev/fd/1" || a == "/proc/self/fd/1");
}

// How "Wrote" and failure lines name where the levels go.
static std::string TargetName(const Options& options) {
    if (!options.directory.empty()) return options.directory;
    return ToStandardOutput(options) ? "standard output" : options.archive;
}

// Reads standard input as bytes; -1 when the system fails the read.
static long long ReadStandardInput(void* buffer, size_t size, void*) {
    size_t got = std::fread(buffer, 1, size, stdin);
    if (got < size && std::ferror(stdin)) return -1;
    return (long long)got;
}

// The demos as the core takes them: files by their path, standard input by
// a reader, each named as failure lines name it.
static std::vector<DemoSource> DemoSources(const Options& options) {
    std::vector<DemoSource> sources;
    for (const std::string& demo : options.demos) {
        DemoSource source;
        if (demo == "-") {
            source.name = "standard input";
            source.read = ReadStandardInput;
#ifndef _WIN32
            // Standard input may be a demo file, which no target may replace.
            source.path = "/dev/stdin";
#endif
        } else {
            source.name = demo;
            source.path = PathFromArgument(demo);
        }
        sources.push_back(source);
    }
    return sources;
}

// Runs split or list on parsed options.
static int Run(const Options& options) {
    bool split = options.command == "split";
    if (split && ToStandardOutput(options) && StandardOutputIsTerminal())
        return Fail(TargetName(options), "refusing to write an archive to a terminal");
    if (FromStandardInput(options) && StandardInputIsTerminal())
        return Fail("standard input", "cannot read a demo from a terminal");

    ConvertOptions convert;
    convert.archive = PathFromArgument(options.archive);
    if (!options.directory.empty()) convert.directory = PathFromArgument(options.directory);
    convert.standardOutput = ToStandardOutput(options);
    convert.targetName = TargetName(options);
    convert.force = options.force;
    convert.salvage = options.salvage;
    convert.plain = options.plain;
    ProgressBar bar = {-1};
    if (!options.quiet && StandardErrorIsTerminal()) {
        convert.progress = ShowProgress;
        convert.progressContext = &bar;
    }
    convert.temporaryNotice = WatchTemporary;
    convert.stopHold = HoldStopSignals;
    std::vector<DemoSource> demos = DemoSources(options);
    std::vector<LevelRow> rows;
    QuorlanResult result =
        split ? ConvertDemos(demos, convert, &rows) : ListDemos(demos, convert, &rows);
    ClearProgress(bar);
    if (!result.warning.empty()) PrintLines(result.warning);
    // A reader that closed the archive's pipe wants no more: no line then.
    bool pipeClosed = convert.standardOutput && result.saveErrno == EPIPE;
    if (result.code != kQuorlanOk) {
        if (!pipeClosed) PrintLines(result.message);
        return kExitFailed;
    }
    bool withFile = demos.size() > 1;
    if (!split)
        return WriteReport(stdout, options.json ? LevelJson(rows, withFile, options.plain)
                                                : LevelTable(rows, withFile));
    // Levels kept with FTE's extensions play only in the engines that have them.
    if (!options.plain &&
        std::any_of(rows.begin(), rows.end(), [](const LevelRow& r) { return r.fte; }))
        PrintLines(
            "quorlan: levels recorded with FTE's extensions play in vkQuake and FTE; --plain "
            "makes them play in quakespasm and the other engines of protocols 15/666/999");
    // With the archive on standard output, the rest goes beside it.
    std::FILE* report = ToStandardOutput(options) ? stderr : stdout;
    return WriteReport(report,
                       LevelTable(rows, withFile) + Shown("Wrote " + TargetName(options)) + "\n");
}

int RunQuorlan(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return WriteReport(stdout, Usage());
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return WriteReport(stdout, std::string(kVersion) + "\n");
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status != kExitOk) return status;
    if (options.help) {
        return WriteReport(stdout, options.command == "split" ? SplitUsage() : kListUsage);
    }
    RemoveTemporaryOnInterrupt();
    return Run(options);
}

#ifndef _WIN32
int main(int argc, char** argv) {
    return RunQuorlan(argc, argv);
}
#endif
