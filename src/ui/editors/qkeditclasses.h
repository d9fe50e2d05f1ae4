// The window classes of the editor controls, which the control library's start-up registers after
// its own (QkControls_Initialize) and its unload removes.
#pragma once
#include "base/qkapi.h"

namespace qk {
// Hands the editors' class table to the control library (qk::SetUpperControlClasses); the
// library's entry calls it before start-up, and test programs that register the editors through
// QkControls_Initialize.
void RegisterEditorClasses();
}  // namespace qk
