// Render templates: the flat record that tells a renderer plug-in how to write a media file, its
// older version-1 form, and the operations that make, copy, assign, compare, hash, describe as
// numbers and release templates; the template files and the template list stream; the template
// caches; the format description texts.
//
// A template is one block of the C runtime heap (calloc/free) with no pointers inside: the same
// bytes are a ".qkt2" file, an item of a list stream, and what memcmp compares. Every reader of
// a record from outside (files, streams) checks its layout before the record is handed on, so
// that the sizes inside a record handed out by this family always lie within its Size.
#pragma once
#include <cstddef>

#include "audio/formats/qkwaveformat.h"
#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkresult.h"
#include "shared/filemng/qkfioplugin.h"

struct IQkFileIOManager;
struct IQkFileIOMgrForApp;

#ifndef QK_E_NOTEMPLATE
#define QK_E_NOTEMPLATE ((HRESULT)0x8004E0A5u)  // "No template was specified."
#endif
#ifndef QK_E_BADTEMPLATE
#define QK_E_BADTEMPLATE ((HRESULT)0x8004E0AFu)  // "The template is invalid."
#endif
#ifndef QK_E_READONLY
#define QK_E_READONLY ((HRESULT)0x8004E16Du)
#endif
// A list stream without a list, or a relative seek past its end.
#define QKFIO_E_LISTSTREAM ((HRESULT)0x800A0026u)

#define QKTEMPLATE_VERSION2 0x02000000u
#define QKTEMPLATE_VERSION1 0x01000000u
#define QKTEMPLATE_MAJORMASK 0xFF000000u
#define QKTEMPLATE_FIXEDSIZE 536u
#define QKTEMPLATE_MINSIZE 540u
#define QKTEMPLATE_SECTIONSIZE 200u
// The largest record a stream, a list stream or a template file may hold.
#define QKTEMPLATE_MAXSIZE 0x02000000u

// Sections of a template (the sections arguments).
#define QKTEMPLATE_AUDIO 0x1u
#define QKTEMPLATE_VIDEO 0x2u

// StreamFlags.
#define QKTEMPLATE_SF_ELEMENTARY 0x1u
#define QKTEMPLATE_SF_TRANSPORT 0x2u
#define QKTEMPLATE_SF_NOINTERLEAVE 0x4u
#define QKTEMPLATE_SF_MULTIFILE 0x10u
#define QKTEMPLATE_SF_EXTMETA 0x20u
#define QKTEMPLATE_SF_NOEXTMETA 0x40u
#define QKTEMPLATE_SF_MUI 0x1000u
// AudioFlags / VideoFlags.
#define QKTEMPLATE_AF_VBR 0x20u
#define QKTEMPLATE_VF_PULLDOWN 0x1u
#define QKTEMPLATE_VF_PULLDOWN2332 0x2u
#define QKTEMPLATE_VF_BYTERATE 0x10u
#define QKTEMPLATE_VF_VBR 0x20u
// A stream count that stands for multistream audio or video.
#define QKTEMPLATE_MULTISTREAM 0xFFFFFF00u

// The render template, version 2 (little-endian; 536 bytes of fixed part, then cbExtra bytes of
// renderer data padded to 4 bytes, then TextChars UTF-16 units: the name, a zero, the notes, a
// zero). Size = 536 + align4(cbExtra) + 2 x TextChars.
struct tagQKTEMPLATExV2 {
  DWORD Size;
  DWORD Version;  // 0x02000000; an uplifted version-1 record keeps the old low 24 bits
  DWORD Reserved08;
  DWORD Id;  // the renderer's preset number
  BYTE Reserved16[8];
  GUID Owner;  // the renderer whose data the data block holds
  GUID Guid;   // identity of the template
  // audio section (56)
  DWORD AudioSize;     // 200 when in use, else 0
  DWORD AudioStreams;  // 0: no audio; QKTEMPLATE_MULTISTREAM
  BYTE Reserved64[8];
  BYTE AudioFormat[40];  // _qkwaveformat of the uncompressed audio
  tQKAUDIOEXTENSION AudioExtension;
  BYTE AudioCodecFormat[96];  // _qkwaveformat of the compressed audio; zero when uncompressed
  DWORD AudioFlags;
  BYTE Reserved244[4];
  ULONGLONG Reserved248;
  // video section (256)
  DWORD VideoSize;
  DWORD VideoStreams;
  BITMAPINFOHEADER VideoFormat;  // uncompressed frames
  tQKVIDEOEXTENSION VideoExtension;
  BITMAPINFOHEADER VideoCodecFormat;  // compressed frames (compression 0: uncompressed)
  BYTE Reserved408[16];
  DWORD VideoFlags;
  BYTE Reserved428[4];
  DWORD Reserved432;
  BYTE Reserved436[4];
  LONGLONG VideoByteRate;
  ULONGLONG Reserved448;
  // (456)
  DWORD StreamFlags;
  BYTE Reserved460[12];
  BYTE Reserved472[16];
  BYTE Reserved488[32];
  double Reserved520;
  DWORD TextChars;
  DWORD cbExtra;

  _qkwaveformat* AudioFmt() { return reinterpret_cast<_qkwaveformat*>(AudioFormat); }
  const _qkwaveformat* AudioFmt() const { return reinterpret_cast<const _qkwaveformat*>(AudioFormat); }
  _qkwaveformat* AudioCodecFmt() { return reinterpret_cast<_qkwaveformat*>(AudioCodecFormat); }
  const _qkwaveformat* AudioCodecFmt() const { return reinterpret_cast<const _qkwaveformat*>(AudioCodecFormat); }
  BYTE* Data() { return reinterpret_cast<BYTE*>(this) + QKTEMPLATE_FIXEDSIZE; }
  const BYTE* Data() const { return reinterpret_cast<const BYTE*>(this) + QKTEMPLATE_FIXEDSIZE; }
};
typedef tagQKTEMPLATExV2 QKTEMPLATExV2;
static_assert(sizeof(tagQKTEMPLATExV2) == QKTEMPLATE_FIXEDSIZE);
static_assert(offsetof(tagQKTEMPLATExV2, Owner) == 24 && offsetof(tagQKTEMPLATExV2, Guid) == 40 &&
              offsetof(tagQKTEMPLATExV2, AudioSize) == 56 && offsetof(tagQKTEMPLATExV2, AudioFormat) == 72 &&
              offsetof(tagQKTEMPLATExV2, AudioExtension) == 112 &&
              offsetof(tagQKTEMPLATExV2, AudioCodecFormat) == 144 && offsetof(tagQKTEMPLATExV2, AudioFlags) == 240 &&
              offsetof(tagQKTEMPLATExV2, Reserved248) == 248 && offsetof(tagQKTEMPLATExV2, VideoSize) == 256 &&
              offsetof(tagQKTEMPLATExV2, VideoFormat) == 264 && offsetof(tagQKTEMPLATExV2, VideoExtension) == 304 &&
              offsetof(tagQKTEMPLATExV2, VideoCodecFormat) == 368 && offsetof(tagQKTEMPLATExV2, VideoFlags) == 424 &&
              offsetof(tagQKTEMPLATExV2, Reserved432) == 432 && offsetof(tagQKTEMPLATExV2, VideoByteRate) == 440 &&
              offsetof(tagQKTEMPLATExV2, StreamFlags) == 456 && offsetof(tagQKTEMPLATExV2, Reserved472) == 472 &&
              offsetof(tagQKTEMPLATExV2, Reserved488) == 488 && offsetof(tagQKTEMPLATExV2, Reserved520) == 520 &&
              offsetof(tagQKTEMPLATExV2, TextChars) == 528 && offsetof(tagQKTEMPLATExV2, cbExtra) == 532);

// One value of a template (QkFio_GetTemplateInfo, IQkRenderFileClass::GetTemplateInfo).
enum QKFIO_TEMPLATE_INFO : DWORD {
  QKFIO_TI_AUDIOTAG = 1,         // u16
  QKFIO_TI_VIDEOCOMPRESSION = 2, // u32
  QKFIO_TI_AUDIOBITRATE = 3,     // u32 bits per second
  QKFIO_TI_VIDEOBITRATE = 4,     // i64 bits per second
  QKFIO_TI_AUDIOSTREAMS = 10,
  QKFIO_TI_VIDEOSTREAMS = 11,
  QKFIO_TI_SAMPLERATE = 12,
  QKFIO_TI_BITSPERSAMPLE = 13,   // u16
  QKFIO_TI_CHANNELS = 14,        // u16
  QKFIO_TI_CHANNELMASK = 15,
  QKFIO_TI_WIDTH = 16,
  QKFIO_TI_HEIGHT = 17,
  QKFIO_TI_FRAMERATE = 18,       // f64
  QKFIO_TI_PIXELASPECT = 19,     // f64
  QKFIO_TI_FRAMESIZE = 20,       // two i32
  QKFIO_TI_VIDEOEXTENSION = 21,  // 64 bytes
  QKFIO_TI_AUDIOEXTENSION = 22,  // 32 bytes
  QKFIO_TI_VALIDFORRENDERER = 23,  // answered by the renderer class
  QKFIO_TI_26 = 26,
};

// ---- the version-1 record (read from files only) ----------------------------------------------
struct QKTEMPLATEV1_AUDIO {
  WAVEFORMATEX format;  // the 18-byte header
  DWORD streams;
  DWORD codecSize;
  BYTE* codecFormat;  // codecSize bytes (malloc), or null
  BYTE extension[32];
  DWORD dataSize;
  BYTE* data;  // dataSize bytes (malloc), or null
};
struct QKTEMPLATEV1_VIDEO {
  DWORD formatSize;
  BYTE* format;  // formatSize bytes (malloc)
  DWORD streams;
  BYTE extension[64];
  DWORD codecSize;
  BYTE* codecFormat;  // codecSize bytes (malloc)
  DWORD codecStreams;       // not carried into version 2
  BYTE codecExtension[64];  // not carried into version 2
  DWORD dataSize;
  BYTE* data;
};
struct QK_API QKTEMPLATExV1 {
  // Frees both parts (and what they hold) and clears their pointers.
  void ReleaseParts();
  DWORD Size;
  DWORD Version;
  WCHAR Name[260];
  WCHAR Notes[260];
  QKTEMPLATEV1_AUDIO* Audio;  // the caller allocates both parts zero-filled; the reader releases
  QKTEMPLATEV1_VIDEO* Video;  // an absent part and clears its pointer
};

// Preset classification (QkFio_IsTemplateAPreset).
#define QKTEMPLATE_PRESET_NONE 0u
#define QKTEMPLATE_PRESET_SAMENAME 1u
#define QKTEMPLATE_PRESET_SAMEDATA 5u
#define QKTEMPLATE_PRESET_SAMEBYTES 7u
#define QKTEMPLATE_PRESET_ITSELF 255u

// QkFio_SetTemplate flags.
#define QKTEMPLATE_SET_COMPARE 0x10000u
#define QKTEMPLATE_SET_COPY 0x20000u

// ---- the record --------------------------------------------------------------------------------
QK_API HRESULT QkFio_MakeTemplate(tagQKTEMPLATExV2** io, DWORD version, const tagQKTEMPLATExV2* source, DWORD sections,
                                  DWORD extraBytes, LPCWSTR name, LPCWSTR notes);
QK_API HRESULT QkFio_CopyTemplate(tagQKTEMPLATExV2** out, const tagQKTEMPLATExV2* source);
QK_API HRESULT QkFio_SetTemplate(tagQKTEMPLATExV2*& target, const tagQKTEMPLATExV2* source, DWORD flags);
QK_API HRESULT QkFio_ReleaseTemplate(tagQKTEMPLATExV2* tmpl);
QK_API HRESULT QkFio_ReleaseTemplate(IQkFileIOMgrForApp* manager, tagQKTEMPLATExV2* tmpl);
QK_API HRESULT QkFio_ReleaseTemplate(IQkRenderFileClass* renderer, tagQKTEMPLATExV2* tmpl);
// Writes name and notes into the text area of a record whose TextChars and cbExtra are set; null
// notes (or notes inside the record's own text area) keep the record's notes.
QK_API HRESULT QkFio_SetTemplateTexts(tagQKTEMPLATExV2* tmpl, LPCWSTR name, LPCWSTR notes);
QK_API HRESULT QkFio_InitBasicAudioTemplate(tagQKTEMPLATExV2& out, const _qkwaveformat* format);
QK_API HRESULT QkFio_InitBasicTemplate(tagQKTEMPLATExV2& out, INT audioStreams, const _qkwaveformat* format,
                                       INT videoStreams, const BITMAPINFOHEADER* header, double frameRate,
                                       QKINTERLACETYPE interlace, double pixelAspect, double extra);
QK_API HRESULT QkFio_GetTemplateInfo(const tagQKTEMPLATExV2* tmpl, DWORD sections, void* buffer, DWORD bufferSize,
                                     QKFIO_TEMPLATE_INFO id);
QK_API HRESULT QkFio_GetTemplateBitrate(const tagQKTEMPLATExV2* tmpl, DWORD sections, LONGLONG* bits);
QK_API DWORD QkFio_GetTemplateDataCRC32(const tagQKTEMPLATExV2* tmpl, BOOL withTexts);
QK_API HRESULT QkFio_InitGUIDFromTemplateMD5DataHash(GUID* out, const tagQKTEMPLATExV2* tmpl, BOOL withTexts);
QK_API BOOL QkFio_IsUpliftedV1Template(const tagQKTEMPLATExV2* tmpl);
QK_API LPCWSTR QkFio_SkipDescriptionInTemplateNotesText(LPCWSTR notes);
QK_API HRESULT QkFio_MakeProjectDefaultTemplate(IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* tmpl,
                                                tagQKTEMPLATExV2** out);
QK_API DWORD QkFio_IsTemplateAPreset(IQkRenderFileClass* renderer, tagQKTEMPLATExV2* tmpl, INT* presetId);

namespace qk {
// True when the bytes hold a version-2 layout: Size of at least 536 and at most `available`,
// data block and texts inside Size, a text area that ends with a zero, audio and video section
// sizes 0 or 200.
bool FioTemplateLayoutOK(const void* block, size_t available);
// Name and notes of a record (empty when it has no texts), bounded by its text area.
void FioTemplateTexts(const tagQKTEMPLATExV2* tmpl, LPCWSTR* name, size_t* nameLength, LPCWSTR* notes,
                      size_t* notesLength);
// The name as a terminated text of the caller's (cut to size).
void FioTemplateName(const tagQKTEMPLATExV2* tmpl, LPWSTR buffer, size_t size);
// The uplift of a version-1 record (releases nothing of it).
HRESULT FioUpliftV1(const QKTEMPLATExV1& v1, IQkRenderFileClass* renderer, tagQKTEMPLATExV2** out);
void FioFreeV1Parts(QKTEMPLATExV1* v1);
// Bytes of one uncompressed frame: the YUV layout for YUV codes, else stride x height.
double FioFrameBytes(const BITMAPINFOHEADER& header);
// RFC 1321 MD5 of a sequence of pieces.
struct Md5 {
  DWORD state[4];
  ULONGLONG bytes;
  BYTE block[64];
  Md5();
  void Update(const void* data, size_t size);
  void Final(BYTE digest[16]);
};
}  // namespace qk
