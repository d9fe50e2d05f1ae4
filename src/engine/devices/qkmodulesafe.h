// Loading libraries of code that others may supply (driver and plug-in libraries): where they
// may lie, and the checks a library passes before it is loaded.
#pragma once

#include <string>

#include "platform/qkwin.h"

// A library is loaded only when it is a regular file directly inside the folder (after every
// link is resolved) and neither it nor the folder can be changed by other users (no write access
// for group or others; owned by the user or root); *canonical gets the resolved path.
bool QkMgrSafeToLoad(const std::string& folder, const std::string& file, std::string* canonical);
// A library folder: the one chosen (tests), else `name` beside the kernel library; no trailing
// separator. False when the kernel's path cannot be had or the folder's would be too long.
bool QkMgrDriverFolder(const WCHAR* chosen, const WCHAR* name, std::u16string* base);
// A path of the library's syntax as a native path ("" when it has none).
std::string QkMgrNativePath(const WCHAR* path);
// The file pattern of loadable libraries.
inline constexpr const WCHAR* kQkDriverLibraryPattern = u"*.so";
