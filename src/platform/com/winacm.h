// The Audio Compression Manager's names of wave format tags and formats, answered from a built-in
// table of the well-known tags (there are no codec drivers: every driver handle is invalid).
// The entry points are also reachable as the system module "msacm32.dll".
#pragma once

#include "platform/core/wintypes.h"
#include "platform/core/winrecords.h"
#include "platform/sync/wintime.h"

QK_DECLARE_HANDLE(HACMDRIVER);
typedef HACMDRIVER* LPHACMDRIVER;

#ifndef MMSYSERR_NOERROR
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u
#endif
#define ACMERR_BASE 512u
#define ACMERR_NOTPOSSIBLE (ACMERR_BASE + 0u)

#define ACM_FORMATTAGDETAILSF_INDEX 0x00000000u
#define ACM_FORMATTAGDETAILSF_FORMATTAG 0x00000001u
#define ACM_FORMATTAGDETAILSF_LARGESTSIZE 0x00000002u
#define ACM_FORMATTAGDETAILSF_QUERYMASK 0x0000000Fu
#define ACM_FORMATDETAILSF_INDEX 0x00000000u
#define ACM_FORMATDETAILSF_FORMAT 0x00000001u
#define ACM_FORMATDETAILSF_QUERYMASK 0x0000000Fu

#define ACMDRIVERDETAILS_SUPPORTF_CODEC 0x00000001u
#define ACMDRIVERDETAILS_SUPPORTF_CONVERTER 0x00000002u
#define ACMDRIVERDETAILS_SUPPORTF_FILTER 0x00000004u

#define WAVE_FORMAT_IMA_ADPCM 0x0011
#define WAVE_FORMAT_GSM610 0x0031
#define WAVE_FORMAT_MPEG 0x0050
#define WAVE_FORMAT_MPEGLAYER3 0x0055

// Details of a format tag, found by its index in the table (ACM_FORMATTAGDETAILSF_INDEX) or by
// dwFormatTag (ACM_FORMATTAGDETAILSF_FORMATTAG): cbFormatSize (the smallest format record of the
// tag), fdwSupport, the English name in szFormatTag. cStandardFormats is 0: no standard formats
// are listed. An unknown tag gives ACMERR_NOTPOSSIBLE; cbStruct must cover the record
// (MMSYSERR_INVALPARAM); ACM_FORMATTAGDETAILSF_LARGESTSIZE is not supported.
QKPLAT_API MMRESULT acmFormatTagDetailsW(HACMDRIVER had, LPACMFORMATTAGDETAILSW paftd, DWORD fdwDetails);
// A one-line description of the format at pwfx (ACM_FORMATDETAILSF_FORMAT; its tag must equal
// dwFormatTag): "44.100 kHz, 16 Bit, Stereo", or with the bit rate for formats of no sample size
// ("22.050 kHz, 13 kBit/s, Mono"). A tag outside the table, or a PCM, float, A-law or mu-law
// record whose fields do not agree (block size, byte rate, sample size), gives ACMERR_NOTPOSSIBLE.
// Index queries find nothing (MMSYSERR_INVALPARAM).
QKPLAT_API MMRESULT acmFormatDetailsW(HACMDRIVER had, LPACMFORMATDETAILSW pafd, DWORD fdwDetails);
