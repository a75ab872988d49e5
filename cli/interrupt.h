// Removing a save's temporary files when the tool is stopped.
#pragma once

#include <filesystem>

// Makes a stop remove the temporary files (and folders) WatchTemporary
// watches before the tool ends. On Linux: Ctrl-C (SIGINT), SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM, the tool then ending as
// the signal ends it; a signal ignored when the tool starts stays ignored.
// On Windows: Ctrl-C, Ctrl-Break, closing the console and shutdown, the
// tool then ending with STATUS_CONTROL_C_EXIT.
void RemoveTemporaryOnInterrupt();

// A StopHold: while hold is true a stop waits; once it is false again, a
// stop that came meanwhile acts.
void HoldStopSignals(bool hold, void* context);

// A TemporaryNotice: watches each temporary file of a save from before it is
// made until it is put in place or removed.
void WatchTemporary(const std::filesystem::path& temporary, bool made, void* context);
