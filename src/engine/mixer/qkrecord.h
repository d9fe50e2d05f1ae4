// The records of the recording side of the engine: what a record port hands its recording client,
// what a bus keeps of recorded audio (its client buffer, its pre-roll, the ports it monitors) and
// what a port keeps to deliver and monitor (client busses, render buffers, monitor rings).
//
// Threads: a port's delivery runs on its record device's thread, the busses' renders on the
// playback devices' threads. The monitor rings are the only data both write: each ring has one
// writer (the record thread) and one reader (a render), which meet only in the atomic fill count.
// Client lists, monitor-source lists and buffers change on control threads while the devices
// are stopped, or through the mixer's pending list (CQKMixer::AddPendingRelease).
#pragma once

#include <atomic>

#include "base/qklist.h"
#include "engine/mixer/qkmixerif.h"

struct IQKMixer;
struct IQKMixerIn;
struct IQKMixerOut;

// The record handed to the recording client's callback: a bus's client record and a port's chunk
// descriptor share this layout (the owner is the bus or the port; index and kind are the bus's
// host index and kind, or the port's values C and A).
struct tQKRECORDCLIENT {
  DWORD cbSize;  // 0: 104 in a port's descriptor
  DWORD dwReserved4;
  IQKMixer* pMixer;  // 8: written before every callback
  ULONGLONG ullReserved16;
  void* pOwner;      // 24: the bus (IQKMixerIn) or the port (IQKMixerOut)
  LONG lIndex;       // 32
  LONG lKind;        // 36
  DWORD dwReserved40;
  WAVEFORMATEX wfx;  // 44: 16-byte head and extra-size word
  WORD wReserved62;
  LONGLONG llPosition;  // 64: position of the delivered frames
  DWORD dwFrames;       // 72: frames delivered
  DWORD dwReserved76;
  BYTE* pBuffer;     // 80: 16-byte aligned
  void* pAlloc;      // 88: its allocation
  DWORD dwCapacity;  // 96: frames
  DWORD dwReserved100;
};
static_assert(sizeof(tQKRECORDCLIENT) == 104);
static_assert(offsetof(tQKRECORDCLIENT, pMixer) == 8 && offsetof(tQKRECORDCLIENT, pOwner) == 24 &&
              offsetof(tQKRECORDCLIENT, lIndex) == 32 && offsetof(tQKRECORDCLIENT, lKind) == 36 &&
              offsetof(tQKRECORDCLIENT, wfx) == 44 && offsetof(tQKRECORDCLIENT, llPosition) == 64 &&
              offsetof(tQKRECORDCLIENT, dwFrames) == 72 && offsetof(tQKRECORDCLIENT, pBuffer) == 80 &&
              offsetof(tQKRECORDCLIENT, pAlloc) == 88 && offsetof(tQKRECORDCLIENT, dwCapacity) == 96);

// Recorded audio waiting for an input bus's render (bus format).
struct tQKPREROLL {
  DWORD capacity;    // frames
  DWORD pending;     // frames not taken yet
  DWORD readOffset;  // frames
  DWORD active;
  void* alloc;
  BYTE* data;  // 16-byte aligned
};

// A record port a bus mixes into its renders (24 bytes): attach count, port, channel mask.
struct tQKMONITORSOURCE {
  LONG count;
  DWORD reserved;
  IQKMixerOut* port;  // not counted: the port detaches before it goes
  DWORD mask;         // 0: the bus's front pair
  DWORD reserved2;
};
static_assert(sizeof(tQKMONITORSOURCE) == 24);

// What a bus keeps of recording.
struct tQKBUSRECORD {
  tQKRECORDCLIENT client{};
  tQKPREROLL preroll{};
  tQKLIST* monitorSources = nullptr;  // tQKMONITORSOURCE items
};

// A monitor ring of a port (48 bytes): frames of the recorded-data format for one bus (or, as
// the port's main ring, for every bus without one of its own). One writer, one reader: the
// writer moves the write index and adds to fill, the reader moves the read index and takes from
// fill. A full ring drops the newest frames and counts them.
struct tQKMONITORRING {
  IQKMixerIn* bus;  // counted; null for the main ring
  DWORD mask;       // the port channels routed to the bus
  DWORD reserved;
  BYTE* data;
  DWORD capacity;  // frames
  std::atomic<DWORD> fill;
  DWORD read;
  DWORD write;
  DWORD dropped;  // frames a full ring could not take
  DWORD reserved2;
};
static_assert(sizeof(tQKMONITORRING) == 48);

// What a port keeps to deliver recorded audio and feed monitoring.
struct tQKPORTRECORD {
  tQKLIST* clientBusses = nullptr;  // IQKMixerIn pointers, not counted, no duplicates
  // The double buffer: render half and scratch half of `frames` frames each.
  void* doubleRaw = nullptr;
  BYTE* render = nullptr;
  BYTE* scratch = nullptr;
  DWORD frames = 0;
  WAVEFORMATEX recordFormat{};  // what the device records
  WAVEFORMATEX renderFormat{};  // what the client busses render into
  QkPortRecordCallback direct = nullptr;
  QkPortChunkCallback chunk = nullptr;
  ULONGLONG context = 0;
  tQKRECORDCLIENT client{};  // the chunk descriptor: position, frames, chunk buffer (client format)
  LONGLONG position = 0;     // where the next recorded frame belongs
  DWORD offsetApplied = 0;
  DWORD offsetMagnitude = 0;
  DWORD blockSize = 0;       // frames per delivered chunk
  DWORD monitorMode = 0;     // 1: the rings are fed
  tQKMONITORRING mainRing{};
  tQKLIST* rings = nullptr;  // tQKMONITORRING items, one per bus fed
  // The record ring (device format): twice the device latency; the whole-buffer delivery writes
  // each buffer into it at the record position. The chunk buffer behind client.pBuffer is
  // client.pAlloc.
  void* ringRaw = nullptr;
  DWORD ringFrames = 0;
  DWORD latencyFrames = 0;
};
