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
    return segment.hasLength ? LengthText((double)segment.length) : "-";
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
