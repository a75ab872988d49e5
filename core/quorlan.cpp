// The public operations of quorlan.h: the demos opened as named sources, the
// target checked and opened, the one-pass conversion run over them, and its
// outcome turned into level rows and one result line.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "conversion.h"
#include "demo_format.h"
#include "level_folder.h"
#include "user_text.h"

namespace fs = std::filesystem;

// A path as the UTF-8 text that lines name it by.
static std::string PathText(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string((const char*)text.data(), text.size());
}

// A failure on side naming file, with the line the tool prints for it.
static QuorlanResult Failure(QuorlanSide side, const std::string& file, const std::string& reason) {
    QuorlanResult result;
    result.code = kQuorlanFailed;
    result.side = side;
    result.file = file;
    result.reason = reason;
    result.message = "quorlan: " + file + ": " + reason;
    return result;
}

// ---------------------------------------------------------------- game data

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
    QuorlanResult refusal =
        Failure(QuorlanSide::Target, file, what + "; not replaced (--force replaces it)");
    refusal.hint = QuorlanHint::Force;
    return refusal;
}

// Reads a pack archive's directory from an open file and names what it holds
// besides level demos: "" when every entry is a demo, "damaged" when the
// directory cannot be read, otherwise "NAME and N more entries".
static std::string PakGameData(std::ifstream* file, uint64_t fileSize, const uint8_t* header) {
    uint32_t directory = WordAt(header + 4);
    uint32_t length = WordAt(header + 8);
    if (length % kPakEntrySize != 0 || directory < kPakHeaderSize ||
        (uint64_t)directory + length > fileSize)
        return "damaged";
    size_t count = length / kPakEntrySize;
    if (count == 0) return "";
    if (!file->seekg((std::streamoff)directory)) return "damaged";
    std::string named;
    for (size_t i = 0; i < count; i++) {
        char entry[kPakEntrySize];
        if (!file->read(entry, sizeof entry)) return "damaged";
        std::string name(entry, strnlen(entry, kPakEntryNameSize));
        if (IsDemoEntry(name)) continue;
        // The game's own code names game data best.
        if (named.empty() || name == "progs.dat") named = name;
    }
    if (named.empty()) return "";
    size_t more = count - 1;
    if (more == 0) return named;
    return named + " and " + std::to_string(more) + (more == 1 ? " more entry" : " more entries");
}

// The refusal of a folder as the archive, which no save can replace; success
// for anything else.
static QuorlanResult FolderRefusal(const fs::path& path, const std::string& file) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return QuorlanResult{};
    std::string inside = file;
    if (inside.empty() || (inside.back() != '/' && inside.back() != '\\')) inside += '/';
    return Failure(
        QuorlanSide::Target, file,
        "is a folder, not an archive file (name a file in it, such as " + inside + "pak0.pak)");
}

// Checks that saving an archive to path replaces no game data.
QuorlanResult CheckArchiveTarget(const fs::path& path, const std::string& name) {
    std::string file = name.empty() ? PathText(path) : name;
    QuorlanResult folder = FolderRefusal(path, file);
    if (folder.code != kQuorlanOk) return folder;
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    // Missing, a device or a pipe: the save handles (or refuses) it.
    if (error || !fs::is_regular_file(status)) return QuorlanResult{};
    uintmax_t size = fs::file_size(path, error);
    if (error) return QuorlanResult{};
    if (size == 0) return QuorlanResult{};
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Refusal(file, std::string("cannot be checked: ") + std::strerror(errno));
    uint8_t header[kPakHeaderSize];
    bool isPak = size >= kPakHeaderSize && in.read((char*)header, sizeof header) &&
                 std::memcmp(header, "PACK", 4) == 0;
    std::string held = isPak ? PakGameData(&in, size, header) : "";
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

// Checks up front that a demo can be opened, and gives its size (-1 when
// unknown): a caller's reader as it tells it, a regular file by opening it
// once (and closing it again, so any number of demos can be checked).
static QuorlanResult CheckDemo(const DemoSource& demo, long long* size) {
    *size = demo.size;
    if (demo.read) return QuorlanResult{};
    std::string problem = DemoProblem(demo.path);
    if (!problem.empty()) return Failure(QuorlanSide::Demo, demo.name, problem);
    InStream stream;
    errno = 0;
    if (!OpenInFile(&stream, demo.path))
        return Failure(QuorlanSide::Demo, demo.name,
                       ReadFailureReason(ReadResult::CannotOpen, 0, -1, std::strerror(errno),
                                         StartingProtocol()));
    *size = stream.size;
    CloseIn(&stream);
    return QuorlanResult{};
}

// The demos of a run, each opened when its turn comes into the one stream.
struct DemoTurns {
    const std::vector<DemoSource>* demos;
    InStream stream;
};

// Opens demo index to read: the caller's reader, or a regular file; a file
// can be read again, and so can a reader of the caller's of any part.
static InStream* OpenDemoAtTurn(int index, DemoRereader* reread, std::error_code* error,
                                void* context) {
    DemoTurns* turns = (DemoTurns*)context;
    const DemoSource& demo = (*turns->demos)[(size_t)index];
    if (demo.read) {
        *reread = DemoRereader{{}, demo.readAt, demo.readContext};
        if (OpenInSource(&turns->stream, demo.read, demo.readContext, demo.size))
            return &turns->stream;
        *error = std::make_error_code(std::errc::not_enough_memory);
        return nullptr;
    }
    errno = 0;
    if (!OpenInFile(&turns->stream, demo.path)) {
        *error = std::error_code(errno ? errno : EIO, std::generic_category());
        return nullptr;
    }
    if (turns->stream.size >= 0) reread->file = demo.path;
    return &turns->stream;
}

// Closes a demo once read.
static void CloseDemoAtTurn(int, InStream* stream, void*) {
    CloseIn(stream);
}

// The level rows of count segments, each named by the demo it came from:
// demo d's levels start at table index firstLevels[d].
static void AddRows(const SegmentTable* segments, int count, const std::vector<DemoSource>& demos,
                    const int* firstLevels, std::vector<LevelRow>* rows) {
    size_t demo = 0;
    for (int i = 0; i < count; i++) {
        while (demo + 1 < demos.size() && firstLevels[demo + 1] <= i) demo++;
        const LevelSegment& s = segments->entries[i];
        LevelRow row;
        row.map = s.mapName ? s.mapName : "";
        row.demo = s.demoName ? s.demoName : "";
        row.hasTime = s.timeText != nullptr;
        row.time = s.timeText ? s.timeText : "";
        row.length = s.hasLength ? (double)s.length : NAN;
        row.file = demos[demo].name;
        row.fte = s.fte;
        row.finish = s.hasFinish ? (double)s.finish : NAN;
        std::optional<int>* counts[4] = {&row.kills, &row.totalKills, &row.secrets,
                                         &row.totalSecrets};
        for (int k = 0; k < 4; k++)
            if (s.stats.said & (1u << k)) *counts[k] = s.stats.values[k];
        if (s.player) {
            // Quake's coloured characters are its plain ones with the top bit set.
            std::string player = s.player;
            for (char& c : player) c = (char)((unsigned char)c & 0x7F);
            row.player = player;
        }
        rows->push_back(row);
    }
}

// How failure lines name the save's target.
static std::string TargetName(const ConvertOptions& options) {
    if (!options.targetName.empty()) return options.targetName;
    if (options.sink) return "the archive sink";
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

// A caller's sink as the stream that writes the archive sees it.
struct SinkStream {
    ArchiveSink* sink;
    OutStream stream;
    bool refused;  // the sink refused a write
};

// Hands bytes the stream flushes to the caller's sink at their place.
static size_t WriteToSink(void* context, const uint8_t* data, size_t size) {
    SinkStream* to = (SinkStream*)context;
    if (to->sink->write(to->stream.flushed, data, size, to->sink->context)) return size;
    to->refused = true;
    errno = EIO;
    return 0;
}

// The reason of a write the caller's sink refused: it gives none of its own.
class SinkRefusal : public std::error_category {
   public:
    const char* name() const noexcept override { return "quorlan sink"; }
    std::string message(int) const override { return "the sink refused the write"; }
};

// The error a refused sink write fails the save with.
static std::error_code SinkRefused() {
    static const SinkRefusal refusal;
    return std::error_code(1, refusal);
}

// The warning lines for the demos salvaging converted up to their damage;
// demo d's levels start at table index firstLevels[d].
static std::string SalvageWarnings(const std::vector<DemoSource>& demos,
                                   const SegmentTable* segments, const int* firstLevels,
                                   const OnePassResult& result) {
    std::string lines;
    for (const SalvagedDemo& salvaged : result.salvaged) {
        const LevelSegment& last =
            segments->entries[firstLevels[salvaged.demo] + salvaged.levels - 1];
        if (!lines.empty()) lines += "\n";
        lines += "quorlan: " + demos[salvaged.demo].name + ": " +
                 SalvageWarning(salvaged, last.demoName ? last.demoName : "");
    }
    return lines;
}

// Why --plain refused a level: the first refused level and its reason.
static std::string PlainRefusal(const std::vector<PlainRewrite>& rewrites) {
    for (size_t i = 0; i < rewrites.size(); i++) {
        if (rewrites[i].result != PlainResult::Unsupported) continue;
        return "--plain cannot rewrite level " + rewrites[i].level + ": " + rewrites[i].reason;
    }
    return "--plain cannot rewrite a level";
}

// The lines --plain adds for each demo: the levels moved to protocol 666,
// and what was dropped, by kind, summed over the demo's levels.
static std::string PlainLines(const std::vector<DemoSource>& demos, const SegmentTable* segments,
                              int count, const int* firstLevels,
                              const std::vector<PlainRewrite>& rewrites) {
    std::string lines;
    auto add = [&lines](const std::string& line) {
        if (!lines.empty()) lines += "\n";
        lines += line;
    };
    for (size_t d = 0; d < demos.size(); d++) {
        int end = d + 1 < demos.size() ? firstLevels[d + 1] : count;
        PlainDrops drops{};
        for (int i = firstLevels[d]; i < end && (size_t)i < rewrites.size(); i++) {
            const PlainRewrite& r = rewrites[i];
            if (r.result != PlainResult::Ok) continue;
            if (r.toProtocol != r.fromProtocol)
                add("quorlan: " + demos[d].name + ": --plain wrote " +
                    segments->entries[i].demoName + " in protocol " + std::to_string(r.toProtocol) +
                    " instead of " + std::to_string(r.fromProtocol) + ": " + r.reason);
            for (int k = 0; k < kDropKindCount; k++) drops.counts[k] += r.drops.counts[k];
        }
        std::vector<std::string> parts;
        for (int k = 0; k < kDropKindCount; k++)
            if (drops.counts[k])
                parts.push_back(std::string(PlainDropName((PlainDropKind)k)) + " (" +
                                std::to_string(drops.counts[k]) + " " +
                                PlainDropUnit((PlainDropKind)k, drops.counts[k]) + ")");
        if (parts.empty()) continue;
        std::string line = "quorlan: " + demos[d].name + ": --plain dropped ";
        for (size_t p = 0; p < parts.size(); p++) {
            if (p > 0) line += p + 1 == parts.size() ? " and " : ", ";
            line += parts[p];
        }
        add(line);
    }
    return lines;
}

// The failure a conversion came to, or success.
static QuorlanResult Outcome(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                             const SegmentTable* segments, const OnePassResult& result,
                             const std::vector<PlainRewrite>& rewrites) {
    if (result.read != ReadResult::Ok) {
        // A stream of unknown size that stopped before its end is taken as
        // long enough for the failure to lie inside it.
        int64_t size = result.demoBytes >= 0 ? result.demoBytes : INT64_MAX;
        std::string reason = ReadFailureReason(result.read, result.failOffset, size,
                                               result.readError.message(), result.protocol);
        // Salvaging would convert the levels in front of the damage.
        if (result.levelsBeforeDamage > 0) reason += kSalvageHint;
        QuorlanResult failure = Failure(QuorlanSide::Demo, demos[result.failedDemo].name, reason);
        if (result.levelsBeforeDamage > 0) failure.hint = QuorlanHint::Salvage;
        return failure;
    }
    if (result.split == SplitResult::PlainRefused)
        return Failure(QuorlanSide::Demo, demos[result.failedDemo].name, PlainRefusal(rewrites));
    if (result.split != SplitResult::Ok)
        return Failure(QuorlanSide::Demo, demos[result.failedDemo].name,
                       SplitFailureReason(result.split));
    if (result.save == PakResult::Ok) return QuorlanResult{};
    bool toFolder = !options.sink && !options.standardOutput && !options.directory.empty();
    if (toFolder && result.failedLevel < 0)
        return Failure(QuorlanSide::Target, TargetName(options),
                       "cannot make the folder: " + result.saveError.message());
    if (result.failedLevel < 0) {
        QuorlanResult failed = Failure(QuorlanSide::Target, TargetName(options),
                                       SaveFailureReason(result.save, result.saveError.message()));
        if (result.saveError.category() == std::generic_category())
            failed.saveErrno = result.saveError.value();
        return failed;
    }
    fs::path file = options.directory;
    file /= std::string(segments->entries[result.failedLevel].demoName) + ".dem";
    QuorlanResult failure =
        Failure(QuorlanSide::LevelFile, PathText(file),
                LevelFileFailureReason(result.save, result.saveError.message()));
    if (result.save == PakResult::NameTaken) failure.hint = QuorlanHint::Force;
    return failure;
}

// The demo files being read, each with its size: a file source, or a
// reader that names the file it reads.
static std::vector<ArchiveInput> DemoFiles(const std::vector<DemoSource>& demos) {
    std::vector<ArchiveInput> files;
    for (const DemoSource& demo : demos) {
        std::error_code error;
        uintmax_t size = demo.path.empty() ? 0 : fs::file_size(demo.path, error);
        if (!demo.path.empty() && !error) files.push_back({demo.path, size});
    }
    return files;
}

// Checks every demo before any is read (each is opened in its turn), and
// gives the bytes of all of them (-1 when a size is unknown).
static QuorlanResult CheckDemos(const std::vector<DemoSource>& demos, long long* total) {
    *total = 0;
    for (const DemoSource& demo : demos) {
        long long size;
        QuorlanResult checked = CheckDemo(demo, &size);
        if (checked.code != kQuorlanOk) return checked;
        *total = *total < 0 || size < 0 ? -1 : *total + size;
    }
    return QuorlanResult{};
}

// Where a run saves, made once from the options: the archive target the
// pipeline writes to, and the streams it may write through.
struct RunTarget {
    ArchiveTarget target;
    SinkStream sink;
    OutStream standardOutput;
};

// Makes the run's target from the options: the sink when set, else standard
// output when asked, else the folder when given, else the archive path (a
// listing only checks against the demos). False when out of memory.
static bool OpenRunTarget(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                          bool save, RunTarget* run) {
    ArchiveTarget& target = run->target;
    target.force = options.force;
    target.levelsAlone = options.levelsAlone;
    target.temporaryNotice = options.temporaryNotice;
    target.noticeContext = options.noticeContext;
    target.stopHold = options.stopHold;
    target.holdContext = options.holdContext;
    target.inputs = DemoFiles(demos);
    run->sink = {options.sink, {}, false};
    run->standardOutput = {};
    if (save && options.sink) {
        target.positioned = &run->sink.stream;
        return OpenOutSink(&run->sink.stream, WriteToSink, &run->sink, 1 << 18);
    }
    if (save && options.standardOutput) {
        target.stream = &run->standardOutput;
        return OpenOutStandardOutput(&run->standardOutput);
    }
    if (save && !options.directory.empty())
        target.directory = options.directory;
    else
        target.path = options.archive;
    return true;
}

// Closes the streams of the run's target; a close that loses data fails a
// conversion that was whole, and a write the sink refused fails the save
// with that as its reason.
static void CloseRunTarget(RunTarget* run, OnePassResult* result) {
    int closeError = 0;
    bool whole = result->read == ReadResult::Ok && result->split == SplitResult::Ok &&
                 result->save == PakResult::Ok;
    OutStream* closing = run->target.positioned ? run->target.positioned : run->target.stream;
    if (closing && !CloseOut(closing, &closeError) && whole) {
        result->save = PakResult::WriteFailed;
        result->saveError = std::error_code(closeError, std::generic_category());
    }
    if (run->sink.refused && result->save == PakResult::WriteFailed)
        result->saveError = SinkRefused();
}

// Reads and converts the demos, saving to the options' target when save is
// set.
static QuorlanResult RunDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                              bool save, std::vector<LevelRow>* rows) {
    if (rows) rows->clear();
    long long total;
    QuorlanResult checked = CheckDemos(demos, &total);
    if (checked.code != kQuorlanOk) return checked;
    SegmentTable* segments = CreateSegmentTable();
    if (!segments)
        return Failure(QuorlanSide::Demo, demos.empty() ? TargetName(options) : demos[0].name,
                       SplitFailureReason(SplitResult::NoMemory));
    RunTarget run;
    if (!OpenRunTarget(demos, options, save, &run)) {
        DestroySegmentTable(segments, 0);
        return Failure(QuorlanSide::Target, TargetName(options),
                       SaveFailureReason(PakResult::NoMemory, ""));
    }
    ProgressRelay relay = {&options, total};
    std::vector<int> firstLevels(demos.size() + 1);
    OnePassResult result;
    int count = 0;
    DemoTurns turns = {&demos, {}};
    DemoInputs inputs;
    inputs.count = (int)demos.size();
    inputs.open = OpenDemoAtTurn;
    inputs.close = CloseDemoAtTurn;
    inputs.context = &turns;
    inputs.temporaryNotice = options.temporaryNotice;
    inputs.noticeContext = options.noticeContext;
    std::vector<PlainRewrite> rewrites;
    inputs.plain = options.plain;
    inputs.plainRewrites = &rewrites;
    ConversionRequest request;
    request.archive = save ? &run.target : nullptr;
    request.segments = segments;
    request.firstLevels = firstLevels.data();
    request.progress = options.progress ? RelayProgress : nullptr;
    request.progressContext = &relay;
    request.salvage = options.salvage;
    ConvertDemoInputs(&inputs, &request, &count, &result);
    CloseIn(&turns.stream);
    CloseRunTarget(&run, &result);
    QuorlanResult outcome = Outcome(demos, options, segments, result, rewrites);
    if (outcome.code == kQuorlanOk)
        outcome.warning = SalvageWarnings(demos, segments, firstLevels.data(), result);
    if (outcome.code == kQuorlanOk && options.plain) {
        std::string lines = PlainLines(demos, segments, count, firstLevels.data(), rewrites);
        if (!lines.empty())
            outcome.warning = outcome.warning.empty() ? lines : outcome.warning + "\n" + lines;
    }
    if (outcome.code == kQuorlanOk && rows) {
        size_t first = rows->size();
        AddRows(segments, count, demos, firstLevels.data(), rows);
        for (size_t i = 0; i < rewrites.size() && first + i < rows->size(); i++) {
            if (rewrites[i].result != PlainResult::Ok) continue;
            LevelRow& row = (*rows)[first + i];
            row.plain = true;
            row.plainProtocol = rewrites[i].toProtocol;
            for (int k = 0; k < kDropKindCount; k++)
                if (rewrites[i].drops.counts[k])
                    row.dropped.push_back(
                        {PlainDropKey((PlainDropKind)k), (long long)rewrites[i].drops.counts[k]});
        }
    }
    DestroySegmentTable(segments, count);
    return outcome;
}

// True when saving to the archive would write over one of the demos: the
// same file, by its identity, whatever the spelling or links.
static bool ArchiveIsADemo(const std::vector<DemoSource>& demos, const fs::path& archive) {
    ArchiveTarget target;
    target.inputs = DemoFiles(demos);
    return IsInputFile(&target, archive);
}

// Converts the demos into one archive, folder or sink.
QuorlanResult ConvertDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                           std::vector<LevelRow>* rows) {
    bool toPath = !options.sink && !options.standardOutput && options.directory.empty();
    // A set a killed run left half placed in the folder is finished or
    // undone first, before anything else.
    std::string restored;
    if (!options.sink && !options.standardOutput && !options.directory.empty()) {
        bool stillAside = false;
        // A stop signal waits for it, as it does while a set is placed.
        if (options.stopHold) options.stopHold(true, options.holdContext);
        std::string done = RestoreSetAside(options.directory, &stillAside);
        if (options.stopHold) options.stopHold(false, options.holdContext);
        if (stillAside) return Failure(QuorlanSide::Target, TargetName(options), done);
        if (!done.empty()) restored = "quorlan: " + TargetName(options) + ": " + done;
    }
    if (toPath && ArchiveIsADemo(demos, options.archive))
        return Failure(QuorlanSide::Target, TargetName(options),
                       "refusing to write the archive over the demo being read");
    QuorlanResult check;
    if (toPath)
        check = options.force ? FolderRefusal(options.archive, TargetName(options))
                              : CheckArchiveTarget(options.archive, TargetName(options));
    if (check.code != kQuorlanOk) return check;
    QuorlanResult result = RunDemos(demos, options, true, rows);
    if (!restored.empty())
        result.warning = result.warning.empty() ? restored : restored + "\n" + result.warning;
    return result;
}

// Lists the demos' levels, writing nothing.
QuorlanResult ListDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                        std::vector<LevelRow>* rows) {
    return RunDemos(demos, options, false, rows);
}
