// The class layer's Win32 calls: message dispatch, the modal dialog, the
// list-view and file-dialog wrappers, the application start-up, worker
// threads and text formatting.
#include "wingui.h"

#include <commdlg.h>
#include <process.h>

#include <cstdarg>
#include <cwchar>
#include <new>

// ---------------------------------------------------------------- messages

const MessageMap* CCmdTarget::GetMessageMap() const {
    // Ends every chain of maps: the base is null and the table holds just its terminator, so a
    // search that gets here finds nothing.
    static const MessageEntry noEntries[] = {{0, 0, 0, nullptr, HandlerKind::Plain, {}}};
    static const MessageMap map = {nullptr, noEntries};
    return &map;
}

// Finds the entry for a message in this class's map or a base's.
const MessageEntry* CCmdTarget::FindEntry(UINT message, WPARAM wParam) const {
    // The most derived map is searched first, so its entry wins over one for the same message in a
    // base.
    for (const MessageMap* map = GetMessageMap(); map; map = map->base) {
        for (const MessageEntry* entry = map->entries; entry->message != 0; entry++) {
            if (entry->kind == HandlerKind::Registered) {
                // The identifier is read through the pointer at each lookup because it is known
                // only at run time. A failed registration leaves it 0, and the second test keeps
                // such an entry from matching message 0.
                if (*entry->registeredId == message && message != 0) return entry;
                continue;
            }
            if (entry->message != message) continue;
            // WM_COMMAND carries the control id in the low word of wParam and the notification
            // code in the high word; both must match, or the search goes on to the next entry.
            if (message == WM_COMMAND &&
                (entry->controlId != LOWORD(wParam) || entry->notifyCode != HIWORD(wParam))) {
                continue;
            }
            return entry;
        }
    }
    return nullptr;
}

// The entry's kind selects the union member that was stored, and so the signature to call with.
// Handlers that return nothing leave the result at 0.
bool CCmdTarget::Dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const MessageEntry* entry = FindEntry(message, wParam);
    if (!entry) return false;
    *result = 0;
    switch (entry->kind) {
        case HandlerKind::Command:
        case HandlerKind::Plain:
            (this->*entry->handler.command)();
            break;
        case HandlerKind::DropFiles:
            (this->*entry->handler.drop)((HDROP)wParam);
            break;
        case HandlerKind::QueryIcon:
            *result = (LRESULT)(this->*entry->handler.icon)();
            break;
        case HandlerKind::Registered:
            *result = (this->*entry->handler.registered)(wParam, lParam);
            break;
    }
    return true;
}

// ---------------------------------------------------------------- controls

int CListCtrl::InsertColumn(int column, const wchar_t* heading, int format, int width) {
    LVCOLUMNW info = {};
    info.mask = LVCF_FMT | LVCF_TEXT | LVCF_SUBITEM;
    info.fmt = format;
    info.pszText = const_cast<wchar_t*>(heading);
    info.iSubItem = column;
    // Without LVCF_WIDTH the control ignores cx, so a negative width is never passed on as a size.
    if (width >= 0) {
        info.mask |= LVCF_WIDTH;
        info.cx = width;
    }
    return (int)SendMessage(LVM_INSERTCOLUMNW, (WPARAM)column, (LPARAM)&info);
}

int CListCtrl::InsertItem(int row, const wchar_t* text) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(text);
    return (int)SendMessage(LVM_INSERTITEMW, 0, (LPARAM)&item);
}

// The row travels in wParam and the column in iSubItem. The row must already exist, so InsertItem
// comes first.
bool CListCtrl::SetItemText(int row, int column, const wchar_t* text) {
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text);
    return SendMessage(LVM_SETITEMTEXTW, (WPARAM)row, (LPARAM)&item) != 0;
}

// ---------------------------------------------------------------- dialogs

void DDX_Control(CDataExchange* dx, int controlId, CWnd& control) {
    control.hwnd = GetDlgItem(dx->dialog, controlId);
}

// Passes this object as the creation parameter, which DialogProc receives with WM_INITDIALOG. The
// call blocks until the dialog ends, so an object on the caller's stack lives long enough.
INT_PTR CDialog::DoModal() {
    return DialogBoxParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(templateId), parent,
                           DialogProc, (LPARAM)this);
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog() {
    CDataExchange dx = {hwnd};
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnPaint() {
    PAINTSTRUCT paint;
    // BeginPaint validates the damaged area; without the pair, Windows would keep sending
    // WM_PAINT.
    BeginPaint(hwnd, &paint);
    EndPaint(hwnd, &paint);
}

// Routes the dialog manager's calls to the dialog object kept in DWLP_USER.
INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        CDialog* dialog = (CDialog*)lParam;
        SetWindowLongPtrW(window, DWLP_USER, (LONG_PTR)dialog);
        // Stored before OnInitDialog, which looks up the controls through this handle.
        dialog->hwnd = window;
        return dialog->OnInitDialog();
    }
    CDialog* dialog = (CDialog*)GetWindowLongPtrW(window, DWLP_USER);
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG has stored the object; they
    // are left to the dialog manager.
    if (!dialog) return FALSE;
    INT_PTR handled = dialog->HandleMessage(message, wParam, lParam);
    // This is the window's last message. The handle is cleared after handling, since HandleMessage
    // may still use it.
    if (message == WM_NCDESTROY) dialog->hwnd = nullptr;
    return handled;
}

// Handles one message: the map first, then OK and Cancel. Returns what the
// dialog manager expects of a dialog procedure.
INT_PTR CDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (Dispatch(message, wParam, lParam, &result)) {
        // The dialog manager still frees its font and focus data on destroy.
        if (message == WM_DESTROY) return FALSE;
        // These take the procedure's own result; the rest take DWLP_MSGRESULT.
        if (message == WM_QUERYDRAGICON) return (INT_PTR)result;
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, (LONG_PTR)result);
        return TRUE;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return TRUE;
        }
        // The Esc key and the close box also arrive as IDCANCEL, so this ends the dialog for them
        // too.
        if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return TRUE;
        }
    }
    return FALSE;
}

CFileDialog::CFileDialog(bool openMode, const wchar_t* defaultExtension, const wchar_t* fileName,
                         DWORD flags, const wchar_t* filter, HWND owner)
    : openMode(openMode), flags(flags), owner(owner) {
    // The system wants the extension without its dot, so ".pak" is kept as "pak".
    if (defaultExtension) {
        this->defaultExtension = defaultExtension[0] == L'.' ? defaultExtension + 1 : defaultExtension;
    }
    if (filter) {
        this->filter = filter;
        // Turns "A|*.a||" into A, zero, *.a, zero, zero; the double zero ends the system's list.
        // The string was assigned before the change, so its length still covers the embedded
        // zeros.
        for (wchar_t& c : this->filter) {
            if (c == L'|') c = L'\0';
        }
    }
    path[0] = L'\0';
    if (fileName) lstrcpynW(path, fileName, MAX_PATH);
}

INT_PTR CFileDialog::DoModal() {
    OPENFILENAMEW request = {};
    request.lStructSize = sizeof request;
    request.hwndOwner = owner;
    // Falls back to the main window as owner, which disables it while the file dialog is open.
    if (!request.hwndOwner && AfxGetApp() && AfxGetApp()->mainWindow) {
        request.hwndOwner = AfxGetApp()->mainWindow->GetSafeHwnd();
    }
    request.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    request.nFilterIndex = 1;
    // One buffer serves both ways: it holds the suggested name on entry and the chosen path on
    // return.
    request.lpstrFile = path;
    request.nMaxFile = MAX_PATH;
    request.lpstrDefExt = defaultExtension.empty() ? nullptr : defaultExtension.c_str();
    request.Flags = flags | OFN_EXPLORER;
    BOOL confirmed = openMode ? GetOpenFileNameW(&request) : GetSaveFileNameW(&request);
    // A failed call gives the same IDCANCEL as a user who cancels.
    return confirmed ? IDOK : IDCANCEL;
}

// ---------------------------------------------------------------- application

CWinApp* CWinApp::current = nullptr;

// Runs during static initialisation for a global object, so AfxGetApp finds it when wWinMain
// starts.
CWinApp::CWinApp() { current = this; }

CWinApp::~CWinApp() {
    if (current == this) current = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp* AfxGetApp() { return CWinApp::current; }

HINSTANCE AfxGetInstanceHandle() { return CWinApp::current ? CWinApp::current->instance : GetModuleHandleW(nullptr); }

// Takes the executable's file name without folder and extension.
static std::wstring ModuleBaseName(HINSTANCE instance) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
    // A length equal to the buffer size means the path was cut off, so no name is taken from it.
    if (length == 0 || length >= MAX_PATH) return L"";
    std::wstring name(path, length);
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    // The folder is removed first, so a dot in a folder name is not taken for the extension:
    // "C:\v1.2\tool.exe" becomes "tool.exe", then "tool".
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name;
}

// The program's entry: runs the application object's start-up, which runs
// the program (its main dialog, modally, with the dialog's own message loop).
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    // Set before InitInstance, because dialogs created there load their templates and icons from
    // this module.
    app->instance = instance;
    app->appName = ModuleBaseName(instance);
    app->InitInstance();
    return 0;
}

// ---------------------------------------------------------------- helpers

namespace {

struct WorkerStart {
    WorkerFunction function;
    void* argument;
};

// Runs a worker's function on its new thread.
unsigned __stdcall RunWorker(void* context) {
    // The new thread owns the heap block: it copies the two values and frees the block before the
    // worker's function runs.
    WorkerStart start = *(WorkerStart*)context;
    delete (WorkerStart*)context;
    return start.function(start.argument);
}

}  // namespace

bool StartWorkerThread(WorkerFunction function, void* argument, int priority) {
    WorkerStart* start = new (std::nothrow) WorkerStart{function, argument};
    if (!start) return false;
    // Created suspended so the priority is in force before the first instruction.
    uintptr_t thread = _beginthreadex(nullptr, 0, RunWorker, start, CREATE_SUSPENDED, nullptr);
    // _beginthreadex reports failure as 0. RunWorker will not run then, so the block is freed
    // here.
    if (thread == 0) {
        delete start;
        return false;
    }
    SetThreadPriority((HANDLE)thread, priority);
    ResumeThread((HANDLE)thread);
    // Closing the handle does not stop the thread; it only gives up this reference to it.
    CloseHandle((HANDLE)thread);
    return true;
}

std::wstring FormatTextV(const wchar_t* format, va_list args) {
    va_list counting;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the formatting
    // pass.
    va_copy(counting, args);
    // The Microsoft convention of the C runtime: %s takes a UTF-16 string.
    int length = _vscwprintf(format, counting);
    va_end(counting);
    if (length <= 0) return L"";
    // The extra place is for the terminating zero: a text of 12 characters gets a buffer of 13 and
    // is then cut back to 12.
    std::wstring text((size_t)length + 1, L'\0');
    _vsnwprintf(&text[0], text.size(), format, args);
    text.resize((size_t)length);
    return text;
}

bool AnsiToWide(const char* text, std::wstring* out) {
    if (!text) return false;
    // The length -1 makes the count include the terminating zero: "e1m1" gives 5 and is trimmed to
    // 4 below. An empty text gives 1 and succeeds with an empty result.
    int length = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) return false;
    out->assign((size_t)length, L'\0');
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, &(*out)[0], length) != length) return false;
    out->resize((size_t)length - 1);
    return true;
}
