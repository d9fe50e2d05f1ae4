// Further metadata interfaces of a reader's IQkReadMeta: the loop information of a loop clip
// (its loop record, stretch record and stretch list) and the media-manager tags of a file.
#pragma once
#include "base/qkstream.h"

// The loop record (24 bytes, the layout of a loop clip's loop chunk).
#define QKLOOP_ONESHOT 0x01u      // plays once
#define QKLOOP_ROOTNOTE 0x02u     // wRootNote is valid
#define QKLOOP_STRETCH 0x04u      // stretched to the tempo
#define QKLOOP_DISKBASED 0x08u
#define QKLOOP_BEATMAPPED 0x10u
struct tQKLOOPRECORD {
  DWORD dwFlags;    // QKLOOP_*
  WORD wRootNote;   // MIDI note
  WORD wReserved1;
  float fReserved2;
  DWORD dwBeats;
  WORD wMeterDenominator;
  WORD wMeterNumerator;
  float fTempo;     // beats per minute
};
static_assert(sizeof(tQKLOOPRECORD) == 24);

// The stretch record's room (its fields belong to the loop readers).
#define QKLOOP_STRETCHRECORD_SIZE 64u

// {F0345341-BAF2-11D4-B26A-00A0D2188387}
struct IQkLoopInfo : IUnknown {
  // S_OK (another success code than S_FALSE) with the record filled when the file has one.
  STDMETHOD(GetLoopRecord)(tQKLOOPRECORD* record) PURE;       // 3
  STDMETHOD(GetStretchRecord)(BYTE* record, DWORD size) PURE;  // 4: QKLOOP_STRETCHRECORD_SIZE bytes
  // A stream with the stretch list: a list header (three u32, the third the item count) and items.
  STDMETHOD(GetStretchList)(IStream** stream) PURE;            // 5
};
QK_INTERFACE_ID(IQkLoopInfo, 0xF0345341, 0xBAF2, 0x11D4, 0xB2, 0x6A, 0x00, 0xA0, 0xD2, 0x18, 0x83, 0x87);

// The media-manager record: version, a value of the manager's own, count of tags.
struct tQKMEDIAMANAGERINFO {
  DWORD dwVersion;
  DWORD dwValue;
  DWORD dwCount;
};
static_assert(sizeof(tQKMEDIAMANAGERINFO) == 12);

// {50FEB89B-8026-4FCC-A2CC-855BCF8FF74F}
struct IQkMediaManagerInfo : IUnknown {
  STDMETHOD(Op3)() PURE;                                       // 3: the manager's own
  // A success code other than S_FALSE when the file carries media-manager tags.
  STDMETHOD(GetInfo)(tQKMEDIAMANAGERINFO* info) PURE;          // 4
};
QK_INTERFACE_ID(IQkMediaManagerInfo, 0x50FEB89B, 0x8026, 0x4FCC, 0xA2, 0xCC, 0x85, 0x5B, 0xCF, 0x8F, 0xF7, 0x4F);
