// Inside the platform layer: switches on the table of system modules.
#pragma once

namespace qkplat {
// A system module switched off (absent) is neither loaded by LoadLibraryW nor found by
// GetModuleHandleW; handles taken before stay valid. Used by the theme module's classic look.
void SetSystemModuleAbsent(const char16_t* name, bool absent);
}  // namespace qkplat
