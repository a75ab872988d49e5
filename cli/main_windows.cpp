// The Windows entry point of the command-line tool: takes the arguments as
// UTF-16, hands them on as UTF-8, and sets the standard streams up so that
// the tool's output is the same bytes as on other platforms.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_quorlan.h"

// The console's output code page switched to UTF-8 for the tool's run, so
// that file names print as typed; the previous one is restored at the end.
class ConsoleUtf8Output {
   public:
    ConsoleUtf8Output() : previous_(GetConsoleOutputCP()) {
        if (previous_ != 0) SetConsoleOutputCP(CP_UTF8);
    }
    ~ConsoleUtf8Output() {
        if (previous_ != 0) SetConsoleOutputCP(previous_);
    }
    ConsoleUtf8Output(const ConsoleUtf8Output&) = delete;
    ConsoleUtf8Output& operator=(const ConsoleUtf8Output&) = delete;

   private:
    UINT previous_;  // 0 when the process has no console
};

// A UTF-16 argument as UTF-8; unpaired surrogates become U+FFFD.
static std::string Utf8FromWide(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return "";
    std::string out((size_t)size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize((size_t)size - 1);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    // Binary streams: lines end in "\n" as elsewhere, and an archive or a
    // demo passes through a pipe unchanged.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    ConsoleUtf8Output console;

    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++) arguments.push_back(Utf8FromWide(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int status = RunQuorlan(argc, pointers.data());
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
