// The texts a user reads: why a conversion failed, and how long a level is.

#include "user_text.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "demo_format.h"
#include "demo_record.h"

// Longest level length shown; a longer span comes from a damaged demo.
constexpr double kLongestLength = 1000000;

// True for a length that is shown as itself.
static bool ShownLength(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds < kLongestLength;
}

// A level's length as minutes, seconds and tenths ("1:23.5"), "-" when it
// has none or it is absurd.
std::string LengthText(double seconds) {
    if (!ShownLength(seconds)) return "-";
    // Rounded to milliseconds first, as the JSON listing shows it, so both
    // agree on a length that lies halfway between two tenths.
    long long tenths = (std::llround(seconds * 1000) + 50) / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths % 600 / 10,
                  tenths % 10);
    return text;
}

// A level's length in seconds with three decimals, "null" when it has none
// or it is absurd.
std::string LengthJson(double seconds) {
    if (!ShownLength(seconds)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// A level's finish in whole milliseconds, the unit in which it is shown
// and summed.
static long long FinishMilliseconds(double seconds) {
    return std::llround(seconds * 1000);
}

// A level's finish as m:ss.mmm, "-" when it has none or it is absurd.
std::string FinishText(double seconds) {
    if (!ShownLength(seconds)) return "-";
    long long ms = FinishMilliseconds(seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", ms / 60000, ms % 60000 / 1000,
                  ms % 1000);
    return text;
}

// A level's finish in seconds with three decimals, "null" when it has none
// or it is absurd.
std::string FinishJson(double seconds) {
    if (!ShownLength(seconds)) return "null";
    long long ms = FinishMilliseconds(seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

// "N levels" ("1 level").
std::string LevelCountText(int levels) {
    return std::to_string(levels) + (levels == 1 ? " level" : " levels");
}

// "count/total", a missing one as "-"; "-" when both are missing.
std::string CountText(const std::optional<long long>& count,
                      const std::optional<long long>& total) {
    if (!count && !total) return "-";
    return (count ? std::to_string(*count) : "-") + "/" + (total ? std::to_string(*total) : "-");
}

// The finished levels' total: their finishes as shown, summed in
// milliseconds, and their counts.
LevelTotal TotalOfLevels(const std::vector<LevelRow>& rows) {
    LevelTotal total;
    long long ms = 0;
    for (const LevelRow& row : rows) {
        if (!ShownLength(row.finish)) continue;
        total.levels++;
        ms += FinishMilliseconds(row.finish);
        total.kills += row.kills.value_or(0);
        total.totalKills += row.totalKills.value_or(0);
        total.secrets += row.secrets.value_or(0);
        total.totalSecrets += row.totalSecrets.value_or(0);
    }
    total.finish = (double)ms / 1000;
    return total;
}

// The engine's names of codes 0..56 (null: undefined there).
static const char* const kCodeNames[57] = {
    "svc_bad",
    "svc_nop",
    "svc_disconnect",
    "svc_updatestat",
    "svc_version",
    "svc_setview",
    "svc_sound",
    "svc_time",
    "svc_print",
    "svc_stufftext",
    "svc_setangle",
    "svc_serverinfo",
    "svc_lightstyle",
    "svc_updatename",
    "svc_updatefrags",
    "svc_clientdata",
    "svc_stopsound",
    "svc_updatecolors",
    "svc_particle",
    "svc_damage",
    "svc_spawnstatic",
    "svc_spawnbinary",
    "svc_spawnbaseline",
    "svc_temp_entity",
    "svc_setpause",
    "svc_signonnum",
    "svc_centerprint",
    "svc_killedmonster",
    "svc_foundsecret",
    "svc_spawnstaticsound",
    "svc_intermission",
    "svc_finale",
    "svc_cdtrack",
    "svc_sellscreen",
    "svc_cutscene",
    nullptr,
    nullptr,
    "svc_skybox",
    nullptr,
    nullptr,
    "svc_bf",
    "svc_fog",
    "svc_spawnbaseline2",
    "svc_spawnstatic2",
    "svc_spawnstaticsound2",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "svc_achievement",
    nullptr,
    nullptr,
    nullptr,
    "svc_localsound",
};

// The engines' name of a code FTE's extensions add or change; null for the others.
static const char* FteCodeName(int code) {
    switch (code) {
        case 21:
            return "svcfte_spawnstatic2";
        case 51:
            return "svcdp_updatestatbyte";
        case 54:
            return "svcdp_precache";
        case 60:
            return "svcdp_trailparticles";
        case 61:
            return "svcdp_pointparticles";
        case 62:
            return "svcdp_pointparticles1";
        case 66:
            return "svcfte_spawnbaseline2";
        case 78:
            return "svcfte_updatestatstring";
        case 79:
            return "svcfte_updatestatfloat";
        case 83:
            return "svcfte_cgamepacket";
        case 84:
            return "svcfte_voicechat";
        case 85:
            return "svcfte_setangledelta";
        case 86:
            return "svcfte_updateentities";
    }
    return nullptr;
}

// A message code as a failure line names it: the engine's name, or the
// entity update and the number.
static std::string CodeName(bool fte, int code) {
    if (code >= 128) return "an entity update (code " + std::to_string(code) + ")";
    const char* name = fte ? FteCodeName(code) : nullptr;
    if (!name && code >= 0 && code < 57) name = kCodeNames[code];
    return name ? name : "code " + std::to_string(code);
}

// What made a block malformed, as a failure line says it.
std::string MalformedBlockReason(const DemoProtocol& protocol) {
    std::string value = std::to_string(protocol.faultValue);
    switch (protocol.fault) {
        case BlockFault::BlockLength:
            return "block length " + value + " (a block holds 1 to " +
                   std::to_string(kMaxBlockLength) + " bytes)";
        case BlockFault::UndefinedCode:
            return "undefined message code " + std::to_string(protocol.faultCode);
        case BlockFault::UndefinedTempEntity:
            return "svc_temp_entity of undefined type " + value;
        case BlockFault::RunsPast:
            return CodeName(protocol.fte, protocol.faultCode) + " runs past the block";
        case BlockFault::None:
            break;
    }
    return "";
}

// Names FTE content the reader refused.
static std::string FteRefusalReason(const DemoProtocol& protocol) {
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%X", (unsigned)protocol.refusedBits);
    std::string at = " at byte offset " + std::to_string(protocol.refusedAt) + " cannot be read";
    switch (protocol.refusal) {
        case kFteExtensionFlags:
            return "FTE extension flags " + std::string(bits) +
                   " are not supported (vkQuake's 0x2B are)";
        case kFteExtensionFlags1:
            return "FTEX extension flags " + std::string(bits) +
                   " are not supported (vkQuake's 0x40000000, CSQC, is)";
        case kFteCsqcData:
            return "CSQC data (code 83)" + at;
        case kFteDeltaBit31:
            return "an FTE entity delta with bit 31 set" + at;
        case kFteBoneData:
            return "FTE bone data with flags " + std::string(bits) + at;
        case kFteNotRefused:
            break;
    }
    return "";
}

// Names a protocol the reader refused.
static std::string UnsupportedProtocolReason(const DemoProtocol& protocol) {
    if (protocol.refusal != kFteNotRefused) return FteRefusalReason(protocol);
    const std::string supported = "(15, 666 and 999 are)";
    if (protocol.version == kProtocolRmq) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%08x", (unsigned)protocol.flags);
        return "protocol 999 with flags " + std::string(flags) + " is not supported " + supported;
    }
    return "protocol " + std::to_string(protocol.version) + " is not supported " + supported;
}

// What a user can act on for a failed read.
std::string ReadFailureReason(ReadResult result, int64_t failOffset, int64_t fileSize,
                              const std::string& systemReason, const DemoProtocol& protocol) {
    switch (result) {
        case ReadResult::CannotOpen:
            return "cannot open: " + systemReason;
        case ReadResult::BadCdTrack:
            if (fileSize == 0) return "not a demo: the file is empty";
            return "not a demo: malformed first line (expected a CD track number)";
        case ReadResult::BadBlock:
            if (failOffset >= fileSize)
                return "truncated demo: the file ends inside a block (" + std::to_string(fileSize) +
                       " bytes read)";
            if (protocol.fault != BlockFault::None)
                return "malformed block at byte offset " + std::to_string(failOffset) + ": " +
                       MalformedBlockReason(protocol);
            return "malformed block at byte offset " + std::to_string(failOffset);
        case ReadResult::NoMemory:
            return "out of memory while reading the demo";
        case ReadResult::Failed:
            return "cannot read: " + systemReason;
        case ReadResult::UnsupportedProtocol:
            return UnsupportedProtocolReason(protocol);
        case ReadResult::NoLevel:
            return "no level found (no server-info block)";
        case ReadResult::Ok:
            break;
    }
    return "cannot read the demo (result " + std::to_string((int)result) + ")";
}

// What salvaging a damaged demo kept.
std::string SalvageWarning(const SalvagedDemo& salvaged, const std::string& lastDemo) {
    // A stream of unknown size that stopped before its end is taken as long
    // enough for the damage to lie inside it.
    bool endsInside = salvaged.demoBytes >= 0 && salvaged.failOffset >= salvaged.demoBytes;
    std::string why = endsInside ? "the file ends inside a block" : "malformed block";
    std::string kept = salvaged.levels == 1
                           ? "salvaged 1 level (" + lastDemo + "), ending at the damage"
                           : "salvaged " + std::to_string(salvaged.levels) +
                                 " levels, the last one (" + lastDemo + ") ending at the damage";
    return "damaged at byte offset " + std::to_string(salvaged.damagedAt) + " (" + why + "); " +
           kept;
}

// What a user can act on for a failed split.
std::string SplitFailureReason(SplitResult result) {
    switch (result) {
        case SplitResult::NoUniqueName:
            return "no unique demo name: more than 999 levels on one map";
        case SplitResult::TooManyLevels:
            return "too many levels: the archive holds at most " +
                   std::to_string(kSegmentTableSize);
        case SplitResult::NoMemory:
            return "out of memory while splitting the demo";
        case SplitResult::Ok:
            break;
    }
    return "cannot split the demo (result " + std::to_string((int)result) + ")";
}

// What a user can act on for a failed save.
std::string SaveFailureReason(PakResult result, const std::string& systemReason) {
    switch (result) {
        case PakResult::CannotOpen:
        case PakResult::WriteFailed:
            return "cannot write the archive: " + systemReason;
        case PakResult::NoMemory:
            return "out of memory while writing the archive";
        case PakResult::Inconsistent:
            return "internal error: a level demo's data are inconsistent";
        case PakResult::TooLarge:
            return "cannot write the archive: it would exceed the 2 GiB a pack archive holds";
        case PakResult::Ok:
        case PakResult::NameTaken:  // a folder's level file only
        case PakResult::IsInput:
            break;
    }
    return "cannot write the archive (result " + std::to_string((int)result) + ")";
}

// What a user can act on for a level demo's file that failed a save to a
// folder.
std::string LevelFileFailureReason(PakResult result, const std::string& systemReason) {
    switch (result) {
        case PakResult::NameTaken:
            return "already exists; not replaced (--force replaces it)";
        case PakResult::IsInput:
            return "is one of the demos being read; never replaced";
        case PakResult::CannotOpen:
        case PakResult::WriteFailed:
            return "cannot write the level demo: " + systemReason;
        case PakResult::NoMemory:
            return "out of memory while writing the level demo";
        case PakResult::Inconsistent:
            return "internal error: a level demo's data are inconsistent";
        case PakResult::Ok:
        case PakResult::TooLarge:  // the archive only
            break;
    }
    return "cannot write the level demo (result " + std::to_string((int)result) + ")";
}
