// The conversion's internals: the one-pass conversion behind quorlan.h, and
// the demo reader, the payload rules, the level splitter, the rewriting and
// the archive writer it runs, which the tests drive one by one.
//
// Every operation returns 0 for success or a small negative result code, and
// hands results out through output parameters. Nothing is thrown.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "byte_stream.h"
#include "demo_record.h"
#include "quorlan.h"

// ---------------------------------------------------------------- results

// Each family's result: Ok (0) or a small negative value naming what
// failed where it happened. The numbers stay those the tests and callers
// have always seen.

// Reading a demo.
enum class ReadResult : int8_t {
    Ok = 0,
    CannotOpen = -1,
    BadCdTrack = -2,
    BadBlock = -3,
    NoMemory = -4,
    Failed = -5,  // the system failed a read of the file
    UnsupportedProtocol = -6,
    NoLevel = -7,  // the demo was read whole but holds no level
};

// Taking and naming the levels (and rewriting them, out of memory).
enum class SplitResult : int8_t {
    Ok = 0,
    NoUniqueName = -2,
    TooManyLevels = -6,
    NoMemory = -7,
};

// Writing a pack archive or a folder's level files.
enum class PakResult : int8_t {
    Ok = 0,
    CannotOpen = -2,
    NoMemory = -3,
    WriteFailed = -4,
    Inconsistent = -5,
    TooLarge = -6,   // the archive would pass the 2 GiB the format allows
    NameTaken = -7,  // a level demo's file would replace one in its folder
    IsInput = -8,    // the target is one of the demos being read
};

// Writing a demo stream (and rewriting a level, out of memory).
enum class WriteDemoResult : int8_t {
    Ok = 0,
    Inconsistent = -3,
    Failed = -4,  // a write failed
    NoMemory = -5,
    RereadFailed = -6,  // a level read again no longer reads as it did
};

// The archive writer's result for a level demo's write that came to result.
constexpr PakResult PakResultOfWrite(WriteDemoResult result) {
    switch (result) {
        case WriteDemoResult::Ok:
            return PakResult::Ok;
        case WriteDemoResult::Failed:
        case WriteDemoResult::RereadFailed:
            return PakResult::WriteFailed;
        case WriteDemoResult::NoMemory:
            return PakResult::NoMemory;
        case WriteDemoResult::Inconsistent:
            break;
    }
    return PakResult::Inconsistent;
}

// ---------------------------------------------------------------- protocols

// The protocol a demo's messages are sized by. Each server-info sets it
// (under 999 with its flags, which give the widths of coordinates and
// angles); a version message changes the number and keeps the flags; before
// the first server-info it is 15 with no flags.
constexpr int32_t kProtocolNetQuake = 15;
constexpr int32_t kProtocolFitzQuake = 666;
constexpr int32_t kProtocolRmq = 999;

// What in a level with FTE's extensions cannot be sized, when a read was
// refused for it (ReadResult::UnsupportedProtocol).
enum FteRefusal : uint8_t {
    kFteNotRefused,
    kFteExtensionFlags,   // FTE2 flags outside vkQuake's; refusedBits holds them
    kFteExtensionFlags1,  // FTEX flags other than CSQC; refusedBits holds them
    kFteCsqcData,         // CSQC data (code 83), which has no length
    kFteDeltaBit31,       // an entity delta with bit 31 set
    kFteBoneData,         // bone data with its low flag bits set; refusedBits holds the flags
};

// What made a block malformed, when a read failed on it (ReadResult::BadBlock)
// and the file goes on behind it.
enum class BlockFault : uint8_t {
    None,
    BlockLength,          // its length is 0 or passes kMaxBlockLength; faultValue holds it
    UndefinedCode,        // a message code no rule defines; faultCode holds it
    UndefinedTempEntity,  // svc_temp_entity of a type no rule sizes; faultValue holds it
    RunsPast,             // message faultCode runs past the block's end
};

struct DemoProtocol {
    int32_t version;     // 15, 666 or 999; after ReadResult::UnsupportedProtocol the refused one
    uint32_t flags;      // protocol 999's flags, 0 for the others
    uint8_t coordBytes;  // 2, 3 or 4
    uint8_t angleBytes;  // 1, 2 or 4
    // The level's server-info starts with FTE's extension prefix ("FTE2" or
    // "FTEX" and their flags); fteExtensions holds the FTE2 flags.
    bool fte;
    uint32_t fteExtensions;
    // After ReadResult::UnsupportedProtocol for FTE content: what it was, the bits
    // named, and the byte offset of the message that holds it (-1: none).
    FteRefusal refusal;
    uint32_t refusedBits;
    int64_t refusedAt;
    // After ReadResult::BadBlock: what was malformed, the code of the message
    // it lies in and the value it names (MalformedBlockReason words it).
    BlockFault fault;
    int32_t faultCode;
    int64_t faultValue;
};

// What made a block malformed, as a failure line says it after the offset
// ("svc_sound runs past the block"); empty when the protocol notes nothing.
std::string MalformedBlockReason(const DemoProtocol& protocol);

// The protocol of a demo before its first server-info: 15, no flags.
DemoProtocol StartingProtocol();

// ---------------------------------------------------------------- saving

// The pack archive's layout: a 12-byte header ("PACK", the directory's
// offset and length), the entries' data, then the directory of 64-byte
// entries, each a zero-padded name of at most 56 bytes, an offset and a size.
constexpr int kPakHeaderSize = 12;
constexpr int kPakEntrySize = 64;
constexpr int kPakEntryNameSize = 56;

// Writes segments 0..count-1 into a pack archive at pakPath: into a
// temporary file beside it, renamed over pakPath only when the archive was
// written completely (a device or pipe is written into, front to back; a
// symbolic link is followed to the file it names; a read-only archive is
// refused). On failure the temporary file is removed and pakPath is
// untouched. error (when given) receives the system's reason for a failure.
// Returns 0, -2 (cannot open, or the finished archive cannot be put in
// place), -3, -4, -5 or -6.
PakResult WritePak(const SegmentTable* segments, const std::filesystem::path& pakPath, int count,
                   std::error_code* error = nullptr);

// ---------------------------------------------------------------- one pass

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

// Where a demo can be read again from: its regular file, or the caller's
// reader of any part (DemoSource's readAt); neither for a pipe.
struct DemoRereader {
    std::filesystem::path file;
    long long (*readAt)(void* buffer, size_t size, long long offset, void* context) = nullptr;
    void* context = nullptr;
};

// True when a demo can be read again from where.
inline bool CanReread(const DemoRereader& where) {
    return where.readAt || !where.file.empty();
}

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
    void* noticeContext = nullptr;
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

// Converts the demos of inputs, in order, as ConvertDemoStreams does, each
// opened when its turn comes: a demo that cannot be opened then fails the
// conversion as a failed read does (ReadResult::CannotOpen).
void ConvertDemoInputs(const DemoInputs* inputs, const ArchiveTarget* archive,
                       SegmentTable* segments, int* count, int* firstLevels,
                       ProgressCallback progress, void* progressContext, OnePassResult* result,
                       bool salvage = false);

// ---------------------------------------------------------------- levels too large to hold

// A level whose blocks are not held: they lie between start and end of
// source (the demo itself, or a spool file its blocks were written to as
// read), the first of them read under the protocol packed in protocol.
struct SpilledLevel {
    DemoRereader source;
    int64_t start;
    int64_t end;
    uint16_t protocol;
};

// Writes a spilled level as the demo FinishSegment and WriteDemo make of
// the same level held whole (next and endsRecording as for FinishSegment):
// its blocks are read again window by window, each window rewritten and
// written before the next is read, so the memory stays that of a window.
// segment (its cdTrack set) receives the level's time text. 0, -3, -4, -5
// (out of memory) or -6 (the file no longer reads as it did; error
// receives the system's reason when it has one).
WriteDemoResult WriteSpilledLevel(LevelSegment* segment, const SpilledLevel* spill,
                                  const char* next, bool endsRecording, OutStream* out,
                                  std::error_code* error);

// A file of the system's temporary folder that the conversion writes and
// reads back, and removes when done (the watcher told of it both times).
struct ScratchFile {
    std::filesystem::path path;  // empty while none is open
    OutStream stream;
    TemporaryNotice notice = nullptr;
    void* noticeContext = nullptr;
};

// Makes a new empty scratch file and opens it to write. False when none can
// be made (error receives the system's reason).
bool OpenScratch(ScratchFile* scratch, std::error_code* error);

// Empties an open scratch file to be written from its start again. False on
// failure.
bool EmptyScratch(ScratchFile* scratch);

// Closes and removes the scratch file (safe when none is open).
void RemoveScratch(ScratchFile* scratch);

// Copies the first size bytes of the scratch file (flushed first) to out.
// 0, or -4 when a read or a write fails.
WriteDemoResult CopyScratch(ScratchFile* scratch, int64_t size, OutStream* out);

// Converts the demos read from streams[0..streamCount-1] (open, at their
// start), in that order, in one pass each, into one chain of levels: names
// unique across all of them, the last level of each demo handing over to the
// first level of the next. Saves to archive when it is given, as
// ConvertDemoFile does (a folder's level files, all or none, are put in place
// at the end; a positioned stream gets each entry as it is finished).
// firstLevels (when given, streamCount entries) receives the table index of
// each demo's first level. The first read failure stops the conversion;
// result names the demo that failed (failedDemo). A demo read whole that
// holds no level start fails its read with ReadResult::NoLevel. With salvage, a demo
// damaged behind at least one level start of its own is not a failure: it
// ends where its damaged block starts (result's salvaged tells where), and
// converts as that demo cut there would. progress is told the position over
// all the demos read so far.
void ConvertDemoStreams(InStream* const* streams, int streamCount, const ArchiveTarget* archive,
                        SegmentTable* segments, int* count, int* firstLevels,
                        ProgressCallback progress, void* progressContext, OnePassResult* result,
                        bool salvage = false);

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

// ---------------------------------------------------------------- messages

constexpr int kSvcBad = 0;
constexpr int kSvcNop = 1;
constexpr int kSvcDisconnect = 2;
constexpr int kSvcVersion = 4;
constexpr int kSvcTime = 7;
constexpr int kSvcPrint = 8;
constexpr int kSvcStuffText = 9;
constexpr int kSvcServerInfo = 11;
constexpr int kSvcCenterPrint = 26;
constexpr int kSvcFteEntities = 86;  // FTE's entity updates, which carry the frame's time
constexpr int kSvcUpdateStat = 3;
constexpr int kSvcSetView = 5;
constexpr int kSvcUpdateName = 13;
constexpr int kSvcKilledMonster = 27;
constexpr int kSvcFoundSecret = 28;
constexpr int kSvcIntermission = 30;
constexpr int kSvcFinale = 31;
constexpr int kSvcFteStatByte = 51;   // in a level with FTE's extensions
constexpr int kSvcFteStatFloat = 79;  // in a level with FTE's extensions

// True for the codes the rewriting of a level looks at: prints (recorded
// time), stuff texts (reconnect) and centre prints (grenade notices).
constexpr bool IsRewrittenText(int code) {
    return code == kSvcPrint || code == kSvcStuffText || code == kSvcCenterPrint;
}

// True for the codes that change what a level's intermission screen shows
// (its stats, the counting messages, the view's player and name, the
// intermission and finale). They are rare: the checks note where they are
// as they meet them (NoteTallied), and the reader adds them up (TallyBlock).
constexpr bool IsTallied(int code) {
    return code == kSvcUpdateStat || code == kSvcSetView || code == kSvcUpdateName ||
           code == kSvcKilledMonster || code == kSvcFoundSecret || code == kSvcIntermission ||
           code == kSvcFinale || code == kSvcFteStatByte || code == kSvcFteStatFloat;
}

// True for the stat messages among IsTallied.
constexpr bool IsStatCode(int code) {
    return code == kSvcUpdateStat || code == kSvcFteStatByte || code == kSvcFteStatFloat;
}

// The stat numbers of the client's stats that the intermission screen
// shows: total secrets, total monsters, secrets, monsters.
constexpr int kFirstScreenStat = 11;
constexpr int kScreenStats = 4;

// True for a measured message of IsTallied that changes what the screen
// shows: a stat message only for a stat it shows (the byte in front of its
// payload). vkQuake's server sends every stat as it changes; the others
// need not be noted.
inline bool TalliedMessage(int code, const uint8_t* payload) {
    return !IsStatCode(code) || (unsigned)(payload[0] - kFirstScreenStat) < (unsigned)kScreenStats;
}

// A little-endian 32-bit word at p: block headers in the file. On a
// little-endian machine that is one load (the compiler does not always merge
// the four bytes into one, and the writer compares four words per block).
inline uint32_t WordAt(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

constexpr size_t kDemoStringBuffer = 2048;
constexpr size_t kServerInfoBuffer = 6 + 511 * 2048;  // 1046534
constexpr uint32_t kMaxBlockLength = 65536;

// Reads one zero-terminated text into buffer (kDemoStringBuffer bytes).
// Returns the bytes stored, terminator included (1..2048); 0 when the stream
// ends before the text does.
int ReadDemoString(char* buffer, InStream* stream);

// A message as read from the stream, before it is placed into its block.
struct MessageFields {
    const uint8_t* payload;
    int32_t length;
    int16_t code;
};

// Reads one message under protocol: its code byte, and its payload into
// payloadRoom. budget is the number of bytes left in the block for this
// message, code byte included; payloadRoom has room for budget - 1 bytes. A
// message that would not fit fails once the bytes deciding its size are
// read. A server-info or version message sets protocol for what follows.
// Returns 0; -3 for an undefined code or temp-entity type, a message that
// does not fit, or a stream that ends inside it; -6 for a server-info or
// version naming a protocol that is not supported (protocol then tells it).
ReadResult ReadMessage(InStream* stream, DemoProtocol* protocol, uint8_t* payloadRoom,
                       int64_t budget, MessageFields* message);

// The time a message measured under protocol carries, when it carries one:
// svc_time's, and in a level with FTE's replacement deltas the frame's time
// at the head of code 86. False for every other message.
bool CarriedTime(const DemoProtocol* protocol, int code, const uint8_t* payload, float* time);

// Bytes of a server-info payload of length bytes in front of its level name:
// FTE's extension prefix, the protocol and its flags, the game folder under
// FTE's prediction info, maxclients and game type. -1 when they do not
// measure.
int64_t ServerInfoNameOffset(const uint8_t* payload, int64_t length);

// The bytes of a tallied message a survey keeps: the code, and a stat
// message's stat and value.
constexpr int kTalliedHead = 6;

// What checking the messages of one block found. Kept small: the reader
// holds one per block of a batch of thousands.
struct BlockSurvey {
    uint32_t messages;     // how many
    float firstTime;       // the value of the first message carrying a time
    float lastTime;        // the value of the last of them
    uint16_t times;        // how many carry one (CarriedTime; at most one in 5 bytes)
    bool holdsText;        // a code of IsRewrittenText is among them
    bool holdsServerInfo;  // a server-info is among them
    // Messages of TalliedMessage: how many (2 says more than one), where
    // the first lies (its code byte's offset in the block's message bytes),
    // and its first bytes, which tell all but a name: taken while the block
    // is at hand, they spare reading it again.
    uint8_t tallied;
    uint16_t talliedAt;
    uint8_t talliedHead[kTalliedHead];
};
static_assert(sizeof(BlockSurvey) == 28);

// Notes a message of TalliedMessage at message, in a block whose message
// bytes run from bytes to end.
inline void NoteTallied(BlockSurvey* survey, const uint8_t* bytes, const uint8_t* message,
                        const uint8_t* end) {
    if (survey->tallied == 0) {
        survey->talliedAt = (uint16_t)(message - bytes);
        if (end - message >= kTalliedHead) {
            std::memcpy(survey->talliedHead, message, kTalliedHead);
        } else {
            for (int i = 0; message + i < end; i++) survey->talliedHead[i] = message[i];
        }
    }
    if (survey->tallied < 2) survey->tallied++;
}

// Checks the messages of one block whose length message bytes lie whole in
// memory at bytes, under protocol, which follows the block's server-infos
// and versions. fields (when given, room for length entries) receives the
// code, payload length and payload place of each message. Returns 0; -3
// when the block is not taken this way: a malformed message, or a text so
// long that reading it through the stream would cut it (ReadMessage gives
// the same messages or the same failure then); -6 for an unsupported
// protocol. tally (when given) gets each message of TalliedMessage
// (TallyMessage).
struct LevelTally;
ReadResult SurveyBlock(DemoProtocol* protocol, const uint8_t* bytes, uint32_t length,
                       MessageFields* fields, BlockSurvey* survey, LevelTally* tally = nullptr);

// What checking a block's messages found.
enum BlockVerdict : uint8_t {
    kRefused,  // not taken whole: to be read message by message
    kTaken,    // sound: kept as its bytes, its survey telling what it holds
};

// One block lying whole in memory: its 16 header bytes, its length message
// bytes right behind them, and the verdict of checking them.
struct FramedBlock {
    const uint8_t* header;
    uint32_t length;
    BlockVerdict verdict;
    BlockSurvey survey;
};

// Checks framed blocks in order under protocol, giving each its verdict
// and survey, until one is refused. Every block taken was checked under the
// protocol given at the call; protocol follows the blocks taken (only the
// last one taken can change it). Returns how many were taken (the refused
// one, if any, is the next).
size_t CheckFramedBlocks(DemoProtocol* protocol, FramedBlock* blocks, size_t count);

// Where ReadBlock gathers the messages of one block (of the largest size)
// before it places them in one piece of the pool: their fields, and their
// bytes as they will be written (code byte, payload, code byte, ...).
struct BlockScratch {
    MessageFields messages[kMaxBlockLength];
    uint8_t bytes[kMaxBlockLength];
};

// The code of a block's first message, or -1 for a block with none.
int FirstMessageCode(const DemoBlock* block);

// The protocol in force at a block's start, packed into the field a block
// keeps (DemoBlock::protocol): the number, the 999 flags that set the widths
// and FTE's extensions, all that sizing its messages depends on.
uint16_t PackProtocol(const DemoProtocol* protocol);

// A protocol packed by PackProtocol: it sizes every message as the packed
// one did.
DemoProtocol UnpackProtocol(uint16_t packed);

// A block's messages: for a block kept as its bytes, their records are made
// from the bytes the first time they are asked for, under the protocol the
// block was read by, and kept; an edited or made block has its records
// already. first receives the first message (null for none). 0; -3 when the
// bytes are not sound messages (never for a block as read); -4 when out of
// memory.
ReadResult BlockMessages(DemoPool* pool, DemoBlock* block, DemoMessage** first);

// The client's scoreboard as the intermission screen reads it: player
// slots and the bytes of a name kept (the engine's limits).
constexpr int kScoreboardSlots = 16;
constexpr int kScoreboardName = 32;  // terminator included

// What the messages of a level so far set for its intermission screen, as
// the engine's client keeps it from a server-info on.
struct LevelTally {
    LevelStats now;       // the stats as the messages so far leave them
    LevelStats atFinish;  // as they were at the first intermission or finale
    bool finished;        // an intermission or finale came
    bool finishTimed;     // and a time had come up to its frame
    float finish;         // the last time carried up to and including that frame
    int32_t viewEntity;   // the last svc_setview's entity; 0 before one
    uint16_t named;       // bit per scoreboard slot: svc_updatename set it
    char names[kScoreboardSlots][kScoreboardName];
};

// The svc_time messages read since a point: how many, the first value and
// the last. A level's length is the last minus the first. tally holds what
// the messages since that point set for the intermission screen.
struct LevelClock {
    int64_t times;
    float firstTime;
    float lastTime;
    LevelTally tally;
};

// Adds a message the whole-block check measured (code; at payload at least
// size bytes, its payload's) to a level's tally when its code is IsTallied.
// Codes 51 and 79 are measured only in levels with FTE's extensions, where
// they are stats.
void TallyMessage(int code, const uint8_t* payload, int64_t size, LevelTally* tally);

// Adds the tallied messages of a block as read (its file bytes, under the
// protocol it was read by) to the clock's tally: the one its survey notes,
// or when there are more, every one, measuring the block again. The block's
// times are on the clock already, so an intermission or finale in it takes
// the clock's last time as the level's finish.
void TallyBlock(const DemoBlock* block, const BlockSurvey* survey, LevelClock* clock);

// Gives a level what its clock's tally says: the finish, the stats at the
// finish (or at its end without one) and the name of the player in view.
// False when out of memory for the name (the rest is given).
bool TakeLevelTally(const LevelClock* clock, LevelSegment* segment);

// Told by the reader of each block holding a server-info (the only blocks
// that can start a level), right after appending it to the record, its
// messages at hand (BlockMessages): the block is the record's last one
// then. clock holds the svc_time messages of the blocks before it since the
// hook last reset it; the block's own are added after the hook returns.
using ServerInfoHook = void (*)(DemoBlock* block, LevelClock* clock, void* context);

// Told by the reader, between blocks (about once per buffer read), of the
// last block appended to the record (the one the next block is linked to),
// and of the bytes of the blocks read so far that hold a text the rewriting
// looks at (each gets its message records when its level is rewritten).
using BlockHook = void (*)(DemoBlock* last, uint64_t textBytes, void* context);

// Reads every block up to the end of the stream into the record, telling
// hook (when set) of the blocks holding a server-info as they come.
// protocol (when given) receives the protocol in force at the end, or the
// refused one after -6; clock (when given) the svc_time messages since the
// hook last reset it; damagedBlock (when given) after -3 the offset at which
// the block that failed starts (every block before it was whole and is in
// the record), otherwise -1; blockHook (when set, with hookContext) is told
// of the last block between blocks. 0, -3, -4 or -6.
ReadResult ReadBlocks(InStream* stream, DemoRecord* record, ServerInfoHook hook = nullptr,
                      void* hookContext = nullptr, DemoProtocol* protocol = nullptr,
                      LevelClock* clock = nullptr, int64_t* damagedBlock = nullptr,
                      BlockHook blockHook = nullptr);

// Reads a demo from an open stream into demo, an empty record: the CD-track
// line, then the blocks, telling hook (when set) of the blocks holding a
// server-info as they come. 0, -2, -3, -4, -5 or -6; when failOffset is given
// it receives the stream position of a failure; protocol (when given) the
// protocol in force at the end, or the refused one after -6; clock (when
// given) the svc_time messages since the hook last reset it; damagedBlock
// (when given) after -3 where the damaged block starts: the file ends inside
// it, its length is impossible or its messages do not measure to it (-1
// otherwise, and for a malformed CD-track line). The record keeps what was
// read either way: after -3 every block in front of the damaged one.
ReadResult ReadDemoInto(InStream* stream, DemoRecord* demo, ServerInfoHook hook, void* hookContext,
                        int64_t* failOffset, DemoProtocol* protocol = nullptr,
                        LevelClock* clock = nullptr, int64_t* damagedBlock = nullptr,
                        BlockHook blockHook = nullptr);

// Reads the demo file at path into a new record, whole, through
// ReadDemoInto: on success hands out the record; on failure leaves *record
// untouched. 0, -1, -2, -3, -4, -5 or -6; when failOffset is given it
// receives the stream position of a failure, and protocol the refused
// protocol after -6.
ReadResult ReadDemoFile(const std::filesystem::path& path, DemoRecord** record,
                        ProgressCallback progress = nullptr, void* progressContext = nullptr,
                        int64_t* failOffset = nullptr, DemoProtocol* protocol = nullptr);

// Reads a demo held in memory into a new record. 0, -2, -3, -4 or -6.
ReadResult ReadDemoBytes(const uint8_t* data, size_t size, DemoRecord** record,
                         int64_t* failOffset = nullptr, DemoProtocol* protocol = nullptr);

// Writes a record or segment as a demo stream: CD-track line, then the blocks.
// Returns 0, -3 for inconsistent data, -4 when a write fails.
WriteDemoResult WriteDemo(const DemoRecord* record, OutStream* stream);

// Writes one block as WriteDemo does: its header, then its bytes as read or
// its messages once edited. 0, -3 or -4.
WriteDemoResult WriteDemoBlock(const DemoBlock* block, OutStream* stream);

// Writes a record's CD-track line: its bytes as read, else cdTrack in
// decimal and a line feed. False when the stream fails.
bool WriteCdTrackLine(const DemoRecord* record, OutStream* stream);

// Reads blocks from the stream at a block's start into record (its bytes
// copied into the record's pool) under protocol, until the stream reaches
// stopAt or the blocks taken hold at least window bytes, counting for a
// block holding a text the message records its rewriting makes. A block running
// past stopAt fails. 0, -3, -4, -5 (a failed read) or -6.
ReadResult ReadBlockWindow(InStream* stream, DemoRecord* record, DemoProtocol* protocol,
                           int64_t stopAt, size_t window, BlockScratch* scratch);

// ---------------------------------------------------------------- levels

// True when the block, its messages at hand (BlockMessages), starts a level
// (a server-info among its first three messages); the level's map name then
// goes into mapName (kDemoStringBuffer bytes).
bool FindLevelMapName(const DemoBlock* block, char* mapName);

// True when the block, which starts a level, begins it with FTE's
// extensions: its server-info starts with FTE's prefix ("FTE2" or "FTEX").
bool LevelHasFteExtensions(const DemoBlock* block);

// The demo names given so far, for naming segments one after another.
struct TakenNames {
    std::unordered_set<std::string> names;  // ASCII letters in lower case
    // For each safe map name (in lower case) whose plain name is taken, the
    // suffix to try first: every smaller one is taken, and names once taken
    // stay taken.
    std::unordered_map<std::string, int> firstSuffixToTry;
};

// Gives a segment (its map name set) a demo name that no segment named
// before it has in any ASCII case, and that Windows does not reserve (con,
// prn, aux, nul, com1-com9, lpt1-lpt9 in any case): the safe map name cut to
// kMaxDemoName characters, or with the first free suffix 1 to 998. Returns
// 0, -2 (none free) or -7.
SplitResult NameSegment(LevelSegment* segment, TakenNames* taken);

// Frees the texts of the first n entries and zeroes them again.
void EmptySegments(SegmentTable* segments, int n);

// Turns a map name into the safe base of a demo name: ASCII letters, digits,
// '_' and '-' kept, every other byte '_', "unnamed" for an empty result.
// Writes at most size - 1 characters and a terminator into out.
void SafeDemoName(const char* mapName, char* out, size_t size);

// The recorded time gathered from a segment's blocks so far.
struct RecordedTime {
    std::string text;    // the announced times, joined by ", "
    bool found = false;  // an announcement was met
};

// The rewriting of a segment walks its blocks once and takes each block
// through the steps below in this order; each step looks at that block only,
// whose messages the walk has asked for (BlockMessages).

// Removes the grenade notices (centre prints) from one block of a segment,
// and the block itself when that leaves it empty (blockRemoved then says
// so). Returns how many notices went.
int DropGrenadeNotices(LevelSegment* segment, DemoBlock* block, bool* blockRemoved);

// Replaces the block's first "reconnect\n" stuff text by command. True when
// the block holds one, whether or not there was memory to replace it; the
// segment's first such block is the one chained.
bool ChainNextDemo(LevelSegment* segment, DemoBlock* block, const char* command);

// Adds the time announced in one block (its first announcement) to time.
// Changes nothing in the block.
void FindRecordedTime(const DemoBlock* block, RecordedTime* time);

// The gathered time as a new text (CopyText), cut to 127 characters; null
// when no announcement was met.
char* RecordedTimeText(const RecordedTime* time);

// Makes sure the segment, whose last block is last (null when it has none),
// ends with a block holding only svc_disconnect. Returns 0, or -4 when out
// of memory.
WriteDemoResult EndWithDisconnect(LevelSegment* segment, DemoBlock* last);

// Gives a level demo the CD-track line of the demo it comes from, as read;
// -1 (no track forced) for a line quakespasm's playback refuses.
void TakeCdTrack(LevelSegment* segment, const DemoRecord* source);

// Rewrites one segment so it plays alone: a no-op in front, the grenade
// notices dropped, the first "reconnect\n" replaced by "playdemo NEXT\n"
// (or "disconnect\n" when next is null), its announced time taken, the
// blocks behind the one handing over to a level of the same recording gone
// (they belong to no level), a lone disconnect at its end. A segment that
// ends its recording (endsRecording)
// and hands over to another recording's level holds no reconnect: its
// closing disconnect block makes way for a block holding only
// "playdemo NEXT\n", before the lone disconnect. 0, or -4 when out of memory.
WriteDemoResult FinishSegment(LevelSegment* segment, const char* next, bool endsRecording = false);

// ---------------------------------------------------------------- texts

// What a user can act on for a failed read ("malformed block at byte ...").
std::string ReadFailureReason(ReadResult result, int64_t failOffset, int64_t fileSize,
                              const std::string& systemReason, const DemoProtocol& protocol);

// Added to a failed read's reason when salvaging would convert the levels
// in front of the damaged block.
constexpr char kSalvageHint[] = " (--salvage converts the levels before it)";

// What salvaging a damaged demo kept: where the damaged block starts, why it
// is damaged (the file ends inside it, or it is malformed), how many levels
// were converted and the demo name of the last, which ends where the damaged
// block starts (the damage cut it short, or lies in the first block of the
// level after it).
std::string SalvageWarning(const SalvagedDemo& salvaged, const std::string& lastDemo);

// What a user can act on for a failed split.
std::string SplitFailureReason(SplitResult result);

// What a user can act on for a failed save.
std::string SaveFailureReason(PakResult result, const std::string& systemReason);

// What a user can act on for a level demo's file that failed a save to a
// folder (a name taken there included).
std::string LevelFileFailureReason(PakResult result, const std::string& systemReason);

// ---------------------------------------------------------------- archive

// Writes an archive's header as twelve zero bytes, filled in by EndPak.
// False on failure.
bool BeginPak(OutStream* stream);

// Writes one level demo as the archive's next entry; offset and size
// receive its place. 0, -4 or -5.
PakResult AddPakEntry(OutStream* stream, const DemoRecord* demo, uint32_t* offset, uint32_t* size);

// Writes the directory of entries 0..count-1 (names from the segments,
// places from offsets and sizes) behind the last entry, fills in the header
// by going back to the stream's start, and flushes. 0, -4 or -6.
PakResult EndPak(OutStream* stream, const SegmentTable* segments, const uint32_t* offsets,
                 const uint32_t* sizes, int count);

// Writes the archive to an already open stream front to back, header first:
// every entry is measured before the first byte goes out, so the stream is
// never sought and a pipe gets what a file gets. 0, -3, -4, -5 or -6.
PakResult WritePakStream(const SegmentTable* segments, OutStream* stream, int count);

// Where an archive is being saved (see OpenPakSave).
struct PakSave {
    std::filesystem::path target;     // the file that gets the archive
    std::filesystem::path temporary;  // written first; empty when none
    OutStream stream;                 // open between OpenPakSave and ClosePakSave
    bool open;
    TemporaryNotice temporaryNotice = nullptr;  // set before OpenPakSave; may stay null
    void* noticeContext = nullptr;
};

// Opens where an archive is saved: a device or pipe (links followed) is
// written into; otherwise a symbolic link is followed to the file it names,
// a read-only archive is refused, and anything else gets a temporary file
// beside it. 0 or -2; error receives the system's reason.
PakResult OpenPakSave(PakSave* save, const std::filesystem::path& target, std::error_code* error);

// True when saving to target writes into a device or pipe (it exists, links
// followed by the system, and is neither a regular file nor a folder).
bool PakTargetIsDevice(const std::filesystem::path& target);

// Closes a save whose writing came to result: a whole archive (0) is put
// in place, anything else is removed. Returns result, or -4 when closing
// loses data, -2 when the archive cannot be put in place; error receives the
// system's reason for a failure.
PakResult ClosePakSave(PakSave* save, PakResult result, std::error_code* error);

// The reason a write into a save's temporary file (empty: none) failed, from
// the system's error number: as it is, but for EINVAL, which Windows C
// runtimes may give for a short write on a full disk, the reason one more
// byte appended to the file fails with ("no space left").
std::error_code WriteFailure(const std::filesystem::path& temporary, int systemError);
