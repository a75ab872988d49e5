// A folder of level demos as a save target. Each level is written to a
// temporary file beside its name; once every demo has converted, the files
// already at the set's names are moved aside under hidden names in the same
// folder, every level is renamed into place, and only then do the files set
// aside go. Any failure puts the folder back as it was. A journal in the
// folder lets the next run finish or undo a set that a killed run (SIGKILL,
// power loss) left half placed. A name is never followed through a link:
// a link at a level's name is replaced itself, never the file it names.

#include "level_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace fs = std::filesystem;

// Tells the target's watcher that path is about to be made (made true), or
// is gone or no longer the run's to remove (made false).
static void NoticeMade(const ArchiveTarget* target, const fs::path& path, bool made) {
    if (target->temporaryNotice) target->temporaryNotice(path, made, target->noticeContext);
}

// Makes stop signals wait (hold true) or act again, with any that came
// meanwhile acting now (hold false).
static void HoldStops(const ArchiveTarget* target, bool hold) {
    if (target->stopHold) target->stopHold(hold, target->holdContext);
}

// True when something is at path itself: a file, a folder, or a link,
// dangling or not.
static bool NameTaken(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// True when path names the same file as one of the target's inputs.
bool IsInputFile(const ArchiveTarget* target, const fs::path& path) {
    if (target->inputs.empty()) return false;
    std::error_code error;
    uintmax_t size = fs::file_size(path, error);
    if (error) return false;
    for (const ArchiveInput& input : target->inputs) {
        // Only a file of the input's size can be the input.
        if (input.size != size) continue;
        std::error_code differs;
        if (fs::equivalent(input.path, path, differs)) return true;
    }
    return false;
}

// Checks that a level's file may go to path.
PakResult CheckLevelName(const ArchiveTarget* target, const fs::path& path,
                         std::error_code* error) {
    if (IsInputFile(target, path)) return PakResult::IsInput;
    std::error_code statusError;
    fs::file_status status = fs::symlink_status(path, statusError);
    if (!fs::exists(status)) return PakResult::Ok;
    if (!target->force) return PakResult::NameTaken;
    // --force replaces level demos, never a folder.
    if (fs::is_directory(status)) {
        *error = std::make_error_code(std::errc::is_a_directory);
        return PakResult::CannotOpen;
    }
    return PakResult::Ok;
}

// A name beside path that nothing takes yet: path + ".XXXXXXXX.part".
static fs::path TemporaryName(const fs::path& path) {
    std::random_device random;
    for (;;) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", (unsigned)random());
        fs::path candidate = path;
        candidate += suffix;
        if (!NameTaken(candidate)) return candidate;
    }
}

// Opens a temporary file beside path for a level's file.
PakResult OpenLevelFile(const ArchiveTarget* target, LevelFile* file, const fs::path& path,
                        std::error_code* error) {
    file->target = path;
    file->temporary = TemporaryName(path);
    NoticeMade(target, file->temporary, true);
    errno = 0;
    if (!OpenOutFile(&file->stream, file->temporary)) {
        *error = std::error_code(errno, std::generic_category());
        NoticeMade(target, file->temporary, false);
        file->temporary.clear();
        return PakResult::CannotOpen;
    }
    file->open = true;
    return PakResult::Ok;
}

// The hidden name a file at path waits under while a set is placed.
static fs::path AsideName(const fs::path& path) {
    fs::path name = kAsidePrefix;
    name += path.filename();
    return path.parent_path() / name;
}

// Writes the journal of a set about to be placed: the names it removes
// again should the run be killed before the set is whole (the levels whose
// names are free now, and every temporary file). True when written.
static bool WritePlacingJournal(const fs::path& journal, LevelFile* const* files, int count) {
    // Written under a fresh name and renamed over the journal's, so that a
    // link planted at that name is replaced, never written through.
    fs::path fresh = TemporaryName(journal);
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < count && out; i++) {
        if (!NameTaken(files[i]->target)) out << files[i]->target.filename().string() << '\n';
        out << files[i]->temporary.filename().string() << '\n';
    }
    out.close();
    std::error_code error;
    if (!out.fail()) fs::rename(fresh, journal, error);
    if (out.fail() || error) {
        int reason = error ? error.value() : errno;
        fs::remove(fresh, error);
        errno = reason;
        return false;
    }
    return true;
}

// Undoes a set placed in part: the levels put in place go, the files set
// aside come back, and the temporary files left go. False when a file set
// aside could not come back (it stays aside, and the journal with it).
static bool UnplaceLevelSet(const ArchiveTarget* target, LevelFile** files, int count,
                            const fs::path& journal) {
    bool restored = true;
    for (int i = 0; i < count; i++) {
        LevelFile* file = files[i];
        std::error_code ignored;
        if (file->placed) fs::remove(file->target, ignored);
        file->placed = false;
        if (!file->aside.empty()) {
            std::error_code error;
            fs::rename(file->aside, file->target, error);
            if (error) restored = false;
            if (!error) file->aside.clear();
        }
        if (!file->temporary.empty()) {
            fs::remove(file->temporary, ignored);
            NoticeMade(target, file->temporary, false);
            file->temporary.clear();
        }
    }
    std::error_code ignored;
    if (restored) fs::remove(journal, ignored);
    return restored;
}

// Puts the set in place, all or nothing, while stop signals wait.
PakResult PlaceLevelSet(const ArchiveTarget* target, LevelFile** files, int count, bool whole,
                        int* failedLevel, std::error_code* error) {
    HoldStops(target, true);
    PakResult result = whole ? PakResult::Ok : PakResult::WriteFailed;
    if (whole) error->clear();
    // Checked again right before: a file may have come since.
    for (int i = 0; i < count && result == PakResult::Ok; i++) {
        result = CheckLevelName(target, files[i]->target, error);
        if (result != PakResult::Ok) *failedLevel = i;
    }
    fs::path journal = target->directory / kPlacingJournal;
    if (result == PakResult::Ok && count > 0 && !WritePlacingJournal(journal, files, count)) {
        *error = std::error_code(errno ? errno : EIO, std::generic_category());
        result = PakResult::WriteFailed;
        *failedLevel = 0;
    }
    // The files in the way are moved aside, then every level goes in.
    for (int i = 0; i < count && result == PakResult::Ok; i++) {
        LevelFile* file = files[i];
        if (!NameTaken(file->target)) continue;
        fs::path aside = AsideName(file->target);
        if (NameTaken(aside)) {
            *error = std::make_error_code(std::errc::file_exists);
        } else {
            fs::rename(file->target, aside, *error);
            if (!*error) file->aside = aside;
        }
        if (*error) {
            result = PakResult::CannotOpen;
            *failedLevel = i;
        }
    }
    for (int i = 0; i < count && result == PakResult::Ok; i++) {
        LevelFile* file = files[i];
        fs::rename(file->temporary, file->target, *error);
        if (*error) {
            result = PakResult::CannotOpen;
            *failedLevel = i;
            break;
        }
        file->placed = true;
        NoticeMade(target, file->temporary, false);
        file->temporary.clear();
    }
    // The set is whole once the journal says so; only then may the files
    // set aside go.
    fs::path done = target->directory / kPlacedJournal;
    if (result == PakResult::Ok && count > 0) {
        fs::rename(journal, done, *error);
        if (*error) {
            result = PakResult::CannotOpen;
            *failedLevel = count - 1;
        }
    }
    if (result == PakResult::Ok) {
        for (int i = 0; i < count; i++) {
            std::error_code ignored;
            if (!files[i]->aside.empty()) fs::remove(files[i]->aside, ignored);
            files[i]->aside.clear();
        }
        std::error_code ignored;
        if (count > 0) fs::remove(done, ignored);
    } else {
        UnplaceLevelSet(target, files, count, journal);
    }
    HoldStops(target, false);
    return result;
}

// The outermost folder that making folder would make; empty when folder
// is there already. A name taken by anything, a dangling link included, is
// not missing: it is never the run's to remove.
static fs::path FirstMissingFolder(const fs::path& folder) {
    fs::path missing;
    for (fs::path p = folder; !p.empty() && !NameTaken(p); p = p.parent_path()) {
        missing = p;
        if (p == p.parent_path()) break;
    }
    return missing;
}

// The folders from folder out to madeFrom, innermost first.
static std::vector<fs::path> MadeChain(const fs::path& folder, const fs::path& madeFrom) {
    std::vector<fs::path> chain;
    if (madeFrom.empty()) return chain;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        chain.push_back(p);
        if (p == madeFrom || p == p.parent_path()) break;
    }
    return chain;
}

// Makes the folder and the folders above it that are missing.
PakResult MakeLevelFolder(const ArchiveTarget* target, fs::path* madeFrom, std::error_code* error) {
    *madeFrom = FirstMissingFolder(target->directory);
    std::vector<fs::path> chain = MadeChain(target->directory, *madeFrom);
    // Outermost first: a stop signal removes what was told last first.
    for (size_t i = chain.size(); i-- > 0;) NoticeMade(target, chain[i], true);
    fs::create_directories(target->directory, *error);
    return *error ? PakResult::CannotOpen : PakResult::Ok;
}

// Removes the folders the run made (when removeThem), each only while empty.
void ForgetMadeFolders(const ArchiveTarget* target, const fs::path& madeFrom, bool removeThem) {
    std::vector<fs::path> chain = MadeChain(target->directory, madeFrom);
    bool removing = removeThem;
    for (const fs::path& folder : chain) {
        std::error_code error;
        if (removing && !fs::remove(folder, error)) removing = false;
    }
    for (const fs::path& folder : chain) NoticeMade(target, folder, false);
}

// The names in folder that start with kAsidePrefix, sorted.
static std::vector<fs::path> FilesSetAside(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    // Compared in the system's own form: other names there may be in any
    // script.
    const fs::path::string_type prefix = fs::path(kAsidePrefix).native();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path::string_type name = it->path().filename().native();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The lines of a journal: file names in its folder.
static std::vector<std::string> JournalNames(const fs::path& journal) {
    std::vector<std::string> names;
    std::ifstream in(journal, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.find('/') == std::string::npos &&
            line.find('\\') == std::string::npos && line[0] != '.')
            names.push_back(line);
    return names;
}

// Takes a journal the run may act on: renamed to a fresh name, which only
// its owner can do in a shared folder that keeps others' files (a sticky
// one), so that a journal planted by someone else is never followed.
// Empty when there is none or it is not this user's.
static fs::path ClaimJournal(const fs::path& journal) {
    if (!NameTaken(journal) || fs::is_symlink(fs::symlink_status(journal))) return {};
    fs::path claimed = TemporaryName(journal);
    std::error_code error;
    fs::rename(journal, claimed, error);
    return error ? fs::path() : claimed;
}

// A count of files with its noun: "1 level demo", "2 level demos".
static std::string Counted(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Puts back what a killed run left in folder.
std::string RestoreSetAside(const fs::path& folder, bool* failed) {
    *failed = false;
    std::vector<fs::path> aside = FilesSetAside(folder);
    fs::path placed = ClaimJournal(folder / kPlacedJournal);
    fs::path placing = ClaimJournal(folder / kPlacingJournal);
    std::error_code ignored;
    if (!placed.empty()) {
        // Every level was in place: the files set aside were replaced.
        size_t removed = 0;
        for (const fs::path& file : aside) removed += fs::remove(file, ignored);
        fs::remove(placed, ignored);
        if (!placing.empty()) fs::remove(placing, ignored);
        if (removed == 0) return "";
        return "a stopped run had put all its level demos in place; removed the " +
               Counted(removed, "file") + " it had set aside";
    }
    if (aside.empty() && placing.empty()) return "";
    // The set was not whole: its new names and temporary files go, the
    // files set aside come back.
    size_t unplaced = 0;
    if (!placing.empty())
        for (const std::string& name : JournalNames(placing)) {
            fs::path file = folder / name;
            if (!fs::is_regular_file(fs::symlink_status(file, ignored))) continue;
            bool level = fs::path(name).extension() == ".dem";
            if (fs::remove(file, ignored) && level) unplaced++;
        }
    std::vector<fs::path> left;
    std::error_code firstError;
    const size_t prefix = fs::path(kAsidePrefix).native().size();
    for (const fs::path& file : aside) {
        fs::path name = file.filename().native().substr(prefix);
        std::error_code error;
        fs::rename(file, folder / name, error);
        if (error && !firstError) firstError = error;
        if (error) left.push_back(file);
    }
    if (!placing.empty()) fs::remove(placing, ignored);
    if (left.empty()) {
        if (aside.empty() && unplaced == 0) return "";
        if (aside.empty())
            return "removed the " + Counted(unplaced, "level demo") +
                   " a stopped run had placed of an unfinished set";
        return "put back " + Counted(aside.size(), "level demo") +
               " that a stopped run had set aside";
    }
    *failed = true;
    std::u8string first = left[0].filename().u8string();
    std::string named((const char*)first.data(), first.size());
    if (left.size() > 1) named += " and " + std::to_string(left.size() - 1) + " more";
    return "level demos a stopped run set aside cannot be put back (" + named +
           "): " + firstError.message();
}
