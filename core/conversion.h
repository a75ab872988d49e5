// The pipeline: demos read in order (demo_reader.h), split into levels
// (level_splitter.h), each rewritten (segment_rewriter.h) and handed to where
// the levels go (an archive, a folder, a sink, standard output) as the next
// level starts, within a memory budget (spilled_level.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "byte_stream.h"
#include "demo_record.h"
#include "fte_plain.h"
#include "payload_rules.h"
#include "quorlan.h"
#include "results.h"
#include "spilled_level.h"

// A demo converted up to its damaged block (salvaging).
struct SalvagedDemo {
    int demo;            // its index among the streams
    int64_t damagedAt;   // where its damaged block starts
    int64_t failOffset;  // where reading it failed
    int64_t demoBytes;   // its bytes, as OnePassResult's demoBytes
    int levels;          // its levels, every one in front of the damaged block
};

// What converting demos in one pass came to, step by step.
struct OnePassResult {
    ReadResult read;  // the reader's result (ReadResult::CannotOpen included)
    std::error_code
        readError;          // the system's reason for ReadResult::CannotOpen or ReadResult::Failed
    DemoProtocol protocol;  // the refused protocol when read is -6
    int64_t failOffset;     // where a failed read stopped
    SplitResult split;      // taking and naming the levels: 0, -2, -6 or -7 (-7 also for
                            // rewriting out of memory)
    PakResult save;         // the archive writer's result, 0 when nothing was saved
    std::error_code saveError;  // the system's reason for a failed save
    // The demo a failed read or split came with (its index among the
    // streams); -1 when neither failed.
    int failedDemo;
    // The level whose file in a folder failed the save; -1 for a failure of
    // the folder or archive itself.
    int failedLevel;
    // Bytes in the demo read last: a file's size, or all that a stream of
    // unknown size gave when reading reached its end; -1 when reading
    // stopped before.
    int64_t demoBytes;
    // The most memory the demo's records and bytes held at a level's start,
    // once what was read before it had been given back (for tests and
    // benchmarks: it stays near the largest level's size).
    size_t mostPoolBytes;
    // Levels too large to hold under the memory budget, read again when
    // written (for tests and benchmarks).
    int spilledLevels;
    // A read that failed on a damaged block (the reader's -3 after the
    // CD-track line): where the block starts, -1 for any other failure; and
    // the failed demo's levels in front of it, which salvaging converts.
    int64_t damagedAt = -1;
    int levelsBeforeDamage;
    // The demos that salvaging converted up to their damaged block, in order.
    std::vector<SalvagedDemo> salvaged;
};

// A demo file being read, which no target may replace.
struct ArchiveInput {
    std::filesystem::path path;
    uintmax_t size = 0;  // its size when the run began
};

// Where a conversion saves its levels.
struct ArchiveTarget {
    std::filesystem::path path;  // saved under WritePak's rules, unless another target is set
    // An open stream (standard output) that gets the archive front to back
    // once every demo is read and split, as a device target does.
    OutStream* stream = nullptr;
    // An open stream that gets the archive as a file does, each entry as
    // its level is finished, then the directory, and the header last (it
    // goes back to its start for it): a caller's sink.
    OutStream* positioned = nullptr;
    // When not empty: each level goes to NAME.dem in this folder (made when
    // missing), as a temporary file until every demo has converted; then
    // all are put in place. A name taken there fails the save unless force.
    std::filesystem::path directory;
    bool force = false;
    bool levelsAlone = false;  // every level ends as the last one does (no hand-over)
    TemporaryNotice temporaryNotice = nullptr;  // told of the save's temporary files
    void* noticeContext = nullptr;
    StopHold stopHold = nullptr;  // told while a folder's set is put in place
    void* holdContext = nullptr;
    std::vector<ArchiveInput> inputs;  // the demo files: no level file may be one of them
    // When set, nothing is saved: every finished level keeps its blocks in
    // the segments, and after a successful read and split *keep receives the
    // demo record whose pool holds them (DestroyDemo frees them), so that
    // WritePak can save the levels later. Null is left there after a failure.
    // Taken with one stream only.
    DemoRecord** keep = nullptr;
};

// The demos of a conversion, each opened only when its turn comes and
// closed once read, so that any number of them never holds more than one
// file open.
struct DemoInputs {
    int count = 0;
    // Opens demo index: the stream to read, at its start; null when it
    // cannot be opened (error receives the system's reason). reread
    // receives where the demo can be read again from; it stays empty for a
    // pipe or a reader of the caller's that reads only in order.
    InStream* (*open)(int index, DemoRereader* reread, std::error_code* error,
                      void* context) = nullptr;
    // Done with demo index's stream (it has been read).
    void (*close)(int index, InStream* stream, void* context) = nullptr;
    void* context = nullptr;
    // The memory the levels in hand may take (0: kMemoryBudget). A level
    // that passes it is read again from its file when written, or, when it
    // cannot be, spooled to a temporary file; an archive that must go out
    // front to back is spooled to a temporary file once it passes it.
    size_t memoryBudget = 0;
    // Told of the temporary files the spooling makes.
    TemporaryNotice temporaryNotice = nullptr;
    void* noticeContext =
        nullptr;  // Levels with FTE's extensions are rewritten in a plain protocol; each
    // level's rewrite goes to plainRewrites at the level's index (when set).
    bool plain = false;
    std::vector<PlainRewrite>* plainRewrites = nullptr;
};

// The memory the levels in hand take at most before a level is read again
// or spooled. The WebAssembly build (the web page, whose memory is limited
// to 64 MiB) keeps less, reads a level again through the page's reader of
// any part, and never spools: its files would be memory too.
#ifdef __EMSCRIPTEN__
constexpr size_t kMemoryBudget = (size_t)16 << 20;
constexpr bool kSpoolLevels = false;
#else
constexpr size_t kMemoryBudget = (size_t)32 << 20;
constexpr bool kSpoolLevels = true;
#endif

// What a conversion is asked to do: one context in.
struct ConversionRequest {
    const ArchiveTarget* archive = nullptr;  // where the levels go; null: listed only
    SegmentTable* segments = nullptr;        // receives the levels
    // When given (one entry per demo): receives the table index of each
    // demo's first level.
    int* firstLevels = nullptr;
    ProgressCallback progress = nullptr;  // told the position over all the demos read so far
    void* progressContext = nullptr;
    // A damaged demo behind at least one level start of its own ends where
    // its damaged block starts instead of failing.
    bool salvage = false;
};

// Converts the demos of inputs, in order, as ConvertDemoStreams does, each
// opened when its turn comes: a demo that cannot be opened then fails the
// conversion as a failed read does (ReadResult::CannotOpen). count receives
// the levels in the table (0 after a failed read or split).
void ConvertDemoInputs(const DemoInputs* inputs, const ConversionRequest* request, int* count,
                       OnePassResult* result);

// Converts the demos read from streams[0..streamCount-1] (open, at their
// start), in that order, in one pass each, into one chain of levels: names
// unique across all of them, the last level of each demo handing over to the
// first level of the next. Saves to archive when it is given, as
// ConvertDemoFile does (a folder's level files, all or none, are put in place
// at the end; a positioned stream gets each entry as it is finished).
// The first read failure stops the conversion;
// result names the demo that failed (failedDemo). A demo read whole that
// holds no level start fails its read with ReadResult::NoLevel. With salvage, a demo
// damaged behind at least one level start of its own is not a failure: it
// ends where its damaged block starts (result's salvaged tells where), and
// converts as that demo cut there would.
void ConvertDemoStreams(InStream* const* streams, int streamCount, const ConversionRequest* request,
                        int* count, OnePassResult* result);

// Converts the demo read from stream (open, at its start) in one pass, as
// ConvertDemoFile does, saving to archive when it is given (or keeping the
// levels, when it says so, as a device target holds them until the end). A
// stream of unknown size (standard input) converts to the same archive as
// the file. salvage as for ConvertDemoStreams.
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
