// Helpers shared by the tests.

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

fs::path RepoDir() {
    return fs::path(QUORLAN_REPO_DIR);
}

fs::path RealDemo(const std::string& name) {
    return RepoDir() / ".." / "shared" / "data" / name;
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // A bare file name has an empty parent path, which names no folder to create, so the call is
    // skipped for it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

TempDir::TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("quorlan-test-" + std::to_string(random()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Folders made read-only by a test must become writable to be removed.
    for (auto& entry : fs::recursive_directory_iterator(path_, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator visits only what lies below path_, so the folder itself needs its own
    // permission change before remove_all can delete its entries.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::vector<uint8_t> TextPayload(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Works in two passes: the first sums the sizes, so that one run from the record's pool can hold
// all messages and their payload bytes; the second fills them in. The block is linked at the tail,
// so blocks keep the order of the calls.
DemoBlock* AppendBlock(DemoRecord* record, std::initializer_list<MessageSpec> messages) {
    size_t payloadBytes = 0;
    uint32_t length = 0;
    for (const MessageSpec& m : messages) {
        payloadBytes += m.payload.size();
        // The extra 1 is the message's code byte: payloads of 4 and 0 bytes give payloadBytes 4
        // but length 6.
        length += (uint32_t)m.payload.size() + 1;
    }
    DemoBlock* block = NewBlock(record->pool);
    uint8_t* payloads = nullptr;
    DemoMessage* run = NewMessageRun(record->pool, messages.size(), payloadBytes, &payloads);
    DemoMessage* to = run;
    for (const MessageSpec& m : messages) {
        to->code = (int16_t)m.code;
        // The field has 16 bits, so a payload may hold at most 65535 bytes.
        to->length = (uint16_t)m.payload.size();
        if (!m.payload.empty()) {
            std::copy(m.payload.begin(), m.payload.end(), payloads);
            to->payload = payloads;
            payloads += m.payload.size();
        }
        // The messages lie side by side in the run, so stepping the pointer is enough; the next
        // links that MessageFieldsOf follows are not set here.
        to++;
    }
    block->length = length;
    block->firstMessage = messages.size() ? run : nullptr;
    DemoBlock* last = record->firstBlock;
    while (last && last->next) last = last->next;
    if (last) {
        last->next = block;
        block->prev = last;
    } else {
        record->firstBlock = block;
    }
    return block;
}

std::vector<MessageFields> MessageFieldsOf(const DemoBlock* block) {
    std::vector<MessageFields> messages;
    if (!block->firstMessage && block->fileBytes) {
        // Each message takes at least its code byte, so the block's length bounds the number of
        // messages; the resize below trims the list to those found.
        std::vector<MessageFields> fields(block->length);
        DemoProtocol protocol = UnpackProtocol(block->protocol);
        BlockSurvey survey{};
        SurveyBlock(&protocol, block->fileBytes, block->length, fields.data(), &survey);
        fields.resize(survey.messages);
        return fields;
    }
    for (const DemoMessage* m = block->firstMessage; m; m = m->next)
        messages.push_back(MessageFields{(const uint8_t*)m->payload, m->length, m->code});
    return messages;
}

std::vector<int> MessageCodes(const DemoBlock* block) {
    std::vector<int> codes;
    for (const MessageFields& m : MessageFieldsOf(block)) codes.push_back(m.code);
    return codes;
}

int BlockCount(const DemoRecord* record) {
    int n = 0;
    for (const DemoBlock* b = record->firstBlock; b; b = b->next) n++;
    return n;
}

// Sink that appends to a byte vector.
static size_t VectorSink(void* context, const uint8_t* data, size_t size) {
    auto* out = (std::vector<uint8_t>*)context;
    out->insert(out->end(), data, data + size);
    return size;
}

std::vector<uint8_t> WriteToMemory(const DemoRecord* record, WriteDemoResult* result) {
    std::vector<uint8_t> bytes;
    OutStream stream;
    OpenOutSink(&stream, VectorSink, &bytes, 4096);
    WriteDemoResult written = WriteDemo(record, &stream);
    // The stream holds a pointer to the local vector, so it is closed before the vector is
    // returned.
    CloseOut(&stream);
    if (result) *result = written;
    return bytes;
}

KeptConversion::~KeptConversion() {
    // count is still -1 when no conversion has set it; the table is then destroyed with a count of
    // 0.
    DestroySegmentTable(table, count > 0 ? count : 0);
    if (kept) DestroyDemo(kept);
}

std::vector<std::string> KeptConversion::DemoNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) names.push_back(table->entries[i].demoName);
    return names;
}

void ConvertKeeping(const std::vector<uint8_t>& demo, KeptConversion* out) {
    InStream stream;
    OpenInMemory(&stream, demo.data(), demo.size());
    ArchiveTarget target;
    // The kept record lands in out, whose destructor destroys it.
    target.keep = &out->kept;
    ConvertDemoStream(&stream, &target, out->table, &out->count, nullptr, nullptr, &out->result);
    CloseIn(&stream);
}

void ConvertKeeping(const DemoRecord* record, KeptConversion* out) {
    WriteDemoResult written = WriteDemoResult::Inconsistent;
    std::vector<uint8_t> bytes = WriteToMemory(record, &written);
    // A failed expectation does not stop the function: the test is marked failed and whatever
    // bytes were written are still converted.
    EXPECT_EQ(written, WriteDemoResult::Ok) << "the hand-built record does not write";
    ConvertKeeping(bytes, out);
}

int RunCommand(const std::string& command) {
    int status = std::system(command.c_str());
    // A shell that could not be started or was ended by a signal gives -1, while a command the
    // shell cannot find still counts as an exit, with status 127.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string CommandOutput(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Output is read to its end first, since closing the pipe early could end a command that is
    // still writing; pclose then waits for it and returns its raw wait status.
    int raw = pclose(pipe);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Stores the bytes at the stream's position in the archive's memory.
size_t MemorySink(void* context, const uint8_t* data, size_t size) {
    MemoryArchive* archive = (MemoryArchive*)context;
    // The stream must be set before the first write, as its flushed count is the offset to store
    // at. With 100 bytes stored and flushed back at 0, a 12-byte header overwrites bytes 0 to 11
    // and the size stays 100.
    size_t at = (size_t)archive->stream->flushed;
    if (archive->bytes.size() < at + size) archive->bytes.resize(at + size);
    std::copy(data, data + size, archive->bytes.begin() + (ptrdiff_t)at);
    return size;
}

// Without the cast, the inner << would choose this same overload and recurse without end; the same
// holds for the three below.
std::ostream& operator<<(std::ostream& out, ReadResult result) {
    return out << (int)result;
}

std::ostream& operator<<(std::ostream& out, SplitResult result) {
    return out << (int)result;
}

std::ostream& operator<<(std::ostream& out, PakResult result) {
    return out << (int)result;
}

std::ostream& operator<<(std::ostream& out, WriteDemoResult result) {
    return out << (int)result;
}
