// The web page's way into the conversion: one call that converts the demos
// the page's worker holds, through the public API, reading them with the
// worker's reader and handing the archive, the level rows, the progress and
// the result back to it. The worker's side is web/convert.js, which sets
// Module.quorlanHost before the call.

#include <emscripten.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorlan.h"

// Reads up to size bytes of demo number demo at its current position into
// buffer; the count, 0 at the end, -1 on failure.
EM_JS(double, HostRead, (int demo, void* buffer, double size),
      { return Module.quorlanHost.read(demo, buffer, size); });

// Reads up to size bytes of demo number demo from offset into buffer, its
// position untouched; the count, 0 at the end, -1 on failure.
EM_JS(double, HostReadAt, (int demo, void* buffer, double size, double offset),
      { return Module.quorlanHost.readAt(demo, buffer, size, offset); });

// Hands size bytes of the archive, to go at offset; 0 when they cannot be taken.
EM_JS(int, HostWrite, (double offset, const void* bytes, double size),
      { return Module.quorlanHost.write(offset, bytes, size) ? 1 : 0; });

// Tells how many bytes of all the demos were read.
EM_JS(void, HostProgress, (double done, double total),
      { Module.quorlanHost.progress(done, total); });

// Hands one level row: its texts, each byte taken as the character of its
// value as the tool shows them, and its length as `list --json` gives it
// ("null" when none); then its finish, kills and secrets as the table shows
// them, and in `list --json`'s form: the finish, the four counts (a JSON
// number or "null"), and the player's name (its bytes; null when none);
// whether the level carries FTE's extensions, and whether it was rewritten
// in a plain protocol (then its protocol).
EM_JS(void, HostRow,
      (const char* file, const char* map, const char* demo, const char* time, const char* length,
       const char* lengthJson, const char* finish, const char* kills, const char* secrets,
       const char* finishJson, const char* killsJson, const char* totalKillsJson,
       const char* secretsJson, const char* totalSecretsJson, const char* player, int playerLength,
       int fte, int plain, int plainProtocol),
      {
          function bytes(place) {
              var text = "";
              for (var at = place; HEAPU8[at]; at++) text += String.fromCharCode(HEAPU8[at]);
              return text;
          }
          function counted(place, count) {
              var text = "";
              for (var at = place; at < place + count; at++)
                  text += String.fromCharCode(HEAPU8[at]);
              return text;
          }
          Module.quorlanHost.row({
              file : UTF8ToString(file),
              map : bytes(map),
              demo : bytes(demo),
              time : bytes(time),
              length : bytes(length),
              lengthJson : bytes(lengthJson),
              finish : bytes(finish),
              kills : bytes(kills),
              secrets : bytes(secrets),
              finishJson : bytes(finishJson),
              killsJson : bytes(killsJson),
              totalKillsJson : bytes(totalKillsJson),
              secretsJson : bytes(secretsJson),
              totalSecretsJson : bytes(totalSecretsJson),
              player : playerLength < 0 ? null : counted(player, playerLength),
              fte : fte != 0,
              plain : plain != 0,
              plainProtocol : plainProtocol
          });
      });

// Hands the run's total (TotalOfLevels) as the table's last row shows it,
// and its numbers: the count of finished levels, the sum of their finishes
// as `list --json` gives a finish, and the sums of their counts.
EM_JS(void, HostTotal,
      (const char* levelsText, const char* finish, const char* killsText, const char* secretsText,
       int levels, const char* finishJson, double kills, double totalKills, double secrets,
       double totalSecrets),
      {
          Module.quorlanHost.total({
              levelsText : UTF8ToString(levelsText),
              finish : UTF8ToString(finish),
              killsText : UTF8ToString(killsText),
              secretsText : UTF8ToString(secretsText),
              levels : levels,
              finishJson : UTF8ToString(finishJson),
              kills : kills,
              totalKills : totalKills,
              secrets : secrets,
              totalSecrets : totalSecrets
          });
      });

// Hands the result: its code, the tool's failure line and warning line, the
// file the failure names and the way out it offers (0 none, 1 salvage, 2 force).
EM_JS(void, HostResult,
      (int code, const char* message, const char* warning, const char* file, int hint), {
          Module.quorlanHost.result(code, UTF8ToString(message), UTF8ToString(warning),
                                    UTF8ToString(file), [ "none", "salvage", "force" ][hint]);
      });

// A demo source's reader: the worker's reader of demo number (intptr_t)context.
static long long ReadFromHost(void* buffer, size_t size, void* context) {
    return (long long)HostRead((int)(intptr_t)context, buffer, (double)size);
}

// A demo source's reader of any part: the worker's, of demo number
// (intptr_t)context. A level too large to hold is read again through it.
static long long ReadAtFromHost(void* buffer, size_t size, long long offset, void* context) {
    return (long long)HostReadAt((int)(intptr_t)context, buffer, (double)size, (double)offset);
}

// The archive sink: every write goes to the worker.
static bool WriteToHost(long long offset, const void* bytes, size_t size, void*) {
    return HostWrite((double)offset, bytes, (double)size) != 0;
}

// The progress over all demos goes to the worker.
static void ProgressToHost(long long done, long long total, void*) {
    HostProgress((double)done, (double)total);
}

// Converts count demos, named names[i] and sizes[i] bytes long, into an
// archive handed to the worker's sink, salvaging the levels of a damaged
// demo when salvage is set, every level ending as the last one does when
// alone is set, every level with FTE's extensions written in a plain
// protocol when plain is set. The rows and the result go to the worker; the
// result's code is returned too.
extern "C" EMSCRIPTEN_KEEPALIVE int QuorlanConvert(int count, const char* const* names,
                                                   const double* sizes, int salvage, int alone,
                                                   int plain) {
    std::vector<DemoSource> demos((size_t)count);
    for (int i = 0; i < count; i++) {
        demos[i].name = names[i];
        demos[i].read = ReadFromHost;
        demos[i].readAt = ReadAtFromHost;
        demos[i].readContext = (void*)(intptr_t)i;
        demos[i].size = (long long)sizes[i];
    }
    ArchiveSink sink{WriteToHost, nullptr};
    ConvertOptions options;
    options.sink = &sink;
    options.targetName = "pak0.pak";  // how a refused write of the archive names it
    options.salvage = salvage != 0;
    options.levelsAlone = alone != 0;
    options.plain = plain != 0;
    options.progress = ProgressToHost;
    std::vector<LevelRow> rows;
    QuorlanResult result = ConvertDemos(demos, options, &rows);
    for (const LevelRow& row : rows) {
        auto json = [](const std::optional<int>& count) {
            return count ? std::to_string(*count) : std::string("null");
        };
        HostRow(row.file.c_str(), row.map.c_str(), row.demo.c_str(),
                row.hasTime ? row.time.c_str() : "-", LengthText(row.length).c_str(),
                LengthJson(row.length).c_str(), FinishText(row.finish).c_str(),
                CountText(row.kills, row.totalKills).c_str(),
                CountText(row.secrets, row.totalSecrets).c_str(), FinishJson(row.finish).c_str(),
                json(row.kills).c_str(), json(row.totalKills).c_str(), json(row.secrets).c_str(),
                json(row.totalSecrets).c_str(), row.player ? row.player->data() : "",
                row.player ? (int)row.player->size() : -1, row.fte ? 1 : 0, row.plain ? 1 : 0,
                row.plainProtocol);
    }
    if (!rows.empty()) {
        LevelTotal total = TotalOfLevels(rows);
        HostTotal(LevelCountText(total.levels).c_str(), FinishText(total.finish).c_str(),
                  CountText(total.kills, total.totalKills).c_str(),
                  CountText(total.secrets, total.totalSecrets).c_str(), total.levels,
                  FinishJson(total.finish).c_str(), (double)total.kills, (double)total.totalKills,
                  (double)total.secrets, (double)total.totalSecrets);
    }
    HostResult(result.code, result.message.c_str(), result.warning.c_str(), result.file.c_str(),
               (int)result.hint);
    return result.code;
}

// The top of the memory the module has taken for its data, stack and heap:
// the most it has used so far, as its allocator never gives memory back.
extern "C" EMSCRIPTEN_KEEPALIVE double QuorlanMemoryTop() {
    return (double)(uintptr_t)sbrk(0);
}
