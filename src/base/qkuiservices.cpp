/*
 * Forwards requests for fonts, cursors and colours to a table of functions reached through one
 * atomic pointer, and gives a built-in answer while that pointer is null. Each call loads the
 * pointer once, so its null test and its use see the same table even if SetUiServices runs in
 * between.
 */
#include "base/qkuiservices.h"

#include <atomic>

namespace {

std::atomic<const qk::UiServices*> g_services{nullptr};

// Acquire pairs with the release in SetUiServices: a thread that sees the table also sees the
// writes that filled it.
const qk::UiServices* Services() { return g_services.load(std::memory_order_acquire); }

}  // namespace

namespace qk {

void SetUiServices(const UiServices* services) { g_services.store(services, std::memory_order_release); }

HFONT UiFont(int id) {
  if (const UiServices* s = Services()) return s->font(id);
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

tQKUIFONTSIZE* UiFontSize(int id) {
  const UiServices* s = Services();
  return s ? s->fontSize(id) : nullptr;
}

HCURSOR UiCursor(UINT id) {
  if (const UiServices* s = Services()) return s->cursor(id);
  return LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
}

BOOL UiColorsInit(BOOL init) {
  const UiServices* s = Services();
  return s ? s->colorsInit(init) : TRUE;
}

BOOL UiColorsTerminate() {
  const UiServices* s = Services();
  return s ? s->colorsTerminate() : TRUE;
}

BOOL UiCursorsTerminate() {
  const UiServices* s = Services();
  return s ? s->cursorsTerminate() : TRUE;
}

void UiSetColorMode(DWORD mode) {
  if (const UiServices* s = Services()) s->setColorMode(mode);
}

void UiSetAppCursors(UINT firstId, HMODULE module) {
  if (const UiServices* s = Services()) s->setAppCursors(firstId, module);
}

}  // namespace qk
