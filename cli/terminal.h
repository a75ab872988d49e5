// The one question the command-line tool asks of the terminal.
#pragma once

// True when standard error goes to a terminal (the progress bar is drawn only
// there, never into a file or a pipe).
bool StandardErrorIsTerminal();
