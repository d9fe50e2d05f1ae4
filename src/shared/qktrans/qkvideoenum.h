// The video plug-ins of the machine: the transforms registered in the image-transform category
// and the objects of the non-shared libraries, classified by what they take as inputs, with the
// list cached in the host's settings.
#pragma once

#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkmetric.h"
#include "shared/qktrans/qkvideoobjmap.h"

// Kinds of a usable video plug-in.
#define QKVP_KIND_NONE 0u         // not usable (never listed)
#define QKVP_KIND_NOINPUT 1u      // in-place or generating
#define QKVP_KIND_FILTER 2u       // one input
#define QKVP_KIND_3 3u            // kind 3 of the plug-in's own record
#define QKVP_KIND_TRANSITION 5u   // two inputs
#define QKVP_KIND_SURFACE 11u     // a transform that is itself a surface
#define QKVP_KIND_12 12u          // kind 10 of the plug-in's own record

// One usable video plug-in: an item of the enumerated list and the form of each cached record.
struct tQKVIDEOPLUGIN {
  CLSID clsid;
  DWORD kind;        // QKVP_KIND_*
  DWORD inputs1;
  DWORD inputs2;
  DWORD value;       // from the plug-in's own record, else 0
  DOUBLE fvalue;     // from the plug-in's own record, else 0
  WCHAR name[260];   // NUL-terminated, at most 259 characters
  BYTE zero[8];
};
static_assert(sizeof(tQKVIDEOPLUGIN) == 568 && offsetof(tQKVIDEOPLUGIN, fvalue) == 32 &&
              offsetof(tQKVIDEOPLUGIN, name) == 40 && offsetof(tQKVIDEOPLUGIN, zero) == 560);

// The image-transform category.
QK_GUID(CATID_QkDXImageTransform, 0xC501EDBE, 0x9E70, 0x11D1, 0x90, 0x53, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);

// The list of usable plug-ins (tQKVIDEOPLUGIN items) in *list, from the settings' cache when
// neither the classes nor their files nor the flags changed and force is 0, else classified anew
// and cached. With flags non-zero, plug-ins without IQkVideoEffectInfo are not probed. 1 on
// success, 0 when the classification fails.
QK_API int QkVideoPlugin_SmartEnum(tQKLIST** list, HQKMETRIC settings, int force, int flags);
// Starts the non-shared mode with the libraries ("*.DLL") of the folder, whose enumeration entry
// points get the text and the two values; exclusive lists only their objects. A null folder ends
// the mode (S_OK). A failing start leaves the mode off.
QK_API HRESULT QkVideoPlugin_SetToNonSharedMode(LPCWSTR folder, HQKMETRIC settings, BOOL exclusive, LPCWSTR text,
                                                DWORD value1, DWORD value2);
