// The dialogs of an effect chain: the chain dialog with every plug-in's pages, the chain editor,
// the single-filter dialog and the list of the chain's presets. Their templates live in the
// kernel's module (qkgraphdlg.rc) under the ids below. All of them run on the host's UI thread.
#pragma once
#include "base/qkapi.h"

class CQKGraph;
struct tQKGRAPHNODE;
struct tQKGRAPHPAGE;

#define QKGRAPH_DLG_CHAINEDIT 165
#define QKGRAPH_DLG_SINGLEFILTER 166
#define QKGRAPH_DLG_CHAIN 167
#define QKGRAPH_DLG_CHAINPRESETS 169

// Controls of the chain dialog (167).
#define QKGRAPH_IDC_FILTERTABS 1072   // one tab per filter
#define QKGRAPH_IDC_PAGETABS 1078     // the pages of a filter with two or more
#define QKGRAPH_IDC_PAGEFRAME 1080    // where a single page is shown
#define QKGRAPH_IDC_FILTERPRESETS 60  // the selected filter's presets
#define QKGRAPH_IDC_CHAINPRESETS 1082
#define QKGRAPH_IDC_BYPASSALL 71
#define QKGRAPH_IDC_BYPASS 1074       // the selected filter bypassed
#define QKGRAPH_IDC_PRESETLIST 1077   // opens the chain preset list
#define QKGRAPH_IDC_PRESETLABEL 1081
#define QKGRAPH_IDC_PRESETNOTE 1076
#define QKGRAPH_IDC_PRESETMORE 61
// Controls of the chain editor (165) and the single-filter dialog (166).
#define QKGRAPH_IDC_PLUGINS 1059
#define QKGRAPH_IDC_CHAINFILTERS 1062
#define QKGRAPH_IDC_PRESETS 1063
#define QKGRAPH_IDC_NAME 1060
#define QKGRAPH_IDC_ADD 1061
#define QKGRAPH_IDC_REMOVE 1033
#define QKGRAPH_IDC_MOVEUP 1083
#define QKGRAPH_IDC_MOVEDOWN 1084
// The chain preset list (169) shows its presets in box 1081 (QKGRAPH_IDC_PRESETLABEL's id).
#define QKGRAPH_IDC_PRESETBOX 1081

// The context of the chain dialog (made by the chain's ShowChainDialog; a modeless dialog frees it
// when its window is destroyed) and of the chain preset list (modeless 0).
struct tQKGRAPHDLGCONTEXT {
  DWORD modeless;
  CQKGraph* chain;
};

// The record of one filter tab of the chain dialog (the tab's parameter).
struct tQKGRAPHDLGTAB {
  tQKGRAPHPAGE* pages;  // the section's page list
  DWORD count;
  DWORD current;
  tQKGRAPHNODE* node;
};

QK_API INT_PTR CALLBACK QkGraph_ChainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT_PTR CALLBACK QkGraph_ChainEditDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT_PTR CALLBACK QkGraph_SingleFilterDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT_PTR CALLBACK QkGraph_ChainPresetDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
