// The modal loop and the test scripts it runs at idle.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "platform/ui/uitest.h"
#include "platform/ui/user/modal.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

using Clock = std::chrono::steady_clock;

struct ModalStep {
  QKUI_STEPFN condition = nullptr;
  QKUI_STEPFN action = nullptr;
  void* context = nullptr;
  void (*release)(void*) = nullptr;
};

void Release(ModalStep& s) {
  if (s.release) s.release(s.context);
  s.release = nullptr;
}

// The calling thread's script and the time its last step ran (or its innermost loop began).
struct Script {
  std::deque<ModalStep> steps;
  int ran = 0;
  Clock::time_point lastProgress = Clock::now();
  bool testing = false;  // a step's condition is being asked
  ~Script() {
    for (auto& s : steps) Release(s);
  }
};

thread_local Script t_script;

std::atomic<DWORD> g_timeoutMs{5000};
std::atomic<QKUI_FAILFN> g_failHandler{nullptr};
std::atomic<void*> g_failContext{nullptr};

void ReportFailure(const char* what) {
  std::string report = what;
  report += "\nWindows:\n";
  const int n = QkUi_DumpWindows(nullptr, 0);
  std::string tree(size_t(n) + 1, '\0');
  QkUi_DumpWindows(tree.data(), n + 1);
  tree.resize(size_t(n));
  report += tree;
  QKUI_FAILFN handler = g_failHandler.load();
  if (handler) handler(report.c_str(), g_failContext.load());
  else std::fprintf(stderr, "%s", report.c_str());
}

bool TimedOut() {
  const auto waited = Clock::now() - t_script.lastProgress;
  return waited >= std::chrono::milliseconds(g_timeoutMs.load());
}

// Fails after the time-out: the report, and the script's remaining steps are dropped (they belong
// to a test that already failed).
void FailForTimeout(const char* where) {
  char what[256];
  std::snprintf(what, sizeof(what), "%s: no script step for %u ms (%d steps run, %d left)", where,
                unsigned(g_timeoutMs.load()), t_script.ran, int(t_script.steps.size()));
  ReportFailure(what);
  QkUi_ClearScript();
  t_script.lastProgress = Clock::now();
}

// A short real pause while waiting for other threads (the virtual clock does not move).
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

bool QueueHasMessage() {
  MSG m;
  return PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
}

}  // namespace

bool RunScriptStep() {
  Script& s = t_script;
  if (s.testing || s.steps.empty()) return false;
  ModalStep step = s.steps.front();
  s.testing = true;
  const bool ready = !step.condition || step.condition(step.context);
  s.testing = false;
  if (!ready) return false;
  // The step leaves the script before its action runs: an action that opens another modal loop
  // (a click that shows a dialog) lets that loop run the steps after it.
  s.steps.pop_front();
  ++s.ran;
  s.lastProgress = Clock::now();
  const BOOL ok = step.action ? step.action(step.context) : TRUE;
  Release(step);
  s.lastProgress = Clock::now();
  if (!ok) {
    char what[96];
    std::snprintf(what, sizeof(what), "script step %d failed", s.ran);
    ReportFailure(what);
  }
  return true;
}

int ScriptStepsLeft() { return int(t_script.steps.size()); }

DWORD ModalIdleHook() {
  // A GetMessageW with nothing to retrieve: scripted steps run here too. With steps waiting for
  // their condition the loop looks again shortly; after the time-out the script fails and the loop
  // is ended with WM_QUIT.
  if (t_script.steps.empty() || t_script.testing) return INFINITE;
  if (RunScriptStep()) return 0;
  if (TimedOut()) {
    FailForTimeout("GetMessageW");
    PostQuitMessage(-1);
    return 0;
  }
  Pause();
  return 0;
}

ModalEnd RunModal(const ModalSetup& setup) {
  CheckUnlocked("a modal loop");
  t_script.lastProgress = Clock::now();
  bool idleSent = false;
  MSG m;
  for (;;) {
    if (setup.done && setup.done()) return ModalEnd::Done;
    if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(m.wParam));
        if (setup.cancel) setup.cancel();
        return ModalEnd::Quit;
      }
      if (!setup.filter || !setup.filter(m)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      idleSent = false;
      continue;
    }
    if (!idleSent && setup.idleOwner && IsWindow(setup.idleOwner)) {
      idleSent = true;
      SendMessageW(setup.idleOwner, WM_ENTERIDLE, setup.idleCode, reinterpret_cast<LPARAM>(setup.idleWindow));
      continue;
    }
    idleSent = true;
    if (RunScriptStep()) {
      idleSent = false;
      continue;
    }
    if (TimedOut()) {
      FailForTimeout("modal loop");
      if (setup.cancel) setup.cancel();
      return ModalEnd::Failed;
    }
    // Nothing to do but wait for messages from other threads (or a step's condition).
    while (!QueueHasMessage() && !TimedOut()) {
      if (!t_script.steps.empty()) break;
      Pause();
    }
    if (!t_script.steps.empty()) Pause();
  }
}

}  // namespace qkui

using namespace qkui;

// ---- test hooks --------------------------------------------------------------------------------
QKPLAT_API BOOL QkUi_AddScriptStep(QKUI_STEPFN condition, QKUI_STEPFN action, void* context,
                                   void (*release)(void*)) {
  if (!condition && !action) {
    if (release) release(context);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_script.steps.push_back(ModalStep{condition, action, context, release});
  return TRUE;
}

QKPLAT_API int QkUi_ClearScript(void) {
  std::deque<ModalStep> steps;
  steps.swap(t_script.steps);
  for (auto& s : steps) Release(s);
  t_script.ran = 0;
  return int(steps.size());
}

QKPLAT_API int QkUi_ScriptStepsLeft(void) { return ScriptStepsLeft(); }

QKPLAT_API DWORD QkUi_SetModalTimeout(DWORD ms) { return g_timeoutMs.exchange(ms ? ms : 5000); }

QKPLAT_API void QkUi_SetModalFailureHandler(QKUI_FAILFN handler, void* context) {
  g_failContext.store(context);
  g_failHandler.store(handler);
}
