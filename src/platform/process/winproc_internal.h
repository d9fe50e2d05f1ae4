// Shared between the process and shell files of the platform layer.
#pragma once

#include <string>
#include <vector>

#include "platform/sync/winobj.h"
#include "platform/process/winproc.h"

namespace qkplat QKPLAT_EXPORT {

// The host path of a program to start (see CreateProcessW), or false with *error.
bool FindProgram(const std::string& native, std::string* program, DWORD* error);
// Starts a program with an argument vector (no shell); the child is reaped when it ends. Its
// process object (waitable, with a reference), or null with *error. A null `env` passes this
// process's environment; an empty `cwd` keeps the current folder.
Ref<KObject> SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>* env, const std::string& cwd, bool newGroup, DWORD* error);

}  // namespace qkplat
