// A folder of level demos as a save target: each level written to a
// temporary file in the folder, and the whole set put in place at the end,
// all or nothing, the files it replaces included.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "conversion.h"

// The hidden names a set being put in place uses in its folder: a file it
// replaces waits as kAsidePrefix + "NAME.dem"; kPlacingJournal lists the
// set's names that were free before (one a line) while the set goes in, and
// is renamed to kPlacedJournal once every level is in place.
inline constexpr char kAsidePrefix[] = ".quorlan-aside.";
inline constexpr char kPlacingJournal[] = ".quorlan-placing";
inline constexpr char kPlacedJournal[] = ".quorlan-placed";

// A level demo's file in the folder.
struct LevelFile {
    std::filesystem::path target;     // FOLDER/NAME.dem itself, a link there never followed
    std::filesystem::path temporary;  // written first, beside target; empty when none
    std::filesystem::path aside;      // where the file target names waits; empty when none
    OutStream stream;                 // open between OpenLevelFile and CloseLevelFile
    bool open = false;
    bool placed = false;  // temporary has been renamed to target
};

// Checks that a level's file may go to path: not one of the demos being
// read (-8), not a folder (-2, error EISDIR), and, unless force, a free name
// (-7). 0 when it may.
PakResult CheckLevelName(const ArchiveTarget* target, const std::filesystem::path& path,
                         std::error_code* error);

// Opens a temporary file beside path for a level's file, never through a
// link at path. 0 or -2, error receiving the system's reason.
PakResult OpenLevelFile(const ArchiveTarget* target, LevelFile* file,
                        const std::filesystem::path& path, std::error_code* error);

// Puts count level files in place when whole is true and every name still
// may be taken: each file there is first moved aside under a hidden name,
// then every level is renamed into place, and only then are the files set
// aside removed. On any failure (or when whole is false) the folder is put
// back as it was and the temporary files are removed. Stop signals wait
// while this runs (the target's stopHold). Returns 0 or the failure, with
// failedLevel (-1: none) and error.
PakResult PlaceLevelSet(const ArchiveTarget* target, LevelFile** files, int count, bool whole,
                        int* failedLevel, std::error_code* error);

// Makes the folder and any folder above it that is missing, each told to
// the target's notice as made so that a stop signal removes it again;
// madeFrom receives the outermost one made (empty: none). 0 or -2.
PakResult MakeLevelFolder(const ArchiveTarget* target, std::filesystem::path* madeFrom,
                          std::error_code* error);

// Removes the folders MakeLevelFolder made, from the folder out to madeFrom,
// each only while it is empty, when removeThem; tells the notice they are no
// longer to be removed either way.
void ForgetMadeFolders(const ArchiveTarget* target, const std::filesystem::path& madeFrom,
                       bool removeThem);

// Puts back what a run that was killed while placing a set left in folder:
// with the set complete (kPlacedJournal), the files set aside go; otherwise
// the set's new names go and the files set aside go back. Returns what was
// done, for a line naming the folder ("" when there was nothing); *failed is
// set when files are still aside, the text then naming them.
std::string RestoreSetAside(const std::filesystem::path& folder, bool* failed);

// True when path names the same file as one of the target's inputs.
bool IsInputFile(const ArchiveTarget* target, const std::filesystem::path& path);
