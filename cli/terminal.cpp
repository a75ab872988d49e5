// Whether standard error is a terminal. The standard library cannot tell, so
// this asks the platform.

#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
// A console only: _isatty is true for any character device, NUL included.
bool StandardErrorIsTerminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
#else
#include <unistd.h>
bool StandardErrorIsTerminal() {
    return isatty(2) != 0;
}
#endif
