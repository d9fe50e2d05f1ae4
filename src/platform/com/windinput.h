// Joystick input records and the force-feedback effect interface. Declarations only: the layer
// makes no input devices; a host that reads a joystick hands the kernel's controls its joystick
// state and an effect object of its own, on which they call SetParameters.
//
// Interfaces list their operations in the documented slot order (see wincom.h).
#pragma once

#include "platform/com/winole.h"

// The joystick state in its first layout: six axes and two sliders (0 to 65535 here, 32768 the
// centre), four point-of-view hats (hundredths of a degree, 0xFFFFFFFF centred) and 32 buttons
// (bit 7: pressed).
struct DIJOYSTATE {
  LONG lX;
  LONG lY;
  LONG lZ;
  LONG lRx;
  LONG lRy;
  LONG lRz;
  LONG rglSlider[2];
  DWORD rgdwPOV[4];
  BYTE rgbButtons[32];
};
static_assert(sizeof(DIJOYSTATE) == 80);

// One axis of a condition effect (spring, damper ...): coefficients and saturations in 1/10000.
struct DICONDITION {
  LONG lOffset;
  LONG lPositiveCoefficient;
  LONG lNegativeCoefficient;
  DWORD dwPositiveSaturation;
  DWORD dwNegativeSaturation;
  LONG lDeadBand;
};
static_assert(sizeof(DICONDITION) == 24);

struct DIENVELOPE;  // opaque here
struct DIEFFESCAPE;

struct DIEFFECT {
  DWORD dwSize;  // sizeof(DIEFFECT)
  DWORD dwFlags;
  DWORD dwDuration;
  DWORD dwSamplePeriod;
  DWORD dwGain;
  DWORD dwTriggerButton;
  DWORD dwTriggerRepeatInterval;
  DWORD cAxes;
  DWORD* rgdwAxes;
  LONG* rglDirection;
  DIENVELOPE* lpEnvelope;
  DWORD cbTypeSpecificParams;
  void* lpvTypeSpecificParams;
  DWORD dwStartDelay;
};
static_assert(sizeof(DIEFFECT) == 80);
QK_CHECK_OFFSET(DIEFFECT, cbTypeSpecificParams, 56);
QK_CHECK_OFFSET(DIEFFECT, lpvTypeSpecificParams, 64);
typedef DIEFFECT* LPDIEFFECT;
typedef const DIEFFECT* LPCDIEFFECT;

#define DIEFF_OBJECTIDS 0x00000001u
#define DIEFF_OBJECTOFFSETS 0x00000002u
#define DIEFF_CARTESIAN 0x00000010u
#define DIEFF_POLAR 0x00000020u
#define DIEFF_SPHERICAL 0x00000040u

#define DIEP_DURATION 0x00000001u
#define DIEP_SAMPLEPERIOD 0x00000002u
#define DIEP_GAIN 0x00000004u
#define DIEP_TRIGGERBUTTON 0x00000008u
#define DIEP_TRIGGERREPEATINTERVAL 0x00000010u
#define DIEP_AXES 0x00000020u
#define DIEP_DIRECTION 0x00000040u
#define DIEP_ENVELOPE 0x00000080u
#define DIEP_TYPESPECIFICPARAMS 0x00000100u
#define DIEP_START 0x20000000u
#define DIEP_NORESTART 0x40000000u
#define DIEP_NODOWNLOAD 0x80000000u

struct IDirectInputEffect : IUnknown {
  STDMETHOD(Initialize)(HINSTANCE hinst, DWORD dwVersion, REFGUID rguid) PURE;
  STDMETHOD(GetEffectGuid)(GUID* pguid) PURE;
  STDMETHOD(GetParameters)(LPDIEFFECT peff, DWORD dwFlags) PURE;
  STDMETHOD(SetParameters)(LPCDIEFFECT peff, DWORD dwFlags) PURE;
  STDMETHOD(Start)(DWORD dwIterations, DWORD dwFlags) PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(GetEffectStatus)(DWORD* pdwFlags) PURE;
  STDMETHOD(Download)() PURE;
  STDMETHOD(Unload)() PURE;
  STDMETHOD(Escape)(DIEFFESCAPE* pesc) PURE;
};
QK_INTERFACE_ID(IDirectInputEffect, 0xE7E1F7C0, 0x88D2, 0x11D0, 0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35);
