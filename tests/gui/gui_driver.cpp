// Drives quorlan-gui.exe as a person would, from another process under the
// same Wine prefix: clicks its buttons, fills the real Open and Save dialogs,
// drops files on it, reads its status line, buttons, progress bar and list,
// and closes it. Prints one "PASS name" or "FAIL name: why" line per group.
//
//   gui-driver.exe GUI64.exe GUI32.exe WORKDIR DROPHELPER.dll
//   gui-driver.exe open GUI.exe DEMO DROPHELPER.dll   (tools/run-gui.sh: start
//                                                     the program, drop DEMO on it)
//
// WORKDIR holds the fixtures that run-gui-tests.sh prepares (demos made by
// demogen, reference archives written by the command-line tool, a link to a
// real recording) and receives the traces and archives of the run.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorlan.h"

namespace {

const wchar_t kCaption[] = L"Quorlan GUI 0.2";
constexpr int kOpenId = 1000, kSaveId = 1001, kStatusId = 1005, kProgressId = 1006, kListId = 1007;

std::wstring guiExe, workDir, dropHelper;

// ---------------------------------------------------------------- results

// Collects the failed expectations of one group.
struct Group {
    std::string name;
    std::vector<std::string> failures;

    explicit Group(std::string name) : name(std::move(name)) {}

    // Records a failure when ok is false; returns ok.
    bool Expect(bool ok, const char* format, ...) {
        if (ok) return true;
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        failures.push_back(text);
        return false;
    }
};

int failedGroups = 0;

// Prints the group's verdict line.
void Report(const Group& group) {
    if (group.failures.empty()) {
        printf("PASS %s\n", group.name.c_str());
    } else {
        failedGroups++;
        printf("FAIL %s:", group.name.c_str());
        for (const std::string& failure : group.failures) printf(" [%s]", failure.c_str());
        printf("\n");
    }
    fflush(stdout);
}

std::string Narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out((size_t)(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// Polls until condition holds or timeoutMs passes; returns the last answer.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (condition()) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(20);
    }
}

std::wstring WorkPath(const std::wstring& name) {
    return workDir + L"\\" + name;
}

std::vector<uint8_t> ReadWholeFile(const std::wstring& path) {
    std::vector<uint8_t> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    bytes.resize((size_t)size.QuadPart);
    DWORD got = 0;
    if (!bytes.empty()) ReadFile(file, bytes.data(), (DWORD)bytes.size(), &got, nullptr);
    bytes.resize(got);
    CloseHandle(file);
    return bytes;
}

// Names of the files in a folder, "." and ".." left out.
std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// Writes bytes as the whole file at path; false when that failed.
bool WriteWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    bool ok =
        bytes.empty() || (WriteFile(file, bytes.data(), (DWORD)bytes.size(), &wrote, nullptr) &&
                          wrote == bytes.size());
    CloseHandle(file);
    return ok;
}

// A pack archive of the named entries, each of the given size (its bytes 'x').
std::vector<uint8_t> PackOf(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    std::vector<uint8_t> pack = {'P', 'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> directory;
    auto put = [](std::vector<uint8_t>& out, size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) out[at + i] = (uint8_t)(value >> (8 * i));
    };
    for (const auto& [name, size] : entries) {
        size_t entry = directory.size();
        directory.resize(entry + 64, 0);
        std::copy(name.begin(), name.end(), directory.begin() + entry);
        put(directory, entry + 56, (uint32_t)pack.size());
        put(directory, entry + 60, size);
        pack.insert(pack.end(), size, 'x');
    }
    put(pack, 4, (uint32_t)pack.size());
    put(pack, 8, (uint32_t)directory.size());
    pack.insert(pack.end(), directory.begin(), directory.end());
    return pack;
}

// ---------------------------------------------------------------- the window

// The list's columns: map, demo name, time, finish, kills, secrets.
constexpr int kListColumns = 6;

struct Row {
    std::wstring map, name, time, finish, kills, secrets;
    bool operator==(const Row&) const = default;
};

struct WindowSearch {
    DWORD processId;
    HWND owner;
    const wchar_t* caption;
    HWND found;
};

// EnumWindows callback: stops at the first window that fits the search.
BOOL CALLBACK MatchWindow(HWND candidate, LPARAM context) {
    WindowSearch* s = (WindowSearch*)context;
    DWORD processId = 0;
    GetWindowThreadProcessId(candidate, &processId);
    if (processId != s->processId || !IsWindowVisible(candidate)) return TRUE;
    wchar_t className[64];
    GetClassNameW(candidate, className, 64);
    if (lstrcmpW(className, L"#32770") != 0) return TRUE;
    if (s->owner && GetWindow(candidate, GW_OWNER) != s->owner) return TRUE;
    if (s->caption) {
        wchar_t text[256];
        GetWindowTextW(candidate, text, 256);
        if (lstrcmpW(text, s->caption) != 0) return TRUE;
    }
    s->found = candidate;
    return FALSE;
}

// One running quorlan-gui.exe and the calls that read and drive its window.
class Gui {
   public:
    PROCESS_INFORMATION process = {};
    HWND window = nullptr;
    std::wstring tracePath;

    // Starts the program, with a fresh trace file when a name is given, and
    // waits for its window.
    bool Start(const std::wstring& traceName) {
        if (!traceName.empty()) {
            tracePath = WorkPath(traceName);
            DeleteFileW(tracePath.c_str());
        }
        SetEnvironmentVariableW(L"QUORLAN_GUI_TRACE",
                                traceName.empty() ? nullptr : tracePath.c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        std::wstring commandLine = L"\"" + guiExe + L"\"";
        if (!CreateProcessW(guiExe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                            workDir.c_str(), &startup, &process)) {
            return false;
        }
        WaitFor([&] { return (window = FindOwnWindow(nullptr, kCaption)) != nullptr; }, 30000);
        return window != nullptr;
    }

    // Closes the window as the close box does and waits for the process to end.
    // Returns the exit code, or -1 when the process did not end in time.
    long Close(DWORD timeoutMs = 30000) {
        if (!process.hProcess) return -1;
        PostMessageW(window, WM_CLOSE, 0, 0);
        return WaitExit(timeoutMs);
    }

    long WaitExit(DWORD timeoutMs) {
        if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 5000);
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        return (long)code;
    }

    // Lets the program run on after this driver ends.
    void Detach() {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        process = {};
    }

    ~Gui() {
        if (process.hProcess) {
            if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process.hProcess, 98);
            }
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }

    // A visible top-level dialog window of this process, with the caption
    // when one is given and owned by owner when one is given.
    HWND FindOwnWindow(HWND owner, const wchar_t* caption) const {
        WindowSearch search = {process.dwProcessId, owner, caption, nullptr};
        EnumWindows(MatchWindow, (LPARAM)&search);
        return search.found;
    }

    HWND Control(int id) const { return GetDlgItem(window, id); }

    static std::wstring TextOf(HWND control) {
        DWORD_PTR length = 0;
        SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length);
        std::wstring text(length + 1, L'\0');
        DWORD_PTR got = 0;
        SendMessageTimeoutW(control, WM_GETTEXT, text.size(), (LPARAM)&text[0], SMTO_ABORTIFHUNG,
                            5000, &got);
        text.resize(got);
        return text;
    }

    std::wstring Status() const { return TextOf(Control(kStatusId)); }
    bool OpenEnabled() const { return IsWindowEnabled(Control(kOpenId)); }
    bool SaveEnabled() const { return IsWindowEnabled(Control(kSaveId)); }
    int ProgressPos() const { return (int)SendMessageW(Control(kProgressId), PBM_GETPOS, 0, 0); }
    int ProgressHigh() const {
        return (int)SendMessageW(Control(kProgressId), PBM_GETRANGE, FALSE, 0);
    }

    // Every row of the level list, read through memory in the program's process.
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        HWND list = Control(kListId);
        int count = (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
        const size_t textChars = 512;
        size_t bytes = sizeof(LVITEMW) + textChars * sizeof(wchar_t);
        uint8_t* remote = (uint8_t*)VirtualAllocEx(process.hProcess, nullptr, bytes,
                                                   MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!remote) return rows;
        wchar_t* remoteText = (wchar_t*)(remote + sizeof(LVITEMW));
        for (int row = 0; row < count; row++) {
            std::wstring cells[kListColumns];
            for (int column = 0; column < kListColumns; column++) {
                LVITEMW item = {};
                item.iSubItem = column;
                item.pszText = remoteText;
                item.cchTextMax = (int)textChars;
                WriteProcessMemory(process.hProcess, remote, &item, sizeof item, nullptr);
                LRESULT length = SendMessageW(list, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)remote);
                std::wstring text((size_t)length, L'\0');
                if (length > 0) {
                    ReadProcessMemory(process.hProcess, remoteText, &text[0],
                                      (size_t)length * sizeof(wchar_t), nullptr);
                }
                cells[column] = text;
            }
            rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]});
        }
        VirtualFreeEx(process.hProcess, remote, 0, MEM_RELEASE);
        return rows;
    }

    void Click(int id) const {
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)Control(id));
    }

    // Clicks Open or Save, types path into the file dialog that appears and
    // confirms it; with replace, also answers Yes when the dialog asks
    // whether to replace the file. False when no dialog appeared, it did not
    // ask when told to, or it did not close.
    bool ChooseFile(int buttonId, const std::wstring& path, bool replace = false) const {
        Click(buttonId);
        HWND dialog = nullptr;
        WaitFor([&] { return (dialog = FindOwnWindow(window, nullptr)) != nullptr; }, 15000);
        if (!dialog) return false;
        HWND name = GetDlgItem(dialog, 0x47c);
        if (name) {
            HWND edit = FindWindowExW(name, nullptr, L"Edit", nullptr);
            if (edit) name = edit;
        } else {
            name = GetDlgItem(dialog, 0x480);
        }
        if (!name) return false;
        // Wine fills the field once the folder view is ready; type after that.
        Sleep(300);
        DWORD_PTR ignored;
        SendMessageTimeoutW(name, WM_SETTEXT, 0, (LPARAM)path.c_str(), SMTO_ABORTIFHUNG, 5000,
                            &ignored);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     (LPARAM)GetDlgItem(dialog, IDOK));
        if (replace) {
            HWND question = nullptr;
            WaitFor([&] { return (question = FindOwnWindow(dialog, nullptr)) != nullptr; }, 15000);
            if (!question) return false;
            PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
        }
        return WaitFor([&] { return !IsWindow(dialog); }, 15000);
    }

    // Drops files on the window through the drop helper loaded into the
    // program (a real DROPFILES handle made by GlobalAlloc in its process).
    bool Drop(const std::vector<std::wstring>& paths) const {
        static int serial = 0;
        std::wstring dll = WorkPath(L"drop" + std::to_wstring(++serial) + L".dll");
        if (!CopyFileW(dropHelper.c_str(), dll.c_str(), FALSE)) return false;
        std::wstring list;
        for (const std::wstring& path : paths) list += path + L"\n";
        HANDLE file = CreateFileW((dll + L".txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        DWORD written;
        WriteFile(file, list.c_str(), (DWORD)(list.size() * sizeof(wchar_t)), &written, nullptr);
        CloseHandle(file);

        size_t bytes = (dll.size() + 1) * sizeof(wchar_t);
        void* remote = VirtualAllocEx(process.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE,
                                      PAGE_READWRITE);
        if (!remote) return false;
        WriteProcessMemory(process.hProcess, remote, dll.c_str(), bytes, nullptr);
        auto loadLibrary = (LPTHREAD_START_ROUTINE)(void*)GetProcAddress(
            GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW");
        HANDLE thread =
            CreateRemoteThread(process.hProcess, nullptr, 0, loadLibrary, remote, 0, nullptr);
        bool loaded = false;
        if (thread) {
            DWORD result = 0;
            if (WaitForSingleObject(thread, 15000) == WAIT_OBJECT_0) {
                GetExitCodeThread(thread, &result);
                loaded = result != 0;
            }
            CloseHandle(thread);
        }
        VirtualFreeEx(process.hProcess, remote, 0, MEM_RELEASE);
        return loaded;
    }

    // The lines of the trace file: "progress N", "read N", "pak N".
    std::vector<std::string> Trace() const {
        std::vector<uint8_t> bytes = ReadWholeFile(tracePath);
        std::vector<std::string> lines;
        std::string line;
        for (uint8_t b : bytes) {
            if (b == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += (char)b;
            }
        }
        return lines;
    }

    bool WaitStatus(const std::wstring& text, DWORD timeoutMs) const {
        return WaitFor([&] { return Status() == text; }, timeoutMs);
    }

    // The question the program asks before replacing a file that holds more
    // than demos; null when none appears in time.
    HWND ReplaceQuestion(DWORD timeoutMs) const {
        HWND box = nullptr;
        WaitFor([&] { return (box = FindOwnWindow(window, L"Confirm Save As")) != nullptr; },
                timeoutMs);
        return box;
    }

    // The texts of a window's controls, one after another.
    static std::wstring ChildTexts(HWND window) {
        std::wstring texts;
        for (HWND child = GetWindow(window, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            texts += TextOf(child) + L"\n";
        }
        return texts;
    }

    // Waits until a read or save has ended: "Open..." is enabled again.
    bool WaitIdle(DWORD timeoutMs) const {
        return WaitFor([&] { return OpenEnabled(); }, timeoutMs);
    }
};

// ---------------------------------------------------------------- oracles

// The rows the list should hold for a demo, as the conversion lists them.
std::vector<Row> ExpectedRows(const std::wstring& demoPath, bool* ok) {
    DemoSource demo;
    demo.name = "demo";
    demo.path = std::filesystem::path(demoPath);
    std::vector<LevelRow> levels;
    *ok = ListDemos({demo}, ConvertOptions{}, &levels).code == kQuorlanOk;
    auto wide = [](const std::string& text) {
        int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
        std::wstring out((size_t)size, L'\0');
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], size);
        out.resize((size_t)size - 1);
        return out;
    };
    std::vector<Row> rows;
    for (const LevelRow& level : levels) {
        rows.push_back({wide(level.map), wide(level.demo), level.hasTime ? wide(level.time) : L"-",
                        wide(FinishText(level.finish)),
                        wide(CountText(level.kills, level.totalKills)),
                        wide(CountText(level.secrets, level.totalSecrets))});
    }
    if (!levels.empty()) {
        LevelTotal total = TotalOfLevels(levels);
        rows.push_back({L"Total", wide(LevelCountText(total.levels)), L"",
                        wide(FinishText(total.finish)),
                        wide(CountText(total.kills, total.totalKills)),
                        wide(CountText(total.secrets, total.totalSecrets))});
    }
    return rows;
}

// Milliseconds of a finish as the list shows it ("1:04.085"); -1 for "-".
long long FinishMilliseconds(const std::wstring& text) {
    unsigned minutes, seconds, ms;
    if (swscanf(text.c_str(), L"%u:%u.%u", &minutes, &seconds, &ms) != 3) return -1;
    return (minutes * 60LL + seconds) * 1000 + ms;
}

// Adds the two numbers of a count as the list shows it ("11/35", "3/-",
// "-"), a "-" as 0.
void AddCount(const std::wstring& text, long long* count, long long* total) {
    size_t slash = text.find(L'/');
    if (slash == std::wstring::npos) return;
    std::wstring parts[2] = {text.substr(0, slash), text.substr(slash + 1)};
    long long* sums[2] = {count, total};
    for (int i = 0; i < 2; i++)
        if (parts[i] != L"-") *sums[i] += _wtoi64(parts[i].c_str());
}

// The total row the list's own level rows add up to: levels with a finish,
// their finishes, kills and secrets.
Row SumOfRows(const std::vector<Row>& rows) {
    long long levels = 0, ms = 0, kills = 0, totalKills = 0, secrets = 0, totalSecrets = 0;
    for (const Row& row : rows) {
        long long finish = FinishMilliseconds(row.finish);
        if (finish < 0) continue;
        levels++;
        ms += finish;
        AddCount(row.kills, &kills, &totalKills);
        AddCount(row.secrets, &secrets, &totalSecrets);
    }
    wchar_t finish[64], killText[64], secretText[64];
    swprintf(finish, 64, L"%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
    swprintf(killText, 64, L"%lld/%lld", kills, totalKills);
    swprintf(secretText, 64, L"%lld/%lld", secrets, totalSecrets);
    std::wstring count = std::to_wstring(levels) + (levels == 1 ? L" level" : L" levels");
    return {L"Total", count, L"", finish, killText, secretText};
}

// File offsets at the end of each block of a demo, read straight from its bytes.
std::vector<int64_t> BlockEnds(const std::vector<uint8_t>& demo) {
    std::vector<int64_t> ends;
    size_t at = 0;
    while (at < demo.size() && demo[at] != '\n') at++;
    at++;
    while (at + 16 <= demo.size()) {
        uint32_t length =
            demo[at] | demo[at + 1] << 8 | demo[at + 2] << 16 | (uint32_t)demo[at + 3] << 24;
        at += 16 + (size_t)length;
        if (at > demo.size()) break;
        ends.push_back((int64_t)at);
    }
    return ends;
}

std::string Show(const std::vector<Row>& rows) {
    std::string text;
    for (const Row& row : rows) {
        text.append("(").append(Narrow(row.map)).append(",").append(Narrow(row.name));
        text.append(",").append(Narrow(row.time)).append(",").append(Narrow(row.finish));
        text.append(",").append(Narrow(row.kills)).append(",").append(Narrow(row.secrets));
        text.append(")");
    }
    return text.empty() ? "(none)" : text;
}

// Checks the window after a successful read of demoPath.
void ExpectOpened(Group& g, const Gui& gui, const std::wstring& demoPath) {
    bool haveRows = false;
    std::vector<Row> expected = ExpectedRows(demoPath, &haveRows);
    g.Expect(haveRows, "the core cannot read %s", Narrow(demoPath).c_str());
    std::wstring status = gui.Status();
    g.Expect(status == L"Opened " + demoPath, "status \"%s\"", Narrow(status).c_str());
    std::vector<Row> rows = gui.Rows();
    g.Expect(rows == expected, "rows %s, expected %s", Show(rows).c_str(), Show(expected).c_str());
    g.Expect(gui.OpenEnabled() && gui.SaveEnabled(), "buttons open=%d save=%d", gui.OpenEnabled(),
             gui.SaveEnabled());
    g.Expect(gui.ProgressPos() == 0, "progress at %d after the read", gui.ProgressPos());
}

// ---------------------------------------------------------------- groups

// Opening demos through the real Open dialog: synthetic, real, and a path in
// other scripts; each one's rows, status, buttons and progress bar.
void TestOpenThroughDialog() {
    struct Case {
        const wchar_t* file;
        std::vector<std::wstring> maps;  // known content of the recording
    } cases[] = {
        {L"sample.dem", {L"e1m1", L"e1m2", L"e1m3", L"e1m3", L"e1m4"}},
        {L"rec15_play.dem", {L"e1m1", L"e1m2", L"e1m3", L"e1m3", L"e1m4"}},
        {L"Ωμέγα демо.dem", {L"e1m1", L"e1m2", L"e1m3", L"e1m3", L"e1m4"}},
    };
    for (const Case& c : cases) {
        Group g{"open through the Open dialog: " + Narrow(c.file)};
        Gui gui;
        if (g.Expect(gui.Start(L"trace-open.txt"), "program did not start")) {
            g.Expect(gui.OpenEnabled() && !gui.SaveEnabled() && gui.Status().empty(),
                     "initial state open=%d save=%d status \"%s\"", gui.OpenEnabled(),
                     gui.SaveEnabled(), Narrow(gui.Status()).c_str());
            std::wstring path = WorkPath(c.file);
            g.Expect(gui.ChooseFile(kOpenId, path), "the Open dialog did not take the path");
            g.Expect(gui.WaitStatus(L"Opened " + path, 60000), "no \"Opened\", status \"%s\"",
                     Narrow(gui.Status()).c_str());
            ExpectOpened(g, gui, path);
            std::vector<Row> rows = gui.Rows();
            std::vector<std::wstring> maps;
            for (const Row& row : rows) maps.push_back(row.map);
            std::vector<std::wstring> expectedMaps = c.maps;
            expectedMaps.push_back(L"Total");
            g.Expect(maps == expectedMaps, "maps %s", Show(rows).c_str());
            // The total row is what the level rows above it add up to.
            if (!rows.empty()) {
                Row sum = SumOfRows(std::vector<Row>(rows.begin(), rows.end() - 1));
                g.Expect(rows.back() == sum, "total %s, the rows add up to %s",
                         Show({rows.back()}).c_str(), Show({sum}).c_str());
            }
            // The real recording's run, as its intermission screens showed it.
            if (lstrcmpW(c.file, L"rec15_play.dem") == 0 && !rows.empty()) {
                Row run = {L"Total", L"3 levels", L"", L"0:12.142", L"0/81", L"0/9"};
                g.Expect(rows.back() == run, "total %s", Show({rows.back()}).c_str());
            }
            // Six columns do not fit the list: it scrolls sideways.
            LONG style = GetWindowLongW(gui.Control(kListId), GWL_STYLE);
            g.Expect((style & WS_HSCROLL) != 0, "no horizontal scroll bar, style %08lx",
                     (unsigned long)style);
            g.Expect(gui.Close() == 0, "exit code not 0");
        }
        Report(g);
    }
}

// Demos that cannot be read or hold no level: "Error reading", Save disabled,
// list empty; also after an earlier successful read. The progress range is
// the file size, 0..-1 for a file without a size, and over 2 GiB halved until
// it fits 31 bits.
void TestOpenFailures() {
    constexpr int kOwnSize = 0;  // the range is the fixture's size
    struct Case {
        const wchar_t* file;
        int high;
    } cases[] = {
        {L"truncated.dem", kOwnSize},
        {L"unsupported.dem", kOwnSize},  // a protocol no reader supports
        {L"pext only.dem", kOwnSize},    // vkQuake stopped before its level: no level
        {L"first line.dem", kOwnSize},   // the CD track alone: no level
        {L"no such file.dem", -1},
        {L"huge.dem", (int)(3221225472ll >> 1)},  // 3 GiB, a bad first line
    };
    Group g{"open failures: bad or missing file, after a good one"};
    Gui gui;
    if (g.Expect(gui.Start(L"trace-fail.txt"), "program did not start")) {
        g.Expect(gui.ChooseFile(kOpenId, WorkPath(L"sample.dem")), "Open dialog");
        g.Expect(gui.WaitStatus(L"Opened " + WorkPath(L"sample.dem"), 60000),
                 "sample did not open");
        for (const Case& c : cases) {
            std::string name = Narrow(c.file);
            std::wstring path = WorkPath(c.file);
            g.Expect(gui.ChooseFile(kOpenId, path), "Open dialog for %s", name.c_str());
            g.Expect(gui.WaitStatus(L"Error reading " + path, 60000), "%s: status \"%s\"",
                     name.c_str(), Narrow(gui.Status()).c_str());
            g.Expect(gui.OpenEnabled() && !gui.SaveEnabled(), "%s: buttons open=%d save=%d",
                     name.c_str(), gui.OpenEnabled(), gui.SaveEnabled());
            g.Expect(gui.Rows().empty(), "%s: rows %s", name.c_str(), Show(gui.Rows()).c_str());
            int high = c.high == kOwnSize ? (int)ReadWholeFile(path).size() : c.high;
            g.Expect(gui.ProgressHigh() == high, "%s: range upper %d, expected %d", name.c_str(),
                     gui.ProgressHigh(), high);
            // Reset to 0, which the system clamps into an empty range 0..-1.
            g.Expect(gui.ProgressPos() == (high < 0 ? high : 0), "%s: progress %d", name.c_str(),
                     gui.ProgressPos());
        }
        g.Expect(gui.Close() == 0, "exit code not 0");
    }
    Report(g);
}

// Dropping files: one opens, two give the message box and change nothing, a
// drop during a read answers "Busy..." and the read still finishes.
void TestDrop() {
    Group g{"drop: one file, two files, during a read"};
    Gui gui;
    if (g.Expect(gui.Start(L"trace-drop.txt"), "program did not start")) {
        std::wstring sample = WorkPath(L"sample.dem");
        g.Expect(gui.Drop({sample}), "drop helper did not load");
        g.Expect(gui.WaitStatus(L"Opened " + sample, 60000), "dropped file did not open: \"%s\"",
                 Narrow(gui.Status()).c_str());
        ExpectOpened(g, gui, sample);

        std::wstring statusBefore = gui.Status();
        std::vector<Row> rowsBefore = gui.Rows();
        g.Expect(gui.Drop({WorkPath(L"rec15_play.dem"), WorkPath(L"blocks404.dem")}),
                 "drop helper");
        HWND box = nullptr;
        WaitFor([&] { return (box = gui.FindOwnWindow(gui.window, L"Error")) != nullptr; }, 15000);
        if (g.Expect(box != nullptr, "no message box captioned \"Error\"")) {
            bool saysIt = false;
            for (HWND child = GetWindow(box, GW_CHILD); child;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                if (Gui::TextOf(child) == L"One demo at a time please") saysIt = true;
            }
            g.Expect(saysIt, "message box lacks \"One demo at a time please\"");
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            g.Expect(WaitFor([&] { return !IsWindow(box); }, 10000), "message box did not close");
        }
        g.Expect(gui.Status() == statusBefore, "status changed to \"%s\"",
                 Narrow(gui.Status()).c_str());
        g.Expect(gui.Rows() == rowsBefore, "rows changed to %s", Show(gui.Rows()).c_str());
        g.Expect(gui.OpenEnabled() && gui.SaveEnabled(), "buttons changed");

        std::wstring large = WorkPath(L"large.dem");
        g.Expect(gui.Drop({large}), "drop helper");
        g.Expect(gui.WaitStatus(L"Opening " + large, 15000), "large demo not opening");
        g.Expect(gui.Rows().empty(), "list not emptied on open");
        g.Expect(!gui.OpenEnabled() && !gui.SaveEnabled(), "buttons enabled during the read");
        g.Expect(gui.Drop({sample}), "drop helper");
        g.Expect(gui.WaitStatus(L"Busy...", 15000), "no \"Busy...\": \"%s\"",
                 Narrow(gui.Status()).c_str());
        g.Expect(gui.WaitStatus(L"Opened " + large, 300000), "large read did not finish: \"%s\"",
                 Narrow(gui.Status()).c_str());
        ExpectOpened(g, gui, large);
        g.Expect(gui.Close() == 0, "exit code not 0");
    }
    Report(g);
}

// Progress messages: one after every 202 blocks at the file position reached,
// none at the end; the bar's range is the file size and it ends at 0. The
// demos hold frames and no level, so each read ends in "Error reading".
void TestProgress() {
    struct Case {
        const wchar_t* file;
        std::vector<int> afterBlocks;
    } cases[] = {
        {L"blocks201.dem", {}},
        {L"blocks202.dem", {202}},
        {L"blocks404.dem", {202, 404}},
    };
    Gui gui;
    Group start{"progress: program starts"};
    if (!start.Expect(gui.Start(L"trace-progress.txt"), "program did not start")) {
        Report(start);
        return;
    }
    for (const Case& c : cases) {
        Group g{"progress: " + Narrow(c.file)};
        DeleteFileW(gui.tracePath.c_str());
        std::wstring path = WorkPath(c.file);
        std::vector<uint8_t> bytes = ReadWholeFile(path);
        std::vector<int64_t> ends = BlockEnds(bytes);
        std::vector<std::string> expected;
        for (int block : c.afterBlocks) {
            if (g.Expect(block <= (int)ends.size(), "fixture has %d blocks", (int)ends.size())) {
                expected.push_back("progress " + std::to_string(ends[block - 1]));
            }
        }
        expected.push_back("read -1");
        g.Expect(gui.Drop({path}), "drop helper");
        g.Expect(gui.WaitStatus(L"Error reading " + path, 60000), "not read: \"%s\"",
                 Narrow(gui.Status()).c_str());
        g.Expect(!gui.SaveEnabled() && gui.Rows().empty(), "save=%d rows %s", gui.SaveEnabled(),
                 Show(gui.Rows()).c_str());
        std::vector<std::string> trace = gui.Trace();
        std::string seen;
        for (const std::string& line : trace) seen += "[" + line + "]";
        g.Expect(trace == expected, "messages %s", seen.c_str());
        g.Expect(gui.ProgressHigh() == (int)bytes.size(), "range upper %d, file %d",
                 gui.ProgressHigh(), (int)bytes.size());
        g.Expect(gui.ProgressPos() == 0, "bar ends at %d", gui.ProgressPos());
        Report(g);
    }
    gui.Close();
}

// Saving through the real Save dialog: the archive equals the command-line
// tool's, byte for byte, also on a second save, under a name in other
// scripts and over an archive already there (replaced whole); a folder that
// does not exist and a read-only archive fail and change nothing else; no
// temporary file is left behind.
void TestSave() {
    struct Case {
        const wchar_t* demo;
        const wchar_t* reference;
    } cases[] = {
        {L"sample.dem", L"sample.ref.pak"},
        {L"rec15_play.dem", L"rec15_play.ref.pak"},
        {L"sample666_3levels.dem", L"sample666_3levels.ref.pak"},
    };
    for (const Case& c : cases) {
        Group g{"save through the Save dialog: " + Narrow(c.demo)};
        Gui gui;
        std::wstring folder = WorkPath(L"out-" + std::wstring(c.demo));
        CreateDirectoryW(folder.c_str(), nullptr);
        if (g.Expect(gui.Start(L"trace-save.txt"), "program did not start")) {
            g.Expect(gui.ChooseFile(kOpenId, WorkPath(c.demo)), "Open dialog");
            g.Expect(gui.WaitStatus(L"Opened " + WorkPath(c.demo), 60000), "not opened");
            std::vector<Row> rows = gui.Rows();
            std::vector<uint8_t> reference = ReadWholeFile(WorkPath(c.reference));
            g.Expect(!reference.empty(), "no reference archive");

            const wchar_t* names[] = {L"pak0.pak", L"second.pak", L"архив.pak"};
            for (const wchar_t* name : names) {
                std::wstring pak = folder + L"\\" + name;
                g.Expect(gui.ChooseFile(kSaveId, pak), "Save dialog for %s", Narrow(name).c_str());
                g.Expect(gui.WaitStatus(L"Wrote " + pak, 60000), "%s: status \"%s\"",
                         Narrow(name).c_str(), Narrow(gui.Status()).c_str());
                g.Expect(gui.Status() == L"Wrote " + pak, "status \"%s\"",
                         Narrow(gui.Status()).c_str());
                std::vector<uint8_t> written = ReadWholeFile(pak);
                g.Expect(written == reference, "%s: %d bytes differ from the reference's %d",
                         Narrow(name).c_str(), (int)written.size(), (int)reference.size());
            }

            // An archive of demos longer than the new one, so a file written
            // into rather than replaced would keep a tail of it.
            const std::vector<uint8_t> older =
                PackOf({{"older.dem", (uint32_t)reference.size() + 5000}});
            std::wstring existing = folder + L"\\existing.pak";
            std::wstring readOnly = folder + L"\\read-only.pak";
            for (const std::wstring& pak : {existing, readOnly}) {
                g.Expect(WriteWholeFile(pak, older), "cannot write %s", Narrow(pak).c_str());
            }
            SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
            g.Expect(gui.ChooseFile(kSaveId, existing, true), "Save dialog over an archive");
            g.Expect(gui.WaitStatus(L"Wrote " + existing, 60000), "over an archive: status \"%s\"",
                     Narrow(gui.Status()).c_str());
            std::vector<uint8_t> replaced = ReadWholeFile(existing);
            g.Expect(replaced == reference, "over an archive: %d bytes, the reference's %d",
                     (int)replaced.size(), (int)reference.size());
            g.Expect(gui.ChooseFile(kSaveId, readOnly, true),
                     "Save dialog over a read-only archive");
            g.Expect(gui.WaitStatus(L"Failed to write " + readOnly, 60000),
                     "over a read-only archive: status \"%s\"", Narrow(gui.Status()).c_str());
            g.Expect(ReadWholeFile(readOnly) == older, "the read-only archive changed");
            SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);

            std::wstring missing = WorkPath(L"no such folder\\pak0.pak");
            g.Expect(gui.ChooseFile(kSaveId, missing), "Save dialog for a missing folder");
            g.Expect(gui.WaitStatus(L"Failed to write " + missing, 60000), "status \"%s\"",
                     Narrow(gui.Status()).c_str());
            g.Expect(gui.Status() == L"Failed to write " + missing, "status \"%s\"",
                     Narrow(gui.Status()).c_str());
            g.Expect(gui.OpenEnabled() && gui.SaveEnabled(), "buttons open=%d save=%d",
                     gui.OpenEnabled(), gui.SaveEnabled());
            g.Expect(gui.Rows() == rows, "rows changed to %s", Show(gui.Rows()).c_str());

            std::vector<std::wstring> left = FolderEntries(folder);
            g.Expect(left.size() == 5, "folder holds %d files, expected the 5 archives",
                     (int)left.size());
            g.Expect(gui.Close() == 0, "exit code not 0");
        }
        Report(g);
    }
}

// True when the trace holds a line starting with the word: the dialog has
// handled that worker's final message.
bool TraceHas(const Gui& gui, const std::string& word) {
    for (const std::string& line : gui.Trace()) {
        if (line.rfind(word + " ", 0) == 0) return true;
    }
    return false;
}

// The number of trace lines starting with the word.
int TraceCount(const Gui& gui, const std::string& word) {
    int count = 0;
    for (const std::string& line : gui.Trace()) count += line.rfind(word + " ", 0) == 0;
    return count;
}

// Saving over a file that is there: an empty file and a pack of nothing but
// demos (an empty pack too) are replaced after the Save dialog's own
// question; anything else (a pack with another entry, a damaged pack, any
// other file) brings a second question, No its default. No keeps the file
// and changes nothing; Yes replaces it with the archive. The demo being
// converted is never written over, not even after Yes.
void TestReplaceOnlyDemos() {
    std::vector<uint8_t> damaged = PackOf({{"e1m1.dem", 100}});
    damaged.resize(damaged.size() - 10);  // the directory runs past the end
    const std::string text = "not a pack\n";
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool asks;
    } cases[] = {
        {"an empty file", {}, false},
        {"a pack of no entries", PackOf({}), false},
        {"a pack of demos", PackOf({{"e1m1.dem", 100}, {"START.DEM", 50}, {"e1m2.Dem", 10}}),
         false},
        {"a pack with a map", PackOf({{"e1m1.dem", 100}, {"maps/e1m1.bsp", 300}}), true},
        {"a damaged pack", damaged, true},
        {"a text file", std::vector<uint8_t>(text.begin(), text.end()), true},
    };
    Group g{"save over a file: only demos are replaced without asking"};
    Gui gui;
    std::wstring folder = WorkPath(L"out-replace");
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring demo = WorkPath(L"sample.dem");
    std::vector<uint8_t> reference = ReadWholeFile(WorkPath(L"sample.ref.pak"));
    if (g.Expect(gui.Start(L"trace-replace.txt"), "program did not start")) {
        g.Expect(gui.ChooseFile(kOpenId, demo), "Open dialog");
        g.Expect(gui.WaitStatus(L"Opened " + demo, 60000), "not opened");
        int serial = 0;
        for (const Case& c : cases) {
            std::wstring target = folder + L"\\target" + std::to_wstring(++serial) + L".pak";
            g.Expect(WriteWholeFile(target, c.bytes), "%s: cannot write it", c.what);
            if (c.asks) {
                std::wstring statusBefore = gui.Status();
                int saves = TraceCount(gui, "pak");
                g.Expect(gui.ChooseFile(kSaveId, target, true), "%s: Save dialog", c.what);
                HWND box = gui.ReplaceQuestion(15000);
                if (g.Expect(box != nullptr, "%s: no second question", c.what)) {
                    std::wstring texts = Gui::ChildTexts(box);
                    g.Expect(
                        texts.find(target + L" holds data that is not demos") != std::wstring::npos,
                        "%s: question says \"%s\"", c.what, Narrow(texts).c_str());
                    auto isDefault = [&](int id) {
                        HWND button = GetDlgItem(box, id);
                        return button &&
                               (GetWindowLongW(button, GWL_STYLE) & 0xF) == BS_DEFPUSHBUTTON;
                    };
                    g.Expect(isDefault(IDNO) && !isDefault(IDYES) && GetDlgItem(box, IDYES),
                             "%s: not Yes and No with No the default", c.what);
                    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
                    g.Expect(WaitFor([&] { return !IsWindow(box); }, 10000),
                             "%s: question did not close", c.what);
                }
                // A save started after No would end within this time.
                Sleep(1000);
                g.Expect(ReadWholeFile(target) == c.bytes, "%s: changed after No", c.what);
                g.Expect(gui.Status() == statusBefore, "%s: status \"%s\" after No", c.what,
                         Narrow(gui.Status()).c_str());
                g.Expect(gui.OpenEnabled() && gui.SaveEnabled(), "%s: buttons after No", c.what);
                g.Expect(TraceCount(gui, "pak") == saves, "%s: a save ran after No", c.what);

                g.Expect(gui.ChooseFile(kSaveId, target, true), "%s: Save dialog", c.what);
                box = gui.ReplaceQuestion(15000);
                if (g.Expect(box != nullptr, "%s: no second question the second time", c.what)) {
                    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
                }
            } else {
                g.Expect(gui.ChooseFile(kSaveId, target, true), "%s: Save dialog", c.what);
            }
            // With a question left open the status would not come.
            g.Expect(gui.WaitStatus(L"Wrote " + target, 60000), "%s: status \"%s\"", c.what,
                     Narrow(gui.Status()).c_str());
            g.Expect(ReadWholeFile(target) == reference, "%s: not replaced by the archive", c.what);
        }
        g.Expect(FolderEntries(folder).size() == std::size(cases), "files left beside the targets");

        // The demo itself, even after Yes, is never written over.
        std::wstring self = folder + L"\\self.dem";
        g.Expect(CopyFileW(demo.c_str(), self.c_str(), FALSE), "cannot copy the sample");
        std::vector<uint8_t> selfBytes = ReadWholeFile(self);
        g.Expect(gui.ChooseFile(kOpenId, self), "Open dialog for the copy");
        g.Expect(gui.WaitStatus(L"Opened " + self, 60000), "the copy did not open");
        g.Expect(gui.ChooseFile(kSaveId, self, true), "Save dialog over the demo");
        HWND box = gui.ReplaceQuestion(15000);
        if (g.Expect(box != nullptr, "no second question over the demo")) {
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
        }
        g.Expect(gui.WaitStatus(L"Failed to write " + self, 60000), "over the demo: status \"%s\"",
                 Narrow(gui.Status()).c_str());
        g.Expect(ReadWholeFile(self) == selfBytes, "the demo was written over");
        g.Expect(gui.Close() == 0, "exit code not 0");
    }
    Report(g);
}

// A demo changed on disk after it was opened (grown, only its time changed,
// or gone): Save shows "Error reading" with the demo's path and writes
// nothing; the list and both buttons stay.
void TestDemoChangedAfterOpen() {
    struct Case {
        const char* what;
        std::function<bool(const std::wstring&)> change;
    } cases[] = {
        {"grown",
         [](const std::wstring& demo) {
             HANDLE file =
                 CreateFileW(demo.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             DWORD wrote = 0;
             bool ok = file != INVALID_HANDLE_VALUE &&
                       WriteFile(file, "0123456789abcdef", 16, &wrote, nullptr);
             if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
             return ok && wrote == 16;
         }},
        {"same size, a later time",
         [](const std::wstring& demo) {
             HANDLE file = CreateFileW(demo.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
             if (file == INVALID_HANDLE_VALUE) return false;
             FILETIME written;
             bool ok = GetFileTime(file, nullptr, nullptr, &written);
             ULARGE_INTEGER later = {{written.dwLowDateTime, written.dwHighDateTime}};
             later.QuadPart += 36000000000ull;  // one hour
             written = {later.LowPart, later.HighPart};
             ok = ok && SetFileTime(file, nullptr, nullptr, &written);
             CloseHandle(file);
             return ok;
         }},
        {"deleted", [](const std::wstring& demo) { return DeleteFileW(demo.c_str()) != 0; }},
    };
    Group g{"save after the demo changed on disk"};
    Gui gui;
    std::wstring folder = WorkPath(L"out-changed");
    CreateDirectoryW(folder.c_str(), nullptr);
    if (g.Expect(gui.Start(L"trace-changed.txt"), "program did not start")) {
        int serial = 0;
        for (const Case& c : cases) {
            std::wstring demo = WorkPath(L"changing" + std::to_wstring(++serial) + L".dem");
            g.Expect(CopyFileW(WorkPath(L"sample.dem").c_str(), demo.c_str(), FALSE),
                     "%s: cannot copy the sample", c.what);
            g.Expect(gui.Drop({demo}), "%s: drop helper", c.what);
            g.Expect(gui.WaitStatus(L"Opened " + demo, 60000), "%s: not opened", c.what);
            std::vector<Row> rows = gui.Rows();
            g.Expect(c.change(demo), "%s: cannot change the demo", c.what);
            std::wstring pak = folder + L"\\pak" + std::to_wstring(serial) + L".pak";
            g.Expect(gui.ChooseFile(kSaveId, pak), "%s: Save dialog", c.what);
            g.Expect(gui.WaitStatus(L"Error reading " + demo, 60000), "%s: status \"%s\"", c.what,
                     Narrow(gui.Status()).c_str());
            g.Expect(FolderEntries(folder).empty(), "%s: something was written", c.what);
            g.Expect(gui.OpenEnabled() && gui.SaveEnabled(), "%s: buttons open=%d save=%d", c.what,
                     gui.OpenEnabled(), gui.SaveEnabled());
            g.Expect(gui.Rows() == rows, "%s: rows changed to %s", c.what,
                     Show(gui.Rows()).c_str());
        }
        g.Expect(gui.Close() == 0, "exit code not 0");
    }
    Report(g);
}

// Save's handler reached with nothing read (its message sent while the
// button is disabled), before any read and after a failed one: no archive is
// written under the name chosen, no save worker runs, and the status says why.
void TestSaveWithNothingRead() {
    Group g{"save with nothing read"};
    Gui gui;
    if (g.Expect(gui.Start(L"trace-nothing.txt"), "program did not start")) {
        const std::wstring nothing = L"Nothing to save: open a demo first";
        for (const char* when : {"before any read", "after a failed read"}) {
            if (std::string(when) == "after a failed read") {
                std::wstring bad = WorkPath(L"truncated.dem");
                g.Expect(gui.ChooseFile(kOpenId, bad), "Open dialog");
                g.Expect(gui.WaitStatus(L"Error reading " + bad, 60000), "status \"%s\"",
                         Narrow(gui.Status()).c_str());
            }
            // A new name each time, so the Save dialog asks nothing more.
            std::wstring pak =
                WorkPath(std::wstring(L"nothing-") + (when[0] == 'b' ? L"1" : L"2") + L".pak");
            g.Expect(!gui.SaveEnabled(), "%s: Save enabled", when);
            g.Expect(gui.ChooseFile(kSaveId, pak), "%s: Save dialog", when);
            g.Expect(gui.WaitStatus(nothing, 15000), "%s: status \"%s\"", when,
                     Narrow(gui.Status()).c_str());
            g.Expect(GetFileAttributesW(pak.c_str()) == INVALID_FILE_ATTRIBUTES,
                     "%s: %s was written", when, Narrow(pak).c_str());
            g.Expect(gui.OpenEnabled() && !gui.SaveEnabled(), "%s: buttons open=%d save=%d", when,
                     gui.OpenEnabled(), gui.SaveEnabled());
        }
        g.Expect(!TraceHas(gui, "pak"), "a save worker ran");
        g.Expect(gui.Close() == 0, "exit code not 0");
    }
    Report(g);
}

// Closing the window while a worker runs: the process exits cleanly, and the
// trace shows that the window went before the worker's final message.
void TestCloseWhileBusy() {
    Group g{"close while reading a large demo"};
    // On a loaded machine the read can still win the race with the close
    // now and then; a few tries make sure the close came first at least
    // once, and every try must exit cleanly.
    bool closedFirst = false;
    for (int attempt = 0; attempt < 3 && !closedFirst; attempt++) {
        Gui gui;
        if (!g.Expect(gui.Start(L"trace-close.txt"), "program did not start")) break;
        g.Expect(gui.Drop({WorkPath(L"large.dem")}), "drop helper");
        g.Expect(WaitFor([&] { return !gui.Trace().empty(); }, 60000), "no progress seen");
        long code = gui.Close();
        g.Expect(code == 0, "exit code %ld", code);
        closedFirst = !TraceHas(gui, "read");
    }
    g.Expect(closedFirst, "the read ended before the window closed, three times");
    Report(g);

    Group w{"close while saving a large demo"};
    Gui gui;
    if (w.Expect(gui.Start(L"trace-close-save.txt"), "program did not start")) {
        w.Expect(gui.Drop({WorkPath(L"large.dem")}), "drop helper");
        w.Expect(gui.WaitStatus(L"Opened " + WorkPath(L"large.dem"), 300000),
                 "large demo not opened");
        w.Expect(gui.ChooseFile(kSaveId, WorkPath(L"closed-while-saving.pak")), "Save dialog");
        long code = gui.Close();
        w.Expect(code == 0, "exit code %ld", code);
        w.Expect(!TraceHas(gui, "pak"), "the save ended before the window closed");
    }
    Report(w);
}

}  // namespace

// ---------------------------------------------------------------- resources

// Reads the compiled resources of an executable without running it.
class ResourceReader {
   public:
    explicit ResourceReader(const std::wstring& exe)
        : module(LoadLibraryExW(exe.c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~ResourceReader() {
        if (module) FreeLibrary(module);
    }
    bool Loaded() const { return module != nullptr; }

    // The bytes of resource id of the type; empty when there is none.
    std::vector<uint8_t> Bytes(const wchar_t* type, int id) const {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module, found);
        const uint8_t* data = (const uint8_t*)LockResource(loaded);
        if (!data) return {};
        return std::vector<uint8_t>(data, data + SizeofResource(module, found));
    }

   private:
    HMODULE module;
};

// Walks the fields of a dialog template.
struct TemplateCursor {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    bool overrun = false;

    uint32_t Take(size_t size) {
        if (at + size > bytes.size()) {
            overrun = true;
            return 0;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; i++) value |= (uint32_t)bytes[at + i] << (8 * i);
        at += size;
        return value;
    }
    int16_t Short() { return (int16_t)Take(2); }
    // A text, or "#N" for an ordinal, or "" for none.
    std::wstring TextOrOrdinal() {
        uint32_t first = Take(2);
        if (first == 0xFFFF) return L"#" + std::to_wstring(Take(2));
        std::wstring text;
        for (uint32_t c = first; c != 0 && !overrun; c = Take(2)) text += (wchar_t)c;
        return text;
    }
    void AlignTo4() { at = (at + 3) & ~(size_t)3; }
};

// The template's name for a system class: its ordinal, or its name.
std::wstring ClassName(const std::wstring& raw) {
    if (raw == L"#128") return L"button";
    if (raw == L"#129") return L"edit";
    std::wstring lower = raw;
    for (wchar_t& c : lower) c = (wchar_t)towlower(c);
    return lower;
}

struct ControlTemplate {
    int id;
    std::wstring className, text;
    int x, y, cx, cy;
    uint32_t style, exStyle;
};

// Checks dialog template 102 field by field against the window's table.
void ExpectDialogTemplate(Group& g, const ResourceReader& exe) {
    std::vector<uint8_t> bytes = exe.Bytes(RT_DIALOG, 102);
    if (!g.Expect(!bytes.empty(), "no dialog template 102")) return;
    TemplateCursor t{bytes};
    g.Expect(t.Take(2) == 1 && t.Take(2) == 0xFFFF, "not an extended template");
    t.Take(4);  // help id
    uint32_t exStyle = t.Take(4), style = t.Take(4);
    int items = (int)t.Take(2);
    int x = t.Short(), y = t.Short(), cx = t.Short(), cy = t.Short();
    std::wstring menu = t.TextOrOrdinal(), windowClass = t.TextOrOrdinal(),
                 caption = t.TextOrOrdinal();
    int points = (int)t.Take(2), weight = (int)t.Take(2), italic = (int)t.Take(1),
        charset = (int)t.Take(1);
    std::wstring font = t.TextOrOrdinal();
    g.Expect(style == 0x90C800C8 && exStyle == 0x00060210, "style %08x ex %08x", style, exStyle);
    g.Expect(x == 0 && y == 0 && cx == 235 && cy == 175, "box %d,%d %dx%d", x, y, cx, cy);
    g.Expect(menu.empty() && windowClass.empty(), "menu or class set");
    g.Expect(caption == kCaption, "caption \"%s\"", Narrow(caption).c_str());
    g.Expect(points == 8 && weight == 0 && italic == 0 && charset == 1 && font == L"MS Shell Dlg",
             "font %d %d %d %d \"%s\"", points, weight, italic, charset, Narrow(font).c_str());

    const ControlTemplate expected[] = {
        {1000, L"button", L"Open...", 7, 7, 50, 14, 0x50010000, 0},
        {1001, L"button", L"Save...", 7, 25, 50, 14, 0x58010000, 0},
        {1005, L"edit", L"", 7, 143, 221, 12, 0x50800880, 0x20},
        {1006, L"msctls_progress32", L"", 7, 155, 221, 13, 0x50000001, 0x20},
        {1007, L"syslistview32", L"", 63, 7, 165, 129, 0x50000805, 0x200},
    };
    if (!g.Expect(items == 5, "%d controls", items)) return;
    for (const ControlTemplate& want : expected) {
        t.AlignTo4();
        t.Take(4);  // help id
        ControlTemplate got;
        got.exStyle = t.Take(4);
        got.style = t.Take(4);
        got.x = t.Short(), got.y = t.Short(), got.cx = t.Short(), got.cy = t.Short();
        got.id = (int)t.Take(4);
        got.className = ClassName(t.TextOrOrdinal());
        got.text = t.TextOrOrdinal();
        t.at += t.Take(2);  // creation data
        bool same = got.id == want.id && got.className == want.className && got.text == want.text &&
                    got.x == want.x && got.y == want.y && got.cx == want.cx && got.cy == want.cy &&
                    got.style == want.style && got.exStyle == want.exStyle;
        g.Expect(same, "control %d: id %d class %s text \"%s\" at %d,%d %dx%d style %08x ex %08x",
                 want.id, got.id, Narrow(got.className).c_str(), Narrow(got.text).c_str(), got.x,
                 got.y, got.cx, got.cy, got.style, got.exStyle);
    }
    g.Expect(!t.overrun, "template ends early");
}

// Icon group 128: 48, 32, 16 pixels at 4 bits, then the same at 8 bits.
void ExpectIconGroup(Group& g, const ResourceReader& exe) {
    std::vector<uint8_t> bytes = exe.Bytes(RT_GROUP_ICON, 128);
    if (!g.Expect(bytes.size() == 6 + 6 * 14, "icon group of %d bytes", (int)bytes.size())) return;
    const int sizes[] = {48, 32, 16, 48, 32, 16}, bits[] = {4, 4, 4, 8, 8, 8};
    for (int i = 0; i < 6; i++) {
        const uint8_t* entry = &bytes[6 + 14 * i];
        int size = entry[0], bitCount = entry[6] | entry[7] << 8;
        g.Expect(size == sizes[i] && entry[1] == sizes[i] && bitCount == bits[i],
                 "icon image %d: %d pixels, %d bits", i, size, bitCount);
    }
}

// The manifest asks for common controls 6 built for the executable's processor.
void ExpectManifest(Group& g, const ResourceReader& exe, const char* architecture) {
    std::vector<uint8_t> bytes = exe.Bytes(MAKEINTRESOURCEW(24), 1);
    std::string text(bytes.begin(), bytes.end());
    std::string arch = std::string("processorArchitecture=\"") + architecture + "\"";
    size_t controls = text.find("name=\"Microsoft.Windows.Common-Controls\"");
    g.Expect(controls != std::string::npos, "manifest names no common controls");
    // The whole <assemblyIdentity .../> element that names the assembly.
    std::string dependency;
    if (controls != std::string::npos) {
        size_t start = text.rfind('<', controls), end = text.find('>', controls);
        if (start != std::string::npos && end != std::string::npos) {
            dependency = text.substr(start, end - start + 1);
        }
    }
    for (const std::string& part : {std::string("version=\"6.0.0.0\""), arch,
                                    std::string("publicKeyToken=\"6595b64144ccf1df\""),
                                    std::string("type=\"win32\""), std::string("language=\"*\"")}) {
        g.Expect(dependency.find(part) != std::string::npos, "dependency lacks %s", part.c_str());
    }
}

// The version block: 0.0.0.2 in the fixed part and the strings.
void ExpectVersion(Group& g, const std::wstring& exePath) {
    DWORD size = GetFileVersionInfoSizeW(exePath.c_str(), nullptr);
    std::vector<uint8_t> block(size);
    if (!g.Expect(size && GetFileVersionInfoW(exePath.c_str(), 0, size, block.data()),
                  "no version block"))
        return;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (g.Expect(VerQueryValueW(block.data(), L"\\", (void**)&fixed, &length) && fixed,
                 "no fixed part")) {
        g.Expect(fixed->dwFileVersionMS == 0 && fixed->dwFileVersionLS == 2 &&
                     fixed->dwProductVersionMS == 0 && fixed->dwProductVersionLS == 2,
                 "versions %08lx.%08lx", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        g.Expect(fixed->dwFileFlagsMask == 0x3F && fixed->dwFileFlags == 0 &&
                     fixed->dwFileOS == 4 && fixed->dwFileType == 1 && fixed->dwFileSubtype == 0,
                 "flags %lx/%lx os %lx type %lx", fixed->dwFileFlagsMask, fixed->dwFileFlags,
                 fixed->dwFileOS, fixed->dwFileType);
    }
    WORD* translation = nullptr;
    g.Expect(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", (void**)&translation,
                            &length) &&
                 length >= 4 && translation[0] == 0x0409 && translation[1] == 0x04E4,
             "translation pair");
    for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
        g.Expect(VerQueryValueW(block.data(), query.c_str(), (void**)&value, &length) && value &&
                     lstrcmpW(value, L"0.0.0.2") == 0,
                 "%s string", Narrow(name).c_str());
    }
}

// The resources of both executables, and how the running window set up its
// list. (The window icon cannot be asked for from another process under Wine.)
void TestResources(const std::wstring& gui32) {
    struct Case {
        std::wstring exe;
        const char* architecture;
    } cases[] = {{guiExe, "amd64"}, {gui32, "x86"}};
    for (const Case& c : cases) {
        Group g{std::string("resources of the ") + c.architecture + " executable"};
        ResourceReader exe(c.exe);
        if (g.Expect(exe.Loaded(), "cannot load %s as data", Narrow(c.exe).c_str())) {
            ExpectDialogTemplate(g, exe);
            ExpectIconGroup(g, exe);
            ExpectManifest(g, exe, c.architecture);
            ExpectVersion(g, c.exe);
        }
        Report(g);
    }

    Group g{"list set up by the running window"};
    Gui gui;
    if (g.Expect(gui.Start(L"trace-resources.txt"), "program did not start")) {
        HWND list = gui.Control(kListId);
        int map = (int)SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0);
        int name = (int)SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0);
        g.Expect(map == 60 && name == 85, "column widths %d, %d", map, name);
        HWND header = (HWND)SendMessageW(list, LVM_GETHEADER, 0, 0);
        int columns = (int)SendMessageW(header, HDM_GETITEMCOUNT, 0, 0);
        g.Expect(columns == kListColumns, "%d columns", columns);
        DWORD extended = (DWORD)SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
        g.Expect((extended & 0x21) == 0x21, "extended style %08lx", extended);
        g.Expect(gui.Close() == 0, "exit code not 0");
    }
    Report(g);
}

// Starts the program for a person to use and drops one demo on it.
int OpenForUser(const std::wstring& demo) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    workDir = temp;
    if (!workDir.empty() && workDir.back() == L'\\') workDir.pop_back();
    Gui gui;
    if (!gui.Start(L"") || !gui.Drop({demo})) {
        fprintf(stderr, "gui-driver: could not start the program or drop the demo\n");
        return 1;
    }
    gui.Detach();
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 5 && lstrcmpW(argv[1], L"open") == 0) {
        guiExe = argv[2];
        dropHelper = argv[4];
        return OpenForUser(argv[3]);
    }
    if (argc != 5) {
        fprintf(stderr,
                "usage: gui-driver GUI64.exe GUI32.exe WORKDIR DROPHELPER.dll\n"
                "       gui-driver open GUI.exe DEMO DROPHELPER.dll\n");
        return 2;
    }
    guiExe = argv[1];
    workDir = argv[3];
    dropHelper = argv[4];
    TestResources(argv[2]);
    TestOpenThroughDialog();
    TestOpenFailures();
    TestDrop();
    TestProgress();
    TestSave();
    TestReplaceOnlyDemos();
    TestDemoChangedAfterOpen();
    TestSaveWithNothingRead();
    TestCloseWhileBusy();
    return failedGroups == 0 ? 0 : 1;
}
