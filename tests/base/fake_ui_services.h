// A stand-in for the toolkit's services (base/qkuiservices.h) in the foundation's tests, which link
// the foundation alone: it answers a fixed UI font size, records the start-up calls and is taken
// away again at the end of its scope.
#pragma once
#include "base/qkuiservices.h"

namespace qktest {

class FakeUiServices {
 public:
  static constexpr tQKUIFONTSIZE kFontSize = {7, 15};
  FakeUiServices() { qk::SetUiServices(&kTable); Calls() = Record{}; }
  ~FakeUiServices() { qk::SetUiServices(nullptr); }
  FakeUiServices(const FakeUiServices&) = delete;
  FakeUiServices& operator=(const FakeUiServices&) = delete;

  struct Record {
    DWORD colorMode = 0xFFFFFFFFu;  // the last mode set
    int colorInits = 0, colorTerminates = 0, cursorTerminates = 0;
    UINT appCursorsFirst = 0;
  };
  static Record& Calls() {
    static Record r;
    return r;
  }

 private:
  static HFONT Font(int) { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }
  static tQKUIFONTSIZE* FontSize(int) {
    static tQKUIFONTSIZE size = kFontSize;
    return &size;
  }
  static HCURSOR Cursor(UINT) { return nullptr; }
  static BOOL ColorsInit(BOOL init) { return Calls().colorInits += init ? 1 : 0, TRUE; }
  static BOOL ColorsTerminate() { return ++Calls().colorTerminates, TRUE; }
  static BOOL CursorsTerminate() { return ++Calls().cursorTerminates, TRUE; }
  static void SetColorMode(DWORD mode) { Calls().colorMode = mode; }
  static void SetAppCursors(UINT first, HMODULE) { Calls().appCursorsFirst = first; }
  static inline const qk::UiServices kTable = {Font,      FontSize,         Cursor,       ColorsInit,
                                               ColorsTerminate, CursorsTerminate, SetColorMode, SetAppCursors};
};

}  // namespace qktest
