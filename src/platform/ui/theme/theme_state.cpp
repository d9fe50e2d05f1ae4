// The settings that choose the look: one set per process, asked by everything
// that draws a part.
#include "platform/ui/theme/theme_internal.h"

namespace qkui::theme {

Settings& TheSettings() {
  static auto* s = new Settings;
  return *s;
}

bool ThemeActive() { return !TheSettings().classic.load(); }

bool Themed(HWND hwnd, bool nonClient) {
  Settings& s = TheSettings();
  if (s.classic.load()) return false;
  if (!(s.appProps.load() & (nonClient ? STAP_ALLOW_NONCLIENT : STAP_ALLOW_CONTROLS))) return false;
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() || !it->second.off;
}

bool StoreClassic(bool classic) { return TheSettings().classic.exchange(classic); }

void ClearSettings() {
  Settings& s = TheSettings();
  s.appProps.store(STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT);
  std::lock_guard<std::mutex> g(s.lock);
  s.windows.clear();
}

}  // namespace qkui::theme
