// Whether the standard streams are terminals. The standard library cannot
// tell, so this asks the platform. (The Windows entry point puts the streams
// in binary mode, so they carry bytes unchanged as on every other system.)

#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
// A console only: _isatty is true for any character device, NUL included.
static bool IsTerminal(DWORD standardHandle) {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(standardHandle), &mode) != 0;
}
bool StandardErrorIsTerminal() { return IsTerminal(STD_ERROR_HANDLE); }
bool StandardInputIsTerminal() { return IsTerminal(STD_INPUT_HANDLE); }
bool StandardOutputIsTerminal() { return IsTerminal(STD_OUTPUT_HANDLE); }
#else
#include <unistd.h>
bool StandardErrorIsTerminal() { return isatty(2) != 0; }
bool StandardInputIsTerminal() { return isatty(0) != 0; }
bool StandardOutputIsTerminal() { return isatty(1) != 0; }
#endif
