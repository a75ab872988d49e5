// The application object and its start-up: prepares the common controls,
// runs the main dialog modally and ends the program when it closes.
#include "jobs.h"
#include "main_dialog.h"
#include "wingui.h"

// ID_HELP of the class library's standard commands.
constexpr UINT kHelpCommand = 0xE146;

class Cdurazuveru2App : public CWinApp {
   public:
    Cdurazuveru2App() = default;
    ~Cdurazuveru2App() override = default;
    void InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Cdurazuveru2App, CWinApp)
ON_COMMAND(kHelpCommand, OnHelp)
END_MESSAGE_MAP()

// The one application object. The message registrations follow it in this
// file so they run after its construction during static initialisation.
static Cdurazuveru2App theApp;

const UINT readFinishedMessage = RegisterWindowMessageW(L"VESKOR_MSG");
const UINT readProgressMessage = RegisterWindowMessageW(L"VESKOR_PROGRESS_MSG");
const UINT archiveWrittenMessage = RegisterWindowMessageW(L"PAK_MSG");

void Cdurazuveru2App::InitInstance() {
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey(L"Local AppWizard-Generated Applications");

    Cdurazuveru2Dlg dialog;
    mainWindow = &dialog;
    dialog.DoModal();
    mainWindow = nullptr;
}
