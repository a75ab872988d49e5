// Quorlan as its front ends (the command-line tool, the desktop program, the
// web page) use it: one or several demos, each recorded in one go through
// several levels, cut into one demo per level, each rewritten to play alone
// and hand over to the next (the last one disconnects), and all written into
// one Quake pack archive (pak0.pak), a folder of loose level demos, or a
// caller's sink.
//
// Nothing is thrown: every operation returns a QuorlanResult.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A demo to convert: a file, or the caller's own reader (standard input, a
// browser's File).
struct DemoSource {
    std::string name;  // how level rows and failure lines name it (UTF-8)
    // Read from this file when read is null; with a reader, the file it
    // reads when known (no target may replace it).
    std::filesystem::path path;
    // The caller's reader: fills up to size bytes at buffer; returns the
    // count, 0 at the end, -1 on failure.
    long long (*read)(void* buffer, size_t size, void* context) = nullptr;
    void* readContext = nullptr;
    long long size = -1;  // the reader's total bytes; -1 when unknown
    // The caller's reader of any part (a browser's File), with readContext:
    // fills up to size bytes from offset; the count, 0 at the end, -1 on
    // failure. When given, a level too large to hold is read again through
    // it, as a file's is, instead of being spooled.
    long long (*readAt)(void* buffer, size_t size, long long offset, void* context) = nullptr;
};

// Receives the archive as positioned writes: twelve zero bytes where the
// header goes, each entry as soon as its level is finished, then the
// directory, and the 12-byte header last. write returns false to fail the
// save. After a failed conversion what the sink got is no archive.
struct ArchiveSink {
    bool (*write)(long long offset, const void* bytes, size_t size, void* context) = nullptr;
    void* context = nullptr;
};

// Told of each temporary file a save makes (made true, before it is made) and
// again once it is put in place or removed (made false), so that a conversion
// stopped by a signal can remove what it made; a folder the save makes is
// told of the same way, and is to be removed only while it is empty.
using TemporaryNotice = void (*)(const std::filesystem::path& temporary, bool made, void* context);

// Told when a folder's level files start being put in place (hold true) and
// when that is over (hold false): a stop signal in between is to wait for
// the end, so that the folder holds either its old files or the whole set.
using StopHold = void (*)(bool hold, void* context);

// Progress over all the demos: bytes read so far and the bytes of all demos
// (-1 when a demo's size is unknown; done then counts the bytes read).
using ConvertProgress = void (*)(long long done, long long total, void* context);

// How a conversion runs and where it saves. Exactly one target is used: the
// sink when set, else standard output when asked, else the folder when
// given, else the archive path.
struct ConvertOptions {
    // An archive file: written to a temporary file beside it and renamed into
    // place when complete (a device or pipe is written into front to back).
    // Game data there is never replaced unless force is set
    // (CheckArchiveTarget).
    std::filesystem::path archive;
    // A folder that gets each level demo as NAME.dem (made when missing):
    // temporary files until every demo has converted, then renamed into
    // place; a name already taken fails the run unless force is set.
    std::filesystem::path directory;
    ArchiveSink* sink = nullptr;
    bool standardOutput = false;  // the archive goes front to back to standard output
    // How failure lines name the target; empty: the archive or folder path.
    std::string targetName;
    bool force = false;  // replace game data, or files in the folder
    // A damaged demo (it ends inside a block, a block's length is impossible,
    // or its messages do not measure to it) converts up to its damaged block
    // instead of failing: every level in front of it, the last one ending
    // there, and a warning line says so. A demo with no level in front of
    // the damage still fails.
    bool salvage = false;
    // Every level demo ends as the last one does (its hand-over becomes a
    // disconnect), so that each entry plays alone, as a chain of that one
    // level would have it.
    bool levelsAlone = false;
    // Every level recorded with FTE's extensions is written as the same
    // level in a plain protocol (15, 666 or 999), which every engine of
    // those protocols plays; other levels are untouched. What the rewrite
    // drops is said in a warning line per demo.
    bool plain = false;
    ConvertProgress progress = nullptr;
    void* progressContext = nullptr;
    TemporaryNotice temporaryNotice = nullptr;
    void* noticeContext = nullptr;
    StopHold stopHold = nullptr;
    void* holdContext = nullptr;
};

// One level demo.
struct LevelRow {
    std::string map;   // the map name as the demo holds it (bytes)
    std::string demo;  // the level demo's name, without ".dem"
    std::string time;  // the announced time (bytes); see hasTime
    bool hasTime = false;
    double length = -1;  // the game time the level spans, seconds; < 0 or NaN when none
    std::string file;    // the name of the DemoSource it came from
    bool fte = false;    // the level carries FTE's extensions (its server-info's prefix)
    // The server time of the frame of the level's first intermission or
    // finale, seconds; < 0 or NaN when it reaches neither (FinishText).
    double finish = -1;
    // What the intermission screen counts, at the first intermission or
    // finale (at the level's end without one); empty when no message of the
    // level set it.
    std::optional<int> kills, totalKills, secrets, totalSecrets;
    // The name of the player whose view the demo shows, Quake's coloured
    // characters folded to plain ones (top bit cleared); empty when the level
    // never named one.
    std::optional<std::string> player;
    // With plain: the level was rewritten (it had FTE's extensions) in
    // protocol plainProtocol, and what the rewrite dropped, by kind ("voice_chat")
    // with its count; kinds with nothing dropped are left out.
    bool plain = false;
    int plainProtocol = 0;
    std::vector<std::pair<std::string, long long>> dropped;
};

// What a run comes to over the levels that have a finish (FinishText shows
// one): a level played again after a death counts once, by the attempt that
// finished.
struct LevelTotal {
    int levels = 0;
    double finish = 0;  // the sum of their finishes, each in whole milliseconds as shown
    // The sums of their counts (a count a level never set adds nothing).
    long long kills = 0, totalKills = 0, secrets = 0, totalSecrets = 0;
};

// The total of the rows, the same for every front end.
LevelTotal TotalOfLevels(const std::vector<LevelRow>& rows);

constexpr int kQuorlanOk = 0;
constexpr int kQuorlanFailed = 1;

// The way out a failure offers, for front ends to word themselves.
enum class QuorlanHint {
    None,
    Salvage,  // salvaging would convert the levels in front of the damage
    Force,    // forcing would replace the target
};

// Where a failure lies, for front ends to point at it.
enum class QuorlanSide {
    None,
    Demo,       // one of the demos (file names it)
    Target,     // the archive, folder, standard output or sink saved to
    LevelFile,  // one level demo's file in the target folder (file names it)
};

// What an operation came to.
struct QuorlanResult {
    int code = kQuorlanOk;  // kQuorlanOk, or kQuorlanFailed (the tool exits 1)
    // The line the tool prints for a failure, without the line feed:
    // "quorlan: FILE: REASON"; empty on success.
    std::string message;
    std::string file;                      // the file the failure names
    std::string reason;                    // what went wrong, as the line tells it
    QuorlanHint hint = QuorlanHint::None;  // the way out the line's end names
    QuorlanSide side = QuorlanSide::None;  // where the failure lies
    // The system's error number behind a failed save (EPIPE: the reader of
    // a pipe closed it); 0 when there is none.
    int saveErrno = 0;
    // Lines to print even on success, joined by line feeds (one per demo
    // that salvaging converted up to its damage); empty when none.
    std::string warning;
};

// Converts the demos, in the order given, into one archive with one chain of
// level demos (names unique across all of them), saving to the target of
// options. rows receives the levels. Nothing is written when any demo fails;
// a demo without a level fails too.
QuorlanResult ConvertDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                           std::vector<LevelRow>* rows);

// Reads the demos as ConvertDemos does and gives their levels, writing
// nothing; options' target is not used.
QuorlanResult ListDemos(const std::vector<DemoSource>& demos, const ConvertOptions& options,
                        std::vector<LevelRow>* rows);

// Checks that saving an archive to path replaces no game data: a missing or
// empty file, a pack whose entries all end in ".dem" (any case) or a device
// pass; a folder (which no save replaces, with force or without) and any
// other file fail, the line saying why. name: how the line names the file
// (empty: the path).
QuorlanResult CheckArchiveTarget(const std::filesystem::path& path, const std::string& name = "");

// A level's length as minutes, seconds and tenths ("1:23.5"); "-" unless it
// is finite, not negative and under 1,000,000 seconds.
std::string LengthText(double seconds);

// A level's length for JSON: seconds with three decimals ("83.517"); "null"
// under the rule of LengthText.
std::string LengthJson(double seconds);

// A level's finish as minutes, seconds and milliseconds ("1:23.517"); "-"
// under the rule of LengthText.
std::string FinishText(double seconds);

// A level's finish for JSON: seconds with three decimals ("83.517"); "null"
// under the rule of LengthText.
std::string FinishJson(double seconds);

// The number of levels a total counts as its row shows it: "1 level", "3 levels".
std::string LevelCountText(int levels);

// A count and its total as the intermission screen shows them ("11/35"),
// "-" for one that is missing; "-" alone when both are.
std::string CountText(const std::optional<long long>& count, const std::optional<long long>& total);
