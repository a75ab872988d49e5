// Identifiers of the executable's resources and of the dialog's controls.
#pragma once

#define IDD_QUORLAN_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_OPEN 1000
#define IDC_SAVE 1001
#define IDC_STATUS 1005
#define IDC_PROGRESS 1006
#define IDC_LEVELS 1007
