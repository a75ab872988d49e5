// Rewriting a level recorded with FTE's extensions into a plain protocol.
//
// vkQuake's server, for a client that declines the extensions, sends a
// server-info without the FTE prefix, baselines and statics in the plain
// messages, and every frame as svc_time, a fast update of every entity the
// client is to see (relative to its baseline), the frame's other messages
// and svc_clientdata. Under FTE's replacement deltas entities persist until
// removed and stats come as messages of their own; the rewrite keeps the
// state of every entity and stat over the level and writes each frame whole.
//
// The level's messages have been measured by the payload rules when read;
// every FTE message is decoded here to exactly its measured length, and
// every message written is measured again by the same rules under the
// plain protocol, so that nothing is written that the rules do not read.

#include "fte_plain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "demo_format.h"
#include "demo_reader.h"
#include "payload_rules.h"

namespace {

constexpr uint32_t kFte2 = 0x32455446;
constexpr uint32_t kFteX = 0x58455446;
constexpr uint32_t kPextDeltas = 0x08;  // replacement deltas
constexpr uint32_t kPextPredInfo = 0x20;
constexpr uint32_t kFlagFloatCoord = 0x10;
constexpr uint32_t kFlagInt32Coord = 0x80;
constexpr uint32_t kFlagFloatAngle = 0x04;
constexpr uint32_t kFlagEdictScale = 0x20;

// FTE delta bits.
constexpr uint32_t kUfFrame = 1u << 0, kUfOriginXY = 1u << 1, kUfOriginZ = 1u << 2,
                   kUfAnglesXZ = 1u << 3, kUfAnglesY = 1u << 4, kUfEffects = 1u << 5,
                   kUfPredInfo = 1u << 6, kUfExtend1 = 1u << 7, kUfReset = 1u << 8,
                   kUf16Bit = 1u << 9, kUfModel = 1u << 10, kUfSkin = 1u << 11,
                   kUfColormap = 1u << 12, kUfSolid = 1u << 13, kUfFlags = 1u << 14,
                   kUfExtend2 = 1u << 15, kUfAlpha = 1u << 16, kUfScale = 1u << 17,
                   kUfBoneData = 1u << 18, kUfDrawFlags = 1u << 19, kUfTagInfo = 1u << 20,
                   kUfLight = 1u << 21, kUfTrailEffect = 1u << 22, kUfExtend3 = 1u << 23,
                   kUfColormod = 1u << 24, kUfGlow = 1u << 25, kUfFatness = 1u << 26,
                   kUfModel2 = 1u << 27, kUfGravityDir = 1u << 28, kUfEffects2 = 1u << 29,
                   kUfLerp = 1u << 30;

constexpr int kEflagsOnGround = 128;
constexpr int kMaxEntities = 32000;  // the engines' MAX_EDICTS
constexpr int kMaxStats = 32;        // the stats quakespasm keeps

// Stats that svc_clientdata carries.
enum {
    kStatHealth = 0,
    kStatWeapon = 2,
    kStatAmmo = 3,
    kStatArmor = 4,
    kStatWeaponFrame = 5,
    kStatShells = 6,
    kStatActiveWeapon = 10,
    kStatItems = 15,
    kStatViewHeight = 16,
    kStatIdealPitch = 25,
    kStatPunchX = 26,
};

bool IsClientDataStat(int stat) {
    return (stat >= 0 && stat <= 10 && stat != 1) || stat == kStatItems ||
           stat == kStatViewHeight || (stat >= kStatIdealPitch && stat <= kStatPunchX + 2);
}

// One entity's state as both protocols describe it.
struct EntityState {
    int model = 0, frame = 0, colormap = 0, skin = 0;
    uint32_t effects = 0;
    float origin[3] = {0, 0, 0};
    float angles[3] = {0, 0, 0};
    int alpha = 0;   // 0: the default, as FitzQuake's protocol has it
    int scale = 16;  // 4.4 fixed point
    int eflags = 0;
    uint8_t colormod[3] = {32, 32, 32};
    int velocity[3] = {0, 0, 0};  // prediction info: 1/8 units per second
};

// Reads an FTE payload; any read past its end marks it bad.
struct Reader {
    const uint8_t* p;
    int64_t size;
    int64_t at;
    bool bad;
    const DemoProtocol* protocol;

    int Byte() {
        if (at >= size) {
            bad = true;
            return 0;
        }
        return p[at++];
    }
    int Short() {
        int lo = Byte();
        return (int16_t)(lo | Byte() << 8);
    }
    uint32_t Long() {
        uint32_t v = (uint32_t)Byte();
        v |= (uint32_t)Byte() << 8;
        v |= (uint32_t)Byte() << 16;
        return v | (uint32_t)Byte() << 24;
    }
    float Float() {
        uint32_t v = Long();
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    float Coord() {
        switch (protocol->coordBytes) {
            case 4:
                if (protocol->flags & kFlagFloatCoord) return Float();
                return (float)((int32_t)Long() / 16.0);
            case 3: {
                int whole = Short();
                return (float)(whole + Byte() * (1.0 / 255));
            }
            default:
                return (float)(Short() * (1.0 / 8));
        }
    }
    float Angle() {
        switch (protocol->angleBytes) {
            case 4:
                return Float();
            case 2:
                return (float)(Short() * (360.0 / 65536));
            default:
                return (float)((int8_t)Byte() * (360.0 / 256));
        }
    }
    float Angle16() {
        if (protocol->flags & kFlagFloatAngle) return Float();
        return (float)(Short() * (360.0 / 65536));
    }
    bool Text(std::string* out) {
        out->clear();
        for (;;) {
            int c = Byte();
            if (bad) return false;
            if (c == 0) return true;
            out->push_back((char)c);
        }
    }
    void Skip(int64_t n) {
        if (n > size - at) bad = true;
        at = std::min(size, at + n);
    }
    void SkipRest() { at = size; }
    // An entity number as FTE's replacement deltas write it outside code 86.
    int Entity() {
        int e = Short() & 0xFFFF;
        if (e & 0x8000) e = (e & 0x7FFF) << 8 | Byte();
        return e;
    }
};

// Writes a plain payload.
struct Writer {
    std::vector<uint8_t> bytes;
    const DemoProtocol* protocol;

    void Byte(int v) { bytes.push_back((uint8_t)v); }
    void Short(int v) {
        Byte(v & 0xFF);
        Byte((v >> 8) & 0xFF);
    }
    void Long(uint32_t v) {
        for (int i = 0; i < 4; i++) Byte((int)(v >> (8 * i)) & 0xFF);
    }
    void Float(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        Long(v);
    }
    void Text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        Byte(0);
    }
    static int Rint(double x) { return (int)(x >= 0 ? x + 0.5 : x - 0.5); }
    void Coord(float f) {
        switch (protocol->coordBytes) {
            case 4:
                if (protocol->flags & kFlagFloatCoord)
                    Float(f);
                else
                    Long((uint32_t)Rint(f * 16.0));
                return;
            case 3:
                Short((int)f);
                Byte(((int)(f * 255)) % 255);
                return;
            default:
                Short(Rint(f * 8.0));
        }
    }
    void Angle(float f) {
        switch (protocol->angleBytes) {
            case 4:
                Float(f);
                return;
            case 2:
                Short(Rint(f * 65536.0 / 360.0) & 0xFFFF);
                return;
            default:
                Byte(Rint(f * 256.0 / 360.0) & 0xFF);
        }
    }
};

struct OutMessage {
    int code;
    std::vector<uint8_t> payload;
    int entity = -1;  // an entity update's entity
};

// Why a 15 level had to move to 666.
enum NeedBit : uint32_t {
    kNeedModels = 1,
    kNeedSounds = 2,
    kNeedEntities = 4,
    kNeedSoundEntities = 8,
    kNeedAlpha = 16,
    kNeedFrames = 32,
    kNeedValues = 64,
};

// The state of the rewrite over one level.
struct Level {
    DemoProtocol fte;    // the level's protocol with its extensions
    DemoProtocol plain;  // the protocol written
    bool fifteen;        // the plain protocol is 15
    bool keepScale;      // 999 with edict scale
    uint32_t needs;      // what a 15 level lacked (a reason to move to 666)
    std::vector<EntityState> baselines;
    std::vector<EntityState> states;
    std::vector<uint8_t> present;
    std::vector<uint8_t> colormodded;  // entities counted for colour modulation
    std::vector<uint8_t> scaled;       // entities counted for scale
    std::vector<uint8_t> effected;     // entities counted for effect bits
    std::vector<uint8_t> tooLarge;     // entity numbers counted as too large
    int stats[256];
    int viewEntity;
    PlainDrops drops;
    std::string failure;
    std::vector<std::string> models, sounds;  // index 0 unused
    std::vector<FteFrame>* frames = nullptr;  // when set, receives every frame as decoded
};

// The entity's slot, grown as needed (numbers below kMaxEntities only).
void Grow(Level* level, int entity) {
    if ((size_t)entity < level->states.size()) return;
    size_t n = (size_t)entity + 1;
    level->baselines.resize(n);
    level->states.resize(n);
    level->present.resize(n, 0);
    level->colormodded.resize(n, 0);
    level->scaled.resize(n, 0);
    level->effected.resize(n, 0);
}

// Counts an entity number no plain protocol holds, once per number.
void CountTooLarge(Level* level, int entity) {
    if ((size_t)entity >= level->tooLarge.size()) level->tooLarge.resize((size_t)entity + 1, 0);
    if (!level->tooLarge[entity]) level->drops.counts[kDropLargeEntities]++;
    level->tooLarge[entity] = 1;
}

// Reads an FTE delta onto state (CLFTE_ReadDelta): from the baseline when it
// resets or the entity was not present, else from state. Returns the bits.
uint32_t ReadDelta(Reader* in, EntityState* state, const EntityState& base, bool fromBase) {
    uint32_t bits = (uint32_t)in->Byte();
    if (bits & kUfExtend1) bits |= (uint32_t)in->Byte() << 8;
    if (bits & kUfExtend2) bits |= (uint32_t)in->Byte() << 16;
    if (bits & kUfExtend3) bits |= (uint32_t)in->Byte() << 24;
    if ((bits & kUfReset) || fromBase) *state = base;
    const bool predInfoLevel = (in->protocol->fteExtensions & kPextPredInfo) != 0;
    if (bits & kUfFrame) state->frame = (bits & kUf16Bit) ? in->Short() & 0xFFFF : in->Byte();
    if (bits & kUfOriginXY) {
        state->origin[0] = in->Coord();
        state->origin[1] = in->Coord();
    }
    if (bits & kUfOriginZ) state->origin[2] = in->Coord();
    bool wide = (bits & kUfPredInfo) && !predInfoLevel;
    if (bits & kUfAnglesXZ) {
        state->angles[0] = wide ? in->Angle16() : in->Angle();
        state->angles[2] = wide ? in->Angle16() : in->Angle();
    }
    if (bits & kUfAnglesY) state->angles[1] = wide ? in->Angle16() : in->Angle();
    if ((bits & (kUfEffects | kUfEffects2)) == (kUfEffects | kUfEffects2))
        state->effects = in->Long();
    else if (bits & kUfEffects2)
        state->effects = (uint32_t)(in->Short() & 0xFFFF);
    else if (bits & kUfEffects)
        state->effects = (uint32_t)in->Byte();
    state->velocity[0] = state->velocity[1] = state->velocity[2] = 0;
    if (bits & kUfPredInfo) {
        int pred = in->Byte();
        if (pred & 0x01) in->Short();
        if (pred & 0x02) in->Short();
        if (pred & 0x04) in->Short();
        if (pred & 0x08) in->Byte();
        if (pred & 0x10) {
            state->velocity[0] = in->Short();
            state->velocity[1] = in->Short();
        }
        if (pred & 0x20) state->velocity[2] = in->Short();
        if (pred & 0x40) in->Byte();
        if (pred & 0x80) {
            if (predInfoLevel) {
                if (bits & kUfAnglesXZ) in->Skip(4);
                if (bits & kUfAnglesY) in->Skip(2);
            } else if (in->Byte() & 0x80) {
                in->Byte();
            }
        }
    }
    if (bits & kUfModel) state->model = (bits & kUf16Bit) ? in->Short() & 0xFFFF : in->Byte();
    if (bits & kUfSkin) state->skin = (bits & kUf16Bit) ? in->Short() & 0xFFFF : in->Byte();
    if (bits & kUfColormap) state->colormap = in->Byte();
    if (bits & kUfSolid) in->Skip(2);
    if (bits & kUfFlags) state->eflags = in->Byte();
    if (bits & kUfAlpha) state->alpha = (in->Byte() + 1) & 0xFF;
    if (bits & kUfScale) state->scale = in->Byte();
    if (bits & kUfBoneData) {
        int bone = in->Byte();
        if (bone & 0x80) in->Skip(7 * 2 * in->Byte());
        if (bone & 0x40) in->Skip(3);
        if (bone & 0x3F) in->bad = true;
    }
    if (bits & kUfDrawFlags) {
        if ((in->Byte() & 7) == 7) in->Byte();
    }
    if (bits & kUfTagInfo) {
        in->Entity();
        in->Byte();
    }
    if (bits & kUfLight) in->Skip(10);
    if (bits & kUfTrailEffect) {
        if (in->Short() & 0x8000) in->Short();
    }
    if (bits & kUfColormod)
        for (int i = 0; i < 3; i++) state->colormod[i] = (uint8_t)in->Byte();
    if (bits & kUfGlow) in->Skip(5);
    if (bits & kUfFatness) in->Byte();
    if (bits & kUfModel2) in->Skip((bits & kUf16Bit) ? 2 : 1);
    if (bits & kUfGravityDir) in->Skip(2);
    if (bits & kUfLerp) in->Skip(2);
    if (bits & (1u << 31)) in->bad = true;
    return bits;
}

// A model index as written: one the server-info names, else none (0).
int PlainModel(const Level* level, int model) {
    return model >= 0 && (size_t)model < level->models.size() ? model : 0;
}

// Notes what an entity's state needs of the plain protocol, and counts what
// none holds.
void NoteEntityNeeds(Level* level, int entity, const EntityState& s) {
    if (PlainModel(level, s.model) > 255) level->needs |= kNeedModels;
    if (s.frame > 255) level->needs |= kNeedFrames;
    if (s.alpha != 0) level->needs |= kNeedAlpha;
    if (entity >= 600) level->needs |= kNeedEntities;
    if (s.skin > 255 || s.colormap > 255) level->needs |= kNeedValues;
    if ((s.colormod[0] != 32 || s.colormod[1] != 32 || s.colormod[2] != 32) &&
        !level->colormodded[entity]) {
        level->colormodded[entity] = 1;
        level->drops.counts[kDropColormod]++;
    }
    if (s.scale != 16 && !level->keepScale && !level->scaled[entity]) {
        level->scaled[entity] = 1;
        level->drops.counts[kDropScale]++;
    }
    if ((s.effects & ~0xFFu) && !level->effected[entity]) {
        level->effected[entity] = 1;
        level->drops.counts[kDropEffects]++;
    }
}

// Writes a baseline (22 or 42) or a static (20 or 43) of a state.
OutMessage PlacementMessage(Level* level, int entity, const EntityState& given, bool isStatic) {
    EntityState s = given;
    s.model = PlainModel(level, s.model);
    Writer out{{}, &level->plain};
    int bits = 0;
    if (!level->fifteen) {
        if (s.model > 255) bits |= 1;
        if (s.frame > 255) bits |= 2;
        if (s.alpha != 0) bits |= 4;
        if (level->keepScale && s.scale != 16) bits |= 8;
    }
    int code = isStatic ? (bits ? 43 : 20) : (bits ? 42 : 22);
    if (!isStatic) out.Short(entity);
    if (bits) out.Byte(bits);
    if (bits & 1)
        out.Short(s.model);
    else
        out.Byte(s.model);
    if (bits & 2)
        out.Short(s.frame);
    else
        out.Byte(s.frame);
    out.Byte(s.colormap);
    out.Byte(s.skin);
    for (int i = 0; i < 3; i++) {
        out.Coord(s.origin[i]);
        out.Angle(s.angles[i]);
    }
    if (bits & 4) out.Byte(s.alpha);
    if (bits & 8) out.Byte(s.scale);
    return {code, std::move(out.bytes)};
}

// Keeps an entity's baseline and writes it as a plain baseline; an entity
// no plain protocol holds is counted instead.
void TakeBaseline(Level* level, int entity, const EntityState& base, std::vector<OutMessage>* out) {
    if (entity >= kMaxEntities) {
        CountTooLarge(level, entity);
        return;
    }
    Grow(level, entity);
    level->baselines[entity] = base;
    NoteEntityNeeds(level, entity, base);
    out->push_back(PlacementMessage(level, entity, base, false));
}

// Writes a fast update of a present entity relative to its baseline, every
// field that differs from it (CL_ParseUpdate takes the baseline's value for
// every field not sent).
OutMessage EntityUpdate(Level* level, int entity, const EntityState& given,
                        const EntityState& givenBase) {
    EntityState s = given, b = givenBase;
    s.model = PlainModel(level, s.model);
    b.model = PlainModel(level, b.model);
    // A plain baseline carries no effects: the client starts them at 0.
    b.effects = 0;
    uint32_t bits = 0;
    if (s.model != b.model) bits |= 0x400;
    if (s.frame != b.frame) bits |= 0x40;
    if (s.colormap != b.colormap) bits |= 0x800;
    if (s.skin != b.skin) bits |= 0x1000;
    if ((s.effects & 0xFF) != (b.effects & 0xFF)) bits |= 0x2000;
    if (s.origin[0] != b.origin[0]) bits |= 0x2;
    if (s.origin[1] != b.origin[1]) bits |= 0x4;
    if (s.origin[2] != b.origin[2]) bits |= 0x8;
    if (s.angles[0] != b.angles[0]) bits |= 0x100;
    if (s.angles[1] != b.angles[1]) bits |= 0x10;
    if (s.angles[2] != b.angles[2]) bits |= 0x200;
    if (entity > 255) bits |= 0x4000;
    if (!level->fifteen) {
        if (s.alpha != b.alpha) bits |= 1u << 16;
        if ((bits & 0x40) && s.frame > 255) bits |= 1u << 17;
        if ((bits & 0x400) && s.model > 255) bits |= 1u << 18;
        if (level->keepScale && s.scale != b.scale) bits |= 1u << 20;
        if (bits & 0xFF0000) bits |= 0x8000;
    }
    if (bits & 0xFF00) bits |= 0x01;
    Writer out{{}, &level->plain};
    if (bits & 0x01) out.Byte((int)(bits >> 8) & 0xFF);
    if (bits & 0x8000) out.Byte((int)(bits >> 16) & 0xFF);
    if (bits & 0x4000)
        out.Short(entity);
    else
        out.Byte(entity);
    if (bits & 0x400) out.Byte(s.model & 0xFF);
    if (bits & 0x40) out.Byte(s.frame & 0xFF);
    if (bits & 0x800) out.Byte(s.colormap);
    if (bits & 0x1000) out.Byte(s.skin & 0xFF);
    if (bits & 0x2000) out.Byte((int)(s.effects & 0xFF));
    if (bits & 0x2) out.Coord(s.origin[0]);
    if (bits & 0x100) out.Angle(s.angles[0]);
    if (bits & 0x4) out.Coord(s.origin[1]);
    if (bits & 0x10) out.Angle(s.angles[1]);
    if (bits & 0x8) out.Coord(s.origin[2]);
    if (bits & 0x200) out.Angle(s.angles[2]);
    if (bits & (1u << 16)) out.Byte(s.alpha);
    if (bits & (1u << 20)) out.Byte(s.scale);
    if (bits & (1u << 17)) out.Byte(s.frame >> 8);
    if (bits & (1u << 18)) out.Byte(s.model >> 8);
    return {(int)(0x80 | (bits & 0x7F)), std::move(out.bytes), entity};
}

// Writes svc_clientdata from the stats and the view entity's prediction info
// (SV_WriteClientdataToMessage).
OutMessage ClientData(Level* level) {
    const int* st = level->stats;
    EntityState view;
    if (level->viewEntity > 0 && (size_t)level->viewEntity < level->states.size() &&
        level->present[level->viewEntity])
        view = level->states[level->viewEntity];
    uint32_t bits = 0x200 | 0x4000;  // items and the weapon are always sent
    if (st[kStatViewHeight] != 22) bits |= 0x1;
    if (st[kStatIdealPitch]) bits |= 0x2;
    int velocity[3];
    for (int i = 0; i < 3; i++) {
        if (st[kStatPunchX + i]) bits |= 0x4u << i;
        velocity[i] = (int)(view.velocity[i] / 8.0 / 16.0);
        if (velocity[i]) bits |= 0x20u << i;
    }
    if (view.eflags & kEflagsOnGround) bits |= 0x400;
    if (st[kStatWeaponFrame]) bits |= 0x1000;
    if (st[kStatArmor]) bits |= 0x2000;
    if (!level->fifteen) {
        if (st[kStatWeapon] & 0xFF00) bits |= 1u << 16;
        if (st[kStatArmor] & 0xFF00) bits |= 1u << 17;
        if (st[kStatAmmo] & 0xFF00) bits |= 1u << 18;
        for (int i = 0; i < 4; i++)
            if (st[kStatShells + i] & 0xFF00) bits |= 1u << (19 + i);
        if ((bits & 0x1000) && (st[kStatWeaponFrame] & 0xFF00)) bits |= 1u << 24;
        if (bits & 0xFF0000) bits |= 0x8000;
        if (bits & 0xFF000000) bits |= 1u << 23;
    } else {
        for (int stat :
             {(int)kStatWeapon, (int)kStatArmor, (int)kStatAmmo, (int)kStatWeaponFrame, 6, 7, 8, 9})
            if (st[stat] & 0xFF00) level->needs |= kNeedValues;
    }
    Writer out{{}, &level->plain};
    out.Short((int)(bits & 0xFFFF));
    if (bits & 0x8000) out.Byte((int)(bits >> 16) & 0xFF);
    if (bits & (1u << 23)) out.Byte((int)(bits >> 24) & 0xFF);
    if (bits & 0x1) out.Byte(st[kStatViewHeight]);
    if (bits & 0x2) out.Byte(st[kStatIdealPitch]);
    for (int i = 0; i < 3; i++) {
        if (bits & (0x4u << i)) out.Byte(st[kStatPunchX + i]);
        if (bits & (0x20u << i)) out.Byte(velocity[i]);
    }
    out.Long((uint32_t)st[kStatItems]);
    if (bits & 0x1000) out.Byte(st[kStatWeaponFrame] & 0xFF);
    if (bits & 0x2000) out.Byte(st[kStatArmor] & 0xFF);
    if (bits & 0x4000) out.Byte(st[kStatWeapon] & 0xFF);
    out.Short(st[kStatHealth]);
    out.Byte(st[kStatAmmo] & 0xFF);
    for (int i = 0; i < 4; i++) out.Byte(st[kStatShells + i] & 0xFF);
    out.Byte(st[kStatActiveWeapon] & 0xFF);
    if (bits & (1u << 16)) out.Byte(st[kStatWeapon] >> 8);
    if (bits & (1u << 17)) out.Byte(st[kStatArmor] >> 8);
    if (bits & (1u << 18)) out.Byte(st[kStatAmmo] >> 8);
    for (int i = 0; i < 4; i++)
        if (bits & (1u << (19 + i))) out.Byte(st[kStatShells + i] >> 8);
    if (bits & (1u << 24)) out.Byte(st[kStatWeaponFrame] >> 8);
    return {15, std::move(out.bytes)};
}

// The server-info of the plain protocol with the level's lists.
OutMessage ServerInfo(Level* level, int maxClients, int gameType, const std::string& name) {
    Writer out{{}, &level->plain};
    out.Long((uint32_t)level->plain.version);
    if (level->plain.version == kProtocolRmq) out.Long(level->plain.flags);
    out.Byte(maxClients);
    out.Byte(gameType);
    out.Text(name);
    for (size_t i = 1; i < level->models.size(); i++) out.Text(level->models[i]);
    out.Byte(0);
    for (size_t i = 1; i < level->sounds.size(); i++) out.Text(level->sounds[i]);
    out.Byte(0);
    return {11, std::move(out.bytes)};
}

// The most models and sounds the engines' lists hold (quakespasm's MAX_MODELS
// and MAX_SOUNDS).
constexpr size_t kMaxPrecaches = 2048;

// Puts a precache name at its index of a list; false for an index no
// engine's list holds. Indexes the level never names in between get filler,
// a name the list holds already (the world's model, the first sound), since
// an engine fails on a model it cannot load and the list ends at an empty name.
bool Precache(std::vector<std::string>* list, size_t index, const std::string& name,
              const char* fallback) {
    if (index == 0 || index >= kMaxPrecaches || name.empty()) return false;
    std::string filler = list->size() > 1 ? (*list)[1] : fallback;
    while (list->size() <= index) list->push_back(filler);
    (*list)[index] = name;
    return true;
}

// One message of a block, as read.
struct InMessage {
    int code;
    const uint8_t* payload;
    int64_t length;
};

// A frame being gathered in a block: where its output goes, and its time.
struct OpenFrame {
    bool open = false;
    size_t at = 0;  // index of its placeholder in the block's output
    float time = 0;
};

// Puts the entities present into a frame's placeholder: svc_time, then a
// fast update of each (numbers the plain protocols hold).
void CloseFrame(Level* level, OpenFrame* frame, std::vector<std::vector<OutMessage>>* slots) {
    if (!frame->open) return;
    std::vector<OutMessage>& out = (*slots)[frame->at];
    Writer time{{}, &level->plain};
    time.Float(frame->time);
    out.push_back({kSvcTime, std::move(time.bytes)});
    if (level->frames) level->frames->push_back({frame->time, {}});
    for (size_t e = 1; e < level->states.size(); e++) {
        if (!level->present[e]) continue;
        if (level->frames) {
            const EntityState& s = level->states[e];
            FteFrameEntity seen{(int)e,
                                "",
                                s.frame,
                                s.colormap,
                                s.skin,
                                s.alpha,
                                s.effects,
                                {s.origin[0], s.origin[1], s.origin[2]},
                                {s.angles[0], s.angles[1], s.angles[2]}};
            if (s.model > 0 && (size_t)s.model < level->models.size())
                seen.model = level->models[s.model];
            level->frames->back().entities.push_back(seen);
        }
        NoteEntityNeeds(level, (int)e, level->states[e]);
        out.push_back(EntityUpdate(level, (int)e, level->states[e], level->baselines[e]));
    }
    frame->open = false;
}

// Rewrites a sound message's FTE fields into the plain message.
bool RewriteSound(Level* level, Reader* in, std::vector<OutMessage>* out) {
    int flags = in->Byte();
    if (flags & 0x04) flags |= in->Byte() << 8;
    int volume = (flags & 0x01) ? in->Byte() : -1;
    int attenuation = (flags & 0x02) ? in->Byte() : -1;
    // Pitch (0x80), time offset (0x40), velocity (0x100) and DP pitch (0x20):
    // no plain sound has them.
    const bool extra =
        (level->fte.fteExtensions & kPextDeltas) && (flags & (0x80 | 0x40 | 0x100 | 0x20)) != 0;
    if (extra)
        in->Skip(((flags & 0x80) ? 1 : 0) + ((flags & 0x40) ? 2 : 0) + ((flags & 0x100) ? 6 : 0) +
                 ((flags & 0x20) ? 2 : 0));
    int entity, channel;
    if (flags & 0x08) {
        entity = in->Short() & 0xFFFF;
        channel = in->Byte();
    } else {
        int v = in->Short() & 0xFFFF;
        entity = v >> 3;
        channel = v & 7;
    }
    int sound = (flags & 0x10) ? in->Short() & 0xFFFF : in->Byte();
    float origin[3];
    for (float& c : origin) c = in->Coord();
    if (in->bad) return false;
    if (extra) level->drops.counts[kDropSoundFields]++;
    if ((size_t)sound >= level->sounds.size()) return true;  // a sound no list names
    if (level->fifteen && (entity >= 8192 || sound > 255)) {
        level->needs |= entity >= 8192 ? kNeedSoundEntities : kNeedSounds;
        return true;
    }
    Writer w{{}, &level->plain};
    int mask = flags & 0x03;
    if (entity >= 8192) mask |= 0x08;
    if (sound > 255) mask |= 0x10;
    w.Byte(mask);
    if (volume >= 0) w.Byte(volume);
    if (attenuation >= 0) w.Byte(attenuation);
    if (mask & 0x08) {
        w.Short(entity);
        w.Byte(channel);
    } else {
        w.Short(entity << 3 | channel);
    }
    if (mask & 0x10)
        w.Short(sound);
    else
        w.Byte(sound);
    for (float c : origin) w.Coord(c);
    out->push_back({6, std::move(w.bytes)});
    return true;
}

// Sets a stat; those svc_clientdata carries wait for it, the others go as
// svc_updatestat at the block's end (after the frame's own messages, so that
// a kill counted by svc_killedmonster ends at the server's count).
void SetStat(Level* level, int stat, int value, std::vector<uint8_t>* changed) {
    if (stat < 0 || stat > 255) return;
    if (!IsClientDataStat(stat) && stat >= kMaxStats) {
        level->drops.counts[kDropCustomStats]++;
        return;
    }
    level->stats[stat] = value;
    if (!IsClientDataStat(stat) &&
        std::find(changed->begin(), changed->end(), (uint8_t)stat) == changed->end())
        changed->push_back((uint8_t)stat);
}

// Rewrites one block's messages into out; blockAngles are the block's view
// angles (a setangledelta turns them). False on a failure (level->failure).
bool RewriteBlock(Level* level, const std::vector<InMessage>& messages, const float* blockAngles,
                  std::vector<OutMessage>* result) {
    std::vector<std::vector<OutMessage>> slots;
    std::vector<uint8_t> changedStats;
    OpenFrame frame;
    bool hadFrame = false;
    for (const InMessage& m : messages) {
        Reader in{m.payload, m.length, 0, false, &level->fte};
        slots.emplace_back();
        std::vector<OutMessage>* out = &slots.back();
        switch (m.code) {
            case 86: {  // entity updates
                if (level->fte.fteExtensions & kPextPredInfo) in.Short();
                float time = in.Float();
                if (frame.open && frame.time != time) CloseFrame(level, &frame, &slots);
                if (!frame.open) {
                    frame.open = true;
                    frame.at = slots.size() - 1;
                    frame.time = time;
                }
                hadFrame = true;
                for (;;) {
                    int word = in.Short() & 0xFFFF;
                    bool removal = (word & 0x8000) != 0;
                    int entity = word & 0x7FFF;
                    if (word & 0x4000) entity = (word & 0x3FFF) | in.Byte() << 14;
                    if (in.bad) break;
                    if (entity == 0 && !removal) break;
                    if (removal) {
                        if (entity == 0)
                            std::fill(level->present.begin(), level->present.end(), 0);
                        else if ((size_t)entity < level->present.size())
                            level->present[entity] = 0;
                        continue;
                    }
                    if (entity >= kMaxEntities) {
                        EntityState scratch;
                        ReadDelta(&in, &scratch, scratch, true);
                        CountTooLarge(level, entity);
                        continue;
                    }
                    Grow(level, entity);
                    ReadDelta(&in, &level->states[entity], level->baselines[entity],
                              !level->present[entity]);
                    level->present[entity] = 1;
                }
                break;
            }
            case 66: {  // baseline
                int entity = in.Entity();
                EntityState base;
                ReadDelta(&in, &base, EntityState{}, true);
                if (!in.bad) TakeBaseline(level, entity, base, out);
                break;
            }
            case 22:    // a plain baseline: the entity's baseline all the same
            case 42: {  // FitzQuake's baseline
                int entity = in.Short() & 0xFFFF;
                int bits = m.code == 42 ? in.Byte() : 0;
                EntityState base;
                base.model = (bits & 1) ? in.Short() & 0xFFFF : in.Byte();
                base.frame = (bits & 2) ? in.Short() & 0xFFFF : in.Byte();
                base.colormap = in.Byte();
                base.skin = in.Byte();
                for (int i = 0; i < 3; i++) {
                    base.origin[i] = in.Coord();
                    base.angles[i] = in.Angle();
                }
                if (bits & 4) base.alpha = in.Byte();
                if (bits & 8) base.scale = in.Byte();
                if (!in.bad) TakeBaseline(level, entity, base, out);
                break;
            }
            case 21: {  // static
                EntityState s;
                ReadDelta(&in, &s, EntityState{}, true);
                if (in.bad) break;
                Grow(level, 0);
                if (PlainModel(level, s.model) > 255) level->needs |= kNeedModels;
                if (s.frame > 255) level->needs |= kNeedFrames;
                if (s.alpha != 0) level->needs |= kNeedAlpha;
                out->push_back(PlacementMessage(level, 0, s, true));
                break;
            }
            case 3: {  // updatestat: byte, long
                if (!(level->fte.fteExtensions & kPextDeltas)) {
                    // Without replacement deltas the server sends the plain
                    // messages: client data and stats as they are.
                    in.SkipRest();
                    out->push_back({m.code, std::vector<uint8_t>(m.payload, m.payload + m.length)});
                    break;
                }
                int stat = in.Byte();
                SetStat(level, stat, (int32_t)in.Long(), &changedStats);
                break;
            }
            case 51: {  // stat byte
                int stat = in.Byte();
                SetStat(level, stat, in.Byte(), &changedStats);
                break;
            }
            case 79: {  // stat float, rounded
                int stat = in.Byte();
                float f = in.Float();
                SetStat(level, stat, std::isfinite(f) ? Writer::Rint(f) : 0, &changedStats);
                break;
            }
            case 78:  // string stat
                in.SkipRest();
                level->drops.counts[kDropStatTexts]++;
                break;
            case 60:  // particles
            case 61:
            case 62:
                in.SkipRest();
                level->drops.counts[kDropParticles]++;
                break;
            case 84:  // voice chat
                in.SkipRest();
                level->drops.counts[kDropVoiceChat]++;
                break;
            case 54:  // precache: folded into the server-info
                in.SkipRest();
                break;
            case 85: {  // setangledelta: the angles it leads to
                Writer w{{}, &level->plain};
                for (int i = 0; i < 3; i++) w.Angle(blockAngles[i] + in.Angle16());
                out->push_back({10, std::move(w.bytes)});
                break;
            }
            case kSvcTime: {  // the time, without the input ack; client data follows
                float time = in.Float();
                hadFrame = true;
                in.SkipRest();
                Writer w{{}, &level->plain};
                w.Float(time);
                out->push_back({kSvcTime, std::move(w.bytes)});
                break;
            }
            case 6:
                if (!RewriteSound(level, &in, out)) in.bad = true;
                break;
            case kSvcSetView:
                level->viewEntity = in.Short() & 0xFFFF;
                in.SkipRest();
                out->push_back({m.code, std::vector<uint8_t>(m.payload, m.payload + m.length)});
                break;
            case 23: {  // temp entity: a beam's entity as MSG_ReadEntity reads it
                int type = in.Byte();
                if (type == 55 || type == 56) {
                    in.SkipRest();
                    level->drops.counts[kDropParticles]++;
                    break;
                }
                if ((type == 5 || type == 6 || type == 9 || type == 13) && m.length > 2 &&
                    (m.payload[2] & 0x80)) {
                    in.SkipRest();
                    level->drops.counts[kDropParticles]++;
                    break;
                }
                in.SkipRest();
                out->push_back({m.code, std::vector<uint8_t>(m.payload, m.payload + m.length)});
                break;
            }
            case kSvcStuffText:
                in.SkipRest();
                if (m.length == 10 && std::memcmp(m.payload, "cmd pext\n", 10) == 0) break;
                out->push_back({m.code, std::vector<uint8_t>(m.payload, m.payload + m.length)});
                break;
            case kSvcVersion: {  // names the level's protocol: the plain one
                int32_t named = (int32_t)in.Long();
                if (named != level->fte.version) {
                    level->failure = "it changes its protocol with svc_version";
                    return false;
                }
                Writer w{{}, &level->plain};
                w.Long((uint32_t)level->plain.version);
                out->push_back({kSvcVersion, std::move(w.bytes)});
                break;
            }
            case kSvcServerInfo:
                // Written by the caller, which has the whole level's lists.
                in.SkipRest();
                out->push_back({kSvcServerInfo, {}});
                break;
            default:
                in.SkipRest();
                out->push_back({m.code, std::vector<uint8_t>(m.payload, m.payload + m.length)});
                break;
        }
        if (in.bad || in.at != m.length) {
            level->failure = "a message of code " + std::to_string(m.code) +
                             " does not decode to its measured length";
            return false;
        }
    }
    CloseFrame(level, &frame, &slots);
    slots.emplace_back();
    for (uint8_t stat : changedStats) {
        Writer w{{}, &level->plain};
        w.Byte(stat);
        w.Long((uint32_t)level->stats[stat]);
        slots.back().push_back({kSvcUpdateStat, std::move(w.bytes)});
    }
    if (hadFrame && (level->fte.fteExtensions & kPextDeltas))
        slots.back().push_back(ClientData(level));
    result->clear();
    for (auto& slot : slots)
        for (auto& m : slot) result->push_back(std::move(m));
    return true;
}

// The bytes a frame may take under a protocol (the server's datagram).
size_t FrameLimit(int32_t version) {
    return version == kProtocolNetQuake ? 8192 : version == kProtocolFitzQuake ? 32000 : 64000;
}

// Drops the entity updates of a block over limit, the farthest from the
// view entity first, until it fits, as vkQuake's server leaves out what no
// longer fits its datagram; each dropped update is counted. Returns the
// block's bytes then.
size_t DropFarthest(Level* level, std::vector<OutMessage>* messages, size_t bytes, size_t limit) {
    float eye[3] = {0, 0, 0};
    if (level->viewEntity > 0 && (size_t)level->viewEntity < level->states.size())
        std::memcpy(eye, level->states[level->viewEntity].origin, sizeof eye);
    std::vector<std::pair<double, size_t>> far;
    for (size_t i = 0; i < messages->size(); i++) {
        int e = (*messages)[i].entity;
        if (e < 0 || e == level->viewEntity) continue;
        double d = 0;
        for (int k = 0; k < 3; k++) {
            double x = (double)level->states[e].origin[k] - eye[k];
            d += x * x;
        }
        far.push_back({d, i});
    }
    std::sort(far.begin(), far.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint8_t> dropped(messages->size(), 0);
    for (const auto& [distance, i] : far) {
        if (bytes <= limit) break;
        dropped[i] = 1;
        bytes -= (*messages)[i].payload.size() + 1;
        level->drops.counts[kDropOverLimit]++;
    }
    std::vector<OutMessage> kept;
    for (size_t i = 0; i < messages->size(); i++)
        if (!dropped[i]) kept.push_back(std::move((*messages)[i]));
    *messages = std::move(kept);
    return bytes;
}

// The words of the needs, for the line that says why a level moved to 666.
std::string NeedsText(uint32_t needs) {
    static const struct {
        uint32_t bit;
        const char* text;
    } kTexts[] = {{kNeedModels, "a model index over 255"},
                  {kNeedSounds, "a sound index over 255"},
                  {kNeedEntities, "an entity over 599"},
                  {kNeedSoundEntities, "a sound's entity over 8191"},
                  {kNeedAlpha, "alpha"},
                  {kNeedFrames, "a frame over 255"},
                  {kNeedValues, "a value over 255"}};
    std::string text;
    for (const auto& t : kTexts) {
        if (!(needs & t.bit)) continue;
        if (!text.empty()) text += ", ";
        text += t.text;
    }
    return text;
}

}  // namespace

int64_t MeasureOnePayload(const DemoProtocol* protocol, int code, const uint8_t* payload,
                          int64_t room);

// The kinds' words.
static const struct {
    const char* name;
    const char* unit;
    const char* key;
} kDropWords[kDropKindCount] = {
    {"particle effects", "messages", "particles"},
    {"voice chat", "messages", "voice_chat"},
    {"string stats", "messages", "string_stats"},
    {"stats beyond 31", "messages", "custom_stats"},
    {"colour modulation", "entities", "colour_modulation"},
    {"scale", "entities", "scale"},
    {"effect bits beyond 255", "entities", "effects"},
    {"entities numbered 32000 and over", "entities", "large_entities"},
    {"sound pitch and timing", "sounds", "sound_fields"},
    {"models and sounds numbered 2048 and over", "precaches", "large_precaches"},
    {"the farthest entities of frames over the protocol's limit", "updates", "over_limit"},
};

const char* PlainDropName(PlainDropKind kind) {
    return kDropWords[kind].name;
}
std::string PlainDropUnit(PlainDropKind kind, uint32_t count) {
    std::string unit = kDropWords[kind].unit;
    if (count != 1) return unit;
    // entities -> entity, messages -> message
    if (unit.size() > 3 && unit.compare(unit.size() - 3, 3, "ies") == 0)
        return unit.substr(0, unit.size() - 3) + "y";
    return unit.substr(0, unit.size() - 1);
}
const char* PlainDropKey(PlainDropKind kind) {
    return kDropWords[kind].key;
}

// Rewrites the level with a plain protocol of the given number into output
// (one list per block). False on failure (level->failure).
static bool RewriteAs(LevelSegment* segment, const DemoProtocol& fte, int32_t version,
                      const std::vector<std::vector<InMessage>>& blocks,
                      std::vector<std::vector<OutMessage>>* output, Level* level) {
    level->fte = fte;
    level->plain = fte;
    level->plain.fte = false;
    level->plain.fteExtensions = 0;
    level->plain.version = version;
    if (version != kProtocolRmq) {
        level->plain.flags = 0;
        level->plain.coordBytes = 2;
        level->plain.angleBytes = 1;
    }
    level->fifteen = version == kProtocolNetQuake;
    level->keepScale = version == kProtocolRmq && (fte.flags & kFlagEdictScale);
    level->needs = 0;
    std::memset(level->stats, 0, sizeof level->stats);
    level->stats[kStatViewHeight] = 22;
    level->viewEntity = 0;
    level->drops = PlainDrops{};
    // The server-info and the precaches over the whole level.
    int maxClients = 0, gameType = 0;
    std::string levelName;
    level->models.assign(1, "");
    level->sounds.assign(1, "");
    bool haveInfo = false;
    for (const auto& block : blocks)
        for (const InMessage& m : block) {
            Reader in{m.payload, m.length, 0, false, &fte};
            if (m.code == kSvcServerInfo && !haveInfo) {
                haveInfo = true;
                uint32_t word = in.Long();
                while (word == kFte2 || word == kFteX) {
                    in.Long();
                    word = in.Long();
                }
                if (word == (uint32_t)kProtocolRmq) in.Long();
                std::string folder;
                if (fte.fteExtensions & kPextPredInfo) in.Text(&folder);
                maxClients = in.Byte();
                gameType = in.Byte();
                in.Text(&levelName);
                std::string name;
                while (in.Text(&name) && !name.empty()) level->models.push_back(name);
                while (in.Text(&name) && !name.empty()) level->sounds.push_back(name);
            } else if (m.code == 54) {
                int code = in.Short() & 0xFFFF;
                std::string name;
                in.Text(&name);
                size_t index = (size_t)(code & 0x3FFF);
                int kind = code >> 14;
                bool placed = true;
                if (kind == 0) placed = Precache(&level->models, index, name, "");
                if (kind == 2) placed = Precache(&level->sounds, index, name, "misc/null.wav");
                if (!placed && (kind == 0 || kind == 2)) level->drops.counts[kDropPrecaches]++;
            }
            if (in.bad) {
                level->failure = "its server-info or a precache does not decode";
                return false;
            }
        }
    if (!haveInfo) {
        level->failure = "it has no server-info";
        return false;
    }
    if (level->fifteen && (level->models.size() > 256 || level->sounds.size() > 256)) {
        level->needs |= level->models.size() > 256 ? kNeedModels : kNeedSounds;
        return true;
    }
    output->assign(blocks.size(), {});
    DemoBlock* block = segment->firstBlock;
    for (size_t b = 0; b < blocks.size(); b++, block = block->next) {
        float angles[3];
        std::memcpy(angles, block->viewAngles, sizeof angles);
        if (!RewriteBlock(level, blocks[b], angles, &(*output)[b])) return false;
        if (level->fifteen && level->needs) return true;
        size_t bytes = 0;
        for (OutMessage& m : (*output)[b]) {
            if (m.code == kSvcServerInfo) m = ServerInfo(level, maxClients, gameType, levelName);
            bytes += m.payload.size() + 1;
            // Every message written must read back under the payload rules.
            if (MeasureOnePayload(&level->plain, m.code, m.payload.data(),
                                  (int64_t)m.payload.size()) != (int64_t)m.payload.size()) {
                level->failure = "internal error: a rewritten message of code " +
                                 std::to_string(m.code) + " does not measure to its length";
                return false;
            }
        }
        if (bytes > FrameLimit(version))
            bytes = DropFarthest(level, &(*output)[b], bytes, FrameLimit(version));
        if (bytes > FrameLimit(version)) {
            level->failure = "a frame takes " + std::to_string(bytes) +
                             " bytes, more than protocol " + std::to_string(version) + " holds";
            return false;
        }
    }
    return true;
}

// The level's messages by block, and its protocol with the extensions.
struct LevelInput {
    std::vector<std::vector<InMessage>> blocks;
    DemoProtocol fte;
};

// Gathers a level's messages and reads its protocol from its server-info.
static PlainRewrite GatherLevel(LevelSegment* segment, LevelInput* input);

// Gives every block of the level its rewritten messages.
static PlainRewrite CommitLevel(LevelSegment* segment, const Level& level, int32_t version,
                                std::vector<std::vector<OutMessage>>* rewritten,
                                PlainRewrite result);

PlainRewrite RewriteLevelPlain(LevelSegment* segment) {
    LevelInput input;
    PlainRewrite result = GatherLevel(segment, &input);
    if (result.result != PlainResult::Ok) return result;
    std::vector<std::vector<InMessage>>& blocks = input.blocks;
    DemoProtocol fte = input.fte;
    result.fromProtocol = fte.version;
    Level level;
    std::vector<std::vector<OutMessage>> output;
    int32_t version = fte.version;
    bool ok = RewriteAs(segment, fte, version, blocks, &output, &level);
    if (ok && version == kProtocolNetQuake && level.needs) {
        result.reason = "it needs " + NeedsText(level.needs);
        version = kProtocolFitzQuake;
        level = Level{};
        ok = RewriteAs(segment, fte, version, blocks, &output, &level);
    }
    if (!ok) {
        result.result = PlainResult::Unsupported;
        result.reason = level.failure;
        return result;
    }
    return CommitLevel(segment, level, version, &output, result);
}

bool DecodeFteFrames(LevelSegment* segment, std::vector<FteFrame>* frames) {
    LevelInput input;
    if (GatherLevel(segment, &input).result != PlainResult::Ok) return false;
    Level level;
    level.frames = frames;
    std::vector<std::vector<OutMessage>> output;
    // Decoded under 666, which takes every value a 15 level may need.
    int32_t version =
        input.fte.version == kProtocolNetQuake ? kProtocolFitzQuake : input.fte.version;
    return RewriteAs(segment, input.fte, version, input.blocks, &output, &level);
}

static PlainRewrite GatherLevel(LevelSegment* segment, LevelInput* input) {
    PlainRewrite result{};
    result.result = PlainResult::Untouched;
    if (!segment->fte) return result;
    std::vector<std::vector<InMessage>>& blocks = input->blocks;
    DemoProtocol& fte = input->fte;
    // The level's messages, block by block, and its protocol with the extensions.
    fte = DemoProtocol{};
    bool haveProtocol = false;
    for (DemoBlock* block = segment->firstBlock; block; block = block->next) {
        DemoMessage* first;
        if (BlockMessages(segment->pool, block, &first) != ReadResult::Ok) {
            result.result = PlainResult::NoMemory;
            return result;
        }
        blocks.emplace_back();
        for (DemoMessage* m = first; m; m = m->next) {
            if (m->code == kSvcServerInfo && !haveProtocol) {
                fte = UnpackProtocol(block->protocol);
                haveProtocol = true;
            }
            blocks.back().push_back({m->code, (const uint8_t*)m->payload, (int64_t)m->length});
        }
    }
    // The protocol the block of the server-info was read by is the one before
    // it; the level's own comes from the server-info itself.
    for (auto& block : blocks)
        for (InMessage& m : block)
            if (m.code == kSvcServerInfo && m.length >= 12) {
                Reader in{m.payload, m.length, 0, false, &fte};
                uint32_t word = in.Long();
                fte.fte = false;
                fte.fteExtensions = 0;
                while (word == kFte2 || word == kFteX) {
                    uint32_t flags = in.Long();
                    fte.fte = true;
                    if (word == kFte2) fte.fteExtensions = flags;
                    word = in.Long();
                }
                fte.version = (int32_t)word;
                fte.flags = word == (uint32_t)kProtocolRmq ? in.Long() : 0;
                DemoProtocol packed = fte;
                fte = UnpackProtocol(PackProtocol(&packed));
                fte.version = (int32_t)word;
                goto found;
            }
    result.result = PlainResult::Unsupported;
    result.reason = "it has no server-info";
    return result;
found:
    if (!fte.fte) return result;
    if (fte.version != kProtocolNetQuake && fte.version != kProtocolFitzQuake &&
        fte.version != kProtocolRmq) {
        result.result = PlainResult::Unsupported;
        result.reason = "its protocol is not 15, 666 or 999";
        return result;
    }
    result.result = PlainResult::Ok;
    return result;
}

// Gives every block of the level its rewritten messages.
static PlainRewrite CommitLevel(LevelSegment* segment, const Level& level, int32_t version,
                                std::vector<std::vector<OutMessage>>* rewritten,
                                PlainRewrite result) {
    std::vector<std::vector<OutMessage>>& output = *rewritten;
    uint16_t packed = PackProtocol(&level.plain);
    size_t b = 0;
    for (DemoBlock* block = segment->firstBlock; block; block = block->next, b++) {
        std::vector<OutMessage>& messages = output[b];
        if (messages.empty()) messages.push_back({kSvcNop, {}});
        size_t payloadBytes = 0;
        for (const OutMessage& m : messages) payloadBytes += m.payload.size();
        uint8_t* payloads = nullptr;
        DemoMessage* run = NewMessageRun(segment->pool, messages.size(), payloadBytes, &payloads);
        if (!run) {
            result.result = PlainResult::NoMemory;
            return result;
        }
        uint32_t length = 0;
        DemoMessage* m = run;
        for (const OutMessage& out : messages) {
            m->code = (int16_t)out.code;
            m->length = (uint16_t)out.payload.size();
            if (!out.payload.empty()) {
                std::memcpy(payloads, out.payload.data(), out.payload.size());
                m->payload = payloads;
                payloads += out.payload.size();
            }
            length += (uint32_t)out.payload.size() + 1;
            m = m->next;
        }
        block->firstMessage = run;
        block->length = length;
        block->fileBytes = nullptr;
        block->noRewrittenTexts = false;
        block->protocol = packed;
    }
    result.result = PlainResult::Ok;
    result.drops = level.drops;
    result.toProtocol = version;
    return result;
}
