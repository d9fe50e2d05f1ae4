// Registration of the control library's window classes at library load and their removal at
// unload, and the library's static control ("QkKrn_Static_Class"): text, frames, bitmaps and a
// link mode that notifies its parent.
#pragma once
#include "base/qkapi.h"
#include "base/qkstaticdefs.h"

// Registers the control classes for the module (the prefix, when given, in front of each name)
// after the common controls are initialised. 1 on success, 0 when the common controls could not be
// initialised (then nothing is registered).
QK_API BOOL QkControls_Initialize(HINSTANCE instance, UINT themeOptions, LPCWSTR classPrefix);
// Unregisters the same classes. 1.
QK_API BOOL QkControls_Terminate(HINSTANCE instance, LPCWSTR classPrefix);
// Told of a change of the user's preferences: code 21 (WM_SYSCOLORCHANGE) rebuilds the
// colour-dependent pictures that control kinds share; other codes do nothing. The context is not
// used.
QK_API void QkControls_UserPrefChanges(HWND context, int code);
// The static control's class on its own (the name is given in full).
QK_API BOOL StaticInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL StaticTerminate(HINSTANCE instance, LPCWSTR className);

namespace qk {
// A control kind whose shared pictures depend on the system colours registers their rebuild (at
// most 8 kinds; the same function once); QkControls_UserPrefChanges with code 21 calls each.
BOOL AddControlColourRebuild(void (*rebuild)());
void RemoveControlColourRebuild(void (*rebuild)());

// A window class of a subsystem above this one (the editors) that QkControls_Initialize registers
// after the library's own classes, and QkControls_Terminate unregisters, under the same prefix.
struct ControlClassEntry {
  LPCWSTR name;
  BOOL (*initialize)(HINSTANCE, LPCWSTR);
  BOOL (*terminate)(HINSTANCE, LPCWSTR);
};
// Installs those classes, in registration order (null or 0: none); the library's entry calls it
// before start-up, test programs before QkControls_Initialize. The table must outlive its use.
void SetUpperControlClasses(const ControlClassEntry* classes, size_t count);
}  // namespace qk
