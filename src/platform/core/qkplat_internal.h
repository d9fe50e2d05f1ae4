// Helpers shared inside the platform layer (its tests reach them through its static form): UTF
// conversions and the mapping of system-style paths to the host file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/qkext_core.h"
#include "platform/core/wintypes.h"

namespace qkplat QKPLAT_EXPORT {

// The one decoding step of UTF-8 in the layer: the code point of the sequence at s[*i], with *i
// moved past it; -1 for an invalid sequence (a stray or missing continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF, a sequence cut off by the end), *i unchanged.
int32_t DecodeUtf8(std::string_view s, size_t* i);
// Appends the UTF-16 code units of one code point (up to U+10FFFF).
void AppendUtf16(std::u16string& out, uint32_t c);
// UTF-16 <-> UTF-8. Unpaired surrogates become U+FFFD; invalid UTF-8 bytes become U+FFFD.
// Appends the UTF-8 bytes of one code point (up to U+10FFFF; surrogates as they are).
void AppendUtf8(std::string& out, uint32_t c);
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
inline std::string Utf16ToUtf8(LPCWSTR s) { return s ? Utf16ToUtf8(std::u16string_view(s)) : std::string(); }

// Windows-1252 byte -> UTF-16 code unit (the five undefined bytes map to themselves).
char16_t Cp1252ToUtf16(unsigned char b);

// A path in the system's syntax ('\' or '/' separators, optional drive prefix "C:") mapped
// to a host path: separators become '/', a drive prefix becomes the folder configured for
// that drive (QkPlat_SetDriveRoot, or the environment variable QK_DRIVE_<LETTER>; by default
// C: is "/" and any other drive is "/mnt/<letter>"). Relative paths stay relative.
std::string ToNativePath(std::u16string_view path);
inline std::string ToNativePath(LPCWSTR path) { return path ? ToNativePath(std::u16string_view(path)) : std::string(); }
// The reverse: a host path in system syntax ("C:\..." for paths under the C: root, else the
// path with '\' separators).
std::u16string FromNativePath(std::string_view native);

// The whole of a small file such as one under /proc; empty when it cannot be read.
std::string ReadSmallFile(const char* path);

// The identity of a process that neither its end nor the reuse of its id can fool: its id with its
// start time (clock ticks after boot). ProcessStartTime gives 0 for a process that has ended (a
// zombie not yet reaped included) or that cannot be seen; ProcessRunning is true while the process
// `pid` that started at `startTime` runs.
uint64_t ProcessStartTime(int32_t pid);
uint64_t CurrentProcessStartTime();
bool ProcessRunning(int32_t pid, uint64_t startTime);

}  // namespace qkplat


namespace qkplat {  // inside the layer only

// Copies `s` and its terminator into `buf` of `size` units; false (nothing copied) when it does
// not fit or `buf` is null.
bool CopyOutText(const std::u16string& s, LPWSTR buf, DWORD size);

// Writes UTF-8 text to the debug output, as OutputDebugString does, without allocating (for
// notes written on a device's period path).
void DebugOutputUtf8(const char* text, size_t length);

}  // namespace qkplat
