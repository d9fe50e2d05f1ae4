// Helpers of the module and resource code shared by its source files (exported for the tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/wintypes.h"

namespace qkplat QKPLAT_EXPORT {

// A checked resource container: every offset, size and name in it lies within `size` bytes.
struct ResContainer {
  const uint8_t* data = nullptr;
  uint32_t size = 0;  // the container's total size
};

// Checks a whole container (header, directory, names, data ranges). On success `out` covers the
// container's own total size (which may be less than `size`).
bool ValidateResourceContainer(const void* data, size_t size, ResContainer* out);

// Reads the resource container of a module file without running any of its code: a ".LNG" file
// is the container itself; an ELF x86-64 file is searched for the exported container symbol.
// Returns ERROR_SUCCESS (an ELF file without the symbol gives an empty `out`),
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, or ERROR_BAD_EXE_FORMAT for anything malformed
// (not an ELF x86-64 file, damaged ELF headers, a truncated or damaged container).
DWORD ReadModuleContainer(const std::string& nativePath, std::vector<uint8_t>& out);

// Checks, before a shared object is handed to the dynamic loader, that its ELF header and program
// headers are whole and that every segment lies within the file (a truncated file would otherwise
// fault inside the loader). ERROR_SUCCESS or ERROR_BAD_EXE_FORMAT.
DWORD CheckElfImage(const std::string& nativePath);

// The container of a module (null: the executable). False with the Win32 error in `err`:
// ERROR_MOD_NOT_FOUND for a handle that is no module, ERROR_RESOURCE_DATA_NOT_FOUND for a module
// without resources.
bool ModuleResources(HMODULE module, ResContainer& out, DWORD& err);

// The file names tried for a module name (its last path component), in order: see winmodule.h.
std::vector<std::string> ModuleFileCandidates(std::string_view fileName);

}  // namespace qkplat
