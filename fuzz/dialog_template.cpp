// Dialog templates of any bytes: read within their size; the ones that read well are made into
// dialogs (controls of every class and style the bytes name) and destroyed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"
#include "platform/ui/user/dlg_template.h"

namespace {

INT_PTR CALLBACK TemplateProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkui::DlgTemplate t;
  if (!qkui::ParseDialogTemplate(data, size, &t)) return 0;
  // Making windows costs, and huge ones cost memory: the reader has seen these bytes already.
  if (t.items.size() > 64 || t.cx > 2000 || t.cy > 2000) return 0;
  // The same bytes as a memory template, DWORD-aligned as the system keeps them.
  std::vector<uint32_t> copy((size + 3) / 4 + 1, 0);
  std::memcpy(copy.data(), data, size);
  // Kept hidden: nothing needs painting.
  uint32_t style;
  const size_t at = t.ex ? 12 : 0;
  std::memcpy(&style, reinterpret_cast<uint8_t*>(copy.data()) + at, 4);
  style &= ~uint32_t(WS_VISIBLE);
  std::memcpy(reinterpret_cast<uint8_t*>(copy.data()) + at, &style, 4);
  HWND dlg = CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(copy.data()), nullptr, TemplateProc, 0);
  if (dlg) DestroyWindow(dlg);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  return 0;
}
