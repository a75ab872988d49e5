// A Windows test helper: starts a console program, waits until a file
// matching a pattern exists (the program is then busy writing), sends it a
// console control event and reports how the program ended.
//
//   console_stop.exe break|c|close PATTERN PROGRAM [ARGUMENT...]
//
// Sends CTRL_BREAK_EVENT ("break") or CTRL_C_EVENT ("c") to this console,
// which PROGRAM shares (the helper itself ignores both); where the console
// cannot (Wine without a console window), starts a thread in PROGRAM at
// kernelbase's CtrlRoutine, as Windows delivers the event. PROGRAM stays in
// this console's process group: Wine's CtrlRoutine drops every event for a
// process started in a group of its own. CTRL_CLOSE_EVENT ("close", the
// console being closed), which no program can send, always goes through
// CtrlRoutine. Prints "exit 0xXXXXXXXX"
// with PROGRAM's exit status. Exits 0 when the event was sent while the file
// existed, 3 when PROGRAM ended first, 4 when it did not end after the event,
// 2 on a usage or start failure.

#include <windows.h>

#include <cstdio>
#include <string>

// One argument quoted as CommandLineToArgvW splits it again.
static std::wstring Quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The helper's own control handler: it outlives the event it sends.
static BOOL WINAPI IgnoreEvent(DWORD) {
    return TRUE;
}

// True when a file matches the pattern, its environment variables
// (%TEMP%) expanded.
static bool Exists(const wchar_t* pattern) {
    wchar_t expanded[32768];
    if (!ExpandEnvironmentStringsW(pattern, expanded, 32768)) return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(expanded, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

// Delivers a console control event as Windows does: a thread started in the
// process at kernelbase's CtrlRoutine, which runs its control handlers.
static BOOL RunCtrlRoutine(HANDLE process, DWORD event) {
    FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
    if (!routine) return FALSE;
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, (LPTHREAD_START_ROUTINE)routine,
                                       (void*)(uintptr_t)event, 0, nullptr);
    if (!thread) return FALSE;
    CloseHandle(thread);
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fputs("usage: console_stop break|c|close PATTERN PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const std::wstring mode = argv[1];
    const DWORD event = mode == L"break"   ? CTRL_BREAK_EVENT
                        : mode == L"close" ? CTRL_CLOSE_EVENT
                                           : CTRL_C_EVENT;
    std::wstring line;
    for (int i = 3; i < argc; i++) line += (i > 3 ? L" " : L"") + Quoted(argv[i]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // PROGRAM writes to the helper's standard handles.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "console_stop: cannot start: error %lu\n", GetLastError());
        return 2;
    }
    // The helper itself ignores the event it sends to the whole console.
    SetConsoleCtrlHandler(IgnoreEvent, TRUE);
    int status = 3;
    for (int waited = 0; waited < 120000; waited += 2) {
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
        if (!Exists(argv[2])) {
            Sleep(2);
            continue;
        }
        BOOL sent = event != CTRL_CLOSE_EVENT && GenerateConsoleCtrlEvent(event, 0);
        if (!sent) sent = RunCtrlRoutine(process.hProcess, event);
        if (!sent) {
            std::fprintf(stderr, "console_stop: cannot send the event: error %lu\n",
                         GetLastError());
            TerminateProcess(process.hProcess, 1);
            return 2;
        }
        status = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0 ? 0 : 4;
        break;
    }
    if (status == 4) TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::printf("exit 0x%08lx\n", (unsigned long)code);
    return status;
}
