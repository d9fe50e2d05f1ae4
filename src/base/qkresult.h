// Result codes of the library that several subsystems return. The library's own failure codes
// run from 0x8004E000 to 0x8004E18A, its informational success codes from 0x0004E000 to
// 0x0004E019.
#pragma once
#include "platform/qkwin.h"

// Returns the failure code of an HRESULT expression from the calling function; goes on when it
// succeeds.
#define QK_TRY(expr)             \
  do {                           \
    const HRESULT hr_ = (expr);  \
    if (FAILED(hr_)) return hr_; \
  } while (0)

#define QK_E_UNSUPPORTEDMEDIATYPE ((HRESULT)0x8004E000u)
#define QK_E_FILECREATE ((HRESULT)0x8004E006u)
#define QK_E_FILEOPEN ((HRESULT)0x8004E007u)
#define QK_E_FILEREAD ((HRESULT)0x8004E008u)
#define QK_E_FILEWRITE ((HRESULT)0x8004E009u)
#define QK_E_NOTFOUND ((HRESULT)0x8004E00Au)
#define QK_E_BADFORMAT ((HRESULT)0x8004E00Bu)
#define QK_E_CANCELLED ((HRESULT)0x8004E00Cu)
#define QK_E_BADFILENAME ((HRESULT)0x8004E00Du)
#define QK_E_RESOURCEMISSING ((HRESULT)0x8004E00Eu)
#define QK_E_UNSUPPORTEDFORMAT ((HRESULT)0x8004E016u)
#define QK_E_INITFAILED ((HRESULT)0x8004E01Bu)
#define QK_E_UNSUPPORTEDVERSION ((HRESULT)0x8004E01Cu)
#define QK_E_TIMEOUT ((HRESULT)0x8004E02Cu)
#define QK_E_FILEEXISTS ((HRESULT)0x8004E032u)
#define QK_E_OWNFORMAT ((HRESULT)0x8004E033u)
#define QK_E_STREAMOPEN ((HRESULT)0x8004E036u)
#define QK_E_STREAMREAD ((HRESULT)0x8004E038u)
#define QK_E_MAXFILESIZE ((HRESULT)0x8004E03Au)
#define QK_E_BUFFERTOOSMALL ((HRESULT)0x8004E03Cu)
#define QK_E_BADPROJECTLINK ((HRESULT)0x8004E05Du)
#define QK_E_NORIFFHEADER ((HRESULT)0x8004E080u)
#define QK_E_NOLISTHEADER ((HRESULT)0x8004E081u)
#define QK_E_ZEROLENGTHCHUNK ((HRESULT)0x8004E082u)
#define QK_E_UNSUPPORTEDFILE ((HRESULT)0x8004E083u)
#define QK_E_MIXEROVERRUN ((HRESULT)0x8004E0A2u)
#define QK_E_DUPLICATE ((HRESULT)0x8004E0A9u)
#define QK_E_TSREGISTER ((HRESULT)0x8004E08Au)
#define QK_E_NOASPI ((HRESULT)0x8004E0D4u)
