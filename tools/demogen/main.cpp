// demogen: writes synthetic Quake demos for tests, the sample and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "demo_builder.h"

namespace {

// Prints how to call the program; returns the usage exit code.
int Usage() {
    std::fputs(
        "usage: demogen sample OUT.dem\n"
        "       demogen blocks OUT.dem N\n"
        "       demogen stitch OUT.dem TARGET_MB IN.dem [IN.dem...]\n"
        "       demogen levels OUT.dem MAP [MAP...]\n"
        "TARGET_MB is in mebibytes (1048576 bytes) and may have a fraction.\n",
        stderr);
    return 2;
}

// Writes bytes to path; reports a failure on stderr.
int WriteOut(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "demogen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

// Parses a whole non-negative decimal number; false on anything else.
bool ParseCount(const std::string& text, long& value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

// Parses a positive size in mebibytes, fractions allowed.
bool ParseMegabytes(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && value > 0 && value <= 1024.0 * 1024.0;
}

// demogen stitch OUT TARGET_MB IN...
int RunStitch(const std::vector<std::string>& args) {
    double megabytes = 0;
    if (args.size() < 5 || !ParseMegabytes(args[3], megabytes)) return Usage();
    const std::vector<std::string> inputs(args.begin() + 4, args.end());
    const uint64_t target = static_cast<uint64_t>(megabytes * 1048576.0);
    StitchResult result = StitchRealLevels(inputs, target, args[2]);
    if (!result.ok) {
        std::fprintf(stderr, "demogen: %s\n", result.error.c_str());
        return 1;
    }
    std::printf("%s: %llu bytes, %d levels\n", args[2].c_str(),
                static_cast<unsigned long long>(result.bytesWritten), result.levels);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 3) return Usage();
    const std::string& command = args[1];
    const std::string& out = args[2];

    if (command == "sample" && args.size() == 3)
        return WriteOut(out, MakeOneGoDemo(SampleLevels()));
    if (command == "blocks" && args.size() == 4) {
        long count = 0;
        if (!ParseCount(args[3], count)) return Usage();
        return WriteOut(out, MakeFrameBlocksDemo(static_cast<int>(count)));
    }
    if (command == "levels" && args.size() >= 4) {
        const std::vector<std::string> maps(args.begin() + 3, args.end());
        return WriteOut(out, MakeOneGoDemo(LevelsForMaps(maps)));
    }
    if (command == "stitch") return RunStitch(args);
    return Usage();
}
