// System sounds: PlaySoundW, sndPlaySoundW and MessageBeep (the one definition of MessageBeep in
// the layer; the window system uses this one).
//
// A sound is a WAV file, named directly or through an alias of the registry's sound scheme: the
// default value of HKEY_CURRENT_USER\AppEvents\Schemes\Apps\.Default\<alias>\.Current holds its
// file (REG_SZ or REG_EXPAND_SZ; an empty value is an alias that plays nothing). A sound that
// cannot be found or played falls back to the alias "SystemDefault" unless SND_NODEFAULT is given.
// It plays on the wave mapper (the first output that accepts its format), holding that device
// until it ends or is stopped: an exclusive device is free again once PlaySoundW(NULL, NULL, 0)
// (or the next sound) has stopped it. One sound plays at a time.
#pragma once

#include "platform/core/wintypes.h"

#define SND_SYNC 0x0000u
#define SND_ASYNC 0x0001u
#define SND_NODEFAULT 0x0002u
#define SND_MEMORY 0x0004u
#define SND_LOOP 0x0008u
#define SND_NOSTOP 0x0010u
#define SND_PURGE 0x0040u
#define SND_APPLICATION 0x0080u
#define SND_NOWAIT 0x00002000u
#define SND_ALIAS 0x00010000u
#define SND_ALIAS_ID 0x00110000u
#define SND_FILENAME 0x00020000u
#define SND_RESOURCE 0x00040004u

// Plays a sound: with SND_ALIAS an alias, with SND_FILENAME a file, with neither an alias when
// the scheme has one of that name, else a file. SND_ASYNC returns at once (SND_LOOP, only with
// SND_ASYNC, repeats the sound until it is stopped); otherwise the call returns when the sound has
// ended. SND_NOSTOP fails while a sound plays. A null sound (or SND_PURGE) stops the sound that
// plays and returns TRUE. FALSE when nothing could be played, and for sounds from memory,
// resources or predefined alias ids, which are not supported.
QKPLAT_API BOOL PlaySoundW(LPCWSTR pszSound, HMODULE hmod, DWORD fdwSound);
// PlaySoundW(pszSound, NULL, fuSound) for the flags SND_ASYNC, SND_NODEFAULT, SND_LOOP and SND_NOSTOP.
QKPLAT_API BOOL sndPlaySoundW(LPCWSTR pszSound, UINT fuSound);
// Plays the sound of a message box type asynchronously: 0 "SystemDefault", 0x10 "SystemHand", 0x20
// "SystemQuestion", 0x30 "SystemExclamation", 0x40 "SystemAsterisk" (any other type
// "SystemDefault"); 0xFFFFFFFF is a simple beep that plays nothing here. Every call is counted
// (QkPlat_GetMessageBeepCount). TRUE.
QKPLAT_API BOOL MessageBeep(UINT uType);

// Test controls.
// The name (cut to cchName, terminator included) and flags of the last sndPlaySoundW request;
// FALSE when there was none. A null sound name reads as "".
QKPLAT_API BOOL QkPlat_GetLastSoundRequest(LPWSTR name, int cchName, UINT* flags);
// The number of MessageBeep calls in the process so far, and in *lastType (when non-null) the type
// of the last one.
QKPLAT_API UINT QkPlat_GetMessageBeepCount(UINT* lastType);
