// Shared between the process, handle-service and shell files of the platform layer.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/winobj.h"
#include "platform/process/winproc.h"

namespace qkplat QKPLAT_EXPORT {

// ---- starting programs ---------------------------------------------------------------------
// The host path of a program to start by its own path or by a bare name searched beside the
// executable and in PATH (the shell's opener), or false with *error.
bool FindProgram(const std::string& native, std::string* program, DWORD* error);
// Starts a program with an argument vector (no shell); the child is reaped when it ends. Its
// process object (waitable, with a reference), or null with *error. A null `env` passes this
// process's environment; an empty `cwd` keeps the current folder.
Ref<KObject> SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>* env, const std::string& cwd, bool newGroup, DWORD* error);

// ---- handles that cross to another process -------------------------------------------------
// What another process needs to make its own object for one of ours: the kind and its details,
// plus one descriptor that carries it (the file or pipe itself, a section's memory, or a new
// opening of a named object's segment that keeps the name alive until the other side has
// opened it). Kinds that cross: files and pipe ends, sections, and named events, mutexes and
// semaphores. Objects that live only in this process (unnamed events, mutexes and semaphores,
// threads, processes ...) do not.
struct HandleRecord {
  uint32_t kind = 0;  // ObjectKind
  uint32_t flags = 0;
  uint32_t access = 0;
  uint32_t protect = 0;   // section
  uint32_t pipeSize = 0;  // write end of a pipe
  uint64_t size = 0;      // section
  std::string text;       // host path of a file; namespace and name of a named object
};
// Describes an object; *fd is a new descriptor (close-on-exec, 3 or above) that the caller
// owns. False with ERROR_NOT_SUPPORTED for a kind that does not cross.
bool DescribeObject(KObject* object, HandleRecord* record, int* fd, DWORD* error);
// This process's object for a record and its descriptor (taken over, also on failure).
Ref<KObject> AdoptObject(const HandleRecord& record, int fd, DWORD* error);
std::string EncodeRecord(const HandleRecord& record);
bool DecodeRecord(std::string_view bytes, HandleRecord* record);
// One entry of the inherited handles' variable: "value:fd:kind:record" (value and fd in decimal,
// the kind's name for people, the record in hexadecimal). False for anything else.
std::string InheritEntry(HANDLE value, int fd, const HandleRecord& record);
bool ParseInheritEntry(std::string_view entry, HANDLE* value, int* fd, HandleRecord* record);

// ---- the handle service of every process of the layer (winproc_service.cpp) -----------------
// ServeHandles (sync/winobj_internal.h) starts it.
// The service's address for a process id (async-signal-safe: a forked child binds its own).
socklen_t ServiceAddress(pid_t pid, uid_t uid, sockaddr_un* address);

// ---- a child of CreateProcessW -------------------------------------------------------------
// The variables through which a parent hands over to a child of the layer: the child's process
// id (the rest is ignored in any other process), the raw command line, the inherited handles
// ("value:fd:kind:record,..."), and the descriptor of the agent's listening socket.
constexpr const char* kChildVar = "QK_CHILD";
constexpr const char* kCmdLineVar = "QK_CMDLINE";
constexpr const char* kInheritVar = "QK_INHERIT";
constexpr const char* kAgentVar = "QK_AGENT_FD";
// The child's end of the COM channel: a socket pair made for each child of CreateProcessW, over
// which a local server in the child is reached (platform/com/winrpc.cpp).
constexpr const char* kComVar = "QK_COM_FD";
// In a child: the COM channel it inherited (close-on-exec, owned by the layer), or -1.
int InheritedComChannel();
// In a parent: the COM channels of its children that still run, each a new descriptor
// (close-on-exec) that the caller owns, with the child's process id.
struct ChildChannel {
  DWORD pid;
  int fd;
};
std::vector<ChildChannel> ChildComChannels();
// The command line the parent gave (null when this process was not started by CreateProcessW).
LPWSTR InheritedCommandLine();
// The arguments of a command line after the program's name (quoted up to the next quote, else up
// to the first blank), blanks before them skipped.
std::u16string_view ArgumentsAfterProgram(std::u16string_view line);
// The module runner's arguments "<module path>,<entry> <tail>": the path ends at the first ','
// followed by a name (a letter or '_', then letters, digits and '_') for which `isFile` accepts
// the part before it (blanks at its end dropped, one pair of enclosing quotes removed); blanks
// after the name are skipped and the rest is the tail. False when no such ',' is found.
bool SplitRunnerArguments(std::u16string_view args, bool (*isFile)(const std::u16string& path),
                          std::u16string* path, std::string* entry, std::u16string* tail);
// UTF-16 as generalized UTF-8 (unpaired surrogates kept), and back.
std::string ToWtf8(std::u16string_view s);
std::u16string FromWtf8(std::string_view s);

}  // namespace qkplat
