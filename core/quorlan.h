// Quorlan's conversion as the command-line tool and the desktop program use
// it: a demo read in one pass, cut into its levels, each level rewritten so
// that it plays alone and hands over to the next, and the levels written
// into a pack archive (pak0.pak).
//
// Every operation returns 0 for success or a small negative result code, and
// hands results out through output parameters. Nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "byte_stream.h"
#include "demo_record.h"

// ---------------------------------------------------------------- results

// Demo reader.
constexpr int kReadOk = 0;
constexpr int kReadCannotOpen = -1;
constexpr int kReadBadCdTrack = -2;
constexpr int kReadBadBlock = -3;
constexpr int kReadNoMemory = -4;
constexpr int kReadFailed = -5;  // the system failed a read of the file
constexpr int kReadUnsupportedProtocol = -6;

// Taking and naming the levels (and rewriting them, out of memory).
constexpr int kSplitOk = 0;
constexpr int kSplitNoUniqueName = -2;
constexpr int kSplitTooManyLevels = -6;
constexpr int kSplitNoMemory = -7;

// Pack archive writer.
constexpr int kPakOk = 0;
constexpr int kPakCannotOpen = -2;
constexpr int kPakNoMemory = -3;
constexpr int kPakWriteFailed = -4;
constexpr int kPakInconsistent = -5;
constexpr int kPakTooLarge = -6;  // the archive would pass the 2 GiB the format allows

// ---------------------------------------------------------------- protocols

// The protocol a demo's messages are sized by. Each server-info sets it
// (under 999 with its flags, which give the widths of coordinates and
// angles); a version message changes the number and keeps the flags; before
// the first server-info it is 15 with no flags.
constexpr int32_t kProtocolNetQuake = 15;
constexpr int32_t kProtocolFitzQuake = 666;
constexpr int32_t kProtocolRmq = 999;

struct DemoProtocol {
    int32_t version;     // 15, 666 or 999; after kReadUnsupportedProtocol the refused one
    uint32_t flags;      // protocol 999's flags, 0 for the others
    uint8_t coordBytes;  // 2, 3 or 4
    uint8_t angleBytes;  // 1, 2 or 4
    bool fte;            // refused: a server-info carrying FTE's extension markers
};

// The protocol of a demo before its first server-info: 15, no flags.
DemoProtocol StartingProtocol();

// ---------------------------------------------------------------- saving

// Told the name of a save's temporary file before the file is made, and null
// once it is put in place or removed, so that a conversion stopped by a
// signal can remove it.
using TemporaryNotice = void (*)(const std::filesystem::path* temporary, void* context);

// Writes segments 0..count-1 into a pack archive at pakPath: into a
// temporary file beside it, renamed over pakPath only when the archive was
// written completely (a device or pipe is written into, front to back; a
// symbolic link is followed to the file it names; a read-only archive is
// refused). On failure the temporary file is removed and pakPath is
// untouched. error (when given) receives the system's reason for a failure.
// Returns 0, -2 (cannot open, or the finished archive cannot be put in
// place), -3, -4, -5 or -6.
int WritePak(const SegmentTable* segments, const std::filesystem::path& pakPath, int count,
             std::error_code* error = nullptr);

// ---------------------------------------------------------------- one pass

// What converting a demo file in one pass came to, step by step.
struct OnePassResult {
    int read;                   // the reader's result (kReadCannotOpen included)
    std::error_code readError;  // the system's reason for kReadCannotOpen or kReadFailed
    DemoProtocol protocol;      // the refused protocol when read is -6
    int64_t failOffset;         // where a failed read stopped
    int split;                  // taking and naming the levels: 0, -2, -6 or -7 (-7 also for
                                // rewriting out of memory)
    int save;                   // the archive writer's result, 0 when nothing was saved
    std::error_code saveError;  // the system's reason for a failed save
    // Bytes in the demo: a file's size, or all that a stream of unknown size
    // gave when reading reached its end; -1 when reading stopped before.
    int64_t demoBytes;
    // The most memory the demo's records and bytes held at a level's start,
    // once what was read before it had been given back (for tests and
    // benchmarks: it stays near the largest level's size).
    size_t mostPoolBytes;
    // A damaged block (the reader's -3 after the CD-track line): where it
    // starts, -1 when reading met none; and the levels started in front of
    // it, which salvaging converts.
    int64_t damagedAt = -1;
    int levelsBeforeDamage;
    // The levels in front of the damaged block were converted as the whole
    // demo (read is 0 then): the level the damage lies in ends after its
    // last whole block.
    bool salvaged;
};

// Where a conversion saves its archive.
struct ArchiveTarget {
    std::filesystem::path path;  // saved under WritePak's rules, unless stream is set
    // An open stream (standard output) that gets the archive front to back
    // once the whole demo is read and split, as a device target does.
    OutStream* stream = nullptr;
    TemporaryNotice temporaryNotice = nullptr;  // told of the save's temporary file
    void* noticeContext = nullptr;
    // When set, nothing is saved: every finished level keeps its blocks in
    // the segments, and after a successful read and split *keep receives the
    // demo record whose pool holds them (DestroyDemo frees them), so that
    // WritePak can save the levels later. Null is left there after a failure.
    DemoRecord** keep = nullptr;
};

// Converts the demo read from stream (open, at its start) in one pass, as
// ConvertDemoFile does, saving to archive when it is given (or keeping the
// levels, when it says so, as a device target holds them until the end). A
// stream of unknown size (standard input) converts to the same archive as
// the file. With salvage, a damaged demo (damagedAt) that holds levels in
// front of its damaged block converts as that demo cut where the damaged
// block starts would; one with none fails as without it.
void ConvertDemoStream(InStream* stream, const ArchiveTarget* archive, SegmentTable* segments,
                       int* count, ProgressCallback progress, void* progressContext,
                       OnePassResult* result, bool salvage = false);

// Converts the demo file at demoPath in one pass: each level is rewritten
// and written into the archive at archive (when given; WritePak's rules) as
// soon as the next level starts, and its memory is used again for the levels
// after it. A device or pipe as the archive is opened only once the whole
// demo is read and split: the demo is held whole then, and the archive
// written at the end. The levels left in segments keep their names, times
// and lengths (their blocks are gone). result tells the first step that
// failed, in this order: reading (read); taking a level into the table (-6,
// -7), naming one (-2, -7) and rewriting one out of memory (-7) (split);
// saving (save). The later steps are 0. After a failed read or split count
// is 0; after any failure no temporary file is left and an archive already
// at archive is untouched. progress is called every 202nd block with the
// position read.
void ConvertDemoFile(const std::filesystem::path& demoPath, const std::filesystem::path* archive,
                     SegmentTable* segments, int* count, ProgressCallback progress,
                     void* progressContext, OnePassResult* result);
