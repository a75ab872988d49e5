// The demo file and the pack archive as bytes: the block header, the largest
// block, the message codes by their engine names, the one little-endian
// load, and the pack's layout; the limits that tie a level demo's name to the
// pack entry and to the command that plays it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The protocol a demo's messages are sized by. Each server-info sets it
// (under 999 with its flags, which give the widths of coordinates and
// angles); a version message changes the number and keeps the flags; before
// the first server-info it is 15 with no flags.
constexpr int32_t kProtocolNetQuake = 15;
constexpr int32_t kProtocolFitzQuake = 666;
constexpr int32_t kProtocolRmq = 999;

// The pack archive's layout: a 12-byte header ("PACK", the directory's
// offset and length), the entries' data, then the directory of 64-byte
// entries, each a zero-padded name of at most 56 bytes, an offset and a size.
constexpr int kPakHeaderSize = 12;
constexpr int kPakEntrySize = 64;
constexpr int kPakEntryNameSize = 56;

// The message codes the stages look at, each with its engine name.
constexpr int kSvcBad = 0;             // svc_bad
constexpr int kSvcNop = 1;             // svc_nop
constexpr int kSvcDisconnect = 2;      // svc_disconnect
constexpr int kSvcVersion = 4;         // svc_version
constexpr int kSvcTime = 7;            // svc_time
constexpr int kSvcPrint = 8;           // svc_print
constexpr int kSvcStuffText = 9;       // svc_stufftext
constexpr int kSvcServerInfo = 11;     // svc_serverinfo
constexpr int kSvcCenterPrint = 26;    // svc_centerprint
constexpr int kSvcFteEntities = 86;    // svcfte_updateentities, which carry the frame's time
constexpr int kSvcUpdateStat = 3;      // svc_updatestat
constexpr int kSvcSetView = 5;         // svc_setview
constexpr int kSvcUpdateName = 13;     // svc_updatename
constexpr int kSvcKilledMonster = 27;  // svc_killedmonster
constexpr int kSvcFoundSecret = 28;    // svc_foundsecret
constexpr int kSvcIntermission = 30;   // svc_intermission
constexpr int kSvcFinale = 31;         // svc_finale
constexpr int kSvcFteStatByte = 51;    // svcdp_updatestatbyte, in a level with FTE's extensions
constexpr int kSvcFteStatFloat = 79;   // svcfte_updatestatfloat, in a level with FTE's extensions

// True for the codes the rewriting of a level looks at: prints (recorded
// time), stuff texts (reconnect) and centre prints (grenade notices).
constexpr bool IsRewrittenText(int code) {
    return code == kSvcPrint || code == kSvcStuffText || code == kSvcCenterPrint;
}

// True for the codes that change what a level's intermission screen shows
// (its stats, the counting messages, the view's player and name, the
// intermission and finale). They are rare: the checks note where they are
// as they meet them (NoteTallied), and the reader adds them up (TallyBlock).
constexpr bool IsTallied(int code) {
    return code == kSvcUpdateStat || code == kSvcSetView || code == kSvcUpdateName ||
           code == kSvcKilledMonster || code == kSvcFoundSecret || code == kSvcIntermission ||
           code == kSvcFinale || code == kSvcFteStatByte || code == kSvcFteStatFloat;
}

// True for the stat messages among IsTallied.
constexpr bool IsStatCode(int code) {
    return code == kSvcUpdateStat || code == kSvcFteStatByte || code == kSvcFteStatFloat;
}

// The stat numbers of the client's stats that the intermission screen
// shows: total secrets, total monsters, secrets, monsters.
constexpr int kFirstScreenStat = 11;
constexpr int kScreenStats = 4;

// True for a measured message of IsTallied that changes what the screen
// shows: a stat message only for a stat it shows (the byte in front of its
// payload). vkQuake's server sends every stat as it changes; the others
// need not be noted.
inline bool TalliedMessage(int code, const uint8_t* payload) {
    return !IsStatCode(code) || (unsigned)(payload[0] - kFirstScreenStat) < (unsigned)kScreenStats;
}

// The little-endian 32-bit word at p: block headers in the file. On a
// little-endian machine that is one load (the compiler does not always merge
// the four bytes into one, and the writer compares four words per block).
inline uint32_t WordAt(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Stores value as a little-endian 32-bit word at p: block headers and the
// pack's header and directory.
inline void PutWord(uint8_t* p, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, sizeof value);
        return;
    }
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

constexpr size_t kDemoStringBuffer = 2048;
constexpr size_t kServerInfoBuffer = 6 + 511 * 2048;  // 1046534
constexpr uint32_t kMaxBlockLength = 65536;

// Every block starts with this header: its length, then the view angles.
constexpr int kBlockHeaderSize = 16;

// The longest level demo name, ".dem" left out.
constexpr int kMaxDemoName = 51;

// The command that hands over to the next level demo: "playdemo NAME\n".
constexpr size_t kCommandBuffer = 100;

// A level demo's entry name ("NAME.dem" and its terminator) fits the pack's
// entry; its hand-over command fits the command buffer.
static_assert(kMaxDemoName + 4 + 1 <= kPakEntryNameSize);
static_assert(sizeof "playdemo " - 1 + kMaxDemoName + sizeof "\n" <= kCommandBuffer);
