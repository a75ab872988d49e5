// Synthetic Quake demo generator: message encoding, recordings, stitching.
#include "demo_builder.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace {

// Appends v as four little-endian bytes.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

// Appends v as two little-endian bytes.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Appends the text's bytes and its terminating zero byte.
void PutText(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Reads four little-endian bytes.
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Raw bits of a float, as view angles are stored in block headers.
uint32_t FloatBits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Small deterministic generator (xorshift32) so recordings vary but repeat.
class Rng {
   public:
    explicit Rng(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    // Next 32 random bits.
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Uniform-ish value in [0, n).
    uint32_t Below(uint32_t n) { return Next() % n; }
    // True with probability percent / 100.
    bool Chance(uint32_t percent) { return Below(100) < percent; }

   private:
    uint32_t state_;
};

// FNV-1a hash of a text, used to seed each level from its map name.
uint32_t HashText(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Coordinates after a temp entity's type byte, and extra bytes besides them;
// false for types the protocol gives no size.
bool TempEntityFields(uint8_t type, size_t& coords, size_t& extra) {
    switch (type) {
        case 5:
        case 6:
        case 9:
        case 13:
            coords = 6;  // beams: entity short, start, end
            extra = 2;
            return true;
        case 12:
            coords = 3;  // explosion with colour range
            extra = 2;
            return true;
        default:
            coords = 3;  // point effects: origin only
            extra = 0;
            return type <= 13;
    }
}

// Number of set bits of `bits` among those listed in `fields`.
size_t CountFields(uint32_t bits, std::initializer_list<uint32_t> fields) {
    size_t count = 0;
    for (uint32_t field : fields) count += (bits & field) ? 1 : 0;
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// DemoBuilder

size_t CoordWidth(const BuilderProtocol& protocol) {
    if (protocol.flags & (kFlagFloatCoord | kFlagInt32Coord)) return 4;
    return (protocol.flags & kFlag24BitCoord) ? 3 : 2;
}

size_t AngleWidth(const BuilderProtocol& protocol) {
    if (protocol.flags & kFlagFloatAngle) return 4;
    return (protocol.flags & kFlagShortAngle) ? 2 : 1;
}

DemoBuilder::DemoBuilder(std::string cdLine) : cdLine_(std::move(cdLine)) {}

// Starts a new block with the given raw view-angle words.
DemoBuilder& DemoBuilder::Block(uint32_t angle0, uint32_t angle1, uint32_t angle2) {
    PendingBlock block;
    block.angles[0] = angle0;
    block.angles[1] = angle1;
    block.angles[2] = angle2;
    blocks_.push_back(std::move(block));
    return *this;
}

// Overrides the length field written for the current block.
DemoBuilder& DemoBuilder::DeclaredLength(uint32_t length) {
    CurrentBlock().declaredLength = length;
    return *this;
}

// The block that messages go to, opened on first use.
DemoBuilder::PendingBlock& DemoBuilder::CurrentBlock() {
    if (blocks_.empty()) Block();
    return blocks_.back();
}

// Appends code byte and payload to the current block and notes its place.
DemoBuilder& DemoBuilder::Message(uint8_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t>& out = CurrentBlock().messages;
    messages_.push_back({blocks_.size() - 1, out.size(), code, payload.size()});
    out.push_back(code);
    out.insert(out.end(), payload.begin(), payload.end());
    return *this;
}

// True where entity bit 0x8000 is U_EXTEND1 rather than Nehahra's U_TRANS.
bool DemoBuilder::Extended() const {
    return protocol_.number == kFitzQuakeProtocol || protocol_.number == kRmqProtocol;
}

// Appends `count` coordinates of the current width.
void DemoBuilder::AppendCoords(std::vector<uint8_t>& out, size_t count) {
    AppendFiller(out, count * CoordWidth(protocol_));
}

// Appends origin and angle interleaved three times (O1 A1 O2 A2 O3 A3).
void DemoBuilder::AppendOriginsAndAngles(std::vector<uint8_t>& out) {
    for (int axis = 0; axis < 3; ++axis) {
        AppendFiller(out, CoordWidth(protocol_));
        AppendFiller(out, AngleWidth(protocol_));
    }
}

// Bits byte and the fields it selects, as in spawnbaseline2 and spawnstatic2.
void DemoBuilder::AppendBaseline2(std::vector<uint8_t>& out, uint8_t bits) {
    out.push_back(bits);
    AppendFiller(out, (bits & 0x01) ? 2 : 1);  // model
    AppendFiller(out, (bits & 0x02) ? 2 : 1);  // frame
    AppendFiller(out, 2);                      // colormap, skin
    AppendOriginsAndAngles(out);
    AppendFiller(out, CountFields(bits, {0x04, 0x08}));  // alpha, scale
}

// Appends count deterministic filler bytes (any value, zero included).
void DemoBuilder::AppendFiller(std::vector<uint8_t>& out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        fillerState_ ^= fillerState_ << 13;
        fillerState_ ^= fillerState_ >> 17;
        fillerState_ ^= fillerState_ << 5;
        out.push_back(static_cast<uint8_t>(fillerState_ >> 11));
    }
}

// A message whose payload is `length` filler bytes.
DemoBuilder& DemoBuilder::Filled(uint8_t code, size_t length) {
    std::vector<uint8_t> payload;
    AppendFiller(payload, length);
    return Message(code, payload);
}

// A message whose payload is one zero-terminated text.
DemoBuilder& DemoBuilder::TextMessage(uint8_t code, const std::string& text) {
    std::vector<uint8_t> payload;
    PutText(payload, text);
    return Message(code, payload);
}

DemoBuilder& DemoBuilder::Raw(uint8_t code, const std::vector<uint8_t>& payload) {
    return Message(code, payload);
}

DemoBuilder& DemoBuilder::Bad() {
    return Message(kMsgBad, {});
}
DemoBuilder& DemoBuilder::Nop() {
    return Message(kMsgNop, {});
}
DemoBuilder& DemoBuilder::Disconnect() {
    return Message(kMsgDisconnect, {});
}

// Stat index byte, then the 32-bit value.
DemoBuilder& DemoBuilder::UpdateStat(uint8_t stat, int32_t value) {
    std::vector<uint8_t> payload{stat};
    PutU32(payload, static_cast<uint32_t>(value));
    NoteStat(stat, value);
    return Message(kMsgUpdateStat, payload);
}

// Protocol number as a 32-bit value; later messages follow it.
DemoBuilder& DemoBuilder::Version(int32_t protocol) {
    std::vector<uint8_t> payload;
    PutU32(payload, static_cast<uint32_t>(protocol));
    Message(kMsgVersion, payload);
    protocol_.number = protocol;
    return *this;
}

// Entity the view is attached to, 16 bits.
DemoBuilder& DemoBuilder::SetView(uint16_t entity) {
    std::vector<uint8_t> payload;
    PutU16(payload, entity);
    screen_.viewEntity = static_cast<int16_t>(entity);
    return Message(kMsgSetView, payload);
}

// Flags, optional volume and attenuation, entity and channel, sound index,
// origin.
DemoBuilder& DemoBuilder::Sound(uint16_t flags) {
    // Flags 8-15 exist only in a level with FTE's prefix, announced by 0x04.
    if (!fte_ || !(flags & 0x04)) flags &= 0xFF;
    std::vector<uint8_t> payload{static_cast<uint8_t>(flags)};
    if (fte_ && (flags & 0x04)) payload.push_back(static_cast<uint8_t>(flags >> 8));
    AppendFiller(payload, CountFields(flags, {0x01, 0x02}));  // volume, attenuation
    if (fte_ && (fteExtensions_ & kFteReplacementDeltas)) {
        AppendFiller(payload, (flags & 0x80) ? 1 : 0);   // pitch adjustment
        AppendFiller(payload, (flags & 0x40) ? 2 : 0);   // time offset
        AppendFiller(payload, (flags & 0x100) ? 6 : 0);  // velocity
        AppendFiller(payload, (flags & 0x20) ? 2 : 0);   // DP pitch
    }
    AppendFiller(payload, (flags & 0x08) ? 3 : 2);  // entity and channel
    AppendFiller(payload, (flags & 0x10) ? 2 : 1);  // sound index
    AppendCoords(payload, 3);
    return Message(kMsgSound, payload);
}

// Server time as a little-endian IEEE float.
DemoBuilder& DemoBuilder::Time(float seconds) {
    std::vector<uint8_t> payload;
    PutU32(payload, FloatBits(seconds));
    if (fteExtensions_ & kFtePredInfo) AppendFiller(payload, 2);  // input ack
    Message(kMsgTime, payload);
    NoteTime(seconds);
    return *this;
}

DemoBuilder& DemoBuilder::Print(const std::string& text) {
    return TextMessage(kMsgPrint, text);
}

DemoBuilder& DemoBuilder::StuffText(const std::string& text) {
    return TextMessage(kMsgStuffText, text);
}

// Three angles.
DemoBuilder& DemoBuilder::SetAngle() {
    return Filled(kMsgSetAngle, 3 * AngleWidth(protocol_));
}

// Prefix longs, protocol, 999 flags, one client, game type 0; then the name
// lists. Later messages follow the new protocol.
DemoBuilder& DemoBuilder::ServerInfo(const std::string& levelName,
                                     const std::vector<std::string>& models,
                                     const std::vector<std::string>& sounds,
                                     BuilderProtocol protocol, const std::vector<uint32_t>& prefix,
                                     const std::string& gameFolder) {
    std::vector<uint8_t> payload;
    fte_ = false;
    fteExtensions_ = 0;
    screen_ = ScreenState{};
    for (size_t i = 0; i < prefix.size(); ++i) {
        PutU32(payload, prefix[i]);
        if ((prefix[i] == kMarkerFte2 || prefix[i] == kMarkerFtex) && i + 1 < prefix.size()) {
            fte_ = true;
            if (prefix[i] == kMarkerFte2) fteExtensions_ = prefix[i + 1];
            PutU32(payload, prefix[++i]);
        }
    }
    PutU32(payload, static_cast<uint32_t>(protocol.number));
    if (protocol.number == kRmqProtocol)
        PutU32(payload, protocol.flags);
    else
        protocol.flags = 0;
    if (fteExtensions_ & kFtePredInfo) PutText(payload, gameFolder);
    payload.push_back(1);
    payload.push_back(0);
    PutText(payload, levelName);
    for (const std::string& model : models) PutText(payload, model);
    payload.push_back(0);
    for (const std::string& sound : sounds) PutText(payload, sound);
    payload.push_back(0);
    Message(kMsgServerInfo, payload);
    protocol_ = protocol;
    return *this;
}

// Style index byte, then the brightness pattern text.
DemoBuilder& DemoBuilder::LightStyle(uint8_t style, const std::string& pattern) {
    std::vector<uint8_t> payload{style};
    PutText(payload, pattern);
    return Message(kMsgLightStyle, payload);
}

// Player slot byte, then the name text.
DemoBuilder& DemoBuilder::UpdateName(uint8_t player, const std::string& name) {
    std::vector<uint8_t> payload{player};
    PutText(payload, name);
    screen_.names[player] = name.substr(0, name.find('\0')).substr(0, 31);
    return Message(kMsgUpdateName, payload);
}

// Player slot byte, then the 16-bit frag count.
DemoBuilder& DemoBuilder::UpdateFrags(uint8_t player, int16_t frags) {
    std::vector<uint8_t> payload{player};
    PutU16(payload, static_cast<uint16_t>(frags));
    return Message(kMsgUpdateFrags, payload);
}

// Mask word, extension bytes, one byte per optional field, then the twelve
// fixed bytes (items, health, ammo counts, weapon). Bits 0x0100-0x0800,
// 26-31 and the extension bits themselves carry no field.
DemoBuilder& DemoBuilder::ClientData(uint8_t bits0, uint8_t bits1, uint8_t extend1,
                                     uint8_t extend2) {
    uint32_t bits = static_cast<uint32_t>(bits0 | bits1 << 8);
    std::vector<uint8_t> payload{bits0, bits1};
    if (bits & 0x8000) {
        payload.push_back(extend1);
        bits |= static_cast<uint32_t>(extend1) << 16;
    }
    if (bits & (1u << 23)) {
        payload.push_back(extend2);
        bits |= static_cast<uint32_t>(extend2) << 24;
    }
    size_t rest = 12 + CountFields(bits, {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040,
                                          0x0080, 0x1000, 0x2000, 0x4000});
    rest += CountFields(bits, {1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22,
                               1u << 24, 1u << 25});
    AppendFiller(payload, rest);
    return Message(kMsgClientData, payload);
}

// Entity and channel word.
DemoBuilder& DemoBuilder::StopSound() {
    return Filled(kMsgStopSound, 2);
}

// Player slot byte, then the colour byte.
DemoBuilder& DemoBuilder::UpdateColors(uint8_t player, uint8_t colors) {
    return Message(kMsgUpdateColors, {player, colors});
}

// Origin, direction (3), count, colour.
DemoBuilder& DemoBuilder::Particle() {
    return Filled(kMsgParticle, 3 * CoordWidth(protocol_) + 5);
}

// Armour, blood, origin.
DemoBuilder& DemoBuilder::Damage() {
    return Filled(kMsgDamage, 2 + 3 * CoordWidth(protocol_));
}

// Model, frame, colormap, skin, then origin and angle interleaved.
DemoBuilder& DemoBuilder::SpawnStatic() {
    std::vector<uint8_t> payload;
    AppendFiller(payload, 4);
    AppendOriginsAndAngles(payload);
    return Message(kMsgSpawnStatic, payload);
}

DemoBuilder& DemoBuilder::SpawnBinary() {
    return Message(kMsgSpawnBinary, {});
}

// Entity word, then the same fields as a static entity.
DemoBuilder& DemoBuilder::SpawnBaseline(uint16_t entity) {
    std::vector<uint8_t> payload;
    PutU16(payload, entity);
    AppendFiller(payload, 4);
    AppendOriginsAndAngles(payload);
    return Message(kMsgSpawnBaseline, payload);
}

// Type byte, then the type's fields.
DemoBuilder& DemoBuilder::TempEntity(uint8_t type, uint32_t beamEntity) {
    std::vector<uint8_t> payload{type};
    size_t coords = 0, extra = 0;
    if (fte_ && (type == 55 || type == 56)) {
        AppendCoords(payload, 9);  // min, max, direction
        AppendFiller(payload, 3);  // count, colour
    } else if (TempEntityFields(type, coords, extra)) {
        if (coords == 6 && fte_ && (fteExtensions_ & kFteReplacementDeltas))
            AppendFteEntity(payload, beamEntity);
        else if (coords == 6)
            AppendFiller(payload, extra);  // the beam's entity short
        AppendCoords(payload, coords);
        if (coords == 3) AppendFiller(payload, extra);  // explosion2's colours
    }
    return Message(kMsgTempEntity, payload);
}

// An entity number as FTE's replacement deltas write it outside code 86: a
// short, from 0x8000 on the top bits with 0x8000 set and then the low byte.
void DemoBuilder::AppendFteEntity(std::vector<uint8_t>& out, uint32_t entity) {
    if (entity < 0x8000) {
        PutU16(out, static_cast<uint16_t>(entity));
        return;
    }
    PutU16(out, static_cast<uint16_t>(0x8000 | (entity >> 8)));
    out.push_back(static_cast<uint8_t>(entity));
}

// An FTE entity delta: the bytes of bits, then each field its bits announce
// in the order the client reads them.
void DemoBuilder::AppendFteDelta(std::vector<uint8_t>& out, const FteDelta& delta) {
    uint32_t bits = delta.bits & ~(0x80u | 0x8000u | 0x800000u);
    if (bits & 0xFF000000u) bits |= 0x800000u;
    if (bits & 0xFFFF0000u) bits |= 0x8000u;
    if (bits & 0xFFFFFF00u) bits |= 0x80u;
    out.push_back(static_cast<uint8_t>(bits));
    if (bits & 0x80u) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (bits & 0x8000u) out.push_back(static_cast<uint8_t>(bits >> 16));
    if (bits & 0x800000u) out.push_back(static_cast<uint8_t>(bits >> 24));
    const size_t wide = (bits & (1u << 9)) ? 2 : 1;
    const bool predInfoLevel = (fteExtensions_ & kFtePredInfo) != 0;
    const size_t angle16 = (protocol_.flags & kFlagFloatAngle) ? 4 : 2;
    const size_t angle = ((bits & (1u << 6)) && !predInfoLevel) ? angle16 : AngleWidth(protocol_);
    if (bits & (1u << 0)) AppendFiller(out, wide);       // frame
    if (bits & (1u << 1)) AppendCoords(out, 2);          // origin x, y
    if (bits & (1u << 2)) AppendCoords(out, 1);          // origin z
    if (bits & (1u << 3)) AppendFiller(out, 2 * angle);  // angles x, z
    if (bits & (1u << 4)) AppendFiller(out, angle);      // angle y
    if ((bits & (1u << 5)) && (bits & (1u << 29)))
        AppendFiller(out, 4);  // effects as a long
    else if (bits & (1u << 29))
        AppendFiller(out, 2);
    else if (bits & (1u << 5))
        AppendFiller(out, 1);
    if (bits & (1u << 6)) {
        const uint8_t pred = delta.predBits;
        out.push_back(pred);
        static const size_t kPredSizes[7] = {2, 2, 2, 1, 4, 2, 1};
        for (int i = 0; i < 7; ++i)
            if (pred & (1u << i)) AppendFiller(out, kPredSizes[i]);
        if (pred & 0x80) {
            if (predInfoLevel) {
                AppendFiller(out, (bits & (1u << 3)) ? 4 : 0);  // view angles x, z
                AppendFiller(out, (bits & (1u << 4)) ? 2 : 0);  // view angle y
            } else {
                out.push_back(delta.weaponFrame);
                if (delta.weaponFrame & 0x80) AppendFiller(out, 1);
            }
        }
    }
    if (bits & (1u << 10)) AppendFiller(out, wide);  // model
    if (bits & (1u << 11)) AppendFiller(out, wide);  // skin
    if (bits & (1u << 12)) AppendFiller(out, 1);     // colormap
    if (bits & (1u << 13)) AppendFiller(out, 2);     // solid
    if (bits & (1u << 14)) AppendFiller(out, 1);     // flags
    if (bits & (1u << 16)) AppendFiller(out, 1);     // alpha
    if (bits & (1u << 17)) AppendFiller(out, 1);     // scale
    if (bits & (1u << 18)) {
        out.push_back(delta.boneFlags);
        if (delta.boneFlags & 0x80) {
            out.push_back(delta.boneCount);
            AppendFiller(out, 14u * delta.boneCount);
        }
        if (delta.boneFlags & 0x40) AppendFiller(out, 3);  // base bone, base frame
    }
    if (bits & (1u << 19)) {
        out.push_back(delta.drawFlags);
        if ((delta.drawFlags & 7) == 7) AppendFiller(out, 1);  // absolute light
    }
    if (bits & (1u << 20)) {
        AppendFteEntity(out, delta.tagEntity);
        AppendFiller(out, 1);  // tag index
    }
    if (bits & (1u << 21)) AppendFiller(out, 10);  // light: 4 shorts, style, flags
    if (bits & (1u << 22)) {
        PutU16(out, static_cast<uint16_t>((delta.emitEffect ? 0x8000 : 0) | 0x0123));
        if (delta.emitEffect) AppendFiller(out, 2);
    }
    if (bits & (1u << 24)) AppendFiller(out, 3);     // colour tint
    if (bits & (1u << 25)) AppendFiller(out, 5);     // glow
    if (bits & (1u << 26)) AppendFiller(out, 1);     // fatness
    if (bits & (1u << 27)) AppendFiller(out, wide);  // second model
    if (bits & (1u << 28)) AppendFiller(out, 2);     // gravity direction
    if (bits & (1u << 30)) AppendFiller(out, 2);     // think interval
    // Bit 31 carries nothing the client can read: it stops there.
}

DemoBuilder& DemoBuilder::FteEntities(float seconds, const std::vector<FteEntityChange>& changes) {
    std::vector<uint8_t> payload;
    if (fteExtensions_ & kFtePredInfo) AppendFiller(payload, 2);  // input ack
    PutU32(payload, FloatBits(seconds));
    // The frame's time under replacement deltas.
    if (fte_ && (fteExtensions_ & kFteReplacementDeltas)) NoteTime(seconds);
    for (const FteEntityChange& change : changes) {
        const uint16_t removal = change.remove ? 0x8000 : 0;
        if (change.entity >= 0x4000 || change.longNumber) {
            PutU16(payload, static_cast<uint16_t>(removal | 0x4000 | (change.entity & 0x3FFF)));
            payload.push_back(static_cast<uint8_t>(change.entity >> 14));
        } else {
            PutU16(payload, static_cast<uint16_t>(removal | change.entity));
        }
        if (!change.remove) AppendFteDelta(payload, change.delta);
    }
    PutU16(payload, 0);
    return Message(kMsgFteEntities, payload);
}

DemoBuilder& DemoBuilder::FteSpawnStatic(const FteDelta& delta) {
    std::vector<uint8_t> payload;
    AppendFteDelta(payload, delta);
    return Message(kMsgFteSpawnStatic, payload);
}

DemoBuilder& DemoBuilder::FteSpawnBaseline(uint32_t entity, const FteDelta& delta) {
    std::vector<uint8_t> payload;
    AppendFteEntity(payload, entity);
    AppendFteDelta(payload, delta);
    return Message(kMsgFteSpawnBaseline, payload);
}

DemoBuilder& DemoBuilder::FteStatByte(uint8_t stat, uint8_t value) {
    if (fte_) NoteStat(stat, value);
    return Message(kMsgFteStatByte, {stat, value});
}

DemoBuilder& DemoBuilder::FtePrecache(uint16_t kindAndIndex, const std::string& name) {
    std::vector<uint8_t> payload;
    PutU16(payload, kindAndIndex);
    PutText(payload, name);
    return Message(kMsgFtePrecache, payload);
}

DemoBuilder& DemoBuilder::FteTrailParticles() {
    std::vector<uint8_t> payload;
    AppendFiller(payload, 4);  // entity, effect
    AppendCoords(payload, 6);
    return Message(kMsgFteTrailParticles, payload);
}

DemoBuilder& DemoBuilder::FtePointParticles() {
    std::vector<uint8_t> payload;
    AppendFiller(payload, 2);  // effect
    AppendCoords(payload, 6);
    AppendFiller(payload, 2);  // count
    return Message(kMsgFtePointParticles, payload);
}

DemoBuilder& DemoBuilder::FtePointParticle() {
    std::vector<uint8_t> payload;
    AppendFiller(payload, 2);  // effect
    AppendCoords(payload, 3);
    return Message(kMsgFtePointParticle, payload);
}

DemoBuilder& DemoBuilder::FteStatString(uint8_t stat, const std::string& text) {
    std::vector<uint8_t> payload{stat};
    PutText(payload, text);
    return Message(kMsgFteStatString, payload);
}

DemoBuilder& DemoBuilder::FteStatFloat(uint8_t stat, float value) {
    std::vector<uint8_t> payload{stat};
    PutU32(payload, FloatBits(value));
    // The client keeps the float in its integer stats truncated.
    if (fte_) NoteStat(stat, std::isnan(value) ? 0 : static_cast<int32_t>(std::trunc(value)));
    return Message(kMsgFteStatFloat, payload);
}

DemoBuilder& DemoBuilder::FteVoiceChat(int16_t count) {
    std::vector<uint8_t> payload;
    AppendFiller(payload, 3);  // sender, generation, sequence
    PutU16(payload, static_cast<uint16_t>(count));
    if (count > 0) AppendFiller(payload, static_cast<size_t>(count));
    return Message(kMsgFteVoiceChat, payload);
}

DemoBuilder& DemoBuilder::FteSetAngleDelta() {
    return Filled(kMsgFteSetAngleDelta, 3 * ((protocol_.flags & kFlagFloatAngle) ? 4u : 2u));
}

DemoBuilder& DemoBuilder::SetPause(uint8_t paused) {
    return Message(kMsgSetPause, {paused});
}

DemoBuilder& DemoBuilder::SignonNum(uint8_t stage) {
    return Message(kMsgSignonNum, {stage});
}

DemoBuilder& DemoBuilder::CenterPrint(const std::string& text) {
    return TextMessage(kMsgCenterPrint, text);
}

DemoBuilder& DemoBuilder::KilledMonster() {
    screen_.stats[0] = screen_.stats[0].value_or(0) + 1;
    return Message(kMsgKilledMonster, {});
}
DemoBuilder& DemoBuilder::FoundSecret() {
    screen_.stats[2] = screen_.stats[2].value_or(0) + 1;
    return Message(kMsgFoundSecret, {});
}

// Origin, sound index, volume, attenuation.
DemoBuilder& DemoBuilder::SpawnStaticSound() {
    std::vector<uint8_t> payload;
    AppendCoords(payload, 3);
    AppendFiller(payload, 3);
    return Message(kMsgSpawnStaticSound, payload);
}

DemoBuilder& DemoBuilder::Intermission() {
    Message(kMsgIntermission, {});
    NoteFinish();
    return *this;
}

DemoBuilder& DemoBuilder::Finale(const std::string& text) {
    TextMessage(kMsgFinale, text);
    NoteFinish();
    return *this;
}

// Track to play, then the track to loop.
DemoBuilder& DemoBuilder::CdTrack(uint8_t track, uint8_t loopTrack) {
    return Message(kMsgCdTrack, {track, loopTrack});
}

DemoBuilder& DemoBuilder::SellScreen() {
    return Message(kMsgSellScreen, {});
}

DemoBuilder& DemoBuilder::Cutscene(const std::string& text) {
    return TextMessage(kMsgCutscene, text);
}

DemoBuilder& DemoBuilder::Skybox(const std::string& name) {
    return TextMessage(kMsgSkybox, name);
}

DemoBuilder& DemoBuilder::Bf() {
    return Message(kMsgBf, {});
}

// Density, red, green, blue, then the time short.
DemoBuilder& DemoBuilder::Fog() {
    return Filled(kMsgFog, 6);
}

// Entity short, then the bits byte and its fields.
DemoBuilder& DemoBuilder::SpawnBaseline2(uint16_t entity, uint8_t bits) {
    std::vector<uint8_t> payload;
    PutU16(payload, entity);
    AppendBaseline2(payload, bits);
    return Message(kMsgSpawnBaseline2, payload);
}

// The bits byte and its fields, no entity.
DemoBuilder& DemoBuilder::SpawnStatic2(uint8_t bits) {
    std::vector<uint8_t> payload;
    AppendBaseline2(payload, bits);
    return Message(kMsgSpawnStatic2, payload);
}

// Origin, sound index short, volume, attenuation.
DemoBuilder& DemoBuilder::SpawnStaticSound2() {
    std::vector<uint8_t> payload;
    AppendCoords(payload, 3);
    AppendFiller(payload, 4);
    return Message(kMsgSpawnStaticSound2, payload);
}

DemoBuilder& DemoBuilder::Achievement(const std::string& name) {
    return TextMessage(kMsgAchievement, name);
}

// Mask, then a short or byte sound index.
DemoBuilder& DemoBuilder::LocalSound(uint8_t mask) {
    std::vector<uint8_t> payload{mask};
    AppendFiller(payload, (mask & 0x10) ? 2 : 1);
    return Message(kMsgLocalSound, payload);
}

// Flag bytes, entity number (word with 0x4000), one byte per byte field, the
// interleaved origins and angles, then the extension fields or Nehahra's
// transparency floats.
DemoBuilder& DemoBuilder::EntityUpdate(uint8_t code, uint8_t moreBits, uint8_t extend1,
                                       uint8_t extend2, bool transFullbright) {
    if (code < 0x80) throw std::invalid_argument("entity update code below 128");
    uint32_t flags = code & 0x7F;
    std::vector<uint8_t> payload;
    if (flags & 0x0001) {
        payload.push_back(moreBits);
        flags |= static_cast<uint32_t>(moreBits) << 8;
    }
    if (Extended() && (flags & 0x8000)) {
        payload.push_back(extend1);
        flags |= static_cast<uint32_t>(extend1) << 16;
    }
    if (Extended() && (flags & (1u << 23))) {
        payload.push_back(extend2);
        flags |= static_cast<uint32_t>(extend2) << 24;
    }
    AppendFiller(payload, (flags & 0x4000) ? 2 : 1);
    AppendFiller(payload, CountFields(flags, {0x0400, 0x0040, 0x0800, 0x1000, 0x2000}));
    const uint32_t origins[3] = {0x0002, 0x0004, 0x0008};
    const uint32_t angles[3] = {0x0100, 0x0010, 0x0200};
    for (int axis = 0; axis < 3; ++axis) {
        if (flags & origins[axis]) AppendFiller(payload, CoordWidth(protocol_));
        if (flags & angles[axis]) AppendFiller(payload, AngleWidth(protocol_));
    }
    if (Extended()) {
        AppendFiller(payload,
                     CountFields(flags, {1u << 16, 1u << 20, 1u << 17, 1u << 18, 1u << 19}));
    } else if (flags & 0x8000) {
        PutU32(payload, FloatBits(transFullbright ? 2.0f : 1.0f));
        PutU32(payload, FloatBits(0.5f));  // alpha
        if (transFullbright) PutU32(payload, FloatBits(1.0f));
    }
    return Message(code, payload);
}

// First line, line feed, then each block's header and messages.
std::vector<uint8_t> DemoBuilder::Bytes() const {
    std::vector<uint8_t> out(cdLine_.begin(), cdLine_.end());
    out.push_back('\n');
    for (const PendingBlock& block : blocks_) {
        PutU32(out, block.declaredLength.value_or(static_cast<uint32_t>(block.messages.size())));
        for (uint32_t angle : block.angles) PutU32(out, angle);
        out.insert(out.end(), block.messages.begin(), block.messages.end());
    }
    return out;
}

// Writes the file in binary mode; false when it cannot be written whole.
bool DemoBuilder::WriteFile(const std::string& path) const {
    std::vector<uint8_t> bytes = Bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

// A time the current block carries: the finish's when the block holds the
// level's first intermission or finale.
void DemoBuilder::NoteTime(float seconds) {
    screen_.lastTime = seconds;
    if (screen_.finished && screen_.finishBlock + 1 == blocks_.size()) screen_.finishTime = seconds;
}

// A stat the client's screen shows, by the client's stat number.
void DemoBuilder::NoteStat(uint8_t stat, int32_t value) {
    static const int kSlots[4] = {14, 12, 13, 11};
    for (int i = 0; i < 4; ++i)
        if (stat == kSlots[i]) screen_.stats[i] = value;
}

// An intermission or finale: the first ends the level.
void DemoBuilder::NoteFinish() {
    if (screen_.finished) return;
    screen_.finished = true;
    screen_.finishBlock = blocks_.size() - 1;
    screen_.finishTime = screen_.lastTime;
    for (int i = 0; i < 4; ++i) screen_.atFinish[i] = screen_.stats[i];
}

// The screen as the messages since the last server info leave it.
LevelScreen DemoBuilder::Screen() const {
    LevelScreen screen;
    if (screen_.finished) screen.finish = screen_.finishTime;
    const std::optional<int32_t>* stats = screen_.finished ? screen_.atFinish : screen_.stats;
    screen.kills = stats[0];
    screen.totalKills = stats[1];
    screen.secrets = stats[2];
    screen.totalSecrets = stats[3];
    const int32_t slot = screen_.viewEntity - 1;
    if (slot >= 0 && slot < 16) screen.player = screen_.names[slot];
    return screen;
}

// Offset of the message's block, its header, then the offset within.
size_t DemoBuilder::MessageOffset(const DemoGenMessage& message) const {
    return BlockOffset(message.block) + 16 + message.offset;
}

// Offset of a block's length field: first line plus all earlier blocks.
size_t DemoBuilder::BlockOffset(size_t index) const {
    if (index > blocks_.size()) throw std::out_of_range("block index");
    size_t offset = cdLine_.size() + 1;
    for (size_t i = 0; i < index; ++i) offset += 16 + blocks_[i].messages.size();
    return offset;
}

// ---------------------------------------------------------------------------
// Recordings

namespace {

// Writes "m:ss" for a number of seconds.
std::string FormatMinutes(int seconds) {
    std::string secs = std::to_string(seconds % 60);
    if (secs.size() < 2) secs = "0" + secs;
    return std::to_string(seconds / 60) + ":" + secs;
}

// Title shown for the well-known maps, the map name otherwise.
std::string DefaultLevelName(const std::string& map) {
    static const char* const kTitles[][2] = {
        {"start", "Introduction"},        {"e1m1", "the Slipgate Complex"},
        {"e1m2", "Castle of the Damned"}, {"e1m3", "the Necropolis"},
        {"e1m4", "the Grisly Grotto"},    {"e1m5", "Gloom Keep"},
        {"e1m6", "The Door To Chthon"},   {"e1m7", "The House of Chthon"},
        {"e1m8", "Ziggurat Vertigo"},
    };
    for (const auto& entry : kTitles) {
        if (map == entry[0]) return entry[1];
    }
    return map;
}

// Splits "1:05" into "1", ":", "05": each colon becomes a print of its own.
std::vector<std::string> SplitAtColons(const std::string& time) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : time) {
        if (c == ':') {
            if (!piece.empty()) pieces.push_back(piece);
            pieces.push_back(":");
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// Running state of one level while its blocks are written.
struct LevelState {
    Rng rng;
    float time;
    float yaw;
    bool extensions;            // frames may use every bit and code the protocol reads
    int timesWritten = 0;       // messages carrying the time so far
    float firstTime = 0;        // the value of the first of them
    bool fteDeltas = false;     // FTE's replacement deltas: entities and times in code 86
    bool entitiesSent = false;  // a code 86 went out (the first one resets all)
};

// Writes the level's current time: as an svc_time message, or under FTE's
// replacement deltas, after the level's one svc_time, as a code 86 with no
// entities.
void WriteTime(DemoBuilder& demo, LevelState& level) {
    if (level.timesWritten++ == 0) level.firstTime = level.time;
    if (level.fteDeltas && level.timesWritten > 1)
        demo.FteEntities(level.time, {});
    else
        demo.Time(level.time);
}

// A random FTE entity delta. Plain ones carry the fields vkQuake's server
// sends; with extensions any bit but 31 (which nothing can read) may be set,
// and the values that decide sizes vary.
FteDelta RandomFteDelta(Rng& rng, bool extensions) {
    FteDelta delta;
    if (extensions) {
        delta.bits = rng.Next() & 0x7FFFFFFFu;
    } else {
        // Frame, origin, angles, effects, reset, 16-bit, model, skin, colormap,
        // flags, alpha, scale.
        delta.bits = rng.Next() & 0x00034F3Fu & ~(1u << 6);
        if (rng.Chance(20)) delta.bits |= 1u << 6;  // a predicted entity
    }
    delta.predBits = static_cast<uint8_t>(rng.Next());
    static const uint8_t kBoneFlags[] = {0x00, 0x40, 0x80, 0xC0};
    delta.boneFlags = kBoneFlags[rng.Below(4)];
    delta.boneCount = static_cast<uint8_t>(rng.Below(4));
    delta.drawFlags = static_cast<uint8_t>(rng.Next());
    delta.tagEntity = rng.Chance(50) ? 0x8000 + rng.Below(0x8000) : rng.Below(0x8000);
    delta.emitEffect = rng.Chance(50);
    delta.weaponFrame = static_cast<uint8_t>(rng.Next());
    return delta;
}

// The entity changes of one frame's code 86: the level's first resets all and
// sends every entity whole from its baseline; later ones change a few
// entities, remove some, and with extensions use numbers with the third byte.
std::vector<FteEntityChange> FteFrameChanges(LevelState& level) {
    Rng& rng = level.rng;
    std::vector<FteEntityChange> changes;
    if (!level.entitiesSent) {
        level.entitiesSent = true;
        FteEntityChange reset;
        reset.entity = 0;
        reset.remove = true;
        changes.push_back(reset);
        for (uint32_t entity = 1; entity <= 8; ++entity) {
            FteEntityChange change;
            change.entity = entity;
            change.delta = RandomFteDelta(rng, level.extensions);
            change.delta.bits |= 1u << 8;  // from the baseline
            changes.push_back(change);
        }
        return changes;
    }
    const uint32_t count = 1 + rng.Below(6);
    for (uint32_t i = 0; i < count; ++i) {
        FteEntityChange change;
        change.entity = 1 + rng.Below(40);
        if (level.extensions && rng.Chance(15)) change.entity = 0x4000 + rng.Below(0x10000);
        change.longNumber = level.extensions && rng.Chance(10);
        change.remove = rng.Chance(10);
        change.delta = RandomFteDelta(rng, level.extensions);
        changes.push_back(change);
    }
    return changes;
}

// One of the messages that levels with FTE's extensions add, at random, as
// far as the level's extension flags allow.
void AddFteExtensionMessage(DemoBuilder& demo, Rng& rng) {
    const bool deltas = (demo.FteExtensions() & kFteReplacementDeltas) != 0;
    switch (rng.Below(12)) {
        case 0:
            if (deltas) demo.FteSpawnStatic(RandomFteDelta(rng, true));
            break;
        case 1:
            if (demo.FteExtensions())
                demo.FtePrecache(static_cast<uint16_t>(rng.Next()), "te_spark");
            break;
        case 2:
            demo.FteTrailParticles();
            break;
        case 3:
            demo.FtePointParticles();
            break;
        case 4:
            demo.FtePointParticle();
            break;
        case 5:
            if (deltas) demo.FteStatString(static_cast<uint8_t>(rng.Next()), "weapon");
            break;
        case 6:
            if (demo.FteExtensions() & kFteVoiceChat)
                demo.FteVoiceChat(static_cast<int16_t>(static_cast<int>(rng.Below(80)) - 10));
            break;
        case 7:
            demo.FteSetAngleDelta();
            break;
        case 8:
            demo.TempEntity(static_cast<uint8_t>(55 + rng.Below(2)));
            break;
        case 9:
            demo.TempEntity(13, rng.Chance(50) ? 0x8000 + rng.Below(0x8000) : rng.Below(0x8000));
            break;
        case 10:
            demo.Sound(static_cast<uint16_t>(rng.Next() & 0x1FF));
            break;
        default:
            if (deltas) demo.FteSpawnBaseline(1 + rng.Below(0x10000), RandomFteDelta(rng, true));
            break;
    }
}

// One server frame of a level with FTE's replacement deltas, as vkQuake sends
// it: stats, a random mix of sounds and effects, then code 86 with the time
// and the entity changes.
void AddFteFrameBlock(DemoBuilder& demo, LevelState& level) {
    Rng& rng = level.rng;
    level.time += 0.05f + static_cast<float>(rng.Below(40)) / 1000.0f;
    level.yaw += static_cast<float>(rng.Below(21)) - 10.0f;
    demo.Block(FloatBits(static_cast<float>(rng.Below(30)) - 15.0f), FloatBits(level.yaw), 0);
    if (rng.Chance(30)) demo.UpdateStat(static_cast<uint8_t>(rng.Below(16)), rng.Below(200));
    if (rng.Chance(50)) demo.FteStatByte(static_cast<uint8_t>(rng.Below(32)), 0x20);
    if (rng.Chance(20)) demo.FteStatFloat(static_cast<uint8_t>(rng.Below(32)), 1.5f);
    if (rng.Chance(30)) demo.Sound(static_cast<uint8_t>(rng.Below(4)));
    if (rng.Chance(15)) demo.TempEntity(static_cast<uint8_t>(rng.Below(14)));
    if (level.extensions && rng.Chance(40)) AddFteExtensionMessage(demo, rng);
    if (level.timesWritten++ == 0) level.firstTime = level.time;
    demo.FteEntities(level.time, FteFrameChanges(level));
}

// The messages only engines beyond the plain protocol-15 rules read, one of
// them at random.
void AddExtensionMessage(DemoBuilder& demo, Rng& rng) {
    switch (rng.Below(7)) {
        case 0:
            demo.Fog();
            break;
        case 1:
            demo.Skybox("unit1_");
            break;
        case 2:
            demo.Bf();
            break;
        case 3:
            demo.LocalSound(static_cast<uint8_t>(rng.Next()));
            break;
        case 4:
            demo.Achievement("ACH_FIRST_BLOOD");
            break;
        case 5:
            demo.SpawnStatic2(static_cast<uint8_t>(rng.Next()));
            break;
        default:
            demo.SpawnStaticSound2();
            break;
    }
}

// One ordinary server frame: time, client data, entity updates and a random
// mix of sounds, effects and stats, as engines send them every tick. Without
// extensions, client-data bit 0x8000 and entity bit 0x8000 stay clear and
// sounds use flags 0-3 only.
void AddFrameBlock(DemoBuilder& demo, LevelState& level) {
    if (level.fteDeltas) {
        AddFteFrameBlock(demo, level);
        return;
    }
    Rng& rng = level.rng;
    const uint8_t plainMask = level.extensions ? 0xFF : 0x7F;
    level.time += 0.05f + static_cast<float>(rng.Below(40)) / 1000.0f;
    level.yaw += static_cast<float>(rng.Below(21)) - 10.0f;
    demo.Block(FloatBits(static_cast<float>(rng.Below(30)) - 15.0f), FloatBits(level.yaw), 0);
    WriteTime(demo, level);
    const uint8_t bits0 = static_cast<uint8_t>(rng.Next());
    const uint8_t bits1 = static_cast<uint8_t>(rng.Next() & plainMask);
    if (level.extensions) {
        const uint8_t extend1 = static_cast<uint8_t>(rng.Next());
        demo.ClientData(bits0, bits1, extend1, static_cast<uint8_t>(rng.Next()));
    } else {
        demo.ClientData(bits0, bits1);
    }
    const uint32_t entities = 2 + rng.Below(6);
    for (uint32_t i = 0; i < entities; ++i) {
        const uint8_t code = static_cast<uint8_t>(0x80 | rng.Below(128));
        const uint8_t more = static_cast<uint8_t>(rng.Next() & plainMask);
        if (level.extensions) {
            const uint8_t extend1 = static_cast<uint8_t>(rng.Next());
            const uint8_t extend2 = static_cast<uint8_t>(rng.Next());
            demo.EntityUpdate(code, more, extend1, extend2, rng.Chance(50));
        } else {
            demo.EntityUpdate(code, more);
        }
    }
    if (rng.Chance(30)) demo.Sound(static_cast<uint8_t>(rng.Below(level.extensions ? 32 : 4)));
    if (rng.Chance(15)) demo.TempEntity(static_cast<uint8_t>(rng.Below(14)));
    if (rng.Chance(10)) demo.Particle();
    if (rng.Chance(10)) {
        // Drawn one at a time: the order in which a call's arguments are
        // worked out differs between compilers. The value first, as the
        // committed samples were made.
        const uint32_t value = rng.Below(200);
        demo.UpdateStat(static_cast<uint8_t>(rng.Below(16)), value);
    }
    if (rng.Chance(5)) demo.Damage();
    if (rng.Chance(5)) demo.StopSound();
    if (rng.Chance(4)) demo.KilledMonster();
    if (rng.Chance(2)) demo.FoundSecret();
    if (rng.Chance(3))
        demo.LightStyle(static_cast<uint8_t>(rng.Below(64)), "mmamammmmammamamaaamammma");
    if (level.extensions && rng.Chance(20)) AddExtensionMessage(demo, rng);
}

// An item pickup: message prints followed by the bonus-flash command.
void AddPickupBlock(DemoBuilder& demo, LevelState& level) {
    demo.Block(0, FloatBits(level.yaw), 0);
    demo.Print("You got the ");
    demo.Print("shells");
    demo.Print("\n");
    demo.StuffText("bf\n");
}

// The level-start blocks: version banner and server info, then baselines and
// static entities, then the client's initial state. With extensions the level
// also restates its protocol with svc_version (the 999 flags stay), and sends
// fog, a sky box and the extended baselines, statics and static sounds.
void AddSignonBlocks(DemoBuilder& demo, const LevelOptions& options, uint8_t cdTrack,
                     LevelState& level) {
    const std::string levelName =
        options.levelName.empty() ? DefaultLevelName(options.map) : options.levelName;
    demo.Block();
    demo.Print("\x02\nVERSION 1.09 SERVER (demogen)\n");
    demo.ServerInfo(
        levelName,
        {"maps/" + options.map + ".bsp", "*1", "*2", "*3", "progs/player.mdl", "progs/eyes.mdl",
         "progs/h_player.mdl", "progs/grenade.mdl", "progs/ogre.mdl", "progs/armor.mdl"},
        {"weapons/r_exp3.wav", "weapons/rocket1i.wav", "weapons/grenade.wav", "weapons/bounce.wav",
         "ogre/ogwake.wav", "player/land.wav", "items/armor1.wav"},
        options.protocol, options.serverInfoPrefix, options.gameFolder);
    if (options.extensions) demo.Version(options.protocol.number);
    demo.CdTrack(cdTrack, cdTrack);
    demo.SetView(1);
    demo.SignonNum(1);

    demo.Block();
    if (level.fteDeltas) {
        // vkQuake's baselines and statics: deltas.
        for (uint32_t entity = 0; entity < 12; ++entity)
            demo.FteSpawnBaseline(entity, RandomFteDelta(level.rng, options.extensions));
        for (int i = 0; i < 3; ++i)
            demo.FteSpawnStatic(RandomFteDelta(level.rng, options.extensions));
        for (int i = 0; i < 2; ++i) demo.SpawnStaticSound();
        demo.SignonNum(2);
        demo.Block();
        WriteTime(demo, level);  // the level's one svc_time: 1.0
        demo.UpdateName(0, options.player);
        demo.UpdateFrags(0, 0);
        demo.UpdateColors(0, 0);
        demo.LightStyle(0, "m");
        demo.UpdateStat(0, 100);
        demo.FteStatByte(3, 25);
        demo.SetAngle();
        demo.SignonNum(3);
        return;
    }
    for (uint16_t entity = 0; entity < 12; ++entity) demo.SpawnBaseline(entity);
    for (int i = 0; i < 3; ++i) demo.SpawnStatic();
    for (int i = 0; i < 2; ++i) demo.SpawnStaticSound();
    if (options.extensions) {
        for (uint8_t bits = 1; bits < 16; ++bits) demo.SpawnBaseline2(12 + bits, bits);
        for (uint8_t bits : {0x01, 0x06, 0x08, 0x0F}) demo.SpawnStatic2(bits);
        demo.SpawnStaticSound2();
        demo.Fog();
        demo.Skybox("unit1_");
    }
    demo.SignonNum(2);

    demo.Block();
    WriteTime(demo, level);  // the level's start: 1.0
    demo.UpdateName(0, options.player);
    demo.UpdateFrags(0, 0);
    demo.UpdateColors(0, 0);
    demo.LightStyle(0, "m");
    demo.LightStyle(1, "mmnmmommommnonmmonqnmmo");
    demo.LightStyle(2, "abcdefghijklmnopqrstuvwxyzyxwvutsrqponmlkjihgfedcba");
    demo.UpdateStat(0, 100);
    demo.UpdateStat(3, 25);
    demo.SetAngle();
    demo.SignonNum(3);
}

// The level's end: intermission, then the announcement prints in one block.
void AddAnnouncement(DemoBuilder& demo, const LevelOptions& options, LevelState& level) {
    demo.Block(0, FloatBits(level.yaw), 0);
    WriteTime(demo, level);
    demo.CdTrack(3, 3);
    demo.Intermission();

    demo.Block(0, FloatBits(level.yaw), 0);
    demo.Print("The recorded time was ");
    if (options.grenadeNoticeInAnnouncement) demo.CenterPrint("Grenade away!\n");
    const std::string& time = *options.announcedTime;
    if (options.splitTime) {
        for (const std::string& piece : SplitAtColons(time)) demo.Print(piece);
    } else {
        demo.Print(time);
    }
    demo.Print("\n");
}

// One event's block: a time 0.5 s on, then the event's message.
void AddEventBlock(DemoBuilder& demo, const LevelEvent& event, LevelState& level) {
    level.time += 0.5f;
    demo.Block(0, FloatBits(level.yaw), 0);
    WriteTime(demo, level);
    switch (event.kind) {
        case LevelEvent::kStat:
            demo.UpdateStat(event.stat, event.value);
            break;
        case LevelEvent::kStatByte:
            demo.FteStatByte(event.stat, static_cast<uint8_t>(event.value));
            break;
        case LevelEvent::kStatFloat:
            demo.FteStatFloat(event.stat, event.floatValue);
            break;
        case LevelEvent::kKilled:
            demo.KilledMonster();
            break;
        case LevelEvent::kSecret:
            demo.FoundSecret();
            break;
        case LevelEvent::kIntermission:
            demo.Intermission();
            break;
        case LevelEvent::kFinale:
            demo.Finale(event.text);
            break;
        case LevelEvent::kCutscene:
            demo.Cutscene(event.text);
            break;
        case LevelEvent::kName:
            demo.UpdateName(event.stat, event.text);
            break;
        case LevelEvent::kView:
            demo.SetView(static_cast<uint16_t>(event.value));
            break;
    }
}

// All blocks of one level, from server info to its closing blocks; the
// game time its svc_time messages span goes into length (negative with
// fewer than two of them).
void AddLevel(DemoBuilder& demo, const LevelOptions& options, size_t index, bool isLast,
              float* length) {
    LevelState level{Rng(HashText(options.map) ^ static_cast<uint32_t>(index * 0x9E3779B1u)), 1.0f,
                     static_cast<float>(index * 45 % 360), options.extensions};
    const std::vector<uint32_t>& prefix = options.serverInfoPrefix;
    level.fteDeltas =
        prefix.size() >= 2 && prefix[0] == kMarkerFte2 && (prefix[1] & kFteReplacementDeltas);
    AddSignonBlocks(demo, options, static_cast<uint8_t>(2 + index % 9), level);

    const int frames = options.frames < 0 ? 0 : options.frames;
    for (int frame = 0; frame < frames; ++frame) {
        AddFrameBlock(demo, level);
        if (frame % 15 == 7) AddPickupBlock(demo, level);
        if (options.grenadeNotice && frame == frames / 3) {
            // A block holding nothing but the notice.
            demo.Block(0, FloatBits(level.yaw), 0);
            demo.CenterPrint("Grenade launcher armed\n");
        }
        if (options.grenadeNotice && frame == 2 * frames / 3) {
            // A notice in the middle of an ordinary frame.
            demo.Block(0, FloatBits(level.yaw), 0);
            WriteTime(demo, level);
            demo.CenterPrint("Ogre-Grenade incoming!\n");
            demo.EntityUpdate(0x83, 0x04);
        }
    }
    for (const LevelEvent& event : options.events) AddEventBlock(demo, event, level);
    if (options.announcedTime) {
        AddAnnouncement(demo, options, level);
        AddFrameBlock(demo, level);
        AddFrameBlock(demo, level);
    }
    // The reconnect block goes last: the next level's start follows it.
    if (options.endWithDisconnect.value_or(isLast)) {
        demo.Block(0, FloatBits(level.yaw), 0);
        demo.Disconnect();
    }
    if (options.endWithReconnect.value_or(!isLast)) {
        demo.Block();
        demo.StuffText("reconnect\n");
    }
    *length = level.timesWritten >= 2 ? level.time - level.firstTime : -1.0f;
}

}  // namespace

// True for a level written with FTE's extensions on ("FTE2" prefix).
static bool HasFte2Prefix(const LevelOptions& level) {
    return !level.serverInfoPrefix.empty() && level.serverInfoPrefix[0] == kMarkerFte2;
}

// Every level in turn, the last one closed by the disconnect block.
DemoBuilder BuildOneGoDemo(const std::vector<LevelOptions>& levels, std::vector<float>* lengths,
                           std::vector<LevelScreen>* screens, const std::string& cdTrackLine) {
    DemoBuilder demo(cdTrackLine);
    if (lengths) lengths->assign(levels.size(), -1.0f);
    if (screens) screens->clear();
    for (size_t i = 0; i < levels.size(); ++i) {
        // vkQuake's server asks for the client's extensions before the first
        // level, and again before a level that turns them back on.
        if (HasFte2Prefix(levels[i]) && (i == 0 || !HasFte2Prefix(levels[i - 1]))) {
            demo.Block();
            demo.StuffText("cmd pext\n");
        }
        float length;
        AddLevel(demo, levels[i], i, i + 1 == levels.size(), &length);
        if (lengths) (*lengths)[i] = length;
        if (screens) screens->push_back(demo.Screen());
    }
    return demo;
}

std::vector<uint8_t> MakeOneGoDemo(const std::vector<LevelOptions>& levels,
                                   std::vector<float>* lengths, std::vector<LevelScreen>* screens,
                                   const std::string& cdTrackLine) {
    return BuildOneGoDemo(levels, lengths, screens, cdTrackLine).Bytes();
}

// Five levels with a restart on e1m3: times on four, one time in three prints,
// grenade notices in frames and one inside an announcement.
std::vector<LevelOptions> SampleLevels() {
    std::vector<LevelOptions> levels(5);
    levels[0].map = "e1m1";
    levels[0].frames = 30;
    levels[0].announcedTime = "1:23";
    levels[0].grenadeNotice = true;

    levels[1].map = "e1m2";
    levels[1].frames = 30;
    levels[1].announcedTime = "2:41";
    levels[1].grenadeNotice = true;

    levels[2].map = "e1m3";  // the player dies; the level restarts
    levels[2].frames = 20;

    levels[3].map = "e1m3";
    levels[3].frames = 30;
    levels[3].announcedTime = "1:05";
    levels[3].splitTime = true;

    levels[4].map = "e1m4";
    levels[4].frames = 30;
    levels[4].announcedTime = "3:07";
    levels[4].grenadeNotice = true;
    levels[4].grenadeNoticeInAnnouncement = true;
    return levels;
}

// Default levels on the given maps, each with a time of its own.
std::vector<LevelOptions> LevelsForMaps(const std::vector<std::string>& maps) {
    std::vector<LevelOptions> levels;
    for (size_t i = 0; i < maps.size(); ++i) {
        LevelOptions level;
        level.map = maps[i];
        level.announcedTime = StitchedLevelTime(static_cast<int>(i));
        levels.push_back(level);
    }
    return levels;
}

// Frame blocks only, as in the middle of a level.
std::vector<uint8_t> MakeFrameBlocksDemo(int count) {
    DemoBuilder demo("-1");
    LevelState level{Rng(0x5EEDu), 1.0f, 90.0f, false};
    for (int i = 0; i < count; ++i) AddFrameBlock(demo, level);
    return demo.Bytes();
}

// 1:15 for the first level, 13 seconds more for each later one.
std::string StitchedLevelTime(int index) {
    return FormatMinutes(75 + 13 * index);
}

// ---------------------------------------------------------------------------
// Stitching real recordings

namespace {

constexpr uint32_t kMaxBlockLength = 65536;
constexpr size_t kMaxFirstLine = 64;

// Reads one input's first line, line feed included; false when there is none.
bool ReadFirstLine(std::istream& in, std::string& line) {
    line.clear();
    char c;
    while (in.get(c)) {
        line += c;
        if (c == '\n') return true;
        if (line.size() > kMaxFirstLine) return false;
    }
    return false;
}

enum class BlockRead { kBlock, kEnd, kBroken };

// Reads one whole block (header and messages) into `block`.
BlockRead ReadRawBlock(std::istream& in, std::vector<uint8_t>& block) {
    block.resize(16);
    in.read(reinterpret_cast<char*>(block.data()), 16);
    if (in.gcount() == 0) return BlockRead::kEnd;
    if (in.gcount() != 16) return BlockRead::kBroken;
    const uint32_t length = GetU32(block.data());
    if (length == 0 || length > kMaxBlockLength) return BlockRead::kBroken;
    block.resize(16 + length);
    in.read(reinterpret_cast<char*>(block.data() + 16), length);
    return in.gcount() == static_cast<std::streamsize>(length) ? BlockRead::kBlock
                                                               : BlockRead::kBroken;
}

// True for a block holding nothing but svc_disconnect.
bool IsDisconnectBlock(const std::vector<uint8_t>& block) {
    return block.size() == 17 && GetU32(block.data()) == 1 && block[16] == kMsgDisconnect;
}

// The bytes of the given builder's blocks, without its first line.
std::vector<uint8_t> BlocksOnly(const DemoBuilder& demo) {
    std::vector<uint8_t> bytes = demo.Bytes();
    bytes.erase(bytes.begin());  // the builder's first line is empty: only '\n'
    return bytes;
}

// Output file with a byte count and a large buffer.
class StitchOutput {
   public:
    explicit StitchOutput(const std::string& path) : buffer_(new char[1 << 20]) {
        out_.rdbuf()->pubsetbuf(buffer_.get(), 1 << 20);
        out_.open(path, std::ios::binary | std::ios::trunc);
    }
    bool IsOpen() const { return out_.is_open(); }
    // Appends bytes to the file.
    void Write(const uint8_t* data, size_t size) {
        out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        written_ += size;
    }
    void Write(const std::vector<uint8_t>& bytes) { Write(bytes.data(), bytes.size()); }
    void Write(const std::string& text) {
        Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // Flushes and closes; false when any write failed.
    bool Close() {
        out_.close();
        return !out_.fail();
    }
    uint64_t Written() const { return written_; }

   private:
    std::unique_ptr<char[]> buffer_;
    std::ofstream out_;
    uint64_t written_ = 0;
};

}  // namespace

// Copies the inputs in turn, block by block, chaining them like one recording.
StitchResult StitchRealLevels(const std::vector<std::string>& inputs, uint64_t targetBytes,
                              const std::string& outPath) {
    StitchResult result;
    if (inputs.empty()) {
        result.error = "no input demos";
        return result;
    }
    StitchOutput out(outPath);
    if (!out.IsOpen()) {
        result.error = "cannot create " + outPath;
        return result;
    }

    std::vector<uint8_t> reconnect;
    {
        DemoBuilder block("");
        block.Block().StuffText("reconnect\n");
        reconnect = BlocksOnly(block);
    }

    std::vector<uint8_t> held;
    std::vector<uint8_t> current;
    for (size_t level = 0;; ++level) {
        const std::string& path = inputs[level % inputs.size()];
        std::ifstream in(path, std::ios::binary);
        std::string firstLine;
        if (!in || !ReadFirstLine(in, firstLine)) {
            result.error = "cannot read the first line of " + path;
            return result;
        }
        if (level == 0) out.Write(firstLine);

        // Each block is written once the next one is read, so that the
        // input's last block can be looked at before it goes out.
        bool haveHeld = false;
        BlockRead status;
        while ((status = ReadRawBlock(in, current)) == BlockRead::kBlock) {
            if (haveHeld) out.Write(held);
            held.swap(current);
            haveHeld = true;
        }
        if (status == BlockRead::kBroken || !haveHeld) {
            result.error = "malformed block framing in " + path;
            return result;
        }

        ++result.levels;
        const bool lastLevel = out.Written() + held.size() >= targetBytes;
        if (lastLevel) {
            out.Write(held);
            if (!IsDisconnectBlock(held)) {
                DemoBuilder block("");
                block.Block().Disconnect();
                out.Write(BlocksOnly(block));
            }
            break;
        }
        if (!IsDisconnectBlock(held)) out.Write(held);
        DemoBuilder announcement("");
        announcement.Block()
            .Print("The recorded time was ")
            .Print(StitchedLevelTime(static_cast<int>(level)))
            .Print("\n");
        out.Write(BlocksOnly(announcement));
        out.Write(reconnect);
        ++result.reconnectBlocks;
    }

    result.bytesWritten = out.Written();
    if (!out.Close()) {
        result.error = "cannot write " + outPath;
        return result;
    }
    result.ok = true;
    return result;
}

StitchResult StitchOneLevel(const std::string& input, uint64_t targetBytes,
                            const std::string& outPath, bool emptyPrints) {
    StitchResult result;
    StitchOutput out(outPath);
    if (!out.IsOpen()) {
        result.error = "cannot create " + outPath;
        return result;
    }
    std::ifstream in(input, std::ios::binary);
    std::string firstLine;
    if (!in || !ReadFirstLine(in, firstLine)) {
        result.error = "cannot read the first line of " + input;
        return result;
    }
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> block;
    BlockRead status;
    while ((status = ReadRawBlock(in, block)) == BlockRead::kBlock) blocks.push_back(block);
    if (status == BlockRead::kBroken || blocks.size() < 4) {
        result.error = "malformed block framing in " + input;
        return result;
    }
    out.Write(firstLine);
    const size_t middle = blocks.size() / 2;
    for (size_t i = 0; i < middle; ++i) out.Write(blocks[i]);
    std::vector<uint8_t> prints;
    if (emptyPrints) {
        DemoBuilder printBlock("");
        auto& b = printBlock.Block();
        for (int i = 0; i < 3995; ++i) b.Print("");
        prints = BlocksOnly(printBlock);
    }
    for (size_t i = middle; out.Written() < targetBytes; ++i) {
        if (emptyPrints) {
            out.Write(prints);
            continue;
        }
        if (i == blocks.size() - 1) i = middle;
        out.Write(blocks[i]);
    }
    DemoBuilder end("");
    end.Block().Disconnect();
    out.Write(BlocksOnly(end));
    result.bytesWritten = out.Written();
    if (!out.Close()) {
        result.error = "cannot write " + outPath;
        return result;
    }
    result.ok = true;
    result.levels = 1;
    return result;
}
