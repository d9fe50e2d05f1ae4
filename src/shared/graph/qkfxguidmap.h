// Class ids of the two builds of the same effect: the stand-alone effect and the video editor's
// variant register different class ids, and a chain stored with one must still load with the other.
#pragma once
#include "base/qkapi.h"

// The video editor's class id of a stand-alone effect (tail rewrite applied to it): S_OK, or
// E_NOINTERFACE with the id unchanged. E_POINTER for a null id.
QK_API HRESULT QkGraph_MapFxGUID_OriginalToTarvoVideo(GUID* id);
// The stand-alone class id of a video-editor effect, found after the tail rewrite, so that the tails
// of other builds find their rows too; the first row wins where several share the id. S_OK, or
// E_NOINTERFACE with the id unchanged. E_POINTER for a null id.
QK_API HRESULT QkGraph_MapFxGUID_TarvoVideoToOriginal(GUID* id);
// The VST wrapper's own mapping of earlier VST class ids, arguments passed through unchanged;
// E_NOINTERFACE when the wrapper's list object is absent.
QK_API HRESULT QkGraph_MapFxGUID_FindVstMapping(CLSID* id, void* arg2, void* arg3);
// The same mapping in place; QK_E_NOTFOUND when the wrapper's list object is absent.
QK_API HRESULT QkPlugIn_MapVstClsid(CLSID* id);
