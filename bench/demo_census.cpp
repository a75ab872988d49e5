// demo_census: converts one demo the way the desktop program does (in one
// pass with every level kept, so that the whole demo is held, then the kept
// levels saved) and reports what its records take in memory and how long
// each step takes.
//
//   demo_census DEMO ARCHIVE
//
// Prints one line of key=value pairs: the demo's size, its levels, the
// blocks and messages the kept levels hold after rewriting, the bytes the
// demo's pool took from the system, the same pool with the record sizes of a
// 32-bit build, the process's peak resident memory, and the seconds spent
// converting (reading the demo and finding, naming and rewriting its levels,
// in one pass), writing the archive and giving the memory back, and the
// seconds it takes merely to get as many bytes as the pool from the system
// and write to each page once (what holding the records costs before any
// work is done on them). bench/run-benchmark.sh turns these into
// docs/performance.md.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "conversion.h"

// Sizes of the records in the 32-bit build (checked by demo_record.h there).
constexpr size_t kBlockSize32 = 36;
constexpr size_t kSegmentTableSize32 = kSegmentTableSize * 32;

// Seconds since start.
static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the blocks and messages of one block list.
static void CountList(const DemoBlock* first, size_t* blocks, size_t* messages) {
    for (const DemoBlock* b = first; b; b = b->next) {
        ++*blocks;
        if (!b->firstMessage && b->fileBytes) {
            DemoProtocol protocol = UnpackProtocol(b->protocol);
            BlockSurvey survey{};
            SurveyBlock(&protocol, b->fileBytes, b->length, nullptr, &survey);
            *messages += survey.messages;
        }
        for (const DemoMessage* m = b->firstMessage; m; m = m->next) ++*messages;
    }
}

// Seconds to take size bytes from the system in pool-sized chunks and write
// every page once, as the pool's first use of its memory does.
static double TouchSeconds(size_t size) {
    constexpr size_t kChunk = 1 << 20;
    size_t chunks = (size + kChunk - 1) / kChunk;
    void** taken = (void**)std::calloc(chunks ? chunks : 1, sizeof(void*));
    if (!taken) return -1;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < chunks; i++) {
        taken[i] = std::malloc(kChunk);
        if (taken[i]) std::memset(taken[i], 1, kChunk);
    }
    double seconds = Since(start);
    for (size_t i = 0; i < chunks; i++) std::free(taken[i]);
    std::free(taken);
    return seconds;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: demo_census DEMO ARCHIVE\n", stderr);
        return 2;
    }
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(argv[1], error);
    if (error) {
        std::fprintf(stderr, "demo_census: %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }

    SegmentTable* segments = CreateSegmentTable();
    InStream stream;
    if (!segments || !OpenInFile(&stream, argv[1])) {
        std::fprintf(stderr, "demo_census: %s: cannot open\n", argv[1]);
        return 1;
    }
    DemoRecord* demo = nullptr;
    ArchiveTarget keep;
    keep.keep = &demo;
    int count = 0;
    OnePassResult converted;
    auto start = std::chrono::steady_clock::now();
    ConvertDemoStream(&stream, &keep, segments, &count, nullptr, nullptr, &converted);
    double convertSeconds = Since(start);
    CloseIn(&stream);
    if (converted.read != kReadOk) {
        std::fprintf(stderr, "demo_census: %s: read failed (%d)\n", argv[1], converted.read);
        return 1;
    }
    if (converted.split != kSplitOk) {
        std::fprintf(stderr, "demo_census: %s: split failed (%d)\n", argv[1], converted.split);
        return 1;
    }

    start = std::chrono::steady_clock::now();
    int result = WritePak(segments, argv[2], count, &error);
    double writeSeconds = Since(start);
    if (result != kPakOk) {
        std::fprintf(stderr, "demo_census: %s: write failed (%d)\n", argv[2], result);
        return 1;
    }

    size_t blocks = 0, messages = 0;
    for (int i = 0; i < count; i++) CountList(segments->entries[i].firstBlock, &blocks, &messages);
    size_t pool = PoolBytesReserved(demo->pool);
    // The whole demo is still held here, so this is the process's peak.
    struct rusage usage;
    long peakKiB = getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : 0;
    // The 32-bit build differs only in the size of a block (pointers); the
    // message runs, payloads and chunk sizes are the same bytes there.
    size_t pool32 = pool - blocks * (sizeof(DemoBlock) - kBlockSize32);
    std::printf(
        "demo_bytes=%ju levels=%d blocks=%zu messages=%zu "
        "pool_bytes=%zu pool_bytes_32=%zu table_bytes=%zu table_bytes_32=%zu "
        "block_size=%zu block_size_32=%zu message_size=%zu "
        "peak_rss=%ld convert_s=%.3f write_s=%.3f ",
        size, count, blocks, messages, pool, pool32, sizeof(SegmentTable), kSegmentTableSize32,
        sizeof(DemoBlock), kBlockSize32, sizeof(DemoMessage), peakKiB * 1024, convertSeconds,
        writeSeconds);

    start = std::chrono::steady_clock::now();
    DestroySegmentTable(segments, count);
    DestroyDemo(demo);
    double freeSeconds = Since(start);
    std::printf("free_s=%.3f touch_s=%.3f\n", freeSeconds, TouchSeconds(pool));
    return 0;
}
