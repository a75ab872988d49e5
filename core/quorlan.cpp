// The public operations of quorlan.h: the demos opened as named sources, the
// target checked and opened, the one-pass conversion run over them, and its
// outcome turned into level rows and one result line.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "conversion.h"

namespace fs = std::filesystem;

// A path as the UTF-8 text that lines name it by.
static std::string PathText(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string((const char*)text.data(), text.size());
}

// A failure naming file, with the line the tool prints for it.
static QuorlanResult Failure(const std::string& file, const std::string& reason) {
    QuorlanResult result;
    result.code = kQuorlanFailed;
    result.file = file;
    result.reason = reason;
    result.message = "quorlan: " + file + ": " + reason;
    return result;
}

// ---------------------------------------------------------------- game data

constexpr size_t kPakHeaderSize = 12;
constexpr size_t kPakEntrySize = 64;
constexpr size_t kPakEntryNameSize = 56;

// Reads a little-endian 32-bit value at p.
static uint32_t GetLE32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// True when an entry name ends in ".dem", in any case.
static bool IsDemoEntry(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return end == ".dem";
}

// The refusal of a target that saving would replace.
static QuorlanResult Refusal(const std::string& file, const std::string& what) {
    return Failure(file, what + "; not replaced (--force replaces it)");
}

// Reads a pack archive's directory from an open file and names what it holds
// besides level demos: "" when every entry is a demo, "damaged" when the
// directory cannot be read, otherwise "NAME and N more entries".
static std::string PakGameData(std::FILE* file, uint64_t fileSize, const uint8_t* header) {
    uint32_t directory = GetLE32(header + 4);
    uint32_t length = GetLE32(header + 8);
    if (length % kPakEntrySize != 0 || directory < kPakHeaderSize ||
        (uint64_t)directory + length > fileSize)
        return "damaged";
    size_t count = length / kPakEntrySize;
    if (count == 0) return "";
    std::vector<uint8_t> entries(length);
    if (std::fseek(file, (long)directory, SEEK_SET) != 0 ||
        std::fread(entries.data(), 1, length, file) != length)
        return "damaged";
    std::string named;
    for (size_t i = 0; i < count; i++) {
        const char* field = (const char*)&entries[i * kPakEntrySize];
        std::string name(field, strnlen(field, kPakEntryNameSize));
        // The game's own code names game data best.
        if (IsDemoEntry(name)) continue;
        if (named.empty() || name == "progs.dat") named = name;
    }
    if (named.empty()) return "";
    size_t more = count - 1;
    if (more == 0) return named;
    return named + " and " + std::to_string(more) + (more == 1 ? " more entry" : " more entries");
}

// Checks that saving an archive to path replaces no game data.
QuorlanResult CheckArchiveTarget(const fs::path& path, const std::string& name) {
    std::string file = name.empty() ? PathText(path) : name;
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    // Missing, a folder, a device or a pipe: the save handles (or refuses) it.
    if (error || !fs::is_regular_file(status)) return QuorlanResult{};
    uintmax_t size = fs::file_size(path, error);
    if (error) return QuorlanResult{};
    if (size == 0) return QuorlanResult{};
    std::FILE* in = nullptr;
#ifdef _WIN32
    in = _wfopen(path.c_str(), L"rb");
#else
    in = std::fopen(path.c_str(), "rb");
#endif
    if (!in) return Refusal(file, std::string("cannot be checked: ") + std::strerror(errno));
    uint8_t header[kPakHeaderSize];
    bool isPak = size >= kPakHeaderSize &&
                 std::fread(header, 1, sizeof header, in) == sizeof header &&
                 std::memcmp(header, "PACK", 4) == 0;
    std::string held = isPak ? PakGameData(in, size, header) : "";
    std::fclose(in);
    if (!isPak) return Refusal(file, "not a pack archive of demos");
    if (held == "damaged") return Refusal(file, "damaged pack archive");
    if (!held.empty()) return Refusal(file, "holds game data (" + held + ")");
    return QuorlanResult{};
}

// ---------------------------------------------------------------- demos

// Checks that a demo file can be read at all: "" when it can.
static std::string DemoProblem(const fs::path& demo) {
    std::error_code error;
    fs::file_status status = fs::status(demo, error);
    if (error) return "cannot open: " + error.message();
    if (fs::is_directory(status)) return "cannot open: it is a folder, not a demo file";
    if (!fs::is_regular_file(status)) return "cannot open: it is not a regular file";
    return "";
}

// Opens a demo to read: the caller's reader, or a regular file.
static QuorlanResult OpenDemo(const DemoSource& demo, InStream* stream) {
    if (demo.read) {
        if (!OpenInSource(stream, demo.read, demo.readContext, demo.size))
            return Failure(demo.name,
                           ReadFailureReason(kReadNoMemory, 0, -1, "", StartingProtocol()));
        return QuorlanResult{};
    }
    std::string problem = DemoProblem(demo.path);
    if (!problem.empty()) return Failure(demo.name, problem);
    errno = 0;
    if (!OpenInFile(stream, demo.path))
        return Failure(demo.name, ReadFailureReason(kReadCannotOpen, 0, -1, std::strerror(errno),
                                                    StartingProtocol()));
    return QuorlanResult{};
}

// The level rows of count segments, all from the demo named file.
static void AddRows(const SegmentTable* segments, int count, const std::string& file,
                    std::vector<LevelRow>* rows) {
    for (int i = 0; i < count; i++) {
        const LevelSegment& s = segments->entries[i];
        LevelRow row;
        row.map = s.mapName ? s.mapName : "";
        row.demo = s.demoName ? s.demoName : "";
        row.hasTime = s.timeText != nullptr;
        row.time = s.timeText ? s.timeText : "";
        row.length = s.hasLength ? (double)s.length : NAN;
        row.file = file;
        rows->push_back(row);
    }
}

// How failure lines name the save's target.
static std::string TargetName(const ConvertOptions& options) {
    if (!options.targetName.empty()) return options.targetName;
    if (options.standardOutput) return "standard output";
    if (!options.directory.empty()) return PathText(options.directory);
    return PathText(options.archive);
}

// Progress over the demos as the conversion reports it.
struct ProgressRelay {
    const ConvertOptions* options;
    long long total;
};

// Passes the position read on to the caller's progress function.
static void RelayProgress(int64_t position, void* context) {
    ProgressRelay* relay = (ProgressRelay*)context;
    relay->options->progress(position, relay->total, relay->options->progressContext);
}

// Reads and converts the demos, saving when save is set.
static QuorlanResult RunDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                              bool save, std::vector<LevelRow>* rows) {
    if (rows) rows->clear();
    if (demos.size() != 1) return Failure("quorlan", "one demo at a time for now");
    const DemoSource& demo = demos[0];
    InStream stream;
    QuorlanResult opened = OpenDemo(demo, &stream);
    if (opened.code != kQuorlanOk) return opened;
    SegmentTable* segments = CreateSegmentTable();
    if (!segments) {
        CloseIn(&stream);
        return Failure(demo.name, SplitFailureReason(kSplitNoMemory));
    }
    OutStream standardOutput;
    bool toStandardOutput = save && options.standardOutput;
    if (toStandardOutput && !OpenOutStandardOutput(&standardOutput)) {
        CloseIn(&stream);
        DestroySegmentTable(segments, 0);
        return Failure(TargetName(options), SaveFailureReason(kPakNoMemory, ""));
    }
    ArchiveTarget archive;
    archive.path = options.archive;
    if (toStandardOutput) archive.stream = &standardOutput;
    archive.temporaryNotice = options.temporaryNotice;
    archive.noticeContext = options.noticeContext;
    ProgressRelay relay = {&options, stream.size};
    OnePassResult result;
    int count = 0;
    ConvertDemoStream(&stream, save ? &archive : nullptr, segments, &count,
                      options.progress ? RelayProgress : nullptr, &relay, &result);
    CloseIn(&stream);
    int closeError = 0;
    if (toStandardOutput && !CloseOut(&standardOutput, &closeError) && result.save == kPakOk &&
        result.read == kReadOk && result.split == kSplitOk) {
        result.save = kPakWriteFailed;
        result.saveError = std::error_code(closeError, std::generic_category());
    }
    // A stream of unknown size that stopped before its end is taken as long
    // enough for the failure to lie inside it.
    int64_t size = result.demoBytes >= 0 ? result.demoBytes : INT64_MAX;
    QuorlanResult outcome;
    if (result.read != kReadOk)
        outcome =
            Failure(demo.name, ReadFailureReason(result.read, result.failOffset, size,
                                                 result.readError.message(), result.protocol));
    else if (result.split != kSplitOk)
        outcome = Failure(demo.name, SplitFailureReason(result.split));
    else if (result.save != kPakOk)
        outcome = Failure(TargetName(options),
                          SaveFailureReason(result.save, result.saveError.message()));
    if (outcome.code == kQuorlanOk && rows) AddRows(segments, count, demo.name, rows);
    DestroySegmentTable(segments, count);
    return outcome;
}

// True when saving to the archive would write over one of the demos.
static bool ArchiveIsADemo(const std::vector<DemoSource>& demos, const fs::path& archive) {
    std::error_code error;
    if (!fs::exists(archive, error)) return false;
    for (const DemoSource& demo : demos)
        if (!demo.read && fs::equivalent(demo.path, archive, error)) return true;
    return false;
}

// Converts the demos into one archive, folder or sink.
QuorlanResult ConvertDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                           std::vector<LevelRow>* rows) {
    bool toPath = !options.sink && !options.standardOutput && options.directory.empty();
    if (toPath && ArchiveIsADemo(demos, options.archive))
        return Failure(TargetName(options),
                       "refusing to write the archive over the demo being read");
    if (toPath && !options.force) {
        QuorlanResult check = CheckArchiveTarget(options.archive, TargetName(options));
        if (check.code != kQuorlanOk) return check;
    }
    return RunDemos(demos, options, true, rows);
}

// Lists the demos' levels, writing nothing.
QuorlanResult ListDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                        std::vector<LevelRow>* rows) {
    return RunDemos(demos, options, false, rows);
}
