// Services of the user-interface toolkit (ui/toolkit) that the foundation calls: the UI fonts and
// their sizes, the cursors, and the colour and cursor tables at start-up and shut-down. The
// foundation comes first in the order of the subsystems, so it calls them through this table, which
// the toolkit fills in when the library loads (qk::RegisterUiToolkit, from the library's entry).
// Until then the calls answer plainly: the stock GUI font, no font size, the system's cursor of the
// id, and nothing to set up or tear down.
#pragma once
#include "base/qkapi.h"

// The size of a UI font: the extent of the text "0" in that font on the screen.
struct tQKUIFONTSIZE {
  int cx;
  int cy;
};

namespace qk {

struct UiServices {
  HFONT (*font)(int id);                // QkGetUIFont
  tQKUIFONTSIZE* (*fontSize)(int id);   // QkGetUIFontSize
  HCURSOR (*cursor)(UINT id);           // QkGetUICursor
  BOOL (*colorsInit)(BOOL init);        // QkUIColors_Init
  BOOL (*colorsTerminate)();            // QkUIColors_Terminate
  BOOL (*cursorsTerminate)();           // QkUICursors_Terminate
  void (*setColorMode)(DWORD mode);     // the UI-colour mode of start-up
  void (*setAppCursors)(UINT firstId, HMODULE module);  // the host's cursors
};

// Sets the table (null: back to the plain answers). The table must outlive its use.
void SetUiServices(const UiServices* services);

HFONT UiFont(int id);
tQKUIFONTSIZE* UiFontSize(int id);
HCURSOR UiCursor(UINT id);
BOOL UiColorsInit(BOOL init);
BOOL UiColorsTerminate();
BOOL UiCursorsTerminate();
void UiSetColorMode(DWORD mode);
void UiSetAppCursors(UINT firstId, HMODULE module);

}  // namespace qk
