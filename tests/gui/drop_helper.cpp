// Loaded into the running quorlan-gui.exe by the test driver (a remote
// LoadLibraryW), this DLL drops files on the main window the way the shell
// does: a DROPFILES block in GlobalAlloc memory of the window's own process,
// posted as WM_DROPFILES. The window frees it with DragFinish.
//
// The paths to drop are the lines of the UTF-16 file named like this DLL
// with ".txt" added. The driver copies the DLL to a new name for each drop,
// so every drop is a fresh load that runs DllMain again.
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

namespace {

// Reads the UTF-16 (no byte-order mark) list of paths, one per line.
std::vector<std::wstring> ReadPaths(const std::wstring& listPath) {
    std::vector<std::wstring> paths;
    HANDLE file = CreateFileW(listPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return paths;
    std::wstring text(4096, L'\0');
    DWORD bytes = 0;
    ReadFile(file, &text[0], (DWORD)(text.size() * sizeof(wchar_t)), &bytes, nullptr);
    CloseHandle(file);
    text.resize(bytes / sizeof(wchar_t));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

// Finds the main window of this process by its caption.
HWND FindMainWindow() {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"#32770", L"Quorlan GUI 0.2")) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == GetCurrentProcessId()) return window;
    }
    return nullptr;
}

// Builds the drop handle and posts it to the main window.
DWORD WINAPI DropFiles(void* module) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW((HMODULE)module, self, MAX_PATH);
    std::vector<std::wstring> paths = ReadPaths(std::wstring(self) + L".txt");

    size_t chars = 1;  // the empty string that ends the list
    for (const std::wstring& path : paths) chars += path.size() + 1;
    HGLOBAL drop = GlobalAlloc(GHND | GMEM_SHARE, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    DROPFILES* header = (DROPFILES*)GlobalLock(drop);
    header->pFiles = sizeof(DROPFILES);
    header->pt.x = 40;
    header->pt.y = 40;
    header->fNC = FALSE;
    header->fWide = TRUE;
    wchar_t* out = (wchar_t*)(header + 1);
    for (const std::wstring& path : paths) {
        memcpy(out, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
        out += path.size() + 1;
    }
    *out = L'\0';
    GlobalUnlock(drop);
    if (!PostMessageW(FindMainWindow(), WM_DROPFILES, (WPARAM)drop, 0)) GlobalFree(drop);
    return 0;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void*) {
    // The work runs on a thread of its own: DllMain holds the loader lock.
    if (reason == DLL_PROCESS_ATTACH) {
        HANDLE thread = CreateThread(nullptr, 0, DropFiles, module, 0, nullptr);
        if (thread) CloseHandle(thread);
    }
    return TRUE;
}
