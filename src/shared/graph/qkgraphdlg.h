// The dialogs of an effect chain: the chain dialog with every plug-in's pages, the chain editor,
// the single-filter dialog and the list of the chain's presets. Their templates live in the
// kernel's language module under the ids below.
#pragma once
#include "base/qkapi.h"

class CQKGraph;

#define QKGRAPH_DLG_CHAINEDIT 165
#define QKGRAPH_DLG_SINGLEFILTER 166
#define QKGRAPH_DLG_CHAIN 167
#define QKGRAPH_DLG_CHAINPRESETS 169

// The context of the chain dialog (made by the chain's ShowChainDialog; a modeless dialog frees it
// when its window is destroyed).
struct tQKGRAPHDLGCONTEXT {
  DWORD modeless;
  CQKGraph* chain;
};

QK_API INT_PTR CALLBACK QkGraph_ChainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT_PTR CALLBACK QkGraph_ChainEditDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT_PTR CALLBACK QkGraph_SingleFilterDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT_PTR CALLBACK QkGraph_ChainPresetDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
