// The main dialog's handlers. Every handler runs on the dialog's thread; the
// workers only post messages, and a job's results are read only in the
// handler of the message that ends its worker.
#include "main_dialog.h"

#include <climits>
#include <cstdarg>
#include <filesystem>

#include "resource.h"

// Drives the dialog through two flags, idle and saveEnabled. A demo arrives through the Open
// button or a drop, and both end in OpenDemo, which gives up the old job and starts a reader; the
// reader's messages move the bar, then fill the list and enable Save. StartSave lends the same job
// to a writer, whose message turns both flags on again. Both flags are 0 while a reader or writer
// runs, so a second one is not started beside it. demoPath and pakPath outlive the call that set
// them because the closing status text names them.
Cdurazuveru2Dlg::Cdurazuveru2Dlg() : CDialog(IDD_QUORLAN_DIALOG) {
    icon = LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

BEGIN_MESSAGE_MAP(Cdurazuveru2Dlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_OPEN, OnOpenClicked)
ON_BN_CLICKED(IDC_SAVE, OnSaveClicked)
ON_WM_DROPFILES()
ON_WM_DESTROY()
ON_REGISTERED_MESSAGE(readFinishedMessage, OnReadFinished)
ON_REGISTERED_MESSAGE(readProgressMessage, OnReadProgress)
ON_REGISTERED_MESSAGE(archiveWrittenMessage, OnArchiveWritten)
END_MESSAGE_MAP()

void Cdurazuveru2Dlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    // Each binding looks up a handle in the existing window; until this has run, the control
    // objects hold null handles.
    DDX_Control(dx, IDC_SAVE, saveButton);
    DDX_Control(dx, IDC_STATUS, statusEdit);
    DDX_Control(dx, IDC_OPEN, openButton);
    DDX_Control(dx, IDC_PROGRESS, progressBar);
    DDX_Control(dx, IDC_LEVELS, levelList);
}

BOOL Cdurazuveru2Dlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SendMessage(WM_SETICON, ICON_BIG, (LPARAM)icon);
    SendMessage(WM_SETICON, ICON_SMALL, (LPARAM)icon);

    SetStatus(L"");
    SetIdle(1);
    SetSaveEnabled(0);
    progressWindow = hwnd;

    levelList.InsertColumn(0, L"Map", LVCFMT_LEFT, 60);
    levelList.InsertColumn(1, L"Demo name", LVCFMT_LEFT, 85);
    levelList.InsertColumn(2, L"Time", LVCFMT_LEFT);
    levelList.InsertColumn(3, L"Finish", LVCFMT_LEFT);
    levelList.InsertColumn(4, L"Kills", LVCFMT_LEFT);
    levelList.InsertColumn(5, L"Secrets", LVCFMT_LEFT);
    SizeTextColumns();
    levelList.SetExtendedStyle(levelList.GetExtendedStyle() | LVS_EX_FULLROWSELECT |
                               LVS_EX_GRIDLINES);

    wchar_t trace[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QUORLAN_GUI_TRACE", trace, MAX_PATH);
    if (length > 0 && length < MAX_PATH) tracePath.assign(trace, length);
    return TRUE;
}

// Draws the icon centred in the minimised window; otherwise the usual painting.
void Cdurazuveru2Dlg::OnPaint() {
    if (!IsIconic(hwnd)) {
        CDialog::OnPaint();
        return;
    }
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    SendMessage(WM_ICONERASEBKGND, (WPARAM)dc, 0);
    int cx = GetSystemMetrics(SM_CXICON);
    int cy = GetSystemMetrics(SM_CYICON);
    RECT client;
    GetClientRect(hwnd, &client);
    // The + 1 rounds an odd gap up: a client width of 37 and an icon of 32 give (37 - 32 + 1) / 2
    // = 3.
    int x = (client.right - client.left - cx + 1) / 2;
    int y = (client.bottom - client.top - cy + 1) / 2;
    DrawIcon(dc, x, y, icon);
    EndPaint(hwnd, &paint);
}

// The cursor shown while the minimised window is dragged.
HCURSOR Cdurazuveru2Dlg::OnQueryDragIcon() {
    return (HCURSOR)icon;
}

void Cdurazuveru2Dlg::OnOpenClicked() {
    CFileDialog dialog(true, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       L"Quake Demos (*.dem)|*.dem|All Files (*.*)|*.*||");
    if (dialog.DoModal() == IDOK) OpenDemo(dialog.GetPathName());
}

void Cdurazuveru2Dlg::OnSaveClicked() {
    CFileDialog dialog(false, L".pak", L"pak0.pak", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       L"Pak File (*.pak)|*.pak|All Files (*.*)|*.*||");
    if (dialog.DoModal() == IDOK) StartSave(dialog.GetPathName());
}

void Cdurazuveru2Dlg::OpenDemo(const std::wstring& path) {
    // The disabled Open button does not stop a dropped file, so the busy test has to be here,
    // where both routes meet.
    if (idle == 0) {
        SetStatus(L"Busy...");
        return;
    }
    demoPath = path;
    SetIdle(0);
    SetSaveEnabled(0);
    ClearResults();
    SetStatus(L"Opening %s", demoPath.c_str());

    // Demos over 2 GiB: range and positions are shifted alike to fit 31 bits.
    int upper = -1;
    // A 5 GiB file has 5368709120 bytes: one shift leaves 2684354560, still above INT_MAX, and a
    // second gives 1342177280, so shift is 2.
    int shift = 0;
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExW(demoPath.c_str(), GetFileExInfoStandard, &attributes)) {
        uint64_t size = ((uint64_t)attributes.nFileSizeHigh << 32) | attributes.nFileSizeLow;
        while ((size >> shift) > (uint64_t)INT_MAX) shift++;
        upper = (int)(size >> shift);
    }
    progressBar.SetRange32(0, upper);
    progressBar.SetPos(0);
    // Even when this returns null, a failed read has been posted. Posted messages wait until this
    // handler returns, so job is set before OnReadFinished looks at it.
    job = CreateReadJob(demoPath, hwnd, shift);
}

void Cdurazuveru2Dlg::StartSave(const std::wstring& path) {
    // Only levels read and shown are saved, whatever state the button is in
    // when its message comes: an archive of nothing would replace the file.
    if (!saveEnabled) {
        SetStatus(idle ? L"Nothing to save: open a demo first" : L"Busy...");
        return;
    }
    bool replaceGameData = false;
    if (!ConfirmTarget(path, &replaceGameData)) return;
    SetIdle(0);
    SetSaveEnabled(0);
    pakPath = path;
    StartWriteJob(job, pakPath, replaceGameData, hwnd);
}

// Asks before a file that holds more than demos (game data, say) is replaced;
// true when the save may go on, *replaceGameData telling whether the user
// agreed to replace such a file. No is the default answer.
bool Cdurazuveru2Dlg::ConfirmTarget(const std::wstring& path, bool* replaceGameData) {
    *replaceGameData = false;
    if (CheckArchiveTarget(std::filesystem::path(path)).code == kQuorlanOk) return true;
    std::wstring question = path + L" holds data that is not demos.\nDo you want to replace it?";
    if (MessageBoxOwned(hwnd, question.c_str(), L"Confirm Save As",
                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
        return false;
    }
    *replaceGameData = true;
    return true;
}

void Cdurazuveru2Dlg::ClearResults() {
    DropReadJob(job);
    job = nullptr;
    levelList.DeleteAllItems();
    SizeTextColumns();
}

// Paths are passed as %s arguments, not as the format, so a percent sign in a file name is shown
// as it is.
void Cdurazuveru2Dlg::SetStatus(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatTextV(format, args);
    va_end(args);
    statusEdit.SetWindowText(text.c_str());
    statusEdit.RedrawNow();
}

void Cdurazuveru2Dlg::OnDropFiles(HDROP drop) {
    UINT files = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    if (files != 1) {
        DragFinish(drop);
        MessageBoxOwned(hwnd, L"One demo at a time please", L"Error", MB_ICONERROR | MB_OK);
        return;
    }
    wchar_t path[MAX_PATH];
    if (DragQueryFileW(drop, 0, path, MAX_PATH) == 0) path[0] = L'\0';
    DragFinish(drop);
    OpenDemo(path);
}

LRESULT Cdurazuveru2Dlg::OnReadProgress(WPARAM, LPARAM position) {
    Trace("progress", position);
    progressBar.SetPos((int)position);
    return 0;
}

LRESULT Cdurazuveru2Dlg::OnReadFinished(WPARAM, LPARAM result) {
    Trace("read", result);
    progressBar.SetPos(0);
    SetIdle(1);
    if (result != 0 || !job) {
        SetStatus(L"Error reading %s", demoPath.c_str());
        return 0;
    }
    SetSaveEnabled(1);
    SetStatus(L"Opened %s", demoPath.c_str());

    const std::vector<LevelRow>& rows = job->rows;
    for (int i = 0; i < (int)rows.size(); i++) {
        const LevelRow& row = rows[i];
        ShowRow(i,
                {row.map, row.demo, row.hasTime ? row.time : "-", FinishText(row.finish),
                 CountText(row.kills, row.totalKills), CountText(row.secrets, row.totalSecrets)});
    }
    // The last row: the run's total, under any level.
    if (!rows.empty()) {
        LevelTotal total = TotalOfLevels(rows);
        ShowRow((int)rows.size(),
                {"Total", LevelCountText(total.levels), "", FinishText(total.finish),
                 CountText(total.kills, total.totalKills),
                 CountText(total.secrets, total.totalSecrets)});
    }
    SizeTextColumns();
    return 0;
}

// Adds a row of the list at index: its cells' texts, bytes in the ANSI code
// page as the demo holds them (a text that cannot be shown is left empty).
void Cdurazuveru2Dlg::ShowRow(int index, const std::vector<std::string>& cells) {
    for (int column = 0; column < (int)cells.size(); column++) {
        std::wstring text;
        bool shown = AnsiToWide(cells[column].c_str(), &text);
        if (column == 0)
            levelList.InsertItem(index, shown ? text.c_str() : nullptr);
        else
            levelList.SetItemText(index, column, shown ? text.c_str() : nullptr);
    }
}

LRESULT Cdurazuveru2Dlg::OnArchiveWritten(WPARAM, LPARAM result) {
    Trace("pak", result);
    SetIdle(1);
    SetSaveEnabled(1);
    if (result == kSaveWritten) {
        SetStatus(L"Wrote %s", pakPath.c_str());
    } else if (result == kSaveDemoUnreadable) {
        SetStatus(L"Error reading %s", demoPath.c_str());
    } else {
        SetStatus(L"Failed to write %s", pakPath.c_str());
    }
    return 0;
}

void Cdurazuveru2Dlg::OnDestroy() {
    ClearResults();
    CDialog::OnDestroy();
}

void Cdurazuveru2Dlg::SetIdle(int value) {
    idle = value;
    openButton.EnableWindow(value != 0);
}

void Cdurazuveru2Dlg::SetSaveEnabled(int value) {
    saveEnabled = value;
    saveButton.EnableWindow(value != 0);
}

// The columns after the names fit their headers and contents, the last one
// filling what is left of the list's width; the list scrolls sideways when
// they do not fit.
void Cdurazuveru2Dlg::SizeTextColumns() {
    for (int column = 2; column < 6; column++)
        levelList.SetColumnWidth(column, LVSCW_AUTOSIZE_USEHEADER);
}

// Test hook: with QUORLAN_GUI_TRACE set, appends "name value" for each worker
// message handled, so tests can count messages the window shows no trace of.
void Cdurazuveru2Dlg::Trace(const char* what, LPARAM value) {
    if (tracePath.empty()) return;
    // Append access puts each write at the end of the file, and OPEN_ALWAYS creates it for the
    // first line.
    HANDLE file = CreateFileW(tracePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[64];
    int length = wsprintfA(line, "%s %d\n", what, (int)value);
    DWORD written;
    WriteFile(file, line, (DWORD)length, &written, nullptr);
    CloseHandle(file);
}
