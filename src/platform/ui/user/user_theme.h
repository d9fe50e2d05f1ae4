// Inside the window manager: the switch between the themed and the classic look, which every
// window hears of.
#pragma once

namespace qkui::theme {

// Switches between the themed and the classic look (nothing when it is the look already): the
// module "UxTheme.dll" loads only while themed, every window gets WM_THEMECHANGED and repaints.
void SetClassic(bool classic);
// Back to the defaults: themed, all application properties, no window settings.
void ResetTheme();

}  // namespace qkui::theme
