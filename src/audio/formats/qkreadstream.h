// The stream interfaces of read files and the stream format record they fill: what an audio
// stream answers (length, block align, format, reads into a memory token's buffer). File readers
// implement them, and so does the mixer's render stream, which lets a mixdown be read like a file.
// The rules of the file I/O plug-in interfaces hold (shared/filemng/qkfioplugin.h).
#pragma once
#include <cstddef>

#include "audio/formats/qkwaveformat.h"
#include "base/qkapi.h"
#include "base/qkmemtoken.h"
#include "base/qkresult.h"

struct IQkReadFileClass;

// ---- stream format record -------------------------------------------------------------------------

// Kind of a stream of a read file.
enum QKFILESTREAMTYPE : DWORD {
  QKFILESTREAMTYPE_AUDIO = 1,
  QKFILESTREAMTYPE_VIDEO = 2,
  QKFILESTREAMTYPE_MIDI = 4,
  QKFILESTREAMTYPE_NOFORMAT = 8,  // a stream without a format record (the record is all zero)
};

// Field order of a video picture (QKINTERLACETYPE).
enum QKINTERLACETYPE : DWORD {
  QKINTERLACE_PROGRESSIVE = 0,
  QKINTERLACE_UPPERFIRST = 1,
  QKINTERLACE_LOWERFIRST = 2,
  QKINTERLACE_ONEFIELDHALF = 3,     // one field at half height
  QKINTERLACE_ONEFIELDDOUBLED = 4,  // one field, lines doubled
};

// Audio part of a stream format record; its fields are the plug-ins' own and are copied whole.
struct tQKAUDIOEXTENSION {
  BYTE data[32];
};
static_assert(sizeof(tQKAUDIOEXTENSION) == 32);

// Video part of a stream format record.
struct tQKVIDEOEXTENSION {
  DWORD dwSize;        // 64
  DWORD dwValue1;      // the plug-ins' own
  DWORD dwValue2;      // the plug-ins' own
  DWORD interlace;     // QKINTERLACETYPE
  double frameRate;    // frames per second; 0 for a still picture
  double pixelAspect;  // pixel aspect ratio
  double dValue;       // the plug-ins' own
  BYTE reserved[24];   // the plug-ins' own
};
static_assert(sizeof(tQKVIDEOEXTENSION) == 64);
static_assert(offsetof(tQKVIDEOEXTENSION, interlace) == 12 && offsetof(tQKVIDEOEXTENSION, frameRate) == 16 &&
              offsetof(tQKVIDEOEXTENSION, pixelAspect) == 24 && offsetof(tQKVIDEOEXTENSION, dValue) == 32 &&
              offsetof(tQKVIDEOEXTENSION, reserved) == 40);

#define QKFILESTREAMFORMATINFO_SIZE 184u
#define QKFILESTREAMFORMATINFO_MAXWAVEFORMAT 96u  // bytes of a stream's _qkwaveformat kept

// The format of one stream (little-endian, 184 bytes). A caller may announce a larger record in
// the size word; a filler then clears that many bytes and keeps the size.
struct _QKFILESTREAMFORMATINFOv2 {
  DWORD dwSize;        // the record's size; a filler writes the larger of the caller's and 184
  DWORD dwStreamType;  // QKFILESTREAMTYPE
  LONGLONG length;     // audio: sample frames; video: frames
  BYTE zero16[8];
  union {
    struct {
      tQKAUDIOEXTENSION extension;
      BYTE zero56[32];
    } audio;
    tQKVIDEOEXTENSION video;
  } ext;  // at 24
  union {
    BYTE waveFormat[QKFILESTREAMFORMATINFO_MAXWAVEFORMAT];  // audio: a _qkwaveformat, up to 96 bytes of it
    BITMAPINFOHEADER bitmap;                                 // video
  } format;  // at 88

  _qkwaveformat* WaveFormat() { return reinterpret_cast<_qkwaveformat*>(format.waveFormat); }
  const _qkwaveformat* WaveFormat() const { return reinterpret_cast<const _qkwaveformat*>(format.waveFormat); }
};
static_assert(sizeof(_QKFILESTREAMFORMATINFOv2) == QKFILESTREAMFORMATINFO_SIZE);
static_assert(offsetof(_QKFILESTREAMFORMATINFOv2, dwStreamType) == 4 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, length) == 8 && offsetof(_QKFILESTREAMFORMATINFOv2, zero16) == 16 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext) == 24 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext.audio.zero56) == 56 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext.video.interlace) == 36 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext.video.frameRate) == 40 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext.video.pixelAspect) == 48 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext.video.dValue) == 56 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, ext.video.reserved) == 64 &&
              offsetof(_QKFILESTREAMFORMATINFOv2, format) == 88);

// One stream of a read file; slots 3 to 10 are shared by the audio, video and text streams.
struct IQkReadStream : IUnknown {
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) PURE;           // 3
  STDMETHOD(Op4)(ULONG_PTR a) PURE;                               // 4
  STDMETHOD(Op5)(DWORD* value) PURE;                              // 5
  STDMETHOD(Op6)(DWORD* a, DWORD* b, DWORD* c) PURE;              // 6: each pointer may be null
  STDMETHOD(GetDuration)(LONGLONG* duration) PURE;                // 7: nano time
  STDMETHOD(Op8)(LONGLONG* value) PURE;                           // 8
  STDMETHOD(Op9)(DWORD a) PURE;                                   // 9
  STDMETHOD(Op10)() PURE;                                         // 10
};
QK_INTERFACE_ID(IQkReadStream, 0x60FD1C41, 0x7825, 0x11D3, 0xA4, 0x83, 0x00, 0x10, 0x5A, 0x24, 0xAA, 0x37);

struct IQkReadAudioStream : IQkReadStream {
  STDMETHOD(GetLength)(LONGLONG* length) PURE;                    // 11: sample frames; null allowed
  STDMETHOD(GetBlockAlign)(DWORD* blockAlign) PURE;               // 12
  STDMETHOD(GetFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) PURE;  // 13: size, type 1, length, format at 88
  STDMETHOD(GetFormatInfo2)(_QKFILESTREAMFORMATINFOv2* info) PURE;  // 14
  STDMETHOD(SetFormatInfo)(const _QKFILESTREAMFORMATINFOv2* info) PURE;  // 15: the output format wanted
  // 16: count sample frames from position into the buffer the token describes; done is set to 0
  // first, then to the frames read.
  STDMETHOD(Read)(LONGLONG position, _qkmemorytoken* buffer, DWORD count, DWORD* done) PURE;
  STDMETHOD(Op17)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 17
  STDMETHOD(Op18)(ULONG_PTR a) PURE;                              // 18
};
QK_INTERFACE_ID(IQkReadAudioStream, 0x6E362EA8, 0xF473, 0x4167, 0xB8, 0x5F, 0x07, 0x4E, 0xAB, 0x32, 0x90, 0xCE);
