// demo_census: converts one demo the way the desktop program does (Open
// lists its levels and keeps only their rows; Save converts it again from
// the file into the archive) and reports the memory and time of each step.
//
//   demo_census DEMO ARCHIVE
//
// Prints one line of key=value pairs: the demo's size, its levels, the
// process's peak resident memory after the listing and after the save, and
// the seconds each took. bench/run-benchmark.sh turns these into
// docs/performance.md.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "quorlan.h"

// Seconds since start.
static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident memory so far, in bytes.
static long long PeakBytes() {
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? (long long)usage.ru_maxrss * 1024 : 0;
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
    DemoSource demo;
    demo.name = argv[1];
    demo.path = argv[1];

    // Open: the rows only.
    std::vector<LevelRow> rows;
    auto start = std::chrono::steady_clock::now();
    QuorlanResult listed = ListDemos({demo}, ConvertOptions{}, &rows);
    double listSeconds = Since(start);
    if (listed.code != kQuorlanOk) {
        std::fprintf(stderr, "%s\n", listed.message.c_str());
        return 1;
    }
    long long listPeak = PeakBytes();

    // Save: the demo converted again from its file into the archive.
    ConvertOptions save;
    save.archive = argv[2];
    start = std::chrono::steady_clock::now();
    QuorlanResult saved = ConvertDemos({demo}, save, nullptr);
    double saveSeconds = Since(start);
    if (saved.code != kQuorlanOk) {
        std::fprintf(stderr, "%s\n", saved.message.c_str());
        return 1;
    }
    std::printf(
        "demo_bytes=%ju levels=%zu list_peak_rss=%lld peak_rss=%lld list_s=%.3f save_s=%.3f\n",
        size, rows.size(), listPeak, PeakBytes(), listSeconds, saveSeconds);
    return 0;
}
