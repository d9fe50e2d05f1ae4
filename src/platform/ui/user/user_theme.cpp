// The switch between the themed and the classic look: the theme module comes and goes with it,
// every window hears of it (WM_THEMECHANGED) and repaints.
#include "platform/modules/winmodule_internal.h"
#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_theme.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui::theme {

void SetClassic(bool classic) {
  if (StoreClassic(classic) == classic) return;
  qkplat::SetSystemModuleAbsent(u"uxtheme.dll", classic);
  for (const WndPtr& w : AllWindows())
    if (!w->dead) SendToWnd(w, WM_THEMECHANGED, 0, 0);
  InvalidateAll();
}

void ResetTheme() {
  SetClassic(false);
  ClearSettings();
}

}  // namespace qkui::theme

QKPLAT_API void QkUi_SetClassicTheme(BOOL classic) { qkui::theme::SetClassic(classic != FALSE); }
QKPLAT_API BOOL QkUi_IsClassicTheme(void) { return !qkui::theme::ThemeActive(); }
