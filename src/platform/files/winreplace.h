// Replacing a whole file atomically, and locks beside files: used by every writer that rewrites a
// file (registry files, profile files, XML documents ...).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/wintypes.h"

namespace qkplat QKPLAT_EXPORT {

// The file that a write to the host path `path` changes: `path` with every symbolic link followed
// (relative links from their own folder), so that a link stays a link. The final target need not
// exist. Empty (errno ELOOP) for a loop of links.
std::string ResolveLinks(const std::string& path);

// Writes `data` to a temporary file beside the target of `path` (ResolveLinks), flushes it to disk
// and renames it over the target, so that a reader sees either the old or the new file whole.
// - An existing file keeps its permission bits; a new one gets `newMode` (-1: 0666 less the umask).
// - A read-only file (no write permission bit, or not writable by this process) is not replaced:
//   EACCES. A folder or another kind of file gives EISDIR or EINVAL.
// - Temporary files are named "<target>.~qk<pid>.<start>.<n>" after the writer's process identity;
//   those of writers that no longer run (killed in the middle of a write) are removed at the next
//   write beside the same target.
// With `keepFd` the new file stays open for reading there. Returns 0 or an errno value.
int ReplaceFileAtomically(const std::string& path, std::string_view data, int newMode = -1, int* keepFd = nullptr);

// Takes an exclusive lock (flock) of the lock file `lockPath` (made when missing, mode 0600 less
// the umask), waiting up to timeoutMs for other holders: the open descriptor, or -1 with errno set
// (EWOULDBLOCK when the wait ran out). Takers are served in the order they came, across threads
// and processes, so one that waits is not passed over by others that keep taking the lock again.
// Release it with UnlockFileExclusive (closing the descriptor also releases it, but the next
// taker then only notices within a few tens of milliseconds).
int LockFileExclusive(const std::string& lockPath, int timeoutMs);
void UnlockFileExclusive(int fd);

}  // namespace qkplat
