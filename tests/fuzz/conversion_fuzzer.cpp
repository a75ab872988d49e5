// libFuzzer target over the whole conversion: read a demo from bytes (and
// one input in 32 from a file as well, compared), convert it in one pass from
// memory with its levels kept, write the kept levels into an archive, read
// every archive entry back as a demo, and release everything. The same bytes
// converted with the archive going to memory, and listed without an archive,
// must come to the same results, level texts and archive bytes; so must the
// inputs read from a file (ConvertDemoFile). Converted with salvaging on, a
// damaged demo must give what its bytes cut where the damaged block starts
// give, and any other what it gives without salvaging. Any crash, leak, hang or
// sanitizer report is a fault; result codes are the expected answer to bad
// input.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "conversion.h"
#include "demo_reader.h"
#include "demo_writer.h"
#include "level_splitter.h"
#include "pak_writer.h"
#include "segment_rewriter.h"

namespace {

// An archive written into memory. Rewinds are followed through the stream's
// position, so the header written last lands at the front again.
struct MemoryArchive {
    std::vector<uint8_t> bytes;
    const OutStream* stream;
};

// Sink that stores bytes at the stream's current position.
size_t MemorySink(void* context, const uint8_t* data, size_t size) {
    MemoryArchive* archive = (MemoryArchive*)context;
    size_t at = (size_t)archive->stream->flushed;
    if (archive->bytes.size() < at + size) archive->bytes.resize(at + size);
    std::memcpy(archive->bytes.data() + at, data, size);
    return size;
}

// Little-endian 32-bit value at p.
uint32_t GetLE32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// True when the bytes hold a run of 2047 non-zero bytes: the reader cuts a
// text that long and supplies its terminator, which the writer then writes,
// so such a demo is written one byte longer than it was read and is framed
// differently when read again.
bool HoldsCutText(const uint8_t* data, size_t size) {
    size_t run = 0;
    for (size_t i = 0; i < size; i++) {
        run = data[i] ? run + 1 : 0;
        if (run >= kDemoStringBuffer - 1) return true;
    }
    return false;
}

// True when the bytes may name protocol 666 or 999 (a little-endian long of
// either value anywhere). A level demo is read from protocol 15 on, while the
// messages in front of its server-info were sized by the protocol of the
// level before it; only where that protocol can differ may a written level
// fail to read back.
bool MayChangeProtocol(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 4 <= size; i++) {
        uint32_t value = (uint32_t)data[i] | (uint32_t)data[i + 1] << 8 |
                         (uint32_t)data[i + 2] << 16 | (uint32_t)data[i + 3] << 24;
        if (value == 666 || value == 999) return true;
    }
    return false;
}

// Checks the archive's layout and reads every entry back as a demo; each
// entry was written from a demo that read completely, so it must read too
// (unless a cut text changed its framing, or protocols changed; see
// MayChangeProtocol).
void CheckArchive(const std::vector<uint8_t>& archive, int count, bool mayFailToRead) {
    if (archive.size() < 12 || std::memcmp(archive.data(), "PACK", 4) != 0) std::abort();
    uint32_t directory = GetLE32(archive.data() + 4);
    uint32_t directorySize = GetLE32(archive.data() + 8);
    if (directorySize != (uint32_t)count * 64u) std::abort();
    if ((uint64_t)directory + directorySize != archive.size()) std::abort();
    for (int i = 0; i < count; i++) {
        const uint8_t* entry = archive.data() + directory + 64 * i;
        if (std::memchr(entry, 0, 56) == nullptr) std::abort();  // name is terminated
        uint32_t offset = GetLE32(entry + 56);
        uint32_t size = GetLE32(entry + 60);
        if (offset < 12 || (uint64_t)offset + size > directory) std::abort();
        DemoRecord* level = nullptr;
        ReadResult result = ReadDemoBytes(archive.data() + offset, size, &level);
        if (result != ReadResult::Ok && !mayFailToRead) std::abort();
        if (result == ReadResult::Ok) DestroyDemo(level);
    }
}

// A folder of this process's own for the files the checks write.
const std::filesystem::path& FuzzFolder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorlan-fuzz-" + std::to_string((long)getpid()));
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

// A demo written as a stream into memory.
std::vector<uint8_t> WrittenDemo(const DemoRecord* demo) {
    MemoryArchive written;
    OutStream stream;
    written.stream = &stream;
    if (!OpenOutSink(&stream, MemorySink, &written, 4096)) std::abort();
    if (WriteDemo(demo, &stream) != WriteDemoResult::Ok || !CloseOut(&stream)) std::abort();
    return written.bytes;
}

// Writes the input to a file in the process's folder and returns its path.
std::filesystem::path WriteInputFile(const uint8_t* data, size_t size) {
    std::filesystem::path path = FuzzFolder() / "demo.dem";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

// Reads the input again from its file, the way the tool reads a demo (a
// thread reading ahead into the pool, blocks kept where they were read), and
// expects what reading it from memory gave: the same result and failure
// offset, or the same demo written back.
void CheckFileRead(const std::filesystem::path& path, ReadResult memoryResult, int64_t memoryFail,
                   const DemoRecord* fromMemory) {
    DemoRecord* fromFile = nullptr;
    int64_t fileFail = -1;
    ReadResult result = ReadDemoFile(path, &fromFile, nullptr, nullptr, &fileFail);
    if (result != memoryResult) std::abort();
    if (result != ReadResult::Ok && fileFail != memoryFail) std::abort();
    if (result == ReadResult::Ok) {
        if (WrittenDemo(fromFile) != WrittenDemo(fromMemory)) std::abort();
        DestroyDemo(fromFile);
    }
}

// What converting with the levels kept came to: each step's result (the
// later ones 0 after a failure), the levels' texts and the archive written
// from the kept levels.
struct KeptOutcome {
    ReadResult read = ReadResult::Ok;
    int64_t failOffset = -1;
    SplitResult split = SplitResult::Ok;
    PakResult save = PakResult::Ok;
    int count = 0;
    std::vector<std::string> texts;
    std::vector<uint8_t> archive;  // when save is PakResult::Ok
};

// A text as "+text", or "-" when there is none.
std::string TextOrNone(const char* text) {
    return text ? std::string("+") + text : "-";
}

// The map name, demo name and time of each of the first count levels.
std::vector<std::string> LevelTexts(const SegmentTable* segments, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) {
        const LevelSegment& s = segments->entries[i];
        texts.push_back(TextOrNone(s.mapName));
        texts.push_back(TextOrNone(s.demoName));
        texts.push_back(TextOrNone(s.timeText));
    }
    return texts;
}

// True when a file whose name ends in ".part" is in the folder.
bool HoldsPartFile(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
    }
    return false;
}

// Converts the input's file in one pass, once into an archive beside it and
// once listing only, and expects what converting the bytes with the levels
// kept gave: the same results, failure offset, levels and archive bytes; no
// archive and no temporary file after a failure.
void CheckOnePass(const std::filesystem::path& path, const KeptOutcome& whole) {
    const std::filesystem::path target = FuzzFolder() / "one.pak";
    for (const std::filesystem::path* archive : {&target, (const std::filesystem::path*)nullptr}) {
        SegmentTable* segments = CreateSegmentTable();
        if (!segments) std::abort();
        int count = -1;
        OnePassResult result;
        ConvertDemoFile(path, archive, segments, &count, nullptr, nullptr, &result);
        if (result.read != whole.read) std::abort();
        if (whole.read != ReadResult::Ok && result.failOffset != whole.failOffset) std::abort();
        if (result.split != whole.split || count != whole.count) std::abort();
        if (LevelTexts(segments, count) != whole.texts) std::abort();
        if (result.save != (archive ? whole.save : PakResult::Ok)) std::abort();
        bool made = archive && whole.read == ReadResult::Ok && whole.split == SplitResult::Ok &&
                    whole.save == PakResult::Ok;
        std::error_code error;
        if (made) {
            std::FILE* file = std::fopen(target.c_str(), "rb");
            if (!file) std::abort();
            std::vector<uint8_t> onDisk(whole.archive.size() + 1);
            size_t got = std::fread(onDisk.data(), 1, onDisk.size(), file);
            std::fclose(file);
            onDisk.resize(got);
            if (onDisk != whole.archive) std::abort();
            std::filesystem::remove(target, error);
        } else if (std::filesystem::exists(target, error)) {
            std::abort();
        }
        if (HoldsPartFile(FuzzFolder())) std::abort();
        DestroySegmentTable(segments, count);
    }
}

// Writes the archive to a file (in a folder of this process's own) and
// compares it with the one written into memory.
void CheckFileArchive(const SegmentTable* segments, int count,
                      const std::vector<uint8_t>& inMemory) {
    const std::filesystem::path& folder = FuzzFolder();
    std::error_code ignored;
    std::filesystem::path target = folder / "pak0.pak";
    std::error_code error;
    PakResult result = WritePak(segments, target, count, &error);
    if (result != PakResult::Ok) std::abort();
    std::FILE* file = std::fopen(target.c_str(), "rb");
    if (!file) std::abort();
    std::vector<uint8_t> onDisk(inMemory.size() + 1);
    size_t got = std::fread(onDisk.data(), 1, onDisk.size(), file);
    std::fclose(file);
    onDisk.resize(got);
    if (onDisk != inMemory) std::abort();
    std::filesystem::remove_all(folder, ignored);
}

// What converting bytes from memory with the archive going to a memory sink
// (or listing only) came to.
struct StreamedOutcome {
    OnePassResult result;
    int count = -1;
    std::vector<std::string> texts;
    std::vector<uint8_t> archive;  // every byte sent to the sink
};

// Converts the bytes from memory with the archive going to a memory sink, or
// listing only, salvaging a damaged demo when asked.
StreamedOutcome ConvertToMemory(const uint8_t* data, size_t size, bool toArchive, bool salvage) {
    StreamedOutcome out;
    SegmentTable* segments = CreateSegmentTable();
    if (!segments) std::abort();
    MemoryArchive archive;
    OutStream stream;
    archive.stream = &stream;
    if (!OpenOutSink(&stream, MemorySink, &archive, 4096)) std::abort();
    ArchiveTarget target;
    target.stream = &stream;
    InStream input;
    OpenInMemory(&input, data, size);
    ConvertDemoStream(&input, toArchive ? &target : nullptr, segments, &out.count, nullptr, nullptr,
                      &out.result, salvage);
    CloseIn(&input);
    if (!CloseOut(&stream)) std::abort();
    out.texts = LevelTexts(segments, out.count);
    out.archive = std::move(archive.bytes);
    DestroySegmentTable(segments, out.count);
    return out;
}

// Converts the bytes from memory with the archive going to a memory sink,
// or listing only (archive null), and expects what converting them with the
// levels kept gave: the same results, failure offset, level texts and
// archive bytes, and nothing sent after a failure.
void CheckStreamed(const uint8_t* data, size_t size, bool toArchive, const KeptOutcome& kept) {
    StreamedOutcome streamed = ConvertToMemory(data, size, toArchive, false);
    const OnePassResult& result = streamed.result;
    if (result.read != kept.read || result.split != kept.split || streamed.count != kept.count)
        std::abort();
    if (kept.read != ReadResult::Ok && result.failOffset != kept.failOffset) std::abort();
    if (streamed.texts != kept.texts) std::abort();
    if (result.save != (toArchive ? kept.save : PakResult::Ok)) std::abort();
    bool made = toArchive && kept.read == ReadResult::Ok && kept.split == SplitResult::Ok;
    if (made && kept.save == PakResult::Ok && streamed.archive != kept.archive) std::abort();
    if (!made && !streamed.archive.empty()) std::abort();
    if (!result.salvaged.empty()) std::abort();
}

// Converts the bytes with salvaging on and expects: a demo the reader found
// no damaged block in, or none behind a level start, converts as without
// it; a damaged one converts as its bytes cut where the damaged block starts
// do (the same results, levels and archive bytes), and the block starts no
// later than where the read failed.
void CheckSalvaged(const uint8_t* data, size_t size, const KeptOutcome& kept) {
    StreamedOutcome salvaged = ConvertToMemory(data, size, true, true);
    const OnePassResult& result = salvaged.result;
    if (result.salvaged.empty()) {
        if (result.read != kept.read || result.split != kept.split ||
            salvaged.count != kept.count || salvaged.texts != kept.texts)
            std::abort();
        if (kept.read == ReadResult::BadBlock && result.levelsBeforeDamage != 0) std::abort();
        bool made = kept.read == ReadResult::Ok && kept.split == SplitResult::Ok &&
                    kept.save == PakResult::Ok;
        if (made && salvaged.archive != kept.archive) std::abort();
        return;
    }
    const SalvagedDemo& report = result.salvaged[0];
    if (kept.read != ReadResult::BadBlock || result.read != ReadResult::Ok) std::abort();
    if (result.salvaged.size() != 1 || report.demo != 0 || report.failOffset != kept.failOffset)
        std::abort();
    if (report.damagedAt < 0 || report.damagedAt > report.failOffset) std::abort();
    if (report.levels < 1) std::abort();
    StreamedOutcome cut = ConvertToMemory(data, (size_t)report.damagedAt, true, false);
    if (cut.result.read != ReadResult::Ok || cut.result.split != result.split) std::abort();
    if (cut.count != salvaged.count || cut.texts != salvaged.texts) std::abort();
    if (cut.result.save != result.save || cut.archive != salvaged.archive) std::abort();
    if (result.split == SplitResult::Ok && salvaged.count != report.levels) std::abort();
}

// Converts the bytes twice over, as two demos in a row, into one archive
// going to a positioned memory sink: the first copy reads as the bytes did,
// the second then too, and a whole pair of copies holds twice the levels,
// the first copy's last level handing over to the second's first.
void CheckTwoInARow(const uint8_t* data, size_t size, const KeptOutcome& kept) {
    SegmentTable* segments = CreateSegmentTable();
    if (!segments) std::abort();
    MemoryArchive archive;
    OutStream stream;
    archive.stream = &stream;
    if (!OpenOutSink(&stream, MemorySink, &archive, 4096)) std::abort();
    ArchiveTarget target;
    target.positioned = &stream;
    InStream inputs[2];
    OpenInMemory(&inputs[0], data, size);
    OpenInMemory(&inputs[1], data, size);
    InStream* streams[2] = {&inputs[0], &inputs[1]};
    int firstLevels[2] = {-1, -1};
    int count = -1;
    OnePassResult result;
    ConversionRequest request;
    request.archive = &target;
    request.segments = segments;
    request.firstLevels = firstLevels;
    ConvertDemoStreams(streams, 2, &request, &count, &result);
    CloseIn(&inputs[0]);
    CloseIn(&inputs[1]);
    CloseOut(&stream);
    if (result.read != kept.read) std::abort();
    if (kept.read != ReadResult::Ok && result.failedDemo != 0) std::abort();
    bool fits =
        kept.read == ReadResult::Ok && kept.split == SplitResult::Ok && 2 * kept.count <= 999;
    if (fits && (result.split != SplitResult::Ok || count != 2 * kept.count)) std::abort();
    if (fits && result.save == PakResult::Ok &&
        (firstLevels[1] != kept.count || archive.bytes.size() < 12 ||
         std::memcmp(archive.bytes.data(), "PACK", 4) != 0))
        std::abort();
    DestroySegmentTable(segments, count);
}

// Converts the bytes from memory with the levels kept; a failure must leave
// count 0 and nothing kept. The kept levels are written into an archive in
// memory, which is checked (and for some inputs saved to a file as well);
// kept receives what each step gave.
void ConvertKept(const uint8_t* data, size_t size, KeptOutcome* kept) {
    SegmentTable* segments = CreateSegmentTable();
    if (!segments) std::abort();
    InStream input;
    OpenInMemory(&input, data, size);
    DemoRecord* demo = (DemoRecord*)&input;  // anything but null: a failure must leave null
    ArchiveTarget target;
    target.keep = &demo;
    int count = -1;
    OnePassResult result;
    ConvertDemoStream(&input, &target, segments, &count, nullptr, nullptr, &result);
    CloseIn(&input);
    kept->read = result.read;
    kept->split = result.split;
    if (result.save != PakResult::Ok) std::abort();  // nothing is saved when the levels are kept
    if (result.read != ReadResult::Ok || result.split != SplitResult::Ok) {
        if (count != 0 || demo) std::abort();
        if (result.read != ReadResult::Ok) kept->failOffset = result.failOffset;
        DestroySegmentTable(segments, 0);
        return;
    }
    if (!demo) std::abort();
    kept->count = count;
    kept->texts = LevelTexts(segments, count);

    MemoryArchive archive;
    OutStream stream;
    archive.stream = &stream;
    if (!OpenOutSink(&stream, MemorySink, &archive, 4096)) std::abort();
    PakResult written = WritePakStream(segments, &stream, count);
    bool closed = CloseOut(&stream);
    if (written == PakResult::Ok && closed) {
        CheckArchive(archive.bytes, count,
                     HoldsCutText(data, size) || MayChangeProtocol(data, size));
        // The file path costs a file system round trip: take it for a
        // sixteenth of the inputs, picked by their last byte (never one read
        // from a file, whose file it would remove with the folder).
        if (size > 0 && (data[size - 1] & 15) == 0)
            CheckFileArchive(segments, count, archive.bytes);
    } else if (written != PakResult::Inconsistent) {
        std::abort();  // a memory sink never fails, so only bad data may stop the writer
    }
    kept->save = closed ? written : PakResult::WriteFailed;
    kept->archive = std::move(archive.bytes);

    DestroySegmentTable(segments, count);
    DestroyDemo(demo);
}

// True when one of the first three messages of a block of the demo is a
// server-info, which starts a level.
bool HasLevel(DemoRecord* demo) {
    for (DemoBlock* block = demo->firstBlock; block; block = block->next) {
        DemoMessage* first = nullptr;
        if (BlockMessages(demo->pool, block, &first) != ReadResult::Ok) continue;
        const DemoMessage* m = first;
        for (int i = 0; m && i < 3; i++, m = m->next)
            if (m->code == kSvcServerInfo) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DemoRecord* demo = nullptr;
    int64_t failOffset = -1;
    ReadResult read = ReadDemoBytes(data, size, &demo, &failOffset);
    // The file paths cost a file system round trip and threads: take them
    // for one input in 32, picked by its last byte.
    bool throughFile = size > 0 && (data[size - 1] & 31) == 1;
    std::filesystem::path file;
    if (throughFile) {
        file = WriteInputFile(data, size);
        CheckFileRead(file, read, failOffset, demo);
    }
    // A demo that reads but holds no level start fails the conversion.
    ReadResult converted = read == ReadResult::Ok && !HasLevel(demo) ? ReadResult::NoLevel : read;
    if (read == ReadResult::Ok) DestroyDemo(demo);
    KeptOutcome kept;
    ConvertKept(data, size, &kept);
    if (kept.read != converted || (read != ReadResult::Ok && kept.failOffset != failOffset))
        std::abort();
    CheckStreamed(data, size, true, kept);
    CheckStreamed(data, size, false, kept);
    CheckSalvaged(data, size, kept);
    if (throughFile) {
        CheckTwoInARow(data, size, kept);
        CheckOnePass(file, kept);
        std::error_code ignored;
        std::filesystem::remove_all(FuzzFolder(), ignored);
    }
    return 0;
}
