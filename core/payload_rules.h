// Stage 1a, the payload rules: the protocol a demo's messages are sized by,
// and one message read through a stream under it (ReadMessage). The rules
// themselves (the code table, the entity-update, sound, temp-entity and FTE
// delta rules) live in message_payload.cpp; block_check.h is the fast path
// derived from them.
#pragma once

#include <cstdint>

#include "byte_stream.h"
#include "demo_format.h"
#include "results.h"

// What in a level with FTE's extensions cannot be sized, when a read was
// refused for it (ReadResult::UnsupportedProtocol).
enum FteRefusal : uint8_t {
    kFteNotRefused,
    kFteExtensionFlags,   // FTE2 flags outside vkQuake's; refusedBits holds them
    kFteExtensionFlags1,  // FTEX flags other than CSQC; refusedBits holds them
    kFteCsqcData,         // CSQC data (code 83), which has no length
    kFteDeltaBit31,       // an entity delta with bit 31 set
    kFteBoneData,         // bone data with its low flag bits set; refusedBits holds the flags
};

// What made a block malformed, when a read failed on it (ReadResult::BadBlock)
// and the file goes on behind it.
enum class BlockFault : uint8_t {
    None,
    BlockLength,          // its length is 0 or passes kMaxBlockLength; faultValue holds it
    UndefinedCode,        // a message code no rule defines; faultCode holds it
    UndefinedTempEntity,  // svc_temp_entity of a type no rule sizes; faultValue holds it
    RunsPast,             // message faultCode runs past the block's end
};

struct DemoProtocol {
    int32_t version;     // 15, 666 or 999; after ReadResult::UnsupportedProtocol the refused one
    uint32_t flags;      // protocol 999's flags, 0 for the others
    uint8_t coordBytes;  // 2, 3 or 4
    uint8_t angleBytes;  // 1, 2 or 4
    // The level's server-info starts with FTE's extension prefix ("FTE2" or
    // "FTEX" and their flags); fteExtensions holds the FTE2 flags.
    bool fte;
    uint32_t fteExtensions;
    // After ReadResult::UnsupportedProtocol for FTE content: what it was, the bits
    // named, and the byte offset of the message that holds it (-1: none).
    FteRefusal refusal;
    uint32_t refusedBits;
    int64_t refusedAt;
    // After ReadResult::BadBlock: what was malformed, the code of the message
    // it lies in and the value it names (user_text.h words it).
    BlockFault fault;
    int32_t faultCode;
    int64_t faultValue;
};

// The protocol of a demo before its first server-info: 15, no flags.
DemoProtocol StartingProtocol();

// Reads one zero-terminated text into buffer (kDemoStringBuffer bytes).
// Returns the bytes stored, terminator included (1..2048); 0 when the stream
// ends before the text does.
int ReadDemoString(char* buffer, InStream* stream);

// A message as read from the stream, before it is placed into its block.
struct MessageFields {
    const uint8_t* payload;
    int32_t length;
    int16_t code;
};

// Reads one message under protocol: its code byte, and its payload into
// payloadRoom. budget is the number of bytes left in the block for this
// message, code byte included; payloadRoom has room for budget - 1 bytes. A
// message that would not fit fails once the bytes deciding its size are
// read. A server-info or version message sets protocol for what follows.
// Returns 0; -3 for an undefined code or temp-entity type, a message that
// does not fit, or a stream that ends inside it; -6 for a server-info or
// version naming a protocol that is not supported (protocol then tells it).
ReadResult ReadMessage(InStream* stream, DemoProtocol* protocol, uint8_t* payloadRoom,
                       int64_t budget, MessageFields* message);

// The time a message measured under protocol carries, when it carries one:
// svc_time's, and in a level with FTE's replacement deltas the frame's time
// at the head of code 86. False for every other message.
bool CarriedTime(const DemoProtocol* protocol, int code, const uint8_t* payload, float* time);

// Bytes of a server-info payload of length bytes in front of its level name:
// FTE's extension prefix, the protocol and its flags, the game folder under
// FTE's prediction info, maxclients and game type. -1 when they do not
// measure.
int64_t ServerInfoNameOffset(const uint8_t* payload, int64_t length);

// The protocol in force at a block's start, packed into the field a block
// keeps (DemoBlock::protocol): the number, the 999 flags that set the widths
// and FTE's extensions, all that sizing its messages depends on.
uint16_t PackProtocol(const DemoProtocol* protocol);

// A protocol packed by PackProtocol: it sizes every message as the packed
// one did.
DemoProtocol UnpackProtocol(uint16_t packed);
