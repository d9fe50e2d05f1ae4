// The host's plain functions for video effects: rendering one frame of a filter, generator or
// transition over the program's bitmaps, describing and listing the plug-ins of the settings
// cache, lists of effect instances (filter cache records), and the keyframe states for automation.
//
// An image is passed as six arguments: its packed bitmap header, its pixels (null: they follow the
// header), its rectangle (null: the whole image), its stride (0: computed), its frame context
// (null: none) and its frame time (nano time of the effect's time line).
#pragma once

#include "base/qkapi.h"
#include "base/qklist.h"
#include "shared/qktrans/qkvideofx.h"

// The host's frame context: a record of doubles the host owns. Only the third (value[2]) and the
// fourth (value[3]) are read here.
struct tQKVIDEOFRAMECONTEXT {
  DOUBLE value[4];
};

// A generator that wants the frame's time: (progress, frame time, the frame context's third
// double or 1.0).
struct IQkVideoGeneratorTime : IUnknown {
  STDMETHOD(SetFrameTime)(DOUBLE progress, LONGLONG frameTime, DOUBLE contextValue) PURE;
};
QK_INTERFACE_ID(IQkVideoGeneratorTime, 0x56A26895, 0xDF48, 0x47D2, 0xB8, 0xC6, 0xDF, 0xE8, 0xD4, 0xE7, 0x1E, 0x46);

namespace qk {
// The render quality handed to an effect for the low four bits of a quality argument.
DOUBLE VideoQualityValue(DWORD quality);
// A keyframe time snapped to the frame grid of the rate (unchanged for a rate of 0).
LONGLONG VideoSnapToFrame(LONGLONG time, DOUBLE frameRate);
}  // namespace qk

#define QKVIDEO_IMAGE_ARGS(p)                                                                                   \
  BITMAPINFOHEADER *p##Header, void *p##Bits, const RECT *p##Rect, LONG p##Stride,                             \
      const tQKVIDEOFRAMECONTEXT *p##Context, LONGLONG p##Time

// A filter (the second image its input, or none with a null header), or a generator when the effect
// has no IDXEffect. The record's effect, keyframe target and keyframes are used; a null factory
// means one made for the call. Rectangles must lie inside their images (E_INVALIDARG).
QK_API HRESULT QkVideoPlugin_ApplyFilterAuto(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(in),
                                             tQKVIDEOFILTERCACHE* record, IDXTransformFactory* factory,
                                             DOUBLE progress, BOOL subPixel, LONGLONG keyframeOffset,
                                             LONGLONG length, DWORD quality);
// The same with the effect, its keyframe target (or null) and the two states and amount given by
// the caller; the factory is required.
QK_API HRESULT QkVideoPlugin_ApplyFilterAutoCookedEx(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(in),
                                                     IDXTransformFactory* factory, IDXTransform* effect,
                                                     IQkVideoKeyframeTarget* target, DWORD sizeA, const void* stateA,
                                                     DWORD sizeB, const void* stateB, DOUBLE amount, DOUBLE progress,
                                                     BOOL subPixel, DWORD unused, DWORD quality);
QK_API HRESULT QkVideoPlugin_ApplyFilterAutoCooked(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(in),
                                                   IDXTransformFactory* factory, IDXTransform* effect,
                                                   IQkVideoKeyframeTarget* target, DWORD sizeA, const void* stateA,
                                                   DWORD sizeB, const void* stateB, DOUBLE amount, DOUBLE progress,
                                                   BOOL subPixel, DWORD unused, DWORD quality);
// A transition from image A to image B into the output image. An output the surfaces can't use as
// it is gets a converted copy, written back into the output rectangle after a successful Execute.
QK_API HRESULT QkVideoPlugin_ApplyTransition(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(a), QKVIDEO_IMAGE_ARGS(b),
                                             tQKVIDEOFILTERCACHE* record, IDXTransformFactory* factory,
                                             DOUBLE progress, LONGLONG keyframeOffset, LONGLONG length,
                                             DWORD quality);
QK_API HRESULT QkVideoPlugin_ApplyTransitionCooked(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(a),
                                                   QKVIDEO_IMAGE_ARGS(b), IDXTransformFactory* factory,
                                                   IDXTransform* effect, IQkVideoKeyframeTarget* target, DWORD sizeA,
                                                   const void* stateA, DWORD sizeB, const void* stateB,
                                                   DOUBLE amount, DOUBLE progress, BOOL floatAllowed, DWORD quality);

// The object's QueryInterface; E_INVALIDARG for a null identifier or object.
QK_API HRESULT QkVideoPlugin_GetInterface(const IID* iid, void** out, IUnknown* object);
// Puts the text (at most byteCount bytes, up to its end) as the name of the plug-in's record in the
// settings cache's description section.
QK_API HRESULT QkVideoPlugin_SetDescription(LPCWSTR text, DWORD byteCount, const CLSID* clsid);
// The usable video plug-ins (tQKVIDEOPLUGIN items) from the settings cache, enumerated anew when
// stale; TRUE on success.
QK_API BOOL QkVideoPlugin_EnumeratePlugins(tQKLIST** list, int flags);
// A list of filter cache records (pointer items), and its end: every record un-initialised and
// freed.
QK_API HRESULT QkVideoPlugin_CreateCacheList(tQKLIST** list);
QK_API void QkVideoPlugin_DestroyCacheList(tQKLIST* list);
// Un-initialises, frees and removes the first record of the class; S_FALSE when there is none.
QK_API HRESULT QkVideoPlugin_DestroyCacheElem(tQKLIST* list, const CLSID* clsid);
// The two keyframe states (new moveable blocks, locked once: the caller unlocks and frees them) and
// the amount between them at time - offset, the keyframe times snapped to the frame grid of the rate
// (0: not snapped). S_OK without writing anything when the record has no keyframes.
QK_API HRESULT QkVideoPlugin_GetAutomationParamsAt(HGLOBAL* stateA, DWORD* sizeA, HGLOBAL* stateB, DWORD* sizeB,
                                                   DOUBLE* amount, tQKVIDEOFILTERCACHE* record, LONGLONG time,
                                                   LONGLONG offset, LONGLONG length, DOUBLE frameRate);
