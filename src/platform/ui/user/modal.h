// The one modal loop of the window layer: dialogs, message boxes, pop-up menus, property sheets
// and the common dialogs all run their messages through RunModal. When the queue is empty the
// loop sends WM_ENTERIDLE to the owner, then runs the next step of the thread's test script
// (uitest.h); with no step left it waits for messages from other threads, and after the modal
// time-out (5 real seconds unless a test changes it) without a step it reports a failure with the
// window tree and ends, so that a loop nobody ends never hangs a test.
#pragma once
#include <functional>

#include "platform/ui/user/windlg.h"

namespace qkui {

struct ModalSetup {
  // The loop ends once this answers true; asked before each message and after each step.
  std::function<bool()> done;
  // Each retrieved message goes here first; true when it was handled (it is then neither
  // translated nor dispatched). Dialogs pass IsDialogMessageW, menus their key and mouse handling.
  std::function<bool(MSG& msg)> filter;
  // WM_ENTERIDLE goes to this window (when non-null) each time the queue runs empty, with
  // `idleCode` (MSGF_DIALOGBOX, MSGF_MENU) in wParam and `idleWindow` in lParam.
  HWND idleOwner = nullptr;
  WPARAM idleCode = 0;
  HWND idleWindow = nullptr;
  // Runs when the loop gives up (time-out, WM_QUIT): the owner closes what it showed.
  std::function<void()> cancel;
};

enum class ModalEnd {
  Done,    // `done` answered true
  Quit,    // a WM_QUIT came; it is posted again for the outer loop
  Failed,  // the time-out passed without a script step; the failure was reported
};

// Runs the loop on the calling thread (which must own the windows involved). Never called with the
// window lock held.
ModalEnd RunModal(const ModalSetup& setup);

// Runs the next step of the calling thread's script when its condition holds; true when one ran.
bool RunScriptStep();
// Steps of the calling thread's script not yet run.
int ScriptStepsLeft();
// GetMessageW's idle hook: runs script steps in the loops of the library's own code as well.
DWORD ModalIdleHook();

}  // namespace qkui
