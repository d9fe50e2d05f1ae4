// Metadata streams: the form in which every kind of media metadata travels between a file reader
// and the metadata writer. A stream is an IStream whose bytes are a 28-byte stream header and
// items, each a 28-byte item header followed by the kind's record (little-endian throughout).
//
// The library offers two stream classes: CQkGenericStream sends the items of a kernel list, and
// CQkUnknownChunkStream sends the chunks of a RIFF file that its caller does not handle itself,
// each as an item. The records of the kinds travel as the structures below.
#pragma once
#include "base/qklist.h"
#include "base/qkstream.h"
#include "formats/riff/qkriff.h"

#define QKMETA_HEADER_SIZE 28u
#define QKMETA_VERSION 100u

// The header of a stream (first in every metadata stream).
#pragma pack(push, 4)
struct tQKMETASTREAMHEADER {
  DWORD cbHeader;   // 28
  DWORD dwVersion;  // 100
  DWORD dwCount;    // items that follow
  GUID guidType;    // the metadata type
};
// The header of an item (first in every item).
struct tQKMETAITEMHEADER {
  DWORD cbHeader;   // 28
  DWORD dwVersion;  // 100
  GUID guidType;    // the stream's type
  DWORD cbData;     // bytes of item data after the header
};
#pragma pack(pop)
static_assert(sizeof(tQKMETASTREAMHEADER) == 28 && sizeof(tQKMETAITEMHEADER) == 28);
static_assert(offsetof(tQKMETASTREAMHEADER, guidType) == 12 && offsetof(tQKMETAITEMHEADER, cbData) == 24);

// ---- kinds --------------------------------------------------------------------------------------
enum QKFIO_TYPESOFMETADATA : DWORD {
  QKFIO_META_SUMMARY = 0x00000001,
  QKFIO_META_TYPE2 = 0x00000002,
  QKFIO_META_CUES = 0x00000004,
  QKFIO_META_SCOTT = 0x00000010,
  QKFIO_META_PLAYLIST = 0x00000020,
  QKFIO_META_TRIGGERLIST = 0x00000040,
  QKFIO_META_DISPLIST = 0x00000080,
  QKFIO_META_SAMPLER = 0x00000100,
  QKFIO_META_SAMPLERLOOPS = 0x00000200,
  QKFIO_META_UNKNOWNCHUNKS = 0x00000400,
  QKFIO_META_STRETCHINFO2 = 0x00004000,
  QKFIO_META_BEATMARKERS = 0x00008000,
  QKFIO_META_DETECTEDBEATS = 0x00010000,
  QKFIO_META_KEYFRAMELOC = 0x00020000,
  QKFIO_META_PICTURES = 0x00040000,
  QKFIO_META_CDTRACKS = 0x00100000,
  QKFIO_META_BEATMAPINFO = 0x00200000,
  QKFIO_META_BEATMAPMARKERS = 0x00400000,
  QKFIO_META_BWF = 0x00800000,
  QKFIO_META_CDINFO = 0x02000000,
};

// The type GUIDs of the kinds (in a Wave64 file also the ids of their chunks).
QK_GUID(QKMETATYPE_SUMMARY, 0x925F94BC, 0x525A, 0x11D2, 0x86, 0xDC, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A);
QK_GUID(QKMETATYPE_TYPE2, 0xC42554A2, 0x0DE9, 0x41F5, 0xBF, 0xF2, 0xC3, 0x25, 0x73, 0xF9, 0x05, 0xE3);
QK_GUID(QKMETATYPE_CUES, 0xABF76256, 0x392D, 0x11D2, 0x86, 0xC7, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A);
QK_GUID(QKMETATYPE_SCOTT, 0xBD481736, 0x2F2C, 0x40E8, 0xA0, 0xAB, 0x3D, 0x52, 0x3E, 0xEB, 0x22, 0x6E);
QK_GUID(QKMETATYPE_PLAYLIST, 0xF686AA44, 0x6773, 0x4AAD, 0x93, 0xB5, 0x10, 0x07, 0xC1, 0x2A, 0x8C, 0xDB);
QK_GUID(QKMETATYPE_TRIGGERLIST, 0xBE46E415, 0x5EA4, 0x4264, 0x92, 0x83, 0x3B, 0x20, 0x92, 0xD5, 0x7F, 0x66);
QK_GUID(QKMETATYPE_DISPLIST, 0x612CCA25, 0x92BB, 0x4C55, 0x84, 0x08, 0x7B, 0xDA, 0x2F, 0x15, 0xBD, 0x27);
QK_GUID(QKMETATYPE_SAMPLER, 0x07A22A98, 0xF29A, 0x4FA4, 0xB7, 0xB5, 0x57, 0xC9, 0xD3, 0x71, 0xDB, 0x38);
QK_GUID(QKMETATYPE_UNKNOWNCHUNKS, 0xD907621B, 0xCA0D, 0x40C3, 0xA8, 0x9D, 0x2A, 0x18, 0x2B, 0x5D, 0x20, 0xB7);
QK_GUID(QKMETATYPE_STRETCHINFO2, 0x62574347, 0x69A7, 0x473A, 0xA8, 0x9E, 0xD5, 0xB0, 0xFA, 0x7C, 0x9F, 0x7E);
QK_GUID(QKMETATYPE_BEATMARKERS, 0xB2A0A152, 0x055E, 0x4475, 0x86, 0xF1, 0x5D, 0x78, 0xAF, 0x15, 0xA0, 0x56);
QK_GUID(QKMETATYPE_DETECTEDBEATS, 0x3AE34B75, 0xF55E, 0x44EC, 0xA2, 0xF0, 0xF4, 0xEB, 0x3C, 0x53, 0xAF, 0x7D);
QK_GUID(QKMETATYPE_KEYFRAMELOC, 0x6EE8897A, 0x3617, 0x4B2D, 0x92, 0x13, 0x91, 0x79, 0xE8, 0x84, 0xB7, 0x34);
QK_GUID(QKMETATYPE_PICTURES, 0x20636970, 0xACF2, 0x11D3, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A);
QK_GUID(QKMETATYPE_CDTRACKS, 0x870914E2, 0x5832, 0x4639, 0x98, 0x8A, 0x37, 0x5E, 0x77, 0x8A, 0xC4, 0x4A);
QK_GUID(QKMETATYPE_BEATMAPINFO, 0xCC7E18D8, 0xBF95, 0x4D30, 0xBC, 0x30, 0xDF, 0xB6, 0xC2, 0x8C, 0x1D, 0x08);
QK_GUID(QKMETATYPE_BEATMAPMARKERS, 0x8A2EBAD0, 0xA180, 0x4C9E, 0x87, 0x78, 0x58, 0x7A, 0x7C, 0xBD, 0x9E, 0xF6);
QK_GUID(QKMETATYPE_BWF, 0x9B15B15B, 0x9BE5, 0x46AB, 0x88, 0x47, 0xDB, 0xD0, 0xF9, 0x33, 0x68, 0x80);
QK_GUID(QKMETATYPE_CDINFO, 0xD392C689, 0xCC06, 0x4CC7, 0xBF, 0x1B, 0x0E, 0xC5, 0xBE, 0x62, 0xF0, 0x93);

// The kind flag of a type GUID; 0 for any other GUID (and for null). The sampler GUID gives
// QKFIO_META_SAMPLER.
QK_API DWORD QkMetaKindFromGuid(const GUID* type);
// The type GUID of a kind flag (QKFIO_META_SAMPLERLOOPS: the sampler GUID); null for a value
// that is not one flag of the table.
QK_API const GUID* QkMetaGuidFromKind(DWORD kind);

// ---- records of the kinds -------------------------------------------------------------------------
#pragma pack(push, 4)
// A marker of a file reader's marker stream, in nano time (100 ns); the label (UTF-16) follows.
struct QKMETA_MARKER_TAG {
  DWORD cbHeader;  // 28
  LONGLONG llStart;
  LONGLONG llLength;  // regions only
  DWORD bRegion;      // non-zero: a region
  DWORD cbLabel;      // label bytes that follow (0: none)
};
// A cue in sample frames; the label (UTF-16 with terminator) follows.
struct QKMETA_CUE_TAG {
  DWORD cbHeader;  // 28
  DWORD dwCueId;
  LONGLONG llStart;
  LONGLONG llLength;  // frames of a region; negative for a marker
  DWORD cbLabel;
};
#pragma pack(pop)
struct QKMETA_PLAYLIST_TAG {
  DWORD dwCueId;
  DWORD dwReserved1;
  ULONGLONG ullLength;  // frames
  DWORD dwRepeat;
  DWORD dwReserved2;
};
// The head of a sampler record: the head of a RIFF "smpl" chunk. The loops and the sampler data
// follow it.
struct QKMETA_SAMPLER_TAG {
  DWORD dwManufacturer;
  DWORD dwProduct;
  DWORD dwSamplePeriod;  // nanoseconds
  DWORD dwMIDIUnityNote;
  DWORD dwMIDIPitchFraction;
  DWORD dwSMPTEFormat;
  DWORD dwSMPTEOffset;
  DWORD cSampleLoops;
  DWORD cbSamplerData;
};
struct QKMETA_SAMPLELOOP_TAG {
  DWORD dwIdentifier;
  DWORD dwType;  // 0 forward, 1 alternating, 2 backward
  LONGLONG llStart;
  LONGLONG llLength;
  DWORD dwFraction;
  DWORD dwPlayCount;  // 0: endless
};
// One CD track; the two UTF-16 texts follow.
#pragma pack(push, 2)
struct QKMETA_CDTRACK_TAG {
  DWORD cbHeader;  // 62
  DWORD dwTrackValue;
  BYTE trackData[16];
  DWORD dwFlags;  // bits 0-2
  WCHAR code[13];
  DWORD cbFirstText;   // terminator included
  DWORD cbSecondText;  // terminator included
};
#pragma pack(pop)
// A keyframe location as the readers make it (a record in general: header size, data size, the
// rest of the header and the data).
struct QKMETA_KEYFRAME_TAG {
  DWORD cbHeader;  // 24
  DWORD cbData;    // 0
  BYTE location[16];
};
static_assert(sizeof(QKMETA_MARKER_TAG) == 28 && offsetof(QKMETA_MARKER_TAG, llStart) == 4);
static_assert(sizeof(QKMETA_CUE_TAG) == 28 && offsetof(QKMETA_CUE_TAG, llStart) == 8);
static_assert(sizeof(QKMETA_PLAYLIST_TAG) == 24 && sizeof(QKMETA_SAMPLER_TAG) == 36);
static_assert(sizeof(QKMETA_SAMPLELOOP_TAG) == 32 && sizeof(QKMETA_KEYFRAME_TAG) == 24);
static_assert(sizeof(QKMETA_CDTRACK_TAG) == 62 && offsetof(QKMETA_CDTRACK_TAG, code) == 28);

// ---- the enumerator of a reader's streams --------------------------------------------------------
// {960A6634-5DE0-4C22-90E0-35D01A0CF971}
QK_GUID(IID_IQkEnumMetaStreams, 0x960A6634, 0x5DE0, 0x4C22, 0x90, 0xE0, 0x35, 0xD0, 0x1A, 0x0C, 0xF9, 0x71);
struct IQkEnumMetaStreams : IUnknown {
  STDMETHOD(Reset)() PURE;
  // S_OK with the next stream (the caller releases it), S_FALSE when there are no more.
  STDMETHOD(Next)(IStream** stream) PURE;
};

// ---- the stream classes ---------------------------------------------------------------------------
// Failure of a stream without its source (no list, no file) and of a relative seek past the end.
#define QKMETA_E_NOSOURCE ((HRESULT)0x800A0026)

// Reference counting and IUnknown/IStream identity; every other operation answers E_NOTIMPL.
class QK_API CQkGenericStreamBase : public IStream {
 public:
  CQkGenericStreamBase(const CQkGenericStreamBase&) = delete;
  CQkGenericStreamBase& operator=(const CQkGenericStreamBase&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER size) override;
  STDMETHOD(CopyTo)(IStream* stream, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
  STDMETHOD(Commit)(DWORD flags) override;
  STDMETHOD(Revert)() override;
  STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override;
  STDMETHOD(Stat)(STATSTG* stat, DWORD flags) override;
  STDMETHOD(Clone)(IStream** stream) override;
  virtual ~CQkGenericStreamBase();

 protected:
  explicit CQkGenericStreamBase(const GUID& type);
  tQKMETASTREAMHEADER m_header;
  volatile LONG m_refs;
};

// Sends the items of a list of item pointers (not owned: the list must outlive the stream and not
// change while it is read). An item is a block that starts with its item header; it takes header
// size + data size bytes. The same item twice in a row is sent once.
class QK_API CQkGenericStream final : public CQkGenericStreamBase {
 public:
  CQkGenericStream(tQKLIST* list, const GUID& type);
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  // SET restarts at the header; CUR skips item bytes (QKMETA_E_NOSOURCE past the last item); END
  // goes past the last item. The new position is an item index (0 in the header).
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  ~CQkGenericStream() override;

 private:
  HRESULT Transfer(BYTE* out, ULONG want, ULONG* done);
  void Enter(const BYTE* item);

  const BYTE* m_lastEntered;
  tQKLIST* m_list;
  INT m_index;
  DWORD m_offset;
  const BYTE* m_current;
  DWORD m_currentSize;
};

// Whether the caller handles a chunk itself (non-zero: the stream passes it over). Called with the
// file just after the chunk's header.
typedef int (*QkKnownChunkFn)(HANDLE file, DWORD chunkId);

// Sends the top-level chunks of a RIFF file that the callback does not know, each as an item whose
// data is the chunk's header (id, size) and data (without the pad byte). Owns the file handle.
class QK_API CQkUnknownChunkStream final : public CQkGenericStreamBase {
 public:
  CQkUnknownChunkStream(HANDLE file, QkKnownChunkFn known);
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  // SET and END restart at the header; CUR answers E_NOTIMPL.
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  ~CQkUnknownChunkStream() override;

 private:
  bool RealHandle() const;
  bool EnterBody();
  bool NextChunk();
  DWORD CountChunks();

  HANDLE m_file;
  tQKMETAITEMHEADER m_item;
  QkKnownChunkFn m_known;
  BOOL m_started;
  BOOL m_pending;
  DWORD m_offset;
  DWORD m_chunkId;
  DWORD m_bodyLeft;
  DWORD m_chunkSize;
  DWORD m_emptyChunks;
};

// A stream over a list (one reference for the caller): E_INVALIDARG for a null list or out pointer;
// E_OUTOFMEMORY.
QK_API HRESULT QkMetaStream_CreateGeneric(tQKLIST* list, GUID type, IStream** stream);
// A stream over the unknown chunks of a RIFF file opened for reading; it takes the handle over
// (closed when the stream goes) on success only. E_INVALIDARG for a null handle, callback or out
// pointer; E_OUTOFMEMORY.
QK_API HRESULT QkMetaStream_CreateUnknownChunk(HANDLE file, QkKnownChunkFn known, IStream** stream);
