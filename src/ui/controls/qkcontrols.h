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
// The Initialize and Terminate functions of a class of the registration table whose code lies
// above this folder (the editors); the library's load hands them over before QkControls_Initialize.
// FALSE for a name (without prefix) the table does not hold.
BOOL SetControlClassFunctions(LPCWSTR name, BOOL (*initialize)(HINSTANCE, LPCWSTR),
                              BOOL (*terminate)(HINSTANCE, LPCWSTR));
// A control kind whose shared pictures depend on the system colours registers their rebuild (at
// most 8 kinds; the same function once); QkControls_UserPrefChanges with code 21 calls each.
BOOL AddControlColourRebuild(void (*rebuild)());
void RemoveControlColourRebuild(void (*rebuild)());
}  // namespace qk
