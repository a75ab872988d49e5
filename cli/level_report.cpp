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

// A UTF-8 text for the terminal: control characters become '?', so that a
// name cannot move the cursor or change the terminal's state.
static std::string Shown(std::string text) {
    for (char& c : text)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return text;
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
// characters.
static std::string JsonString(const std::string& text, bool fromDemo) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (fromDemo) {
            out += BytesAsUtf8(std::string(1, (char)c));
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// The level list as a JSON array of {"map", "demo", "time", "length"}
// objects, then "finish", the counts and "player", and "file" when
// withFile is set.
std::string LevelJson(const std::vector<LevelRow>& rows, bool withFile) {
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
        out += "}";
    }
    out += rows.empty() ? "]\n" : "\n]\n";
    return out;
}
