// Level tables and JSON listings of the command-line tool.

#include "level_report.h"

#include <cstdio>

// A text byte string as UTF-8, each byte taken as the code point of its value.
std::string BytesAsUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The code point of the UTF-8 sequence at text[*at], moving *at past it; -1
// for a byte that starts no valid sequence (overlong forms, surrogates and
// values past U+10FFFF included), *at then moved past that byte alone.
static long NextCodePoint(const std::string& text, size_t* at) {
    unsigned char lead = (unsigned char)text[*at];
    int length = lead < 0x80                    ? 1
                 : lead >= 0xC2 && lead <= 0xDF ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
    long code = length == 1   ? lead
                : length == 2 ? lead & 0x1F
                : length == 3 ? lead & 0x0F
                              : lead & 0x07;
    bool valid = length > 0 && *at + length <= text.size();
    for (int i = 1; valid && i < length; i++) {
        unsigned char next = (unsigned char)text[*at + i];
        valid = (next & 0xC0) == 0x80;
        code = code << 6 | (next & 0x3F);
    }
    const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid =
        valid && code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    *at += valid ? (size_t)length : 1;
    return valid ? code : -1;
}

// A UTF-8 text for a line the user reads on a terminal: control characters
// (U+0000 to U+001F, U+007F to U+009F) and bytes that are no UTF-8 show as
// \xNN, so that a name cannot move the cursor or change the terminal's state
// and every byte stays visible.
std::string Shown(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t start = at;
        long code = NextCodePoint(text, &at);
        if (code < 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x",
                          (unsigned)(code < 0 ? (unsigned char)text[start] : code));
            out += escape;
        } else {
            out.append(text, start, at - start);
        }
    }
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

// The level table: one row per level with map, demo name, time ("-"),
// length ("-"), finish ("-"), kills and secrets ("-"), and the demo file
// when withFile is set; then the total of the finished levels.
std::string LevelTable(const std::vector<LevelRow>& rows, bool withFile) {
    constexpr int kColumns = 8;
    const int columns = withFile ? kColumns : kColumns - 1;
    std::vector<std::string> cells[kColumns] = {{"Map"},    {"Demo name"}, {"Time"},    {"Length"},
                                                {"Finish"}, {"Kills"},     {"Secrets"}, {"File"}};
    for (const LevelRow& row : rows) {
        cells[0].push_back(Shown(BytesAsUtf8(row.map)));
        cells[1].push_back(Shown(BytesAsUtf8(row.demo)));
        cells[2].push_back(row.hasTime ? Shown(BytesAsUtf8(row.time)) : "-");
        cells[3].push_back(LengthText(row.length));
        cells[4].push_back(FinishText(row.finish));
        cells[5].push_back(CountText(row.kills, row.totalKills));
        cells[6].push_back(CountText(row.secrets, row.totalSecrets));
        cells[7].push_back(Shown(row.file));
    }
    size_t widths[kColumns] = {};
    for (int c = 0; c < columns - 1; c++)
        for (const std::string& cell : cells[c])
            if (Width(cell) > widths[c]) widths[c] = Width(cell);
    // The total line, under any level: its label may take the map column's
    // gap but one blank.
    LevelTotal total = TotalOfLevels(rows);
    const std::string totalCells[kColumns] = {"Total",
                                              LevelCountText(total.levels),
                                              "",
                                              "",
                                              FinishText(total.finish),
                                              CountText(total.kills, total.totalKills),
                                              CountText(total.secrets, total.totalSecrets),
                                              ""};
    if (!rows.empty()) {
        if (widths[0] + 1 < Width(totalCells[0])) widths[0] = Width(totalCells[0]) - 1;
        for (int c = 1; c < columns - 1; c++)
            if (Width(totalCells[c]) > widths[c]) widths[c] = Width(totalCells[c]);
    }
    std::string out;
    for (size_t r = 0; r < cells[0].size(); r++) {
        for (int c = 0; c < columns - 1; c++) AppendPadded(&out, cells[c][r], widths[c] + 2);
        out += cells[columns - 1][r];
        out += '\n';
    }
    if (rows.empty()) return out;
    std::string line;
    for (int c = 0; c < columns; c++) AppendPadded(&line, totalCells[c], widths[c] + 2);
    line.erase(line.find_last_not_of(' ') + 1);
    return out + line + '\n';
}

// A JSON string literal for a text: each byte of a text from a demo
// (fromDemo) becomes the code point of its value; a UTF-8 text keeps its
// characters, each byte that is no UTF-8 becoming U+FFFD. Quotes,
// backslashes and control characters are escaped.
static std::string JsonString(const std::string& text, bool fromDemo) {
    const std::string utf8 = fromDemo ? BytesAsUtf8(text) : text;
    std::string out = "\"";
    for (size_t at = 0; at < utf8.size();) {
        size_t start = at;
        long code = NextCodePoint(utf8, &at);
        if (code == '"' || code == '\\') {
            out += '\\';
            out += (char)code;
        } else if (code >= 0 && (code < 0x20 || code == 0x7F)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04lx", code);
            out += escape;
        } else if (code < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(utf8, start, at - start);
        }
    }
    return out + "\"";
}

// The level list as a JSON array of {"map", "demo", "time", "length"}
// objects, then "finish", the counts and "player", and "file" when
// withFile is set, and "dropped" (what --plain drops, by kind) when
// withDropped is set.
std::string LevelJson(const std::vector<LevelRow>& rows, bool withFile, bool withDropped) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const LevelRow& row = rows[i];
        out += i ? ",\n  " : "\n  ";
        out += "{\"map\": " + JsonString(row.map, true);
        out += ", \"demo\": " + JsonString(row.demo, true);
        out += ", \"time\": " + (row.hasTime ? JsonString(row.time, true) : std::string("null"));
        out += ", \"length\": " + LengthJson(row.length);
        out += ", \"finish\": " + FinishJson(row.finish);
        const std::optional<int>* counts[4] = {&row.kills, &row.totalKills, &row.secrets,
                                               &row.totalSecrets};
        const char* keys[4] = {"kills", "total_kills", "secrets", "total_secrets"};
        for (int k = 0; k < 4; k++)
            out += ", \"" + std::string(keys[k]) +
                   "\": " + (*counts[k] ? std::to_string(**counts[k]) : std::string("null"));
        out +=
            ", \"player\": " + (row.player ? JsonString(*row.player, true) : std::string("null"));
        if (withFile) out += ", \"file\": " + JsonString(row.file, false);
        if (withDropped) {
            out += ", \"dropped\": {";
            for (size_t k = 0; k < row.dropped.size(); k++)
                out += (k ? ", \"" : "\"") + row.dropped[k].first +
                       "\": " + std::to_string(row.dropped[k].second);
            out += "}";
        }
        out += "}";
    }
    out += rows.empty() ? "]\n" : "\n]\n";
    return out;
}
