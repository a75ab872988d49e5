// quorlan: splits a demo recorded in one go through several levels into one
// demo per level, chained to each other, stored in one Quake pack archive.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "quorlan.h"
#include "interrupt.h"
#include "level_report.h"
#include "run_quorlan.h"
#include "terminal.h"

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

static const char kVersion[] = "quorlan " QUORLAN_VERSION;

static const char kUsage[] =
    "usage: quorlan split DEMO [-o ARCHIVE] [--salvage] [-q]\n"
    "       quorlan list DEMO [--json] [--salvage] [-q]\n"
    "       quorlan --help | --version\n"
    "\n"
    "split  converts DEMO, recorded in one go through several levels, into one\n"
    "       demo per level stored in the pack archive ARCHIVE (default pak0.pak\n"
    "       in the current folder). Each level demo starts the next one; the\n"
    "       last one disconnects. Prints the levels and \"Wrote ARCHIVE\".\n"
    "list   prints the levels of DEMO (map, demo name, announced time or \"-\")\n"
    "       without writing anything; --json prints them as a JSON array.\n"
    "DEMO - reads the demo from standard input; -o - writes the archive to\n"
    "       standard output (the levels and \"Wrote\" then go to standard error).\n"
    "--salvage  converts a damaged DEMO (cut short, zero-filled, a broken block)\n"
    "       up to the damage: every level before it, the last one up to it; a\n"
    "       warning says where the damage lies. Without it a damaged demo fails.\n"
    "-q     no progress bar while a large demo is read.\n"
    "\n"
    "Exit status: 0 success, 1 the conversion failed, 2 usage error.\n";

struct Options {
    std::string command;
    std::string demo;
    std::string archive = "pak0.pak";
    bool json = false;
    bool quiet = false;
    bool salvage = false;
};

// Progress shown on standard error while the demo is read.
struct ProgressBar {
    int64_t total;     // -1: unknown (standard input), the bytes read are counted
    int shownPercent;  // or tenths of a MiB read
};

// Shows how much of a demo of unknown size is read, when it changes by a
// tenth of a MiB.
static void ShowBytesRead(ProgressBar* bar, int64_t position) {
    int tenths = (int)(position * 10 / (1 << 20));
    if (tenths == bar->shownPercent) return;
    bar->shownPercent = tenths;
    char line[64];
    std::snprintf(line, sizeof line, "\rreading %d.%d MiB", tenths / 10, tenths % 10);
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// Draws the progress bar when the shown percentage changes.
static void ShowProgress(int64_t position, void* context) {
    ProgressBar* bar = (ProgressBar*)context;
    if (bar->total < 0) return ShowBytesRead(bar, position);
    if (bar->total == 0) return;
    int percent = (int)(position * 100 / bar->total);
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

// Prints one failure line naming the file and the reason.
static int Fail(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "quorlan: %s: %s\n", file.c_str(), reason.c_str());
    return kExitFailed;
}

// Prints a usage error.
static int UsageError(const std::string& what) {
    std::fprintf(stderr, "quorlan: %s\n%s", what.c_str(), kUsage);
    return kExitUsage;
}

// Parses the arguments; an empty command means a usage error was printed.
static int ParseArguments(int argc, char** argv, Options* options) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError("no command given");
    options->command = args[0];
    if (options->command != "split" && options->command != "list")
        return UsageError("unknown command '" + options->command + "'");
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "-q" || a == "--quiet") {
            options->quiet = true;
        } else if (a == "--salvage") {
            options->salvage = true;
        } else if (a == "--json" && options->command == "list") {
            options->json = true;
        } else if ((a == "-o" || a == "--output") && options->command == "split") {
            if (i + 1 == args.size()) return UsageError(a + " needs an archive name");
            options->archive = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else if (options->demo.empty()) {
            options->demo = a;
        } else {
            return UsageError("more than one demo given");
        }
    }
    if (options->demo.empty()) return UsageError("no demo given");
    return kExitOk;
}

// The path a command-line argument names; arguments are UTF-8 on every
// platform (the Windows entry converts its UTF-16 arguments).
static fs::path PathFromArgument(const std::string& argument) {
    return fs::path(std::u8string((const char8_t*)argument.data(), argument.size()));
}

// Checks that the demo is a file that can be read at all.
static std::string DemoProblem(const fs::path& demo) {
    std::error_code error;
    fs::file_status status = fs::status(demo, error);
    if (error) return "cannot open: " + error.message();
    if (fs::is_directory(status)) return "cannot open: it is a folder, not a demo file";
    if (!fs::is_regular_file(status)) return "cannot open: it is not a regular file";
    return "";
}

// Checks that saving will not overwrite the demo being read.
static bool SameFile(const std::string& demoArgument, const std::string& archiveArgument) {
    fs::path demo = PathFromArgument(demoArgument);
    fs::path archive = PathFromArgument(archiveArgument);
    std::error_code error;
    return fs::exists(archive, error) && fs::equivalent(demo, archive, error);
}

// True for the demo argument that means standard input.
static bool FromStandardInput(const Options& options) {
    return options.demo == "-";
}

// True for the archive arguments that mean standard output: "-" and the
// names Linux gives it, which are written into as the open stream they are.
static bool ToStandardOutput(const Options& options) {
    const std::string& a = options.archive;
    return options.command == "split" &&
           (a == "-" || a == "/dev/stdout" || a == "/dev/fd/1" || a == "/proc/self/fd/1");
}

// How failure lines and "Wrote" name the demo and the archive.
static std::string DemoName(const Options& options) {
    return FromStandardInput(options) ? "standard input" : options.demo;
}
static std::string ArchiveName(const Options& options) {
    return ToStandardOutput(options) ? "standard output" : options.archive;
}

// Opens the demo to read: standard input, or a regular file. Prints a
// failure line and returns kExitFailed when it cannot be read.
static int OpenDemo(const Options& options, InStream* stream) {
    if (FromStandardInput(options)) {
        if (StandardInputIsTerminal())
            return Fail(DemoName(options), "cannot read a demo from a terminal");
        if (!OpenInStandardInput(stream))
            return Fail(DemoName(options),
                        ReadFailureReason(kReadNoMemory, 0, -1, "", StartingProtocol()));
        return kExitOk;
    }
    fs::path path = PathFromArgument(options.demo);
    std::string problem = DemoProblem(path);
    if (!problem.empty()) return Fail(options.demo, problem);
    errno = 0;
    if (!OpenInFile(stream, path))
        return Fail(options.demo, ReadFailureReason(kReadCannotOpen, 0, -1, std::strerror(errno),
                                                    StartingProtocol()));
    return kExitOk;
}

// Converts the demo in one pass, saving the archive when the command is
// split; prints a failure line on error.
static int Convert(const Options& options, SegmentTable* segments, int* count) {
    if (ToStandardOutput(options) && StandardOutputIsTerminal())
        return Fail(ArchiveName(options), "refusing to write an archive to a terminal");
    InStream stream;
    int opened = OpenDemo(options, &stream);
    if (opened != kExitOk) return opened;
    OutStream standardOutput;
    if (ToStandardOutput(options) && !OpenOutStandardOutput(&standardOutput)) {
        CloseIn(&stream);
        return Fail(ArchiveName(options), SaveFailureReason(kPakNoMemory, ""));
    }

    ProgressBar bar = {stream.size, -1};
    bool showBar = !options.quiet && StandardErrorIsTerminal();
    ArchiveTarget archive;
    archive.path = PathFromArgument(options.archive);
    if (ToStandardOutput(options)) archive.stream = &standardOutput;
    archive.temporaryNotice = WatchTemporary;
    OnePassResult result;
    ConvertDemoStream(&stream, options.command == "split" ? &archive : nullptr, segments, count,
                      showBar ? ShowProgress : nullptr, &bar, &result, options.salvage);
    ClearProgress(bar);
    CloseIn(&stream);
    int closeError = 0;
    if (ToStandardOutput(options) && !CloseOut(&standardOutput, &closeError) &&
        result.save == kPakOk && result.read == kReadOk && result.split == kSplitOk) {
        result.save = kPakWriteFailed;
        result.saveError = std::error_code(closeError, std::generic_category());
    }
    // A stream of unknown size that stopped before its end is taken as long
    // enough for the failure to lie inside it.
    int64_t size = result.demoBytes >= 0 ? result.demoBytes : INT64_MAX;
    if (result.read != kReadOk) {
        std::string reason = ReadFailureReason(result.read, result.failOffset, size,
                                               result.readError.message(), result.protocol);
        if (result.levelsBeforeDamage > 0) reason += kSalvageHint;
        return Fail(DemoName(options), reason);
    }
    if (result.split != kSplitOk) return Fail(DemoName(options), SplitFailureReason(result.split));
    if (result.save != kPakOk)
        return Fail(ArchiveName(options),
                    SaveFailureReason(result.save, result.saveError.message()));
    if (result.salvaged)
        std::fprintf(stderr, "quorlan: %s: %s\n", DemoName(options).c_str(),
                     SalvageWarning(result.damagedAt, result.failOffset, size, *count,
                                    segments->entries[*count - 1].demoName)
                         .c_str());
    return kExitOk;
}

// Runs split or list on parsed options.
static int Run(const Options& options) {
    if (options.command == "split" && !FromStandardInput(options) && !ToStandardOutput(options) &&
        SameFile(options.demo, options.archive))
        return Fail(options.archive, "refusing to write the archive over the demo being read");

    SegmentTable* segments = CreateSegmentTable();
    if (!segments) return Fail(options.demo, SplitFailureReason(kSplitNoMemory));
    int count = 0;
    int status = Convert(options, segments, &count);
    if (status == kExitOk) {
        if (options.command == "list") {
            std::fputs(options.json ? LevelJson(segments, count).c_str()
                                    : LevelTable(segments, count).c_str(),
                       stdout);
        } else {
            // With the archive on standard output, the rest goes beside it.
            std::FILE* report = ToStandardOutput(options) ? stderr : stdout;
            std::fputs(LevelTable(segments, count).c_str(), report);
            std::fprintf(report, "Wrote %s\n", ArchiveName(options).c_str());
        }
    }
    DestroySegmentTable(segments, count);
    return status;
}

int RunQuorlan(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(kVersion);
        return kExitOk;
    }
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status != kExitOk) return status;
    RemoveTemporaryOnInterrupt();
    return Run(options);
}

#ifndef _WIN32
int main(int argc, char** argv) {
    return RunQuorlan(argc, argv);
}
#endif
