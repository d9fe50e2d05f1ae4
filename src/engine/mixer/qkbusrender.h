// What the bus render paths need of the mixer beside its state words: the host's render messages,
// the send-mix and mono-fold callbacks, the count-in length and the metronome gains. The mixer
// keeps one such record (CQKMixer::RenderHooks); the host attachment fills it.
//
// The render state word of a bus (CQKBaseMixerIn::RenderState) carries what the render paths
// and the bus's transport steps tell each other; it is separate from the bus flags.
#pragma once

#include "engine/mixer/qkmixerdefs.h"

struct IQKMixer;
struct IQKMixerIn;

#define QKRS_STARTED 0xCu           // bits 2 and 3: started (run start, monitor start)
#define QKRS_CUED 0xF0u             // bits 4 to 7: cued or playing
#define QKRS_OUTPUT_OFF 0x2000u     // output off: the host is told the output is silenced
#define QKRS_METRONOME 0x800000u    // the metronome click is mixed into this bus
#define QKRS_GRAPH_ACTIVE 0x1000000u
#define QKRS_GRAPH_DELAYED 0x4000000u
#define QKRS_REVERSE 0x20000000u
#define QKRS_VARISPEED 0x40000000u  // set by the render when the rate is not 1.0

// Mixer run-state bits the render paths set or read.
#define QKRUN_DELIVERED 0x1000000u  // a host answered -5
#define QKRUN_CATCH_UP 0x400000u    // graph catch-up with silence
#define QKRUN_MONO_MASTER 0x800000u
// Mixer options the render paths read.
#define QKOPT_METRONOME 0x100u
#define QKOPT_COUNT_IN 0x200u

// The host's answers to render messages besides frame counts.
#define QKRENDER_NO_AUDIO (-2)
#define QKRENDER_STOP (-3)
#define QKRENDER_DELIVERED (-5)

// A render message to the host: (context, bus, message, bus format, buffer, position, frames,
// rate, flags, channel mask, device time record) -> frames, or one of the answers above. The
// message is the one the bus kind turns it into (25 becomes 26, 28, 29 or 32 ...).
typedef LONG (*QkRenderHostProc)(void* context, IQKMixerIn* bus, DWORD message, const WAVEFORMATEX* format,
                                 void* buffer, LONGLONG position, DWORD frames, double rate, DWORD flags,
                                 DWORD channelMask, tQKDEVTIMEINFO* deviceTime);
// The send-mix callback: (mixer, context, receiving bus, sending bus, receiver format, destination,
// sender format, send buffer, frames, position, flags, scratch, scratch frames) -> -3 stops.
typedef LONG (*QkSendMixProc)(IQKMixer* mixer, ULONGLONG context, IQKMixerIn* receiver, IQKMixerIn* sender,
                              const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                              DWORD frames, LONGLONG position, DWORD flags, void* scratch, DWORD scratchFrames);

// The instrument of a synth bus: (context, bus, buffer, position, frames, count-in length,
// instrument flags, device time record) -> frames, or -2, -3, -5.
typedef LONG (*QkInstrumentRenderProc)(void* context, IQKMixerIn* bus, void* buffer, LONGLONG position, DWORD frames,
                                       DWORD countIn, DWORD instrumentFlags, tQKDEVTIMEINFO* deviceTime);

struct tQKRENDERHOOKS {
  QkInstrumentRenderProc instrument = nullptr;
  void* instrumentContext = nullptr;
  QkRenderHostProc host = nullptr;
  void* hostContext = nullptr;
  QkSendMixProc sendMix = nullptr;
  ULONGLONG sendMixContext = 0;
  QkMixBusCallback monoFold = nullptr;  // the mono-fold callback (mixer, context, ...)
  ULONGLONG monoFoldContext = 0;
  DWORD countInLength = 0;              // frames
  double metronomeGains[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// The message a bus of this kind sends for a base message (25, 30, 37, 38, 41, 42).
inline DWORD QkRenderMessage(EBUSTYPE kind, DWORD message) {
  if (message == 25) {
    switch (kind) {
      case BUSTYPE_HARDWARE: return 26;
      case BUSTYPE_FX: return 28;
      case BUSTYPE_PREVIEW: return 29;
      case BUSTYPE_SYNTH: return 32;
      default: return 25;
    }
  }
  if (kind == BUSTYPE_FX && (message == 30 || message == 37 || message == 38 || message == 41 || message == 42))
    return message == 30 ? 31 : message + 2;
  return message;
}
