// demogen: writes synthetic Quake demos for tests, the sample and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "demo_builder.h"

namespace {

// Prints how to call the program; returns the usage exit code.
int Usage() {
    std::fputs(
        "usage: demogen sample OUT.dem\n"
        "       demogen blocks OUT.dem N\n"
        "       demogen stitch OUT.dem TARGET_MB IN.dem [IN.dem...]\n"
        "       demogen [--cdtrack LINE] levels OUT.dem MAP [MAP...]\n"
        "       demogen [--cdtrack LINE] protocols OUT.dem LEVEL [LEVEL...]\n"
        "       demogen fte OUT.dem TARGET_MB [every|plain]\n"
        "       demogen onelevel OUT.dem TARGET_MB IN.dem [prints]\n"
        "LINE is the demo's first line, the CD track forced when recording (default\n"
        "-1: none).\n"
        "TARGET_MB is in mebibytes (1048576 bytes) and may have a fraction.\n"
        "LEVEL is [FTE2[/EXT]:|FTEX[/EXT]:]PROTOCOL[/FLAGS][+x]: the level's protocol\n"
        "number, its 999 flags (decimal or 0x hex), +x for frames using every\n"
        "extension the protocol reads, and an FTE extension marker with its flags\n"
        "(EXT, default 0) before the protocol number.\n"
        "fte writes levels as vkQuake records them in play (FTE2 0x28, 999 flags\n"
        "0x12, 3000 frames each) until the demo reaches TARGET_MB; every: the\n"
        "frames use every FTE message and delta field; plain: the same levels\n"
        "in protocol 15, without FTE's extensions.\n"
        "onelevel makes one level of IN.dem's first half and its second half\n"
        "repeated, or with prints, blocks of 3,995 empty prints each.\n"
        "The levels go through e1m1, e1m2, e1m3, e1m4 in turn; it prints the numbers\n"
        "of blocks and messages written.\n",
        stderr);
    // A wrong call gives 2, while a failed write or a failed stitch gives 1, so a calling script
    // can tell the two apart.
    return 2;
}

// Writes bytes to path; reports a failure on stderr.
int WriteOut(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A stream that failed to open, write or flush stays failed, so this one check after close()
    // covers all three. Checking before close() would miss bytes still buffered.
    if (!out) {
        std::fprintf(stderr, "demogen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

// Parses a whole non-negative decimal number; false on anything else.
bool ParseCount(const std::string& text, long& value) {
    // Nine digits at most keeps the value to 999999999, which fits a 32-bit long and the cast to
    // int that main makes later.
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
    // The end pointer must have reached the terminator, so "5x" is refused. The comparisons also
    // refuse NaN and infinity, and the upper bound of 2^40 bytes keeps the callers' conversion to
    // uint64_t in range.
    return !text.empty() && end && *end == '\0' && value > 0 && value <= 1024.0 * 1024.0;
}

// Parses a whole 32-bit number, decimal or 0x hex; false on anything else.
bool ParseWord(const std::string& text, uint32_t& value) {
    // strtoull would accept a sign and wrap a negative number round to a large positive one, so
    // signs are turned away first.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // A number too large even for strtoull comes back as its maximum, which the 32-bit limit
    // refuses as well.
    if (!end || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// Parses one LEVEL of "demogen protocols" into the level's options.
bool ParseProtocolLevel(std::string text, LevelOptions& level) {
    // The suffix comes off first because the number parsing below must consume its whole text.
    // "FTE2/0x28:999/0x12+x" goes on as "FTE2/0x28:999/0x12".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "+x") == 0) {
        level.extensions = true;
        text.resize(text.size() - 2);
    }
    for (const auto& [name, marker] : {std::pair<const char*, uint32_t>{"FTE2", kMarkerFte2},
                                       std::pair<const char*, uint32_t>{"FTEX", kMarkerFtex}}) {
        // Looked up anew in each pass, since a matched prefix is erased from text below.
        const size_t colon = text.find(':');
        if (text.rfind(name, 0) != 0 || colon == std::string::npos) continue;
        uint32_t extensions = 0;
        // Both names have four characters, so a colon at index 4 means no flags were given and
        // they stay 0. Otherwise index 4 must be the slash: in "FTE2/0x28:999" the colon is at 9,
        // and the four characters from index 5 give 0x28.
        if (colon > 4 && (text[4] != '/' || !ParseWord(text.substr(5, colon - 5), extensions)))
            return false;
        level.serverInfoPrefix = {marker, extensions};
        text.erase(0, colon + 1);
    }
    // What is left is PROTOCOL[/FLAGS]. Without a slash, substr(0, npos) takes the whole text as
    // the number and the level's flags keep their default; a slash with nothing after it is
    // refused, as ParseWord fails on empty text.
    const size_t slash = text.find('/');
    uint32_t number = 0;
    if (!ParseWord(text.substr(0, slash), number)) return false;
    level.protocol.number = static_cast<int32_t>(number);
    return slash == std::string::npos || ParseWord(text.substr(slash + 1), level.protocol.flags);
}

// demogen protocols OUT LEVEL..., the demo's first line cdTrack.
int RunProtocols(const std::vector<std::string>& args, const std::string& cdTrack) {
    static const char* const kMaps[] = {"e1m1", "e1m2", "e1m3", "e1m4"};
    std::vector<LevelOptions> levels;
    for (size_t i = 3; i < args.size(); ++i) {
        LevelOptions level;
        // The first LEVEL is args[3], so i - 3 counts levels from 0, and a fifth level starts
        // again at e1m1.
        level.map = kMaps[(i - 3) % 4];
        level.announcedTime = StitchedLevelTime(static_cast<int>(i - 3));
        // Every LEVEL is parsed before the output is opened, so a bad one leaves an existing OUT
        // file as it was.
        if (!ParseProtocolLevel(args[i], level)) return Usage();
        levels.push_back(level);
    }
    const DemoBuilder demo = BuildOneGoDemo(levels, nullptr, nullptr, cdTrack);
    if (WriteOut(args[2], demo.Bytes()) != 0) return 1;
    std::printf("%s: %zu blocks, %zu messages\n", args[2].c_str(), demo.BlockCount(),
                demo.MessageCount());
    return 0;
}

// demogen fte OUT TARGET_MB [every|plain]: levels recorded as vkQuake
// records them in play, each built on its own and appended, until the file
// reaches the target size. every: their frames use every FTE message and
// delta field at random; plain: the same levels without FTE's extensions,
// in protocol 15.
int RunFte(const std::vector<std::string>& args) {
    double megabytes = 0;
    if (args.size() < 4 || args.size() > 5 || !ParseMegabytes(args[3], megabytes)) return Usage();
    const std::string kind = args.size() == 5 ? args[4] : "";
    if (kind != "" && kind != "every" && kind != "plain") return Usage();
    const bool fte = kind != "plain";
    // A fraction of a byte is dropped; 0.5 gives 524288 bytes.
    const uint64_t target = static_cast<uint64_t>(megabytes * 1048576.0);
    static const char* const kMaps[] = {"e1m1", "e1m2", "e1m3", "e1m4", "e1m5", "e1m6"};
    std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    int levels = 0;
    // The level that sets last is still written and counted, so at least one level comes out and
    // levels holds their number after the loop.
    for (bool last = false; !last; ++levels) {
        // Fresh options for each level, so the ending chosen for the previous one does not carry
        // over.
        LevelOptions level;
        level.map = kMaps[levels % 6];
        // Two and a half minutes of play at 20 frames a second.
        level.frames = 3000;
        if (fte) {
            level.protocol = {kRmqProtocol, 0x12};
            level.serverInfoPrefix = {kMarkerFte2, kFteReplacementDeltas | kFtePredInfo};
        } else {
            level.protocol = {15, 0};
        }
        level.extensions = kind == "every";
        level.announcedTime = StitchedLevelTime(levels);
        // Built with the default ending first, because whether this is the last level depends on
        // its size. If it is not, the level is built again below with the reconnect ending.
        std::vector<uint8_t> bytes = MakeOneGoDemo({level});
        // Each level's own demo: its first line goes for every level but the
        // first, and its closing block is a reconnect until the target is met.
        size_t from = levels == 0 ? 0 : 3;
        // Index 998 is the 999th level, where the run ends even if the target is not met.
        last = written + bytes.size() >= target || levels == 998;
        if (!last) {
            level.endWithDisconnect = false;
            level.endWithReconnect = true;
            bytes = MakeOneGoDemo({level});
        }
        if (levels > 0 && fte) {
            // The lone "cmd pext" block belongs to the recording's start only.
            const size_t first = 16 + 1 + sizeof("cmd pext\n");
            from = 3 + first;
        }
        out.write(reinterpret_cast<const char*>(bytes.data() + from),
                  static_cast<std::streamsize>(bytes.size() - from));
        written += bytes.size() - from;
    }
    out.close();
    // A write that fails in any pass leaves the stream failed, so it is reported here, once the
    // loop has run through.
    if (!out) {
        std::fprintf(stderr, "demogen: cannot write %s\n", args[2].c_str());
        return 1;
    }
    std::printf("%s: %llu bytes, %d levels\n", args[2].c_str(),
                static_cast<unsigned long long>(written), levels);
    return 0;
}

// demogen onelevel OUT TARGET_MB IN [prints]
int RunOneLevel(const std::vector<std::string>& args) {
    double megabytes = 0;
    if (args.size() < 5 || args.size() > 6 || !ParseMegabytes(args[3], megabytes)) return Usage();
    if (args.size() == 6 && args[5] != "prints") return Usage();
    const uint64_t target = static_cast<uint64_t>(megabytes * 1048576.0);
    // The check above lets only "prints" through as a sixth argument, so the count alone tells
    // whether it was given.
    StitchResult result = StitchOneLevel(args[4], target, args[2], args.size() == 6);
    if (!result.ok) {
        std::fprintf(stderr, "demogen: %s\n", result.error.c_str());
        return 1;
    }
    std::printf("%s: %llu bytes, %d levels\n", args[2].c_str(),
                static_cast<unsigned long long>(result.bytesWritten), result.levels);
    return 0;
}

// demogen stitch OUT TARGET_MB IN...
int RunStitch(const std::vector<std::string>& args) {
    double megabytes = 0;
    if (args.size() < 5 || !ParseMegabytes(args[3], megabytes)) return Usage();
    // The size check above guarantees at least one input here.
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
    std::vector<std::string> args(argv, argv + argc);
    std::string cdTrack = "-1";
    if (args.size() >= 3 && args[1] == "--cdtrack") {
        cdTrack = args[2];
        // Removing the option and its value puts the command back at args[1] and OUT at args[2],
        // the places that the code below and the Run functions index. This has to come before the
        // references to them are taken.
        args.erase(args.begin() + 1, args.begin() + 3);
        const bool levelsOnly = args.size() >= 2 && (args[1] == "levels" || args[1] == "protocols");
        // The value becomes the demo's first line, which ends at a newline, so one inside it would
        // push the rest into the block data. Commands that take no track refuse the option instead
        // of ignoring it.
        if (!levelsOnly || cdTrack.find('\n') != std::string::npos) return Usage();
    }
    if (args.size() < 3) return Usage();
    const std::string& command = args[1];
    const std::string& out = args[2];

    // A known command with a wrong number of arguments matches none of these tests and ends at the
    // Usage() call at the bottom.
    if (command == "sample" && args.size() == 3)
        return WriteOut(out, MakeOneGoDemo(SampleLevels()));
    if (command == "blocks" && args.size() == 4) {
        long count = 0;
        if (!ParseCount(args[3], count)) return Usage();
        return WriteOut(out, MakeFrameBlocksDemo(static_cast<int>(count)));
    }
    if (command == "levels" && args.size() >= 4) {
        const std::vector<std::string> maps(args.begin() + 3, args.end());
        return WriteOut(out, MakeOneGoDemo(LevelsForMaps(maps), nullptr, nullptr, cdTrack));
    }
    if (command == "protocols" && args.size() >= 4) return RunProtocols(args, cdTrack);
    // These three check their own argument counts before they read args[3] and beyond, as only
    // three arguments are certain here.
    if (command == "stitch") return RunStitch(args);
    if (command == "fte") return RunFte(args);
    if (command == "onelevel") return RunOneLevel(args);
    return Usage();
}
