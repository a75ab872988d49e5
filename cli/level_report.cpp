// Level tables, JSON listings and failure texts of the command-line tool.

#include "level_report.h"

#include <cmath>
#include <cstdio>
#include <vector>

// A text byte string as UTF-8, each byte taken as the code point of its value.
std::string BytesAsUtf8(const char* text) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p < 0x80) {
            out += (char)*p;
        } else {
            out += (char)(0xC0 | (*p >> 6));
            out += (char)(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

// A text for the terminal: control characters become '?', so that a map
// name cannot move the cursor or change the terminal's state.
static std::string ShownText(const char* text) {
    if (!text) return "";
    std::string out = BytesAsUtf8(text);
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Number of characters (code points) in a UTF-8 text.
static size_t Width(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

// Appends text padded with blanks to width characters.
static void AppendPadded(std::string* out, const std::string& text, size_t width) {
    *out += text;
    out->append(width > Width(text) ? width - Width(text) : 0, ' ');
}

// A level's length as minutes, seconds and tenths ("1:23.5"), "-" when
// it has none.
std::string LengthText(const LevelSegment& segment) {
    if (!segment.hasLength) return "-";
    // Rounded to milliseconds first, as the JSON listing shows it, so both
    // agree on a length that lies halfway between two tenths.
    long long tenths = (std::llround((double)segment.length * 1000) + 50) / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths % 600 / 10,
                  tenths % 10);
    return text;
}

// The level table: one row per segment with map, demo name, time ("-") and
// length ("-").
std::string LevelTable(const SegmentTable* segments, int count) {
    constexpr int kColumns = 4;
    std::vector<std::string> rows[kColumns] = {{"Map"}, {"Demo name"}, {"Time"}, {"Length"}};
    for (int i = 0; i < count; i++) {
        const LevelSegment& s = segments->entries[i];
        rows[0].push_back(ShownText(s.mapName));
        rows[1].push_back(ShownText(s.demoName));
        rows[2].push_back(s.timeText ? ShownText(s.timeText) : "-");
        rows[3].push_back(LengthText(s));
    }
    size_t widths[kColumns - 1] = {};
    for (int c = 0; c < kColumns - 1; c++)
        for (const std::string& cell : rows[c])
            if (Width(cell) > widths[c]) widths[c] = Width(cell);
    std::string out;
    for (size_t r = 0; r < rows[0].size(); r++) {
        for (int c = 0; c < kColumns - 1; c++) AppendPadded(&out, rows[c][r], widths[c] + 2);
        out += rows[kColumns - 1][r];
        out += '\n';
    }
    return out;
}

// A JSON string literal for a text byte string.
static std::string JsonString(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            char one[2] = {(char)c, 0};
            out += BytesAsUtf8(one);
        }
    }
    return out + "\"";
}

// The level list as a JSON array of {"map", "demo", "time", "length"} objects.
std::string LevelJson(const SegmentTable* segments, int count) {
    std::string out = "[";
    for (int i = 0; i < count; i++) {
        const LevelSegment& s = segments->entries[i];
        out += i ? ",\n  " : "\n  ";
        out += "{\"map\": " + JsonString(s.mapName ? s.mapName : "");
        out += ", \"demo\": " + JsonString(s.demoName ? s.demoName : "");
        out += ", \"time\": " + (s.timeText ? JsonString(s.timeText) : std::string("null"));
        char length[32] = "null";
        if (s.hasLength) std::snprintf(length, sizeof length, "%.3f", (double)s.length);
        out += ", \"length\": " + std::string(length);
        out += "}";
    }
    out += count ? "\n]\n" : "]\n";
    return out;
}

// Names a protocol the reader refused.
static std::string UnsupportedProtocolReason(const DemoProtocol& protocol) {
    const std::string supported = "(15, 666 and 999 are)";
    if (protocol.fte)
        return "protocol with FTE extensions is not supported " + supported +
               "; record without them (vkQuake: cl_nopext 1)";
    if (protocol.version == kProtocolRmq) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%08x", (unsigned)protocol.flags);
        return "protocol 999 with flags " + std::string(flags) + " is not supported " + supported;
    }
    return "protocol " + std::to_string(protocol.version) + " is not supported " + supported;
}

// What a user can act on for a failed read.
std::string ReadFailureReason(int result, int64_t failOffset, int64_t fileSize,
                              const std::string& systemReason, const DemoProtocol& protocol) {
    switch (result) {
        case kReadCannotOpen:
            return "cannot open: " + systemReason;
        case kReadBadCdTrack:
            if (fileSize == 0) return "not a demo: the file is empty";
            return "not a demo: malformed first line (expected a CD track number)";
        case kReadBadBlock:
            if (failOffset >= fileSize)
                return "truncated demo: the file ends inside a block (" + std::to_string(fileSize) +
                       " bytes read)";
            return "malformed block at byte offset " + std::to_string(failOffset);
        case kReadNoMemory:
            return "out of memory while reading the demo";
        case kReadFailed:
            return "cannot read: " + systemReason;
        case kReadUnsupportedProtocol:
            return UnsupportedProtocolReason(protocol);
    }
    return "cannot read the demo (result " + std::to_string(result) + ")";
}

// What salvaging a damaged demo kept.
std::string SalvageWarning(int64_t damagedAt, int64_t failOffset, int64_t fileSize, int levels,
                           const std::string& lastDemo) {
    std::string why = failOffset >= fileSize ? "the file ends inside a block" : "malformed block";
    std::string kept = levels == 1
                           ? "salvaged 1 level (" + lastDemo + "), ending at the damage"
                           : "salvaged " + std::to_string(levels) + " levels, the last one (" +
                                 lastDemo + ") ending at the damage";
    return "damaged at byte offset " + std::to_string(damagedAt) + " (" + why + "); " + kept;
}

// What a user can act on for a failed split.
std::string SplitFailureReason(int result) {
    switch (result) {
        case kSplitNoUniqueName:
            return "no unique demo name: more than 999 levels on one map";
        case kSplitTooManyLevels:
            return "too many levels: the archive holds at most " +
                   std::to_string(kSegmentTableSize);
        case kSplitNoMemory:
            return "out of memory while splitting the demo";
    }
    return "cannot split the demo (result " + std::to_string(result) + ")";
}

// What a user can act on for a failed save.
std::string SaveFailureReason(int result, const std::string& systemReason) {
    switch (result) {
        case kPakCannotOpen:
        case kPakWriteFailed:
            return "cannot write the archive: " + systemReason;
        case kPakNoMemory:
            return "out of memory while writing the archive";
        case kPakInconsistent:
            return "internal error: a level demo's data are inconsistent";
        case kPakTooLarge:
            return "cannot write the archive: it would exceed the 2 GiB a pack archive holds";
    }
    return "cannot write the archive (result " + std::to_string(result) + ")";
}
