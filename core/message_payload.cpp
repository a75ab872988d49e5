// Server messages: how many payload bytes follow each message code under
// protocols 15, 666 and 999, and the reading of one message from a demo.
//
// A payload is interpreted only as far as needed to learn its size; its bytes
// are kept unchanged so the message can be written back byte for byte. The
// rules are stated once, in MeasurePayload, over a source of bytes: bytes
// lying whole in memory (a block checked in one pass) or a stream read byte
// by byte (a block that is cut short, malformed or holds an over-long text).

#include <bit>
#include <cstring>

#include "block_check.h"
#include "demo_format.h"
#include "level_stats.h"
#include "payload_rules.h"

// ---------------------------------------------------------------- protocol

constexpr uint32_t kFlagShortAngle = 0x02;        // PRFL_SHORTANGLE
constexpr uint32_t kFlagFloatAngle = 0x04;        // PRFL_FLOATANGLE
constexpr uint32_t kFlag24BitCoord = 0x08;        // PRFL_24BITCOORD
constexpr uint32_t kFlagFloatCoord = 0x10;        // PRFL_FLOATCOORD
constexpr uint32_t kFlagInt32Coord = 0x80;        // PRFL_INT32COORD
constexpr uint32_t kFlagMoreFlags = 0x80000000u;  // PRFL_MOREFLAGS

// The first long of a server-info written with FTE's extensions.
constexpr uint32_t kFteMarker2 = 0x32455446;  // PROTOCOL_VERSION_FTE2: "FTE2"
constexpr uint32_t kFteMarker1 = 0x58455446;  // PROTOCOL_VERSION_FTE1: "FTEX"

// FTE2 extension flags: those vkQuake's client reads, and those that size messages.
constexpr uint32_t kFtePrydonCursor = 0x01;       // PEXT2_PRYDONCURSOR: sizes nothing
constexpr uint32_t kFteVoiceChat = 0x02;          // PEXT2_VOICECHAT
constexpr uint32_t kFteReplacementDeltas = 0x08;  // PEXT2_REPLACEMENTDELTAS
constexpr uint32_t kFtePredInfo = 0x20;           // PEXT2_PREDINFO
constexpr uint32_t kFteAccepted =
    kFtePrydonCursor | kFteVoiceChat | kFteReplacementDeltas | kFtePredInfo;
// The one FTEX flag vkQuake's client reads.
constexpr uint32_t kFteCsqc = 0x40000000;  // PEXT_CSQC

// The protocol of a demo before its first server-info.
DemoProtocol StartingProtocol() {
    return DemoProtocol{kProtocolNetQuake, 0, 2, 1, false, 0, kFteNotRefused, 0, -1,
                        BlockFault::None,  0, 0};
}

// Sets version and flags, and the coordinate and angle widths the flags
// give; FTE's extensions are left as they are. The widths follow the flags
// whatever the number: a version message naming 15 or 666 keeps the flags of
// a 999 server-info before it, and with them its widths.
static void SetProtocol(DemoProtocol* protocol, int32_t version, uint32_t flags) {
    protocol->version = version;
    protocol->flags = flags;
    protocol->coordBytes = 2;
    protocol->angleBytes = 1;
    if (flags & kFlagFloatCoord)
        protocol->coordBytes = 4;
    else if (flags & kFlagInt32Coord)
        protocol->coordBytes = 4;
    else if (flags & kFlag24BitCoord)
        protocol->coordBytes = 3;
    if (flags & kFlagFloatAngle)
        protocol->angleBytes = 4;
    else if (flags & kFlagShortAngle)
        protocol->angleBytes = 2;
}

// The flags of protocol 999 that set the widths, in the order PackProtocol
// keeps them.
constexpr uint32_t kWidthFlags[] = {kFlagShortAngle, kFlagFloatAngle, kFlag24BitCoord,
                                    kFlagFloatCoord, kFlagInt32Coord};

// The supported protocol numbers, by their index in a packed protocol.
constexpr int32_t kPackedVersions[] = {kProtocolNetQuake, kProtocolFitzQuake, kProtocolRmq};

// Packs a supported protocol: bits 0-1 the number's index, bits 2-6 the
// width flags, bit 7 FTE's prefix, bits 8-13 the FTE2 flags (all within
// 0x2B). The other flags size nothing.
uint16_t PackProtocol(const DemoProtocol* protocol) {
    uint16_t packed = 0;
    for (uint16_t i = 0; i < 3; i++)
        if (protocol->version == kPackedVersions[i]) packed = i;
    for (int i = 0; i < 5; i++)
        if (protocol->flags & kWidthFlags[i]) packed |= (uint16_t)(4 << i);
    if (protocol->fte) packed |= 0x80;
    packed |= (uint16_t)((protocol->fteExtensions & kFteAccepted) << 8);
    return packed;
}

// Unpacks a protocol packed by PackProtocol.
DemoProtocol UnpackProtocol(uint16_t packed) {
    uint32_t flags = 0;
    for (int i = 0; i < 5; i++)
        if (packed & (4 << i)) flags |= kWidthFlags[i];
    DemoProtocol protocol = StartingProtocol();
    SetProtocol(&protocol, kPackedVersions[(packed & 3) % 3], flags);
    protocol.fte = (packed & 0x80) != 0;
    protocol.fteExtensions = (uint32_t)(packed >> 8) & kFteAccepted;
    return protocol;
}

// True for the protocol numbers the rules below describe.
static bool IsSupportedVersion(int32_t version) {
    return version == kProtocolNetQuake || version == kProtocolFitzQuake || version == kProtocolRmq;
}

// ---------------------------------------------------------------- the rules

// Payload kinds of the message codes.
enum PayloadKind : uint8_t {
    kUndefined,
    kFixed,        // size bytes
    kCoords,       // size bytes plus coords coordinates
    kAnglesOnly,   // three angles
    kPlacement,    // size bytes plus three coordinate-and-angle pairs
    kText,         // one zero-terminated text
    kByteAndText,  // one byte, then a text
    kSound,
    kClientData,
    kTempEntity,
    kServerInfo,
    kVersion,    // a long that sets the protocol
    kBaseline2,  // entity short, bits byte, then sized by the bits
    kStatic2,    // bits byte, then sized by the bits
    kLocalSound,
    kTime,          // the time; under FTE's prediction info an input-ack short follows
    kShortAndText,  // a short, then a text
    kAngles16,      // three angles of 2 bytes, 4 under float angles
    kVoice,         // three bytes, a short n, n bytes
    kFteDelta,      // an FTE entity delta
    kFteBaseline,   // an entity number, then an FTE entity delta
    kFteEntities,   // FTE's entity updates
    kCsqc,          // CSQC data: no length, cannot be sized
};

struct CodeRule {
    PayloadKind kind;
    uint8_t size;    // fixed bytes (kFixed, kCoords, kPlacement)
    uint8_t coords;  // coordinates (kCoords)
};

// Codes 0..56 of the server messages; every other code below 128 is
// undefined, and 128..255 are entity updates.
static const CodeRule kCodeRules[57] = {
    {kFixed, 0, 0},        // 0 svc_bad
    {kFixed, 0, 0},        // 1 svc_nop
    {kFixed, 0, 0},        // 2 svc_disconnect
    {kFixed, 5, 0},        // 3 svc_updatestat
    {kVersion, 4, 0},      // 4 svc_version
    {kFixed, 2, 0},        // 5 svc_setview
    {kSound, 0, 0},        // 6 svc_sound
    {kTime, 4, 0},         // 7 svc_time
    {kText, 0, 0},         // 8 svc_print
    {kText, 0, 0},         // 9 svc_stufftext
    {kAnglesOnly, 0, 0},   // 10 svc_setangle
    {kServerInfo, 0, 0},   // 11 svc_serverinfo
    {kByteAndText, 0, 0},  // 12 svc_lightstyle
    {kByteAndText, 0, 0},  // 13 svc_updatename
    {kFixed, 3, 0},        // 14 svc_updatefrags
    {kClientData, 0, 0},   // 15 svc_clientdata
    {kFixed, 2, 0},        // 16 svc_stopsound
    {kFixed, 2, 0},        // 17 svc_updatecolors
    {kCoords, 5, 3},       // 18 svc_particle: origin, 3 directions, count, colour
    {kCoords, 2, 3},       // 19 svc_damage: armour, blood, origin
    {kPlacement, 4, 0},    // 20 svc_spawnstatic: model, frame, colormap, skin
    {kFixed, 0, 0},        // 21 svc_spawnbinary
    {kPlacement, 6, 0},    // 22 svc_spawnbaseline: entity, model, frame, colormap, skin
    {kTempEntity, 0, 0},   // 23 svc_temp_entity
    {kFixed, 1, 0},        // 24 svc_setpause
    {kFixed, 1, 0},        // 25 svc_signonnum
    {kText, 0, 0},         // 26 svc_centerprint
    {kFixed, 0, 0},        // 27 svc_killedmonster
    {kFixed, 0, 0},        // 28 svc_foundsecret
    {kCoords, 3, 3},       // 29 svc_spawnstaticsound: origin, sound, volume, attenuation
    {kFixed, 0, 0},        // 30 svc_intermission
    {kText, 0, 0},         // 31 svc_finale
    {kFixed, 2, 0},        // 32 svc_cdtrack
    {kFixed, 0, 0},        // 33 svc_sellscreen
    {kText, 0, 0},         // 34 svc_cutscene
    {kUndefined, 0, 0},    // 35
    {kUndefined, 0, 0},    // 36
    {kText, 0, 0},         // 37 svc_skybox
    {kUndefined, 0, 0},    // 38
    {kUndefined, 0, 0},    // 39
    {kFixed, 0, 0},        // 40 svc_bf
    {kFixed, 6, 0},        // 41 svc_fog: density, red, green, blue, a short time
    {kBaseline2, 0, 0},    // 42 svc_spawnbaseline2
    {kStatic2, 0, 0},      // 43 svc_spawnstatic2
    {kCoords, 4, 3},       // 44 svc_spawnstaticsound2: origin, short sound, volume, attenuation
    {kUndefined, 0, 0},    // 45
    {kUndefined, 0, 0},    // 46
    {kUndefined, 0, 0},    // 47
    {kUndefined, 0, 0},    // 48
    {kUndefined, 0, 0},    // 49
    {kUndefined, 0, 0},    // 50
    {kUndefined, 0, 0},    // 51
    {kText, 0, 0},         // 52 svc_achievement
    {kUndefined, 0, 0},    // 53
    {kUndefined, 0, 0},    // 54
    {kUndefined, 0, 0},    // 55
    {kLocalSound, 0, 0},   // 56 svc_localsound
};

// A code's rule in a level whose server-info carries FTE's extension prefix,
// and the FTE2 flags of which one must be on for the code to be read (none:
// the prefix alone is enough).
struct FteCodeRule {
    CodeRule rule;
    uint32_t needs;
};

// The codes that FTE's extensions add or change, up to code 86; every code
// not listed keeps its rule in kCodeRules. Code 21 is no longer
// svc_spawnbinary there: without replacement deltas it is undefined.
static constexpr FteCodeRule FteRuleOfCode(int code) {
    switch (code) {
        case 21:  // svcfte_spawnstatic2
            return {{kFteDelta, 0, 0}, kFteReplacementDeltas};
        case 51:  // svcdp_updatestatbyte: stat, value
            return {{kFixed, 2, 0}, kFteReplacementDeltas};
        case 54:  // svcdp_precache: kind and index, name
            return {{kShortAndText, 2, 0}, kFteAccepted};
        case 60:  // svcdp_trailparticles: entity, effect, start, end
        case 61:  // svcdp_pointparticles: effect, origin, velocity, count
            return {{kCoords, 4, 6}, 0};
        case 62:  // svcdp_pointparticles1: effect, origin
            return {{kCoords, 2, 3}, 0};
        case 66:  // svcfte_spawnbaseline2
            return {{kFteBaseline, 0, 0}, kFteReplacementDeltas};
        case 78:  // svcfte_updatestatstring: stat, text
            return {{kByteAndText, 0, 0}, kFteReplacementDeltas};
        case 79:  // svcfte_updatestatfloat: stat, float
            return {{kFixed, 5, 0}, kFteReplacementDeltas};
        case 83:  // svcfte_cgamepacket
            return {{kCsqc, 0, 0}, 0};
        case 84:  // svcfte_voicechat
            return {{kVoice, 0, 0}, kFteVoiceChat};
        case 85:  // svcfte_setangledelta
            return {{kAngles16, 0, 0}, 0};
        case 86:  // svcfte_updateentities
            return {{kFteEntities, 0, 0}, kFteReplacementDeltas};
    }
    return {{kUndefined, 0, 0}, 0};
}

// FteRuleOfCode tabulated; an undefined rule means the code keeps its own.
struct FteCodeRules {
    FteCodeRule of[87];
};

// Tabulates FteRuleOfCode over the codes it can name.
static constexpr FteCodeRules TabulateFteRules() {
    FteCodeRules t{};
    for (int code = 0; code < 87; code++) t.of[code] = FteRuleOfCode(code);
    return t;
}

static constexpr FteCodeRules kFteCodeRules = TabulateFteRules();

// The rule of a code below 128 in the protocol's level.
static inline CodeRule RuleOf(const DemoProtocol* protocol, int code) {
    if (protocol->fte && code < 87 && kFteCodeRules.of[code].rule.kind != kUndefined) {
        const FteCodeRule& fte = kFteCodeRules.of[code];
        if (fte.needs && !(protocol->fteExtensions & fte.needs)) return CodeRule{kUndefined, 0, 0};
        return fte.rule;
    }
    return code < 57 ? kCodeRules[code] : CodeRule{kUndefined, 0, 0};
}

// Entity-update flag bits.
constexpr uint32_t kUpdateMoreBits = 1u << 0;     // U_MOREBITS
constexpr uint32_t kUpdateOrigin1 = 1u << 1;      // U_ORIGIN1
constexpr uint32_t kUpdateOrigin2 = 1u << 2;      // U_ORIGIN2
constexpr uint32_t kUpdateOrigin3 = 1u << 3;      // U_ORIGIN3
constexpr uint32_t kUpdateAngle2 = 1u << 4;       // U_ANGLE2
constexpr uint32_t kUpdateFrame = 1u << 6;        // U_FRAME
constexpr uint32_t kUpdateAngle1 = 1u << 8;       // U_ANGLE1
constexpr uint32_t kUpdateAngle3 = 1u << 9;       // U_ANGLE3
constexpr uint32_t kUpdateModel = 1u << 10;       // U_MODEL
constexpr uint32_t kUpdateColormap = 1u << 11;    // U_COLORMAP
constexpr uint32_t kUpdateSkin = 1u << 12;        // U_SKIN
constexpr uint32_t kUpdateEffects = 1u << 13;     // U_EFFECTS
constexpr uint32_t kUpdateLongEntity = 1u << 14;  // U_LONGENTITY
constexpr uint32_t kUpdateExtend1 = 1u << 15;     // U_EXTEND1: protocol 15: Nehahra transparency
constexpr uint32_t kUpdateExtend2 = 1u << 23;     // U_EXTEND2
// Alpha, frame2, model2, lerp finish and scale: one byte each (666 and 999).
constexpr uint32_t kUpdateExtensionBytes = 0x1Fu << 16;

// Bytes of an entity update's fields behind its flag bytes: the entity number
// and every field its flags announce, with coordinates and angles of the
// given widths. Protocol 15's transparency (bit 15) is sized apart.
static constexpr int EntityFieldBytes(uint32_t flags, int coord, int angle) {
    constexpr uint32_t kByteFields =
        kUpdateModel | kUpdateFrame | kUpdateColormap | kUpdateSkin | kUpdateEffects;
    constexpr uint32_t kOrigins = kUpdateOrigin1 | kUpdateOrigin2 | kUpdateOrigin3;
    constexpr uint32_t kAngles = kUpdateAngle1 | kUpdateAngle2 | kUpdateAngle3;
    return ((flags & kUpdateLongEntity) ? 2 : 1) +
           std::popcount(flags & (kByteFields | kUpdateExtensionBytes)) +
           coord * std::popcount(flags & kOrigins) + angle * std::popcount(flags & kAngles);
}

// EntityFieldBytes tabulated over each byte of the flags for one pair of
// widths: an entity update is most of a demo's messages. The low table
// holds the entity number's byte.
struct EntityTables {
    uint8_t bytes[4][256];
};

// Tabulates EntityFieldBytes for one coordinate and angle width.
static constexpr EntityTables TabulateEntity(int coord, int angle) {
    EntityTables t{};
    for (int part = 0; part < 4; part++)
        for (uint32_t b = 0; b < 256; b++)
            t.bytes[part][b] = (uint8_t)(EntityFieldBytes(b << (8 * part), coord, angle) -
                                         (part == 0 ? 0 : EntityFieldBytes(0, coord, angle)));
    return t;
}

// One table per coordinate width (2, 3, 4) and angle width (1, 2, 4).
static constexpr EntityTables kEntityTables[3][3] = {
    {TabulateEntity(2, 1), TabulateEntity(2, 2), TabulateEntity(2, 4)},
    {TabulateEntity(3, 1), TabulateEntity(3, 2), TabulateEntity(3, 4)},
    {TabulateEntity(4, 1), TabulateEntity(4, 2), TabulateEntity(4, 4)},
};

// The entity tables of a protocol's widths.
static const EntityTables* EntityTablesOf(const DemoProtocol* protocol) {
    int c = protocol->coordBytes - 2;
    int a = protocol->angleBytes == 4 ? 2 : protocol->angleBytes - 1;
    return &kEntityTables[c][a];
}

// Bytes of an entity update's fields behind its flag bytes.
static inline int EntityFields(const EntityTables* t, uint32_t flags) {
    return t->bytes[0][flags & 0xFF] + t->bytes[1][(flags >> 8) & 0x7F] +
           t->bytes[2][(flags >> 16) & 0xFF] + t->bytes[3][flags >> 24];
}

// Client-data bits.
constexpr uint32_t kClientExtend1 = 1u << 15;  // SU_EXTEND1
constexpr uint32_t kClientExtend2 = 1u << 23;  // SU_EXTEND2
// Bits that each add one byte: view height, ideal pitch, punches and
// velocities, weapon frame, armour, weapon; then the extension fields.
constexpr uint32_t kClientByteFields =
    0x00FF | 0x1000 | 0x2000 | 0x4000 | (0x7Fu << 16) | (1u << 24) | (1u << 25);

// Set bits of each byte value. std::popcount is a library call on processors
// without a bit-count instruction, which the 32-bit build has to assume.
struct BitCounts {
    uint8_t of[256];
};

// Tabulates std::popcount over the byte values.
static constexpr BitCounts TabulateBitCounts() {
    BitCounts t{};
    for (uint32_t b = 0; b < 256; b++) t.of[b] = (uint8_t)std::popcount(b);
    return t;
}

static constexpr BitCounts kBitCounts = TabulateBitCounts();

// Set bits of a 32-bit word.
static inline int BitCount(uint32_t x) {
    return kBitCounts.of[x & 0xFF] + kBitCounts.of[(x >> 8) & 0xFF] +
           kBitCounts.of[(x >> 16) & 0xFF] + kBitCounts.of[x >> 24];
}

// Payload bytes of a client-data message after its flag bytes: items (4),
// health (2), ammo, four ammo counts and the active weapon (6), and one byte
// per sized bit.
static int ClientDataFields(uint32_t bits) {
    return 12 + BitCount(bits & kClientByteFields);
}

// Payload bytes of a sound message behind its flag bytes, origin included:
// volume, attenuation, under FTE's replacement deltas pitch, time offset,
// velocity and DP pitch, then entity and channel, sound and origin.
static int SoundBytes(uint32_t flags, bool fteFields, int coord) {
    int n = ((flags & 0x01) ? 1 : 0) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x08) ? 3 : 2) +
            ((flags & 0x10) ? 2 : 1) + 3 * coord;
    if (fteFields)
        n += ((flags & 0x80) ? 1 : 0) + ((flags & 0x40) ? 2 : 0) + ((flags & 0x100) ? 6 : 0) +
             ((flags & 0x20) ? 2 : 0);
    return n;
}

// True for a temp-entity type that has a size: 0-13, and 55 and 56 in a level
// with FTE's extensions.
static inline bool IsDefinedTempEntity(const DemoProtocol* protocol, int type) {
    return type <= 13 || (protocol->fte && (type == 55 || type == 56));
}

// Payload bytes of a temp entity of a defined type (0..13, and 55 and 56
// in a level with FTE's extensions), type included; a beam's entity number
// counted as a short.
static int TempEntityBytes(int type, int coord) {
    switch (type) {
        case 55:  // DP particle rain and snow: min, max, direction, count, colour
        case 56:
            return 1 + 9 * coord + 3;
        case 5:   // lightning 1
        case 6:   // lightning 2
        case 9:   // lightning 3
        case 13:  // beam: entity short, start, end
            return 1 + 2 + 6 * coord;
        case 12:  // explosion 2: origin, colour start and length
            return 1 + 3 * coord + 2;
        default:  // a point effect: origin
            return 1 + 3 * coord;
    }
}

// Payload bytes of a spawnbaseline2 / spawnstatic2 after its bits byte.
static int ExtendedPlacementBytes(int bits, const DemoProtocol* protocol) {
    return ((bits & 0x01) ? 2 : 1) + ((bits & 0x02) ? 2 : 1) + 2 +
           3 * (protocol->coordBytes + protocol->angleBytes) + ((bits & 0x04) ? 1 : 0) +
           ((bits & 0x08) ? 1 : 0);
}

// A little-endian 32-bit word.
static uint32_t Word(int b0, int b1, int b2, int b3) {
    return (uint32_t)b0 | (uint32_t)b1 << 8 | (uint32_t)b2 << 16 | (uint32_t)b3 << 24;
}

// What measuring one message came to: kMeasureUnsupported also for FTE
// content that cannot be sized (the protocol's refusal then says what).
enum MeasureResult { kMeasured, kMeasureBad, kMeasureUnsupported };

// Payload byte i when it lies within the room left in the block, else -1.
template <typename Source>
static inline int ByteWithin(Source* in, int64_t i, int64_t room) {
    return i < room ? in->Byte(i) : -1;
}

// Notes FTE content that cannot be sized in the protocol.
static MeasureResult RefuseFte(DemoProtocol* protocol, FteRefusal refusal, uint32_t bits) {
    protocol->refusal = refusal;
    protocol->refusedBits = bits;
    return kMeasureUnsupported;
}

// FTE entity delta bits.
constexpr uint32_t kDeltaFrame = 1u << 0;         // UF_FRAME
constexpr uint32_t kDeltaOriginXY = 1u << 1;      // UF_ORIGINXY
constexpr uint32_t kDeltaOriginZ = 1u << 2;       // UF_ORIGINZ
constexpr uint32_t kDeltaAnglesXZ = 1u << 3;      // UF_ANGLESXZ
constexpr uint32_t kDeltaAnglesY = 1u << 4;       // UF_ANGLESY
constexpr uint32_t kDeltaEffects = 1u << 5;       // UF_EFFECTS
constexpr uint32_t kDeltaPredInfo = 1u << 6;      // UF_PREDINFO
constexpr uint32_t kDeltaExtend1 = 1u << 7;       // UF_EXTEND1
constexpr uint32_t kDelta16Bit = 1u << 9;         // UF_16BIT
constexpr uint32_t kDeltaModel = 1u << 10;        // UF_MODEL
constexpr uint32_t kDeltaSkin = 1u << 11;         // UF_SKIN
constexpr uint32_t kDeltaColormap = 1u << 12;     // UF_COLORMAP
constexpr uint32_t kDeltaSolid = 1u << 13;        // UF_SOLID
constexpr uint32_t kDeltaFlags = 1u << 14;        // UF_FLAGS
constexpr uint32_t kDeltaExtend2 = 1u << 15;      // UF_EXTEND2
constexpr uint32_t kDeltaAlpha = 1u << 16;        // UF_ALPHA
constexpr uint32_t kDeltaScale = 1u << 17;        // UF_SCALE
constexpr uint32_t kDeltaBoneData = 1u << 18;     // UF_BONEDATA
constexpr uint32_t kDeltaDrawFlags = 1u << 19;    // UF_DRAWFLAGS
constexpr uint32_t kDeltaTagInfo = 1u << 20;      // UF_TAGINFO
constexpr uint32_t kDeltaLight = 1u << 21;        // UF_LIGHT
constexpr uint32_t kDeltaTrailEffect = 1u << 22;  // UF_TRAILEFFECT
constexpr uint32_t kDeltaExtend3 = 1u << 23;      // UF_EXTEND3
constexpr uint32_t kDeltaColormod = 1u << 24;     // UF_COLORMOD
constexpr uint32_t kDeltaGlow = 1u << 25;         // UF_GLOW
constexpr uint32_t kDeltaFatness = 1u << 26;      // UF_FATNESS
constexpr uint32_t kDeltaModel2 = 1u << 27;       // UF_MODELINDEX2
constexpr uint32_t kDeltaGravityDir = 1u << 28;   // UF_GRAVITYDIR
constexpr uint32_t kDeltaEffects2 = 1u << 29;     // UF_EFFECTS2
constexpr uint32_t kDeltaLerp = 1u << 30;
constexpr uint32_t kDeltaUnused = 1u << 31;

// Measures an entity number as FTE's replacement deltas write it outside
// code 86: a short, and one more byte when its top bit is set. at is the
// number's first payload byte; it receives the byte after it.
template <typename Source>
static inline bool MeasureFteEntity(Source* in, int64_t* at, int64_t room) {
    int high = ByteWithin(in, *at + 1, room);
    if (high < 0) return false;
    *at += (high & 0x80) ? 3 : 2;
    return true;
}

// The delta bits whose fields are sized by bytes of their own (the rest of
// a delta's size its bits alone decide): prediction info, bone data, draw
// flags, tag info and the trail effect.
constexpr uint32_t kDeltaSelfSized =
    kDeltaPredInfo | kDeltaBoneData | kDeltaDrawFlags | kDeltaTagInfo | kDeltaTrailEffect;

// The bytes of a delta's fields that its bits alone size, in the four runs
// that the self-sized fields fall between: before the prediction info, then
// up to the bone data (the draw flags and tag info follow it), then up to
// the trail effect, then the rest.
struct FteFixedRuns {
    int64_t beforePredInfo, beforeBones, beforeTrail, last;
};

// The fixed runs of a delta of the given bits, with coordinates and angles
// of the given widths (predictedAngle: a predicted entity's). The fields
// are added up as 0-or-1 products rather than tested one by one: the bits
// vary from delta to delta, and a branch on each would often be mispredicted.
static constexpr FteFixedRuns FteFixedFields(uint32_t bits, int64_t coord, int64_t angle,
                                             int64_t predictedAngle) {
    auto on = [bits](uint32_t bit) { return (int64_t)((bits & bit) != 0); };
    const int64_t wide = 1 + on(kDelta16Bit);
    const int64_t entityAngle = angle + on(kDeltaPredInfo) * (predictedAngle - angle);
    FteFixedRuns runs{};
    // Effects take a byte, the second effects bits a short, both together a long.
    runs.beforePredInfo =
        on(kDeltaFrame) * wide + (2 * on(kDeltaOriginXY) + on(kDeltaOriginZ)) * coord +
        (2 * on(kDeltaAnglesXZ) + on(kDeltaAnglesY)) * entityAngle + on(kDeltaEffects) +
        2 * on(kDeltaEffects2) + (on(kDeltaEffects) & on(kDeltaEffects2));
    runs.beforeBones = (on(kDeltaModel) + on(kDeltaSkin)) * wide + on(kDeltaColormap) +
                       2 * on(kDeltaSolid) + on(kDeltaFlags) + on(kDeltaAlpha) + on(kDeltaScale);
    runs.beforeTrail = on(kDeltaLight) * (4 * 2 + 2);
    runs.last = 3 * on(kDeltaColormod) + 5 * on(kDeltaGlow) + on(kDeltaFatness) +
                on(kDeltaModel2) * wide + 2 * on(kDeltaGravityDir) + 2 * on(kDeltaLerp);
    return runs;
}

// All four fixed runs of a delta together.
static constexpr int64_t FteFixedBytes(uint32_t bits, int64_t coord, int64_t angle) {
    FteFixedRuns runs = FteFixedFields(bits, coord, angle, angle);
    return runs.beforePredInfo + runs.beforeBones + runs.beforeTrail + runs.last;
}

// Bytes of a delta's bits, told by its first bytes (bytes not yet read
// zero): bits 7, 15 and 23 each announce one more byte, while every byte
// before it does too.
static constexpr int FteBitsBytes(uint32_t bytes) {
    int second = (bytes & kDeltaExtend1) != 0;
    int third = second & ((bytes & kDeltaExtend2) != 0);
    int fourth = third & ((bytes & kDeltaExtend3) != 0);
    return 1 + second + third + fourth;
}

// The first count bytes of a word.
static constexpr uint32_t FteFirstBytes(uint32_t bytes, int count) {
    return bytes & (0xFFFFFFFFu >> (8 * (4 - count)));
}

// The bits of a delta whose bytes of bits are among the first bytes given.
static constexpr uint32_t FteBitsIn(uint32_t bytes) {
    return FteFirstBytes(bytes, FteBitsBytes(bytes));
}

// Whole sizes of the deltas with no self-sized field, bytes of bits
// included, tabulated per byte of the bits: most deltas move an entity and
// change a frame or model, and are then sized by four look-ups. The second
// byte is looked up only when it is one of the bits; the third and fourth
// tables are looked up by their byte and by whether that byte is one of the
// bits (they give 0 when not, so the first four bytes of a delta can be
// looked up whatever its count of bytes of bits). The fields that one
// byte's bits size by another's are looked up with those bits too: the
// second byte's table by the frame bit (a 16-bit frame), the fourth byte's
// by the 16-bit bit (its second model) and the effects bit (both effects
// together).
struct FteDeltaTables {
    uint8_t first[3][3][256];  // by coordinate width 2-4 and angle width 1, 2, 4
    uint8_t second[2 * 256];   // bits 8-15, bit 0
    uint8_t third[2 * 256];    // bits 16-23, announced
    uint8_t fourth[8 * 256];   // bits 24-31, announced, bits 9 and 5
};

// The indexes of a delta's first four bytes into FteDeltaTables' second,
// third and fourth tables; announced (third and fourth): the byte is one of
// the bits, as FteBitsBytes tells (bits 7, 15 and 23 taken as shifts here).
static constexpr uint32_t FteSecondIndex(uint32_t bytes) {
    return ((bytes >> 8) & 0xFF) | (bytes & kDeltaFrame) << 8;
}
static constexpr uint32_t FteThirdIndex(uint32_t bytes) {
    uint32_t announced = (bytes >> 7) & (bytes >> 15) & 1;
    return ((bytes >> 16) & 0xFF) | announced << 8;
}
static constexpr uint32_t FteFourthIndex(uint32_t bytes) {
    uint32_t announced = (bytes >> 7) & (bytes >> 15) & (bytes >> 23) & 1;
    return (bytes >> 24) | announced << 8 | ((bytes >> 9) & 1) << 9 | ((bytes >> 5) & 1) << 10;
}

// Tabulates FteFixedBytes and the bytes of bits; a byte's entry holds what
// it and its bits add to the bits that index it besides.
static constexpr FteDeltaTables TabulateFteDeltas() {
    constexpr int64_t kCoords[] = {2, 3, 4};
    constexpr int64_t kAngles[] = {1, 2, 4};
    FteDeltaTables t{};
    for (uint32_t b = 0; b < 256; b++) {
        for (int c = 0; c < 3; c++)
            for (int a = 0; a < 3; a++)
                t.first[c][a][b] = (uint8_t)(1 + FteFixedBytes(b, kCoords[c], kAngles[a]));
        t.third[FteThirdIndex(b << 16 | kDeltaExtend1 | kDeltaExtend2)] =
            (uint8_t)(1 + FteFixedBytes(b << 16, 2, 1));
        for (uint32_t frame : {0u, kDeltaFrame})
            t.second[FteSecondIndex(b << 8 | frame)] =
                (uint8_t)(1 + FteFixedBytes(b << 8 | frame, 2, 1) - FteFixedBytes(frame, 2, 1));
        for (uint32_t others : {0u, kDelta16Bit, kDeltaEffects, kDelta16Bit | kDeltaEffects})
            t.fourth[FteFourthIndex(b << 24 | kDeltaExtend1 | kDeltaExtend2 | kDeltaExtend3 |
                                    others)] =
                (uint8_t)(1 + FteFixedBytes(b << 24 | others, 2, 1) - FteFixedBytes(others, 2, 1));
    }
    return t;
}

static constexpr FteDeltaTables kFteDeltaTables = TabulateFteDeltas();

// The whole size of a delta with no self-sized field as the tables give
// it, from its first four bytes (those past its bits may be any), first
// being the first byte's table for the level's widths. A delta of one byte
// of bits (an entity that moves or animates) needs the first table alone.
static constexpr int64_t FteTabledBytes(uint32_t bytes, const uint8_t* first) {
    const FteDeltaTables& t = kFteDeltaTables;
    if (!(bytes & kDeltaExtend1)) return first[bytes & 0xFF];
    return first[bytes & 0xFF] + t.second[FteSecondIndex(bytes)] + t.third[FteThirdIndex(bytes)] +
           t.fourth[FteFourthIndex(bytes)];
}

// The first byte's table for a protocol's coordinate and angle widths.
static const uint8_t* FteFirstTable(const DemoProtocol* protocol) {
    int a = protocol->angleBytes == 4 ? 2 : protocol->angleBytes - 1;
    return kFteDeltaTables.first[protocol->coordBytes - 2][a];
}

// The bits with the bits that announce their bytes set, as a delta carries them.
static constexpr uint32_t FteAnnounced(uint32_t bits) {
    if (bits & 0xFF000000u) bits |= kDeltaExtend3;
    if (bits & 0xFFFF0000u) bits |= kDeltaExtend2;
    if (bits & 0xFFFFFF00u) bits |= kDeltaExtend1;
    return bits;
}

// True when the tables add up to the bytes of bits and FteFixedBytes for
// every pair of bits at the widths of table first, with the given bytes
// behind the bits: each field's size depends on at most two bits, so every
// delta is then sized right.
static constexpr bool FteTablesAddUp(int c, int a, uint32_t following) {
    constexpr int64_t kCoords[] = {2, 3, 4};
    constexpr int64_t kAngles[] = {1, 2, 4};
    for (int i = 0; i < 31; i++)
        for (int j = i; j < 31; j++) {
            uint32_t bits = FteAnnounced((1u << i | 1u << j) & ~kDeltaSelfSized);
            int count = FteBitsBytes(bits);
            uint32_t bytes = bits | (following & ~FteFirstBytes(0xFFFFFFFFu, count));
            if (FteBitsIn(bytes) != bits || FteTabledBytes(bytes, kFteDeltaTables.first[c][a]) !=
                                                count + FteFixedBytes(bits, kCoords[c], kAngles[a]))
                return false;
        }
    return true;
}

// At every width; and whatever bytes follow the bits (the first table, the
// only one that depends on the widths, is looked up by the first byte,
// which is always one of the bits). Each assertion is one evaluation, which
// compilers limit in steps.
static_assert(FteTablesAddUp(0, 0, 0) && FteTablesAddUp(0, 1, 0) && FteTablesAddUp(0, 2, 0));
static_assert(FteTablesAddUp(1, 0, 0) && FteTablesAddUp(1, 1, 0) && FteTablesAddUp(1, 2, 0));
static_assert(FteTablesAddUp(2, 0, 0) && FteTablesAddUp(2, 1, 0) && FteTablesAddUp(2, 2, 0));
static_assert(FteTablesAddUp(0, 0, 0xFFFFFFFFu) && FteTablesAddUp(0, 0, 0x5AA5C33Cu));

// Bytes of the prediction info behind its bits byte pred, in a level with
// prediction info: forward, side, up, move type, velocity XY, velocity Z,
// msec, and with bit 7 the view angles, a short per angle the delta's bits
// carry. (In a level without, bit 7 announces the old weapon frame instead.)
static inline int64_t FtePredInfoFields(uint32_t pred, uint32_t bits, bool predInfoLevel) {
    int64_t n = ((pred & 0x01) ? 2 : 0) + ((pred & 0x02) ? 2 : 0) + ((pred & 0x04) ? 2 : 0) +
                ((pred & 0x08) ? 1 : 0) + ((pred & 0x10) ? 4 : 0) + ((pred & 0x20) ? 2 : 0) +
                ((pred & 0x40) ? 1 : 0);
    if ((pred & 0x80) && predInfoLevel)
        n += ((bits & kDeltaAnglesXZ) ? 4 : 0) + ((bits & kDeltaAnglesY) ? 2 : 0);
    return n;
}

// Measures the fields of an FTE entity delta with a self-sized field, whose
// bits are given and whose fields start at payload byte i, room payload
// bytes being left in the block: at receives the byte after it. Kept out of
// line, off the path of the common deltas.
template <typename Source>
[[gnu::noinline]] static MeasureResult MeasureSelfSizedDelta(DemoProtocol* protocol, Source* in,
                                                             uint32_t bits, int64_t i, int64_t* at,
                                                             int64_t room) {
    const int64_t coord = protocol->coordBytes;
    const int64_t angle = protocol->angleBytes;
    // A predicted entity's angles are 16-bit unless the level has prediction info.
    const bool predInfoLevel = (protocol->fteExtensions & kFtePredInfo) != 0;
    const int64_t angle16 = (protocol->flags & kFlagFloatAngle) ? 4 : 2;
    const FteFixedRuns runs = FteFixedFields(bits, coord, angle, predInfoLevel ? angle : angle16);
    i += runs.beforePredInfo;
    if (bits & kDeltaPredInfo) {
        int pred = ByteWithin(in, i++, room);
        if (pred < 0) return kMeasureBad;
        i += FtePredInfoFields((uint32_t)pred, bits, predInfoLevel);
        if ((pred & 0x80) && !predInfoLevel) {
            // The old weapon frame: a byte, and another when its top bit is set.
            int frame = ByteWithin(in, i++, room);
            if (frame < 0) return kMeasureBad;
            if (frame & 0x80) i++;
        }
    }
    i += runs.beforeBones;
    if (bits & kDeltaBoneData) {
        int bone = ByteWithin(in, i++, room);
        if (bone < 0) return kMeasureBad;
        if (bone & 0x3F) return RefuseFte(protocol, kFteBoneData, (uint32_t)bone);
        if (bone & 0x80) {
            int count = ByteWithin(in, i++, room);
            if (count < 0) return kMeasureBad;
            i += 7 * 2 * count;
        }
        if (bone & 0x40) i += 3;  // base bone byte, base frame short
    }
    if (bits & kDeltaDrawFlags) {
        int draw = ByteWithin(in, i++, room);
        if (draw < 0) return kMeasureBad;
        if ((draw & 7) == 7) i++;  // the absolute light
    }
    if (bits & kDeltaTagInfo) {
        if (!MeasureFteEntity(in, &i, room)) return kMeasureBad;
        i++;  // tag index
    }
    i += runs.beforeTrail;
    if (bits & kDeltaTrailEffect) {
        int high = ByteWithin(in, i + 1, room);
        if (high < 0) return kMeasureBad;
        i += (high & 0x80) ? 4 : 2;  // trail effect, and an emit effect
    }
    i += runs.last;
    if (i > room) return kMeasureBad;
    *at = i;
    return kMeasured;
}

// Measures an FTE entity delta from payload byte at on, room payload bytes
// being left in the block: at receives the byte after it; first is
// FteFirstTable(protocol). Under FTE's replacement deltas, which every
// message holding a delta needs. With four bytes at hand its bits are read
// in one, and its size looked up without a branch on their count of bytes:
// that count varies from delta to delta.
template <typename Source>
static inline MeasureResult MeasureFteDelta(DemoProtocol* protocol, const uint8_t* first,
                                            Source* in, int64_t* at, int64_t room) {
    int64_t i = *at;
    uint32_t bytes = 0;
    if (const uint8_t* q = in->Within(i, 4, room)) {
        bytes = WordAt(q);
    } else {
        for (int count = 0; count < FteBitsBytes(bytes); count++) {
            int b = ByteWithin(in, i + count, room);
            if (b < 0) return kMeasureBad;
            bytes |= (uint32_t)b << (8 * count);
        }
    }
    uint32_t bits = FteBitsIn(bytes);
    if (bits & kDeltaUnused) return RefuseFte(protocol, kFteDeltaBit31, kDeltaUnused);
    const bool predInfoLevel = (protocol->fteExtensions & kFtePredInfo) != 0;
    if ((bits & kDeltaSelfSized) == kDeltaPredInfo && predInfoLevel) {
        // A predicted entity's delta (in such a level its angles keep their
        // width, as the tables have them): the tables, and the prediction
        // info found behind the fields before it.
        int64_t predAt =
            i + FteBitsBytes(bytes) +
            FteFixedFields(bits, protocol->coordBytes, protocol->angleBytes, protocol->angleBytes)
                .beforePredInfo;
        int pred = ByteWithin(in, predAt, room);
        if (pred < 0) return kMeasureBad;
        i += FteTabledBytes(bytes, first) + 1 + FtePredInfoFields((uint32_t)pred, bits, true);
    } else if (bits & kDeltaSelfSized) {
        return MeasureSelfSizedDelta(protocol, in, bits, i + FteBitsBytes(bytes), at, room);
    } else {
        i += FteTabledBytes(bytes, first);
    }
    if (i > room) return kMeasureBad;
    *at = i;
    return kMeasured;
}

// Measures FTE's entity updates (code 86): under prediction info an input-ack
// short, the frame's time, then entity numbers, each a removal or followed
// by a delta, up to the number 0 that is no removal. size receives the
// payload's length.
template <typename Source>
static MeasureResult MeasureFteEntities(DemoProtocol* protocol, Source* in, int64_t room,
                                        int64_t* size) {
    int64_t at = (protocol->fteExtensions & kFtePredInfo) ? 6 : 4;
    const uint8_t* first = FteFirstTable(protocol);
    for (;;) {
        int low = ByteWithin(in, at, room);
        int high = low < 0 ? -1 : ByteWithin(in, at + 1, room);
        if (high < 0) return kMeasureBad;
        at += 2;
        uint32_t word = (uint32_t)(low | high << 8);
        bool removal = (word & 0x8000) != 0;
        uint32_t entity = word & 0x7FFF;
        if (word & 0x4000) {
            int top = ByteWithin(in, at++, room);
            if (top < 0) return kMeasureBad;
            entity = (word & 0x3FFF) | (uint32_t)top << 14;
        }
        if (entity == 0 && !removal) break;
        if (removal) continue;  // removing entity 0 resets them all
        MeasureResult delta = MeasureFteDelta(protocol, first, in, &at, room);
        if (delta != kMeasured) return delta;
    }
    *size = at;
    return kMeasured;
}

template <typename Source>
static MeasureResult MeasureServerInfo(DemoProtocol* protocol, Source* in, int64_t room,
                                       int64_t* size);

// Measures the payload of a message of code whose bytes come from in, room
// payload bytes being left in the block: size receives the payload's length.
// The bytes that decide the size are taken from in as they are needed, and
// a step that has taken more than room fails there; the rest of the payload
// is left to in->Finish. A server-info or version naming a protocol these
// rules do not describe gives kMeasureUnsupported; one that names a
// supported protocol sets it in protocol for the messages after it.
template <typename Source>
[[gnu::always_inline]] static inline MeasureResult MeasurePayload(DemoProtocol* protocol, int code,
                                                                  Source* in, int64_t room,
                                                                  int64_t* size) {
    int coord = protocol->coordBytes;
    int64_t n = 0;  // payload bytes whose size is known
    if (code >= 128) {
        uint32_t flags = (uint32_t)code & 0x7F;
        int at = 0;
        if (flags & kUpdateMoreBits) {
            int b = in->Byte(at++);
            if (b < 0 || at > room) return kMeasureBad;
            flags |= (uint32_t)b << 8;
        }
        bool extended = protocol->version != kProtocolNetQuake;
        if (extended && (flags & kUpdateExtend1)) {
            int b = in->Byte(at++);
            if (b < 0 || at > room) return kMeasureBad;
            flags |= (uint32_t)b << 16;
            if (flags & kUpdateExtend2) {
                b = in->Byte(at++);
                if (b < 0 || at > room) return kMeasureBad;
                flags |= (uint32_t)b << 24;
            }
        }
        n = at + EntityFields(EntityTablesOf(protocol), flags);
        if (!extended && (flags & kUpdateExtend1)) {
            // Nehahra transparency: two floats, and a third when the first is 2.
            if (n + 8 > room) return kMeasureBad;
            int b3 = in->Byte(n + 3);
            if (b3 < 0) return kMeasureBad;
            bool three = Word(in->Byte(n), in->Byte(n + 1), in->Byte(n + 2), b3) == 0x40000000;
            n += three ? 12 : 8;
        }
    } else {
        const CodeRule rule = RuleOf(protocol, code);
        switch (rule.kind) {
            case kUndefined:
                return kMeasureBad;
            case kFixed:
                n = rule.size;
                break;
            case kCoords:
                n = rule.size + rule.coords * coord;
                break;
            case kAnglesOnly:
                n = 3 * protocol->angleBytes;
                break;
            case kPlacement:
                n = rule.size + 3 * (coord + protocol->angleBytes);
                break;
            case kText: {
                n = in->Text(0);
                if (n == 0) return kMeasureBad;
                break;
            }
            case kByteAndText: {
                if (in->Byte(0) < 0 || room < 1) return kMeasureBad;
                int64_t text = in->Text(1);
                if (text == 0) return kMeasureBad;
                n = 1 + text;
                break;
            }
            case kSound: {
                int low = ByteWithin(in, 0, room);
                if (low < 0) return kMeasureBad;
                uint32_t flags = (uint32_t)low;
                int at = 1;
                // In a level with FTE's extensions, bit 0x04 announces bits 8-15.
                if (protocol->fte && (flags & 0x04)) {
                    int high = ByteWithin(in, at++, room);
                    if (high < 0) return kMeasureBad;
                    flags |= (uint32_t)high << 8;
                }
                bool fteFields = protocol->fte && (protocol->fteExtensions & kFteReplacementDeltas);
                n = at + SoundBytes(flags, fteFields, coord);
                break;
            }
            case kClientData: {
                int b0 = in->Byte(0);
                int b1 = b0 < 0 ? -1 : in->Byte(1);
                if (b1 < 0 || room < 2) return kMeasureBad;
                uint32_t bits = (uint32_t)(b0 | b1 << 8);
                int at = 2;
                if (bits & kClientExtend1) {
                    int b = in->Byte(at++);
                    if (b < 0 || at > room) return kMeasureBad;
                    bits |= (uint32_t)b << 16;
                    if (bits & kClientExtend2) {
                        b = in->Byte(at++);
                        if (b < 0 || at > room) return kMeasureBad;
                        bits |= (uint32_t)b << 24;
                    }
                }
                n = at + ClientDataFields(bits);
                break;
            }
            case kTempEntity: {
                int type = ByteWithin(in, 0, room);
                // Other types have no defined size: the message cannot be read.
                if (type < 0 || !IsDefinedTempEntity(protocol, type)) return kMeasureBad;
                n = TempEntityBytes(type, coord);
                // Under FTE's replacement deltas a beam's entity may take a third byte.
                bool beam = type == 5 || type == 6 || type == 9 || type == 13;
                if (beam && protocol->fte && (protocol->fteExtensions & kFteReplacementDeltas)) {
                    int64_t at = 1;
                    if (!MeasureFteEntity(in, &at, room)) return kMeasureBad;
                    n += at - 3;
                }
                break;
            }
            case kVersion: {
                if (room < 4) return kMeasureBad;
                int b3 = in->Byte(3);
                if (b3 < 0) return kMeasureBad;
                int32_t version = (int32_t)Word(in->Byte(0), in->Byte(1), in->Byte(2), b3);
                if (!IsSupportedVersion(version)) {
                    protocol->version = version;
                    return kMeasureUnsupported;
                }
                // A version message keeps the flags of the server-info before it.
                SetProtocol(protocol, version, protocol->flags);
                n = 4;
                break;
            }
            case kBaseline2: {
                int bits = in->Byte(2);
                if (bits < 0 || room < 3) return kMeasureBad;
                n = 3 + ExtendedPlacementBytes(bits, protocol);
                break;
            }
            case kStatic2: {
                int bits = in->Byte(0);
                if (bits < 0 || room < 1) return kMeasureBad;
                n = 1 + ExtendedPlacementBytes(bits, protocol);
                break;
            }
            case kLocalSound: {
                int mask = in->Byte(0);
                if (mask < 0 || room < 1) return kMeasureBad;
                n = 1 + ((mask & 0x10) ? 2 : 1);
                break;
            }
            case kServerInfo:
                return MeasureServerInfo(protocol, in, room, size);
            case kTime:
                n = 4 + ((protocol->fteExtensions & kFtePredInfo) ? 2 : 0);
                break;
            case kShortAndText: {
                if (ByteWithin(in, 1, room) < 0) return kMeasureBad;
                int64_t text = in->Text(2);
                if (text == 0) return kMeasureBad;
                n = 2 + text;
                break;
            }
            case kAngles16:
                n = 3 * ((protocol->flags & kFlagFloatAngle) ? 4 : 2);
                break;
            case kVoice: {
                // Sender, generation, sequence, then a signed count of bytes.
                int low = ByteWithin(in, 3, room);
                int high = low < 0 ? -1 : ByteWithin(in, 4, room);
                if (high < 0) return kMeasureBad;
                int16_t count = (int16_t)(uint16_t)(low | high << 8);
                n = 5 + (count > 0 ? count : 0);
                break;
            }
            case kFteDelta: {
                int64_t at = 0;
                MeasureResult delta =
                    MeasureFteDelta(protocol, FteFirstTable(protocol), in, &at, room);
                if (delta != kMeasured) return delta;
                n = at;
                break;
            }
            case kFteBaseline: {
                int64_t at = 0;
                if (!MeasureFteEntity(in, &at, room)) return kMeasureBad;
                MeasureResult delta =
                    MeasureFteDelta(protocol, FteFirstTable(protocol), in, &at, room);
                if (delta != kMeasured) return delta;
                n = at;
                break;
            }
            case kFteEntities:
                return MeasureFteEntities(protocol, in, room, size);
            case kCsqc:
                return RefuseFte(protocol, kFteCsqcData, 0);
        }
    }
    if (n > room) return kMeasureBad;
    *size = n;
    return kMeasured;
}

// Measures the head of a server-info: FTE's extension prefix (each marker
// followed by its flags), the protocol (and under 999 its flags), under
// FTE's prediction info the game folder, then maxclients and the game type.
// header receives its bytes and named the protocol it names, extensions
// included. A protocol these rules do not describe gives
// kMeasureUnsupported, told in protocol.
template <typename Source>
static MeasureResult MeasureServerInfoHead(DemoProtocol* protocol, Source* in, int64_t room,
                                           DemoProtocol* named, int64_t* header) {
    int64_t at = 0;
    bool fte = false;
    uint32_t extensions = 0;
    uint32_t version;
    for (;;) {
        if (ByteWithin(in, at + 3, room) < 0) return kMeasureBad;
        version = Word(in->Byte(at), in->Byte(at + 1), in->Byte(at + 2), in->Byte(at + 3));
        at += 4;
        if (version != kFteMarker2 && version != kFteMarker1) break;
        if (ByteWithin(in, at + 3, room) < 0) return kMeasureBad;
        uint32_t bits = Word(in->Byte(at), in->Byte(at + 1), in->Byte(at + 2), in->Byte(at + 3));
        at += 4;
        fte = true;
        protocol->fte = true;
        if (version == kFteMarker2) {
            extensions = bits;
            if (bits & ~kFteAccepted)
                return RefuseFte(protocol, kFteExtensionFlags, bits & ~kFteAccepted);
        } else if (bits & ~kFteCsqc) {
            return RefuseFte(protocol, kFteExtensionFlags1, bits & ~kFteCsqc);
        }
    }
    if (!IsSupportedVersion((int32_t)version)) {
        protocol->version = (int32_t)version;
        protocol->fte = fte;
        return kMeasureUnsupported;
    }
    uint32_t flags = 0;
    if (version == kProtocolRmq) {
        if (ByteWithin(in, at + 3, room) < 0) return kMeasureBad;
        flags = Word(in->Byte(at), in->Byte(at + 1), in->Byte(at + 2), in->Byte(at + 3));
        at += 4;
        if (flags & kFlagMoreFlags) {
            protocol->version = (int32_t)version;
            protocol->flags = flags;
            protocol->fte = fte;
            return kMeasureUnsupported;
        }
    }
    if (extensions & kFtePredInfo) {
        if (ByteWithin(in, at, room) < 0) return kMeasureBad;
        int64_t text = in->Text(at);
        if (text == 0) return kMeasureBad;
        at += text;
    }
    at += 2;
    if (ByteWithin(in, at - 1, room) < 0) return kMeasureBad;
    *named = *protocol;
    SetProtocol(named, (int32_t)version, flags);
    named->fte = fte;
    named->fteExtensions = extensions;
    *header = at;
    return kMeasured;
}

// Measures a server-info payload: its head (MeasureServerInfoHead), the
// level name, the model list and the sound list, each list ended by an
// empty text.
template <typename Source>
static MeasureResult MeasureServerInfo(DemoProtocol* protocol, Source* in, int64_t room,
                                       int64_t* size) {
    DemoProtocol named;
    int64_t used;
    MeasureResult head = MeasureServerInfoHead(protocol, in, room, &named, &used);
    if (head != kMeasured) return head;
    for (int list = 0; list < 3; list++) {
        // The level name is one text; the model and sound lists end with an empty one.
        for (;;) {
            int64_t text = in->Text(used);
            if (text == 0) return kMeasureBad;
            used += text;
            if (used > room) return kMeasureBad;
            if (list == 0 || text == 1) break;
        }
    }
    *protocol = named;
    *size = used;
    return kMeasured;
}

// ---------------------------------------------------------------- sources

// Bytes lying whole in memory: the rest of a block.
struct MemorySource {
    const uint8_t* p;
    int64_t size;

    // Payload byte i, or -1 when it lies past the bytes at hand.
    int Byte(int64_t i) const { return i < size ? p[i] : -1; }

    // The n payload bytes from i on when they lie within room and at hand;
    // else null.
    const uint8_t* Within(int64_t i, int64_t n, int64_t room) const {
        return i + n <= room && i + n <= size ? p + i : nullptr;
    }

    // Size of the text at payload byte at, terminator included; 0 when it
    // does not end within the bytes at hand and the 2047 characters a
    // reader keeps (a longer text is cut, which only the stream reading does).
    int64_t Text(int64_t at) const {
        int64_t limit = (int64_t)kDemoStringBuffer - 1;
        int64_t room = size - at;
        if (room <= 0) return 0;
        const void* zero = std::memchr(p + at, 0, (size_t)(room < limit ? room : limit));
        return zero ? (const uint8_t*)zero - (p + at) + 1 : 0;
    }
};

// A stream read one byte at a time: every byte taken is consumed, stored in
// the payload room while it fits and in spill after it (bytes that decide a
// size, read before the size is checked against the block).
struct StreamSource {
    InStream* stream;
    uint8_t* room;
    int64_t roomSize;
    int64_t stored;  // payload bytes taken so far
    uint8_t spill[kDemoStringBuffer + 16];

    // Keeps one byte taken from the stream as the next payload byte.
    void Keep(uint8_t c) {
        if (stored < roomSize)
            room[stored] = c;
        else if (stored - roomSize < (int64_t)sizeof spill)
            spill[stored - roomSize] = c;
        stored++;
    }

    // The payload byte stored at i.
    int Stored(int64_t i) const {
        if (i < roomSize) return room[i];
        return i - roomSize < (int64_t)sizeof spill ? spill[i - roomSize] : 0;
    }

    // None: the stream's bytes are taken one at a time.
    const uint8_t* Within(int64_t, int64_t, int64_t) const { return nullptr; }

    // Payload byte i, reading up to it; -1 when the stream ends first.
    int Byte(int64_t i) {
        while (stored <= i) {
            int c = GetByte(stream);
            if (c < 0) return -1;
            Keep((uint8_t)c);
        }
        return Stored(i);
    }

    // Reads the text that starts at payload byte at (the next one) as
    // ReadDemoString does; its size with the terminator, or 0 when the
    // stream ends first.
    int64_t Text(int64_t at) {
        (void)at;
        for (int64_t count = 1; count < (int64_t)kDemoStringBuffer; count++) {
            int c = GetByte(stream);
            if (c < 0) return 0;
            Keep((uint8_t)c);
            if (c == 0) return count;
        }
        // A text of 2047 characters or more is cut; the rest stays in the stream.
        Keep(0);
        return (int64_t)kDemoStringBuffer;
    }
};

// ---------------------------------------------------------------- one message

// Reads one zero-terminated text into buffer; the bytes stored, terminator
// included, or 0 when the stream ends before the text does.
int ReadDemoString(char* buffer, InStream* stream) {
    int stored = 0;
    while (stored < (int)kDemoStringBuffer - 1) {
        int c = GetByte(stream);
        if (c < 0) return 0;
        buffer[stored++] = (char)c;
        if (c == 0) return stored;
    }
    // A text of 2047 characters or more is cut; the rest stays in the stream.
    buffer[stored++] = 0;
    return stored;
}

// Turns a measuring result into the reader's result code.
static ReadResult ReadResultOf(MeasureResult result) {
    return result == kMeasured             ? ReadResult::Ok
           : result == kMeasureUnsupported ? ReadResult::UnsupportedProtocol
                                           : ReadResult::BadBlock;
}

// Notes in protocol why the message of code, whose bytes taken so far in
// holds, did not measure: an undefined code or temp-entity type, or else a
// message that runs past its block.
static void NoteMalformed(DemoProtocol* protocol, int code, StreamSource* in) {
    protocol->faultCode = code;
    protocol->faultValue = 0;
    protocol->fault = BlockFault::RunsPast;
    CodeRule rule = code < 128 ? RuleOf(protocol, code) : CodeRule{kFixed, 0, 0};
    if (rule.kind == kUndefined) {
        protocol->fault = BlockFault::UndefinedCode;
    } else if (rule.kind == kTempEntity && in->stored > 0 && in->roomSize > 0 &&
               !IsDefinedTempEntity(protocol, in->Stored(0))) {
        protocol->fault = BlockFault::UndefinedTempEntity;
        protocol->faultValue = in->Stored(0);
    }
}

// Reads one message: its code byte, and its payload into room.
ReadResult ReadMessage(InStream* stream, DemoProtocol* protocol, uint8_t* room, int64_t budget,
                       MessageFields* message) {
    int64_t start = InPosition(stream);
    int code = GetByte(stream);
    if (code < 0) return ReadResult::BadBlock;
    int64_t roomSize = budget - 1;  // payload bytes that still fit the block
    if (roomSize < 0) return ReadResult::BadBlock;
    StreamSource in;
    in.stream = stream;
    in.room = room;
    in.roomSize = roomSize;
    in.stored = 0;
    int64_t size = 0;
    MeasureResult measured = MeasurePayload(protocol, code, &in, roomSize, &size);
    if (measured == kMeasureBad) NoteMalformed(protocol, code, &in);
    if (measured != kMeasured) {
        if (protocol->refusal != kFteNotRefused && code != kSvcServerInfo)
            protocol->refusedAt = start;
        return ReadResultOf(measured);
    }
    if (size > in.stored && !ReadBytes(stream, room + in.stored, (size_t)(size - in.stored)))
        return ReadResult::BadBlock;
    message->code = (int16_t)code;
    message->length = (int32_t)size;
    message->payload = room;
    return ReadResult::Ok;
}

// ---------------------------------------------------------------- whole blocks

// The float at the head of an svc_time payload.
static inline float TimeValue(const uint8_t* p) {
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The time a measured message carries, when it carries one: svc_time's,
// and under FTE's replacement deltas the frame's time at the head of code
// 86 (behind the input-ack short of prediction info).
bool CarriedTime(const DemoProtocol* protocol, int code, const uint8_t* payload, float* time) {
    if (code == kSvcTime) {
        *time = TimeValue(payload);
        return true;
    }
    if (code != kSvcFteEntities || !protocol->fte ||
        !(protocol->fteExtensions & kFteReplacementDeltas))
        return false;
    *time = TimeValue(payload + ((protocol->fteExtensions & kFtePredInfo) ? 2 : 0));
    return true;
}

// Adds a time a block's message carries to its survey.
static inline void SurveyTime(BlockSurvey* survey, float time) {
    if (survey->times == 0) survey->firstTime = time;
    survey->lastTime = time;
    survey->times++;
}

// Bytes of a server-info payload in front of its level name, or -1 when
// its head does not measure; see conversion.h.
int64_t ServerInfoNameOffset(const uint8_t* payload, int64_t length) {
    MemorySource in{payload, length};
    DemoProtocol protocol = StartingProtocol();
    DemoProtocol named;
    int64_t header;
    return MeasureServerInfoHead(&protocol, &in, length, &named, &header) == kMeasured ? header
                                                                                       : -1;
}

// The codes of IsTallied by their byte (none among entity updates): one
// look-up for a message that is not a plain entity update.
struct TalliedCodes {
    bool of[256];
};

static constexpr TalliedCodes TabulateTalliedCodes() {
    TalliedCodes t{};
    for (int code = 0; code < 128; code++) t.of[code] = IsTallied(code);
    return t;
}

static constexpr TalliedCodes kTalliedCodes = TabulateTalliedCodes();

static constexpr TalliedCodes TabulateStatCodes() {
    TalliedCodes t{};
    for (int code = 0; code < 128; code++) t.of[code] = IsStatCode(code);
    return t;
}

static constexpr TalliedCodes kStatCodes = TabulateStatCodes();

// Checks the messages of one block lying whole in memory under protocol,
// which follows the block's server-infos and versions; see conversion.h.
ReadResult SurveyBlock(DemoProtocol* protocol, const uint8_t* bytes, uint32_t length,
                       MessageFields* fields, BlockSurvey* survey, LevelTally* tally) {
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + length;
    const EntityTables* tables = EntityTablesOf(protocol);
    *survey = BlockSurvey{};
    size_t count = 0;
    while (p < end) {
        int code = *p++;
        int64_t room = end - p;
        int64_t size;
        if (code >= 128 && (!(code & kUpdateMoreBits) || (room >= 1 && !(p[0] & 0x80)))) {
            // The most common message: an entity update whose flags end with
            // its first two bytes (bit 0x8000, extension or transparency,
            // clear), measured with the protocol's tables alone.
            uint32_t flags = (uint32_t)code & 0x7F;
            size = 0;
            if (flags & kUpdateMoreBits) {
                flags |= (uint32_t)p[0] << 8;
                size = 1;
            }
            size += EntityFields(tables, flags);
            if (size > room) return ReadResult::BadBlock;
        } else {
            MemorySource in{p, room};
            MeasureResult measured = MeasurePayload(protocol, code, &in, room, &size);
            if (measured != kMeasured) return ReadResultOf(measured);
            if (code < 128) {
                survey->holdsText |= IsRewrittenText(code);
                survey->holdsServerInfo |= code == kSvcServerInfo;
                if (kTalliedCodes.of[code] && TalliedMessage(code, p)) {
                    NoteTallied(survey, bytes, p - 1, end);
                    if (tally) TallyMessage(code, p, size, tally);
                }
                if (code == kSvcServerInfo || code == kSvcVersion)
                    tables = EntityTablesOf(protocol);
                float t;
                if (CarriedTime(protocol, code, p, &t)) SurveyTime(survey, t);
            }
        }
        if (fields) fields[count] = MessageFields{p, (int32_t)size, (int16_t)code};
        count++;
        p += size;
    }
    survey->messages = (uint32_t)count;
    return ReadResult::Ok;
}

// ---------------------------------------------------------------- many blocks

// Blocks checked side by side. Measuring a message needs the one before it
// measured, so one block at a time leaves the processor waiting on each
// step; the steps of different blocks are independent and overlap. Checking
// a demo's blocks this way takes about half the time of one at a time.
constexpr int kLanes = 2;

// One block being checked under the protocol at the batch's start.
struct CheckLane {
    const uint8_t* p;    // its next message
    const uint8_t* end;  // the end of its messages
    BlockAtHand* block;  // null: the lane is idle
    bool text;           // a code of IsRewrittenText was met
};

// Notes a message of IsTallied at p in the lane's block's survey when it
// is one of TalliedMessage. Kept out of line: such messages are rare.
[[gnu::noinline]] static void NoteLaneTallied(CheckLane* lane, const uint8_t* p) {
    if (TalliedMessage(p[0], p + 1))
        NoteTallied(&lane->block->survey, lane->block->header + kBlockHeaderSize, p, lane->end);
}

// What checking a lane's block came to.
enum LaneOutcome : uint8_t {
    kLaneGoesOn,           // more messages to check
    kLaneTaken,            // checked to its end
    kLaneRefused,          // a message is not taken
    kLaneNeedsItsProtocol  // a server-info or version: the rest needs the protocol it sets
};

static_assert(kEntityTables[0][0].bytes[0][0xFF] == kEntityTables[0][0].bytes[0][0x7F],
              "bit 7 of an entity update's flags adds no field");

// Whole sizes of the entity updates whose flags end with their first two
// bytes, the common message of a demo, taken from the entity tables: low by
// the code byte (the byte itself and the fields of its flags, the top bit
// marking an entity update and adding none), high by the second byte plus
// 256 when the code byte announces it as a flag byte (the byte and its
// fields), by the second byte alone when it does not (0). Every other first
// byte (no entity update) and announced second byte (extension or
// transparency bit set) holds kNotPlain, so that a whole size of kNotPlain
// or more says the message is to be measured by the full rules.
struct PlainUpdateSizes {
    uint8_t low[256];
    uint8_t high[512];
};

constexpr uint8_t kNotPlain = 0x80;

// Tabulates the plain steps of one pair of widths.
static constexpr PlainUpdateSizes TabulatePlainUpdateSizes(const EntityTables& t) {
    PlainUpdateSizes s{};
    for (int b = 0; b < 256; b++) {
        s.low[b] = b < 0x80 ? kNotPlain : (uint8_t)(1 + t.bytes[0][b]);
        s.high[256 + b] = b >= 0x80 ? kNotPlain : (uint8_t)(1 + t.bytes[1][b]);
    }
    return s;
}

static constexpr PlainUpdateSizes kPlainUpdateSizes[3][3] = {
    {TabulatePlainUpdateSizes(kEntityTables[0][0]), TabulatePlainUpdateSizes(kEntityTables[0][1]),
     TabulatePlainUpdateSizes(kEntityTables[0][2])},
    {TabulatePlainUpdateSizes(kEntityTables[1][0]), TabulatePlainUpdateSizes(kEntityTables[1][1]),
     TabulatePlainUpdateSizes(kEntityTables[1][2])},
    {TabulatePlainUpdateSizes(kEntityTables[2][0]), TabulatePlainUpdateSizes(kEntityTables[2][1]),
     TabulatePlainUpdateSizes(kEntityTables[2][2])},
};

// The widest plain update (4-byte coordinates and angles, every field of
// both flag bytes) stays below kNotPlain, so a sum reaching it is never a size.
static_assert(kPlainUpdateSizes[2][2].low[0xFF] + kPlainUpdateSizes[2][2].high[256 + 0x7F] <
              kNotPlain);

// The plain steps of a protocol's widths: those made from its entity tables.
static const PlainUpdateSizes* PlainUpdateSizesOf(const DemoProtocol* protocol) {
    return &kPlainUpdateSizes[0][0] + (EntityTablesOf(protocol) - &kEntityTables[0][0]);
}

// For a message at p with at least two bytes before the block's end: the
// whole size of the plain entity update there, or kNotPlain or more when it
// is none. The two bytes turned around give high's index: the second byte,
// and above it the bit by which the first announces it.
static inline unsigned PlainUpdateSize(const PlainUpdateSizes* steps, const uint8_t* p) {
    static_assert(kUpdateMoreBits == 1, "the announcing bit is bit 0 of the code byte");
    uint16_t pair = (uint16_t)(p[0] | p[1] << 8);
    uint16_t turned = (uint16_t)(pair << 8 | pair >> 8);
    return (unsigned)steps->low[pair & 0xFF] + steps->high[turned & 0x1FF];
}

// The payload sizes of the codes below 128 whose size the protocol alone
// decides (svc_time, the stats, most messages with coordinates), -1 for the
// others; taken from MeasurePayload with no payload byte at hand, so it
// states no rule of its own. Those messages then need no call.
struct FixedSizes {
    int8_t size[128];
};

// The fixed sizes under protocol.
static void TabulateFixedSizes(const DemoProtocol* protocol, FixedSizes* fixed) {
    for (int code = 0; code < 128; code++) {
        MemorySource none{nullptr, 0};
        DemoProtocol unchanged = *protocol;
        int64_t size = -1;
        bool sized = code != kSvcServerInfo && code != kSvcVersion &&
                     MeasurePayload(&unchanged, code, &none, 127, &size) == kMeasured;
        fixed->size[code] = (int8_t)(sized ? size : -1);
    }
}

// Measures a message at p (code byte included) whose size its payload
// decides, room payload bytes being left: its payload size, or -1 when the
// message is not taken. Kept out of line: most messages need no call.
[[gnu::noinline]] static int64_t MeasureAtHand(const DemoProtocol* protocol, const uint8_t* p,
                                               int64_t room) {
    MemorySource in{p + 1, room};
    DemoProtocol unchanged = *protocol;
    int64_t size;
    return MeasurePayload(&unchanged, p[0], &in, room, &size) == kMeasured ? size : -1;
}

// Adds the time at the head of a measured code 86 to a block's survey. Kept
// out of line, off the path of the common messages.
[[gnu::noinline]] static void SurveyEntitiesTime(const DemoProtocol* protocol,
                                                 const uint8_t* payload, BlockSurvey* survey) {
    float t;
    if (CarriedTime(protocol, kSvcFteEntities, payload, &t)) SurveyTime(survey, t);
}

// Checks the lane's next message by the full rules and steps over it.
static inline LaneOutcome StepLane(const DemoProtocol* protocol, const PlainUpdateSizes* steps,
                                   const FixedSizes* fixed, CheckLane* lane) {
    const uint8_t* p = lane->p;
    int64_t room = lane->end - p - 1;
    if (room >= 1) {
        unsigned step = PlainUpdateSize(steps, p);
        if (step < kNotPlain) {
            lane->p = p + step;
            return lane->p > lane->end ? kLaneRefused : kLaneGoesOn;
        }
    }
    int code = p[0];
    int64_t size = code < 128 ? fixed->size[code] : -1;
    if (size < 0) {
        if (code == kSvcServerInfo || code == kSvcVersion) return kLaneNeedsItsProtocol;
        size = MeasureAtHand(protocol, p, room);
        if (size < 0) return kLaneRefused;
        // Code 86 never has a fixed size, svc_time always has: each is looked
        // for where it can be.
        if (code == kSvcFteEntities)
            SurveyEntitiesTime(protocol, p + 1, &lane->block->survey);
        else if (kTalliedCodes.of[code])
            NoteLaneTallied(lane, p);
        // The texts have no fixed size.
        lane->text |= code < 128 && IsRewrittenText(code);
    } else {
        if (size > room) return kLaneRefused;
        if (code == kSvcTime)
            SurveyTime(&lane->block->survey, TimeValue(p + 1));
        else if (kTalliedCodes.of[code] &&
                 (!kStatCodes.of[code] || (uint8_t)(p[1] - kFirstScreenStat) < kScreenStats))
            NoteLaneTallied(lane, p);
    }
    lane->p = p + 1 + size;
    return kLaneGoesOn;
}

static_assert(kLanes == 2, "StepPlainUpdates steps two lanes");

// Steps two lanes over plain entity updates together, as long as both are
// at one with its first two bytes before the lane's end.
static inline void StepPlainUpdates(const PlainUpdateSizes* steps, CheckLane* a, CheckLane* b) {
    const uint8_t* p = a->p;
    const uint8_t* q = b->p;
    const uint8_t* pLast = a->end - 1;
    const uint8_t* qLast = b->end - 1;
    while (p < pLast && q < qLast) {
        unsigned stepP = PlainUpdateSize(steps, p);
        unsigned stepQ = PlainUpdateSize(steps, q);
        if ((stepP | stepQ) >= kNotPlain) break;
        p += stepP;
        q += stepQ;
    }
    a->p = p;
    b->p = q;
}

// Puts the next block into an idle lane; false when none is left.
static bool FillLane(CheckLane* lane, BlockAtHand* blocks, size_t count, size_t* next) {
    if (*next == count) return false;
    BlockAtHand* block = &blocks[(*next)++];
    block->survey = BlockSurvey{};
    lane->p = block->header + kBlockHeaderSize;
    lane->end = lane->p + block->length;
    lane->block = block;
    lane->text = false;
    return true;
}

// Gives the lane's block its verdict (ReadByMessages also for one whose rest
// needs the protocol a message of its own sets, which the caller checks
// again) and frees the lane; the first block that is not taken ends the
// batch, so no later block is begun. limitNeedsItsProtocol tells whether the
// block at limit is such a block.
static void FinishLane(CheckLane* lane, LaneOutcome outcome, BlockAtHand* blocks, size_t* limit,
                       bool* limitNeedsItsProtocol) {
    BlockAtHand* block = lane->block;
    size_t index = (size_t)(block - blocks);
    if (outcome == kLaneTaken) {
        block->verdict = BlockVerdict::TakenAsBytes;
        block->survey.holdsText = lane->text;
    } else {
        block->verdict = BlockVerdict::ReadByMessages;
        if (index < *limit) {
            *limit = index;
            *limitNeedsItsProtocol = outcome == kLaneNeedsItsProtocol;
        }
    }
    lane->block = nullptr;
}

// Checks framed blocks in order until one is refused; see conversion.h.
// The blocks are checked side by side under the protocol in force at the
// first; the first block holding a server-info or version is checked again
// alone, under the protocol the blocks before it leave, and ends the batch.
size_t CheckFramedBlocks(DemoProtocol* protocol, BlockAtHand* blocks, size_t count) {
    const PlainUpdateSizes* steps = PlainUpdateSizesOf(protocol);
    FixedSizes fixed;
    TabulateFixedSizes(protocol, &fixed);
    CheckLane lanes[kLanes] = {};
    size_t next = 0;
    size_t limit = count;  // the first block not taken
    bool limitNeedsItsProtocol = false;
    for (CheckLane& lane : lanes) FillLane(&lane, blocks, count, &next);
    for (;;) {
        bool allBusy = true;
        for (const CheckLane& lane : lanes) allBusy &= lane.block != nullptr;
        if (!allBusy) break;
        StepPlainUpdates(steps, &lanes[0], &lanes[1]);
        for (CheckLane& lane : lanes) {
            LaneOutcome outcome =
                lane.p >= lane.end ? kLaneGoesOn : StepLane(protocol, steps, &fixed, &lane);
            if (outcome == kLaneGoesOn && lane.p >= lane.end)
                outcome = lane.p == lane.end ? kLaneTaken : kLaneRefused;
            if (outcome == kLaneGoesOn) continue;
            FinishLane(&lane, outcome, blocks, &limit, &limitNeedsItsProtocol);
            if (next < limit) FillLane(&lane, blocks, limit, &next);
        }
    }
    // The rest of the blocks in the lanes still busy, one at a time.
    for (CheckLane& lane : lanes) {
        if (!lane.block) continue;
        LaneOutcome outcome = kLaneGoesOn;
        while (outcome == kLaneGoesOn) {
            outcome = lane.p >= lane.end ? (lane.p == lane.end ? kLaneTaken : kLaneRefused)
                                         : StepLane(protocol, steps, &fixed, &lane);
        }
        FinishLane(&lane, outcome, blocks, &limit, &limitNeedsItsProtocol);
    }
    if (limit == count || !limitNeedsItsProtocol) return limit;
    // A block that changes the protocol: checked whole on its own.
    BlockAtHand* block = &blocks[limit];
    DemoProtocol after = *protocol;
    if (SurveyBlock(&after, block->header + kBlockHeaderSize, block->length, nullptr,
                    &block->survey) != ReadResult::Ok)
        return limit;
    block->verdict = BlockVerdict::TakenAsBytes;
    *protocol = after;
    return limit + 1;
}

// Measures one payload of a message of the given code under protocol, room
// bytes being at hand: its size, or -1 when the rules do not take it.
int64_t MeasureOnePayload(const DemoProtocol* protocol, int code, const uint8_t* payload,
                          int64_t room) {
    MemorySource in{payload, room};
    DemoProtocol unchanged = *protocol;
    int64_t size;
    return MeasurePayload(&unchanged, code, &in, room, &size) == kMeasured ? size : -1;
}
