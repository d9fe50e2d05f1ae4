// The wave driver's settings: the "Audio Hardware" section of the class and its devices, and the
// property pages that edit them (the wave page of a wave class, the surround page of the surround
// mapper's device). The pages are dialogs of memory templates in the window system's dialog
// manager; the trackbars are the common controls' (TRACKBAR_CLASSW).
#pragma once

#include <string>

#include "engine/devices/qkwavedev.h"

// A device's display name as one key of the settings path: a '\' would open a deeper key (and
// let one name reach another device's section), so it is written "%5C", and '%' is written "%25".
// Other names stay as they are.
std::u16string WaveSettingsKeyName(LPCWSTR name);

// The object behind a wave class or a surround device, asked for by the pages through
// QueryInterface (no reference count of its own: the answer is AddRef'ed like any other).
QK_GUID(IID_IQkWaveClassObject, 0x5B0E1D2A, 0x6C7F, 0x4E39, 0x9A, 0x51, 0x2D, 0x8B, 0x03, 0x6E, 0x71, 0xC4);
QK_GUID(IID_IQkWaveSurroundObject, 0x5B0E1D2B, 0x6C7F, 0x4E39, 0x9A, 0x51, 0x2D, 0x8B, 0x03, 0x6E, 0x71, 0xC4);

// Makes a page (the surround page when `surround`) and answers its QueryInterface: IUnknown and
// IPropertyPage only (E_NOINTERFACE with a null result otherwise); E_OUTOFMEMORY when it cannot
// be made.
HRESULT CreateWaveDriverPage(bool surround, REFIID riid, void** page);

// Control ids of the pages.
enum : int {
  kWavePageDialog = 1000,
  kSurroundPageDialog = 9,
  kIdDevicesLabel = 1001,
  kIdDeviceList = 1134,
  kIdInterpolate = 1099,
  kIdBiasLabel = 1000,
  kIdBias = 1077,
  kIdBiasValue = 1176,
  kIdKeepPreroll = 1163,
  kIdSeparator = 1684,
  kIdBuffersLabel = 1002,
  kIdBuffers = 1078,
  kIdBuffersValue = 1177,
  kIdBufferSizeLabel = 1004,
  kIdBufferSize = 1009,
  kIdPriorityLabel = 1003,
  kIdPriority = 1007,
  kIdMultiPass = 1008,
  kIdMapThroughLabel = 1001,
  kIdMapThrough = 1003,
  kIdSurroundMode = 1006,
  kIdAllSpeakers = 1005,
};
