// The video device layer the transport drives: the class registry (IVideoClasses) with one video
// class, whose three window outputs forward every transport operation to the renderer the host
// attached, and whose capture inputs (one per video capture device, at most 20) keep their state
// and report a cue to their callback.
//
// Operations stand at their table positions; positions without a name are ReservedN.
#pragma once

#include "engine/devices/qkwavedev.h"
#include "engine/transport/qkvideoif.h"

// The registry: IUnknown or IVideoClasses (else E_NOINTERFACE); no aggregation (the outer object
// is not used).
HRESULT CVideoClasses_CreateInstance(IUnknown* outer, REFIID riid, void** out);

constexpr UINT kVideoOutputs = 3;
constexpr UINT kVideoInputsMax = 20;
