// A thin class layer over Win32 for the desktop program: an application
// object, a modal dialog with a message map and control binding, the handful
// of controls the dialog uses, the common file dialog, worker-thread start and
// printf-style formatting of UTF-16 texts.
//
// Each class owns one window handle (or one system call) and each method is
// one Win32 call or message; nothing here knows about demos.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <string>

// ---------------------------------------------------------------- messages

class CCmdTarget;

// How a message-map handler is called and what its result means.
enum class HandlerKind {
    Command,     // void(): WM_COMMAND with a notification code from one control
    Plain,       // void(): a system message without parameters used
    DropFiles,   // void(HDROP): WM_DROPFILES
    QueryIcon,   // HCURSOR(): WM_QUERYDRAGICON
    Registered,  // LRESULT(WPARAM, LPARAM): a registered window message
};

using CommandHandler = void (CCmdTarget::*)();
using DropHandler = void (CCmdTarget::*)(HDROP);
using IconHandler = HCURSOR (CCmdTarget::*)();
using RegisteredHandler = LRESULT (CCmdTarget::*)(WPARAM, LPARAM);

// One handler; kind tells which member is set.
union AnyHandler {
    CommandHandler command;
    DropHandler drop;
    IconHandler icon;
    RegisteredHandler registered;
};

struct MessageEntry {
    UINT message;                  // 0 ends the table
    UINT notifyCode;               // WM_COMMAND only
    UINT controlId;                // WM_COMMAND only
    const UINT* registeredId;      // registered messages: where the identifier is kept
    HandlerKind kind;
    AnyHandler handler;
};

struct MessageMap {
    const MessageMap* base;  // checked when no entry of this table matches
    const MessageEntry* entries;
};

// Declares the message-map lookup of a class.
#define DECLARE_MESSAGE_MAP() \
   protected:                 \
    const MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                       \
    const MessageMap* theClass::GetMessageMap() const {              \
        using ThisClass [[maybe_unused]] = theClass;                 \
        static const MessageMap* const baseMap = baseClass::GetMessageMap(); \
        static const MessageEntry entries[] = {
#define END_MESSAGE_MAP()                                            \
    {0, 0, 0, nullptr, HandlerKind::Plain, {}}                       \
    }                                                                \
    ;                                                                \
    static const MessageMap map = {baseMap, entries};                \
    return &map;                                                     \
    }

// Stores a member function of the class being mapped as the same signature
// on CCmdTarget, in the union member its kind reads.
#define MAP_AS(member, type, fn) AnyHandler{.member = static_cast<type>(&ThisClass::fn)}

#define ON_COMMAND(id, fn) \
    {WM_COMMAND, 0, (id), nullptr, HandlerKind::Command, MAP_AS(command, CommandHandler, fn)},
#define ON_BN_CLICKED(id, fn) \
    {WM_COMMAND, BN_CLICKED, (id), nullptr, HandlerKind::Command, MAP_AS(command, CommandHandler, fn)},
#define ON_WM_PAINT() \
    {WM_PAINT, 0, 0, nullptr, HandlerKind::Plain, MAP_AS(command, CommandHandler, OnPaint)},
#define ON_WM_DESTROY() \
    {WM_DESTROY, 0, 0, nullptr, HandlerKind::Plain, MAP_AS(command, CommandHandler, OnDestroy)},
#define ON_WM_DROPFILES() \
    {WM_DROPFILES, 0, 0, nullptr, HandlerKind::DropFiles, MAP_AS(drop, DropHandler, OnDropFiles)},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, nullptr, HandlerKind::QueryIcon, MAP_AS(icon, IconHandler, OnQueryDragIcon)},
#define ON_REGISTERED_MESSAGE(idVariable, fn) \
    {kRegisteredMessage, 0, 0, &(idVariable), HandlerKind::Registered, MAP_AS(registered, RegisteredHandler, fn)},

// Stands for "the identifier kept in registeredId" in a map entry.
constexpr UINT kRegisteredMessage = 0xFFFFFFFF;

// The root of every class with a message map.
class CCmdTarget {
   public:
    virtual ~CCmdTarget() = default;

    // Calls the handler mapped to the message; false when none is mapped.
    bool Dispatch(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

   protected:
    virtual const MessageMap* GetMessageMap() const;

   private:
    // Finds the entry for a message in this class's map or a base's.
    const MessageEntry* FindEntry(UINT message, WPARAM wParam) const;
};

// ---------------------------------------------------------------- windows

// A window handle and the calls every control shares.
class CWnd : public CCmdTarget {
   public:
    HWND hwnd = nullptr;

    HWND GetSafeHwnd() const { return hwnd; }
    void EnableWindow(bool enable) { ::EnableWindow(hwnd, enable ? TRUE : FALSE); }
    void SetWindowText(const wchar_t* text) { ::SetWindowTextW(hwnd, text); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(hwnd, message, wParam, lParam);
    }
};

class CButton : public CWnd {};

class CEdit : public CWnd {
   public:
    // Draws the control now instead of at the next paint cycle.
    void RedrawNow() { ::RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW); }
};

class CProgressCtrl : public CWnd {
   public:
    void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, (WPARAM)lower, (LPARAM)upper); }
    void SetPos(int position) { SendMessage(PBM_SETPOS, (WPARAM)position, 0); }
};

class CListCtrl : public CWnd {
   public:
    // Adds a column; width below 0 leaves the width unset.
    int InsertColumn(int column, const wchar_t* heading, int format, int width = -1);
    bool SetColumnWidth(int column, int width) {
        return SendMessage(LVM_SETCOLUMNWIDTH, (WPARAM)column, MAKELPARAM(width, 0)) != 0;
    }
    // Inserts a row whose only given attribute is the text of column 0.
    int InsertItem(int row, const wchar_t* text);
    bool SetItemText(int row, int column, const wchar_t* text);
    bool DeleteAllItems() { return SendMessage(LVM_DELETEALLITEMS) != 0; }
    DWORD GetExtendedStyle() const { return (DWORD)SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE); }
    void SetExtendedStyle(DWORD style) { SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, (LPARAM)style); }
};

// ---------------------------------------------------------------- dialogs

// Collects the control bindings of a dialog when it initialises.
struct CDataExchange {
    HWND dialog;
};

// Attaches the dialog's control with the given id to a control object.
void DDX_Control(CDataExchange* dx, int controlId, CWnd& control);

// A modal dialog built from a dialog template resource.
class CDialog : public CWnd {
   public:
    explicit CDialog(UINT templateId, HWND parent = nullptr) : templateId(templateId), parent(parent) {}

    // Shows the dialog and returns when it has ended, with its end code.
    INT_PTR DoModal();

    // Ends the dialog with a code DoModal returns.
    void EndDialog(INT_PTR code) { ::EndDialog(hwnd, code); }

   protected:
    // Binds the controls; called by OnInitDialog before anything touches them.
    virtual void DoDataExchange(CDataExchange* dx);
    // Called once the window exists; nonzero lets the dialog manager set the focus.
    virtual BOOL OnInitDialog();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }

    // The default painting: validates the damaged area (the background has
    // already been erased by the dialog manager).
    void OnPaint();
    void OnDestroy() {}

   private:
    UINT templateId;
    HWND parent;

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
};

// The common Open or Save dialog. The filter uses '|' between descriptions
// and patterns and ends with "||".
class CFileDialog {
   public:
    CFileDialog(bool openMode, const wchar_t* defaultExtension, const wchar_t* fileName, DWORD flags,
                const wchar_t* filter, HWND owner = nullptr);

    // Shows the dialog; IDOK when the user confirmed a file, else IDCANCEL.
    INT_PTR DoModal();
    // The full path of the chosen file.
    std::wstring GetPathName() const { return path; }

   private:
    bool openMode;
    std::wstring defaultExtension;  // without the leading dot
    std::wstring filter;            // with zero separators, as the system wants it
    DWORD flags;
    HWND owner;
    wchar_t path[MAX_PATH];
};

// Shows a modal message box owned by window; returns the button pressed.
inline int MessageBoxOwned(HWND window, const wchar_t* text, const wchar_t* caption, UINT type) {
    return ::MessageBoxW(window, text, caption, type);
}

// ---------------------------------------------------------------- application

// The one application object: the program's start-up runs its InitInstance.
class CWinApp : public CCmdTarget {
   public:
    CWinApp();
    ~CWinApp() override;

    // Prepares and runs the program, which ends when this returns.
    virtual void InitInstance() {}

    // Names the registry key settings would go under (none are stored).
    void SetRegistryKey(const wchar_t* key) { registryKey = key; }

    // The standard help command: there is no help content to show.
    void OnHelp() {}

    HINSTANCE instance = nullptr;
    CWnd* mainWindow = nullptr;
    std::wstring appName;  // the executable's file name without its extension
    std::wstring registryKey;

    static CWinApp* current;

   protected:
    DECLARE_MESSAGE_MAP()
};

// The application object, and the module whose resources the dialogs use.
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();

// The dialog holds no hosted controls; kept as the start-up step it is.
inline void AfxEnableControlContainer() {}

// ---------------------------------------------------------------- helpers

// Thread functions that StartWorkerThread runs.
using WorkerFunction = unsigned (*)(void* argument);

// Starts function(argument) on a new thread at the given priority. No handle
// is kept: nobody waits for a worker. False when the thread could not start.
bool StartWorkerThread(WorkerFunction function, void* argument, int priority);

// Formats a text by the printf rules for UTF-16 (%s takes a UTF-16 string).
std::wstring FormatTextV(const wchar_t* format, va_list args);

// Converts a byte text in the thread's ANSI code page to UTF-16; false when
// the text is null or cannot be converted.
bool AnsiToWide(const char* text, std::wstring* out);
