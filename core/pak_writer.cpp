// The pack archive writer: every level demo as one entry of a Quake pack
// archive, "PACK" header, entry data, then the directory.

#include "pak_writer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "demo_format.h"
#include "demo_writer.h"

// Fills one 64-byte directory entry: "NAME.dem", zero padding, offset, size.
static void FillEntry(uint8_t* entry, const char* demoName, uint32_t offset, uint32_t size) {
    std::memset(entry, 0, kPakEntrySize);
    // The name never runs into the offset field: at most 55 characters.
    std::snprintf((char*)entry, kPakEntryNameSize, "%s.dem", demoName ? demoName : "");
    PutWord(entry + kPakEntryNameSize, offset);
    PutWord(entry + kPakEntryNameSize + 4, size);
}

// Writes the archive's header as twelve zero bytes, to be filled in by
// EndPak once the directory's place is known. False on failure.
bool BeginPak(OutStream* stream) {
    uint8_t header[kPakHeaderSize] = {};
    return WriteBytes(stream, header, sizeof header);
}

// Writes one level demo as the archive's next entry. 0, -4 or -5.
PakResult AddPakEntry(OutStream* stream, const DemoRecord* demo, uint32_t* offset, uint32_t* size) {
    int64_t start = OutPosition(stream);
    WriteDemoResult written = WriteDemo(demo, stream);
    *offset = (uint32_t)start;
    *size = (uint32_t)(OutPosition(stream) - start);
    return PakResultOfWrite(written);
}

// Fills the archive's header: "PACK", the directory's offset and length.
static void FillHeader(uint8_t* header, uint32_t directory, int count) {
    std::memcpy(header, "PACK", 4);
    PutWord(header + 4, directory);
    PutWord(header + 8, (uint32_t)(kPakEntrySize * count));
}

// True when a directory of count entries starting at directory keeps the
// archive within the 2 GiB that engines read (offsets are signed 32-bit).
static bool FitsPak(int64_t directory, int count) {
    return directory + (int64_t)kPakEntrySize * count <= INT32_MAX;
}

// Writes the directory of count entries (names from the segments, places
// from offsets and sizes). False on failure.
static bool WriteDirectory(OutStream* stream, const SegmentTable* segments, const uint32_t* offsets,
                           const uint32_t* sizes, int count) {
    for (int i = 0; i < count; i++) {
        uint8_t entry[kPakEntrySize];
        FillEntry(entry, segments->entries[i].demoName, offsets[i], sizes[i]);
        if (!WriteBytes(stream, entry, sizeof entry)) return false;
    }
    return true;
}

// Writes the directory of count entries behind the last one (names from the
// segments, places from offsets and sizes), fills in the header by going
// back to the start, and flushes. 0, -4 or -6.
PakResult EndPak(OutStream* stream, const SegmentTable* segments, const uint32_t* offsets,
                 const uint32_t* sizes, int count) {
    if (!FitsPak(OutPosition(stream), count)) return PakResult::TooLarge;
    uint32_t directory = (uint32_t)OutPosition(stream);
    if (!WriteDirectory(stream, segments, offsets, sizes, count)) return PakResult::WriteFailed;
    uint8_t header[kPakHeaderSize];
    FillHeader(header, directory, count);
    if (!RewindOut(stream) || !WriteBytes(stream, header, sizeof header) || !FlushOut(stream))
        return PakResult::WriteFailed;
    return PakResult::Ok;
}

// Sink that takes every byte and keeps none: a stream over it measures.
static size_t CountingSink(void*, const uint8_t*, size_t size) {
    return size;
}

// Finds every entry's offset and size by writing the archive's header and
// entries to a stream that only counts. 0, -3 or -5.
static PakResult MeasurePak(const SegmentTable* segments, int count, uint32_t* offsets,
                            uint32_t* sizes, int64_t* directory) {
    OutStream counter;
    // Unbuffered: every write goes to the sink as it is, nothing is copied.
    if (!OpenOutSink(&counter, CountingSink, nullptr, 0)) return PakResult::NoMemory;
    PakResult result = BeginPak(&counter) ? PakResult::Ok : PakResult::WriteFailed;
    for (int i = 0; i < count && result == PakResult::Ok; i++)
        result = AddPakEntry(&counter, &segments->entries[i], &offsets[i], &sizes[i]);
    *directory = OutPosition(&counter);
    CloseOut(&counter);
    return result;
}

// Writes the archive to an already open stream front to back: the entries
// are measured first, so the header goes out first and the stream is never
// sought (a pipe or terminal takes it as a file does). 0, -3, -4, -5 or -6.
PakResult WritePakStream(const SegmentTable* segments, OutStream* stream, int count) {
    uint32_t* offsets = (uint32_t*)std::malloc(sizeof(uint32_t) * (count ? count : 1));
    uint32_t* sizes = (uint32_t*)std::malloc(sizeof(uint32_t) * (count ? count : 1));
    if (!offsets || !sizes) {
        std::free(offsets);
        std::free(sizes);
        return PakResult::NoMemory;
    }
    int64_t directory = 0;
    PakResult result = MeasurePak(segments, count, offsets, sizes, &directory);
    if (result == PakResult::Ok && !FitsPak(directory, count)) result = PakResult::TooLarge;
    if (result == PakResult::Ok) {
        uint8_t header[kPakHeaderSize];
        FillHeader(header, (uint32_t)directory, count);
        if (!WriteBytes(stream, header, sizeof header)) result = PakResult::WriteFailed;
    }
    for (int i = 0; i < count && result == PakResult::Ok; i++) {
        uint32_t offset = 0, size = 0;
        result = AddPakEntry(stream, &segments->entries[i], &offset, &size);
        // The same level written twice gives the same bytes.
        if (result == PakResult::Ok && (offset != offsets[i] || size != sizes[i]))
            result = PakResult::Inconsistent;
    }
    if (result == PakResult::Ok && !WriteDirectory(stream, segments, offsets, sizes, count))
        result = PakResult::WriteFailed;
    if (result == PakResult::Ok && !FlushOut(stream)) result = PakResult::WriteFailed;
    std::free(offsets);
    std::free(sizes);
    return result;
}

// Makes a name for the temporary file beside target that does not exist yet.
static std::filesystem::path TemporaryBeside(const std::filesystem::path& target) {
    std::random_device random;
    for (;;) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", (unsigned)random());
        // Built from the path itself, so names in any script survive.
        std::filesystem::path candidate = target;
        candidate += suffix;
        std::error_code ignored;
        if (!std::filesystem::exists(candidate, ignored)) return candidate;
    }
}

// The file a path names, symbolic links followed (at most 40 of them).
static std::filesystem::path FollowLinks(const std::filesystem::path& linkOrTarget) {
    namespace fs = std::filesystem;
    fs::path target = linkOrTarget;
    std::error_code linkError;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, linkError)); hops++) {
        fs::path named = fs::read_symlink(target, linkError);
        if (linkError) break;
        target = named.is_absolute() ? named : target.parent_path() / named;
    }
    return target;
}

// True for the status of something that exists and is neither a regular
// file nor a folder: a device or pipe, which a save writes into.
static bool IsDeviceStatus(const std::filesystem::file_status& status) {
    namespace fs = std::filesystem;
    return fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

// Tells the save's watcher (if any) that the temporary file is about to be
// made (made true) or is gone or put in place (made false).
static void NoteTemporary(const PakSave* save, bool made) {
    if (save->temporaryNotice) save->temporaryNotice(save->temporary, made, save->noticeContext);
}

// True when saving to target writes into a device or pipe rather than a
// file put in place. The system follows the links itself, so a link that
// names an open pipe by no path (/dev/stdout, /dev/fd/1) counts as a pipe.
bool PakTargetIsDevice(const std::filesystem::path& linkOrTarget) {
    std::error_code statusError;
    std::filesystem::file_status status = std::filesystem::status(linkOrTarget, statusError);
    return !statusError && IsDeviceStatus(status);
}

// Opens where an archive is saved: a device or pipe is written into, opened
// by the name given; a symbolic link is saved through (the file it names
// gets the archive, the link stays a link); a read-only archive is refused;
// anything else gets a temporary file beside it, put in place by
// ClosePakSave. 0 or -2, error receiving the system's reason.
PakResult OpenPakSave(PakSave* save, const std::filesystem::path& linkOrTarget,
                      std::error_code* error) {
    namespace fs = std::filesystem;
    save->open = false;
    save->temporary.clear();
    // A device or pipe is written into: renaming a file over it would
    // replace the device node instead (and hide a full device's error).
    if (PakTargetIsDevice(linkOrTarget)) {
        save->target = linkOrTarget;
        errno = 0;
        if (!OpenOutFile(&save->stream, linkOrTarget)) {
            if (error) *error = std::error_code(errno, std::generic_category());
            return PakResult::CannotOpen;
        }
        save->open = true;
        return PakResult::Ok;
    }
    fs::path target = FollowLinks(linkOrTarget);
    save->target = target;
    // A read-only archive stays as it is, even where the folder would allow
    // replacing it (and for a user whom permissions do not stop).
    std::error_code statusError;
    fs::file_status status = fs::status(target, statusError);
    const fs::perms writable =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if (!statusError && fs::exists(status) &&
        (status.permissions() & writable) == fs::perms::none) {
        if (error) *error = std::make_error_code(std::errc::permission_denied);
        return PakResult::CannotOpen;
    }
    save->temporary = TemporaryBeside(target);
    NoteTemporary(save, true);
    errno = 0;
    if (!OpenOutFile(&save->stream, save->temporary)) {
        if (error) *error = std::error_code(errno, std::generic_category());
        NoteTemporary(save, false);
        save->temporary.clear();
        return PakResult::CannotOpen;
    }
    // A file that is replaced keeps its permissions (a private archive stays
    // private, while it is written too).
    if (!statusError && fs::is_regular_file(status)) {
        std::error_code ignored;
        fs::permissions(save->temporary, status.permissions(), ignored);
    }
    save->open = true;
    return PakResult::Ok;
}

// The reason a write into a temporary file failed: the system's, unless it
// is EINVAL, which some Windows C runtimes give for a short write (Wine's on a
// full disk). One more byte appended to the file, which is removed anyway,
// then gives the real reason, such as "no space left".
std::error_code WriteFailure(const std::filesystem::path& temporary, int systemError) {
    if (systemError == EINVAL && !temporary.empty()) {
        std::ofstream probe(temporary, std::ios::binary | std::ios::app);
        errno = 0;
        if (probe) probe.put(0).flush();
        if (!probe && errno != 0 && errno != EINVAL) systemError = errno;
    }
    return std::error_code(systemError, std::generic_category());
}

// Closes a save that result tells the outcome of: a whole archive (result 0)
// is put in place, anything else is removed. Returns result, or -4 when the
// close loses data, -2 when the archive cannot be put in place; error
// receives the system's reason for a failure.
PakResult ClosePakSave(PakSave* save, PakResult result, std::error_code* error) {
    int systemError = 0;
    if (save->open) {
        // A failed write keeps its reason in the stream until it is closed.
        if (!CloseOut(&save->stream, &systemError) && result == PakResult::Ok)
            result = PakResult::WriteFailed;
        save->open = false;
    }
    if (error)
        *error = result == PakResult::Ok ? std::error_code()
                                         : WriteFailure(save->temporary, systemError);
    if (save->temporary.empty()) return result;
    if (result == PakResult::Ok) {
        std::error_code renamed;
        std::filesystem::rename(save->temporary, save->target, renamed);
        if (renamed) {
            if (error) *error = renamed;
            result = PakResult::CannotOpen;
        }
    }
    if (result != PakResult::Ok) {
        std::error_code ignored;
        std::filesystem::remove(save->temporary, ignored);
    }
    // Told only now: an interruption before this removes a name that is
    // gone already, which does no harm.
    NoteTemporary(save, false);
    save->temporary.clear();
    return result;
}

// Writes the archive to a temporary file beside target and puts it in place
// only when it was written completely, so that a failed save never destroys
// an archive that is already there. The temporary file is removed on failure.
PakResult WritePak(const SegmentTable* segments, const std::filesystem::path& linkOrTarget,
                   int count, std::error_code* error) {
    PakSave save;
    PakResult result = OpenPakSave(&save, linkOrTarget, error);
    if (result != PakResult::Ok) return result;
    result = WritePakStream(segments, &save.stream, count);
    return ClosePakSave(&save, result, error);
}
