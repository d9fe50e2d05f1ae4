// Sounds of the multimedia API. There is no sound device here: every request fails as the
// system does when no device can play it, and the last request is kept for the tests.
#pragma once

#include "platform/core/wintypes.h"

#define SND_SYNC 0x0000u
#define SND_ASYNC 0x0001u
#define SND_NODEFAULT 0x0002u
#define SND_MEMORY 0x0004u
#define SND_LOOP 0x0008u
#define SND_NOSTOP 0x0010u

// Plays a sound alias (a name of the system's sound scheme) or a WAV file. Returns FALSE: no
// device is present.
QKPLAT_API BOOL sndPlaySoundW(LPCWSTR pszSound, UINT fuSound);

// Test control: the name (cut to cchName, terminator included) and flags of the last
// sndPlaySoundW request; FALSE when there was none. A null sound name reads as "".
QKPLAT_API BOOL QkPlat_GetLastSoundRequest(LPWSTR name, int cchName, UINT* flags);
