// Helpers shared by the tests: files, the real demos, hand-built records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "block_check.h"
#include "conversion.h"
#include "demo_format.h"
#include "demo_reader.h"
#include "demo_writer.h"
#include "level_splitter.h"
#include "level_stats.h"
#include "pak_writer.h"
#include "payload_rules.h"
#include "segment_rewriter.h"
#include "spilled_level.h"
#include "user_text.h"

// The results as their numbers, in failure messages.
std::ostream& operator<<(std::ostream& out, ReadResult result);
std::ostream& operator<<(std::ostream& out, SplitResult result);
std::ostream& operator<<(std::ostream& out, PakResult result);
std::ostream& operator<<(std::ostream& out, WriteDemoResult result);

namespace fs = std::filesystem;

// The repository's root folder.
fs::path RepoDir();

// A real demo from ../shared/data beside the repository.
fs::path RealDemo(const std::string& name);

// Whole contents of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const fs::path& path);

// Writes bytes to a file (creating folders as needed).
void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes);

// A fresh empty folder under the system's temporary folder, removed when the
// object goes.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

   private:
    fs::path path_;
};

// One message of a hand-built block: code and payload bytes.
struct MessageSpec {
    int code;
    std::vector<uint8_t> payload;
};

// Payload bytes of a text with its terminating zero.
std::vector<uint8_t> TextPayload(const std::string& text);

// Appends a block with these messages to the record (length = their sum).
DemoBlock* AppendBlock(DemoRecord* record, std::initializer_list<MessageSpec> messages);

// A block's messages in list order (code, payload, length): from its message
// records, or, for a block kept as its bytes with no records made yet, read
// from those bytes under the protocol the block was read by, making nothing.
std::vector<MessageFields> MessageFieldsOf(const DemoBlock* block);

// Codes of a block's messages in list order.
std::vector<int> MessageCodes(const DemoBlock* block);

// The protocol every demo is read under before its first server-info.
inline const DemoProtocol kProtocol15 = StartingProtocol();

// Number of blocks in a record's list.
int BlockCount(const DemoRecord* record);

// The record written as a demo stream into memory, with WriteDemo's result.
std::vector<uint8_t> WriteToMemory(const DemoRecord* record, WriteDemoResult* result = nullptr);

// An archive kept in memory: a sink that stores bytes at the stream's
// position, so that the header written after a rewind lands at the front.
struct MemoryArchive {
    std::vector<uint8_t> bytes;
    const OutStream* stream = nullptr;
};

// The sink function of a MemoryArchive, for OpenOutSink.
size_t MemorySink(void* context, const uint8_t* data, size_t size);

// A demo converted by the pipeline with its levels kept, as the desktop
// program converts: the table, the count, the pipeline's results and the
// record whose pool holds the kept levels' blocks (null after a failure).
// Everything is released with it.
struct KeptConversion {
    SegmentTable* table = CreateSegmentTable();
    int count = -1;
    OnePassResult result{};
    DemoRecord* kept = nullptr;
    KeptConversion() = default;
    KeptConversion(const KeptConversion&) = delete;
    KeptConversion& operator=(const KeptConversion&) = delete;
    ~KeptConversion();
    const LevelSegment& operator[](int i) const { return table->entries[i]; }
    // The demo names of the levels, in order.
    std::vector<std::string> DemoNames() const;
};

// Converts demo bytes held in memory with ConvertDemoStream, keeping the
// levels in out (a fresh KeptConversion).
void ConvertKeeping(const std::vector<uint8_t>& demo, KeptConversion* out);

// Writes a hand-built record as demo bytes and converts them so.
void ConvertKeeping(const DemoRecord* record, KeptConversion* out);

// Runs a shell command; its exit status (or -1 when it did not exit).
int RunCommand(const std::string& command);

// Runs a shell command and returns what it printed on standard output.
std::string CommandOutput(const std::string& command, int* status = nullptr);
