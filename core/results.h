// The result families of the conversion's stages: each operation returns
// Ok or the value naming what failed where it happened, and the stage that
// turns it into a line (user_text.h) says why.
#pragma once

#include <cstdint>

// Each family's result: Ok (0) or a small negative value naming what
// failed where it happened. The numbers stay those the tests and callers
// have always seen.

// Reading a demo.
enum class ReadResult : int8_t {
    Ok = 0,
    CannotOpen = -1,
    BadCdTrack = -2,
    BadBlock = -3,
    NoMemory = -4,
    Failed = -5,  // the system failed a read of the file
    UnsupportedProtocol = -6,
    NoLevel = -7,  // the demo was read whole but holds no level
};

// Taking and naming the levels (and rewriting them, out of memory).
enum class SplitResult : int8_t {
    Ok = 0,
    NoUniqueName = -2,
    TooManyLevels = -6,
    NoMemory = -7,
    PlainRefused = -8,  // --plain could not rewrite a level (its PlainRewrite says why)
};

// Writing a pack archive or a folder's level files.
enum class PakResult : int8_t {
    Ok = 0,
    CannotOpen = -2,
    NoMemory = -3,
    WriteFailed = -4,
    Inconsistent = -5,
    TooLarge = -6,   // the archive would pass the 2 GiB the format allows
    NameTaken = -7,  // a level demo's file would replace one in its folder
    IsInput = -8,    // the target is one of the demos being read
};

// Writing a demo stream (and rewriting a level, out of memory).
enum class WriteDemoResult : int8_t {
    Ok = 0,
    Inconsistent = -3,
    Failed = -4,  // a write failed
    NoMemory = -5,
    RereadFailed = -6,  // a level read again no longer reads as it did
};

// The archive writer's result for a level demo's write that came to result.
constexpr PakResult PakResultOfWrite(WriteDemoResult result) {
    switch (result) {
        case WriteDemoResult::Ok:
            return PakResult::Ok;
        case WriteDemoResult::Failed:
        case WriteDemoResult::RereadFailed:
            return PakResult::WriteFailed;
        case WriteDemoResult::NoMemory:
            return PakResult::NoMemory;
        case WriteDemoResult::Inconsistent:
            break;
    }
    return PakResult::Inconsistent;
}
