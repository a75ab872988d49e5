// The main window: opens or takes a dropped demo, shows the reader's
// progress, lists the levels and saves them as a pack archive.
#pragma once

#include <string>
#include <vector>

#include "jobs.h"
#include "wingui.h"

class Cdurazuveru2Dlg : public CDialog {
   public:
    Cdurazuveru2Dlg();
    ~Cdurazuveru2Dlg() override = default;

   protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnOpenClicked();
    void OnSaveClicked();
    void OnDropFiles(HDROP drop);
    void OnDestroy();
    LRESULT OnReadFinished(WPARAM, LPARAM result);
    LRESULT OnReadProgress(WPARAM, LPARAM position);
    LRESULT OnArchiveWritten(WPARAM, LPARAM result);

    DECLARE_MESSAGE_MAP()

   private:
    HICON icon;
    CButton saveButton;
    CButton openButton;
    CEdit statusEdit;
    CProgressCtrl progressBar;
    CListCtrl levelList;
    std::wstring demoPath;
    std::wstring pakPath;
    int idle = 0;         // 1 while no worker runs; the state of openButton
    int saveEnabled = 0;  // 1 while levels read are there to save and no worker runs
    ReadJob* job = nullptr;
    std::wstring tracePath;  // test hook: where handled worker messages are logged

    void OpenDemo(const std::wstring& path);
    void StartSave(const std::wstring& path);
    bool ConfirmTarget(const std::wstring& path, bool* replaceGameData);
    void ClearResults();
    void SetStatus(const wchar_t* format, ...);
    void SetIdle(int value);
    void SetSaveEnabled(int value);
    void ShowRow(int index, const std::vector<std::string>& cells);
    void SizeTextColumns();
    void Trace(const char* what, LPARAM value);
};
