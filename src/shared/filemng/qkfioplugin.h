// The interfaces between the file I/O manager and its file-format plug-ins (reader and renderer
// classes in libraries of their own), the stream format record they exchange, and the two
// functions that fill and check that record.
//
// Every interface derives from IUnknown and keeps the slot order below; the library implements
// none of them (plug-ins do) but calls some and wraps all of them for objects of other processes.
// Rules shared by all of them:
// - every operation answers an HRESULT; out-parameters are the caller's;
// - strings handed out are BSTRs that the caller frees (arrays element by element);
// - an interface handed out through an out-parameter carries one reference for the caller;
// - a buffer that a plug-in fills is described by a memory token (_qkmemorytoken), never passed
//   as a raw pointer;
// - positions and lengths are signed 64-bit.
//
// Operations named OpN are not called by the library: the host and the plug-ins agree on them,
// and wrappers pass them on unchanged. Their declarations fix what travels: 64-bit (pointer-sized)
// and 32-bit values in the order given; where more may follow, two further pointer-sized values
// stand for them, so that a wrapper passes on every argument that travels in a register.
//
// The metadata interfaces (IQkReadMeta and what is asked of it) are declared with the chunk
// formats, whose readers and writers take them (formats/riff/qkreadmeta.h, qkmetastream.h).
// The stream interfaces and the stream format record are declared lower down, where the mixer's
// render stream implements them too (audio/formats/qkreadstream.h).
#pragma once
#include <cstddef>

#include "audio/formats/qkreadstream.h"
#include "audio/formats/qkwaveformat.h"
#include "base/qkapi.h"
#include "base/qkmemtoken.h"
#include "base/qkresult.h"
#include "formats/riff/qkreadmeta.h"

// A reader class refuses to identify a file because it was not initialised.
#ifndef QK_E_PLUGINNOTINITIALIZED
#define QK_E_PLUGINNOTINITIALIZED ((HRESULT)0x8004E047u)
#endif

// Binary stream properties of IQkReadFile::GetStreamData (values little-endian).
enum QKFIO_STREAMDATA : DWORD {
  QKFIO_STREAMDATA_FOURCC = 1,      // 4 bytes: codec four-character code
  QKFIO_STREAMDATA_DATARATE = 2,    // 8 bytes: bytes per second, signed
  QKFIO_STREAMDATA_PULLDOWN = 3,    // 12 bytes: flags (bit 0 removal allowed, 1 enabled, 2 2:3:3:2), video
                                    // phase, film phase
  QKFIO_STREAMDATA_GROUP = 4,       // 8 bytes: original-stream flag, stream group
  QKFIO_STREAMDATA_AUDIOLANG = 5,   // 8 bytes: language code (16-bit value), decoding stream number
  QKFIO_STREAMDATA_AVGFRAMERATE = 12,  // 8 bytes: average frame rate of a variable-rate video stream
};
// Text stream properties of IQkReadFile::GetStreamString.
enum QKFIO_STREAMSTRING : DWORD {
  QKFIO_STREAMSTRING_CODEC = 1,     // 260 characters
  QKFIO_STREAMSTRING_DATARATE = 3,  // 128 characters
};
// Ids of GetInfoStrings of both class interfaces.
enum QKFIO_INFOSTRING : DWORD {
  QKFIO_INFO_DISPLAYNAME = 1,
  QKFIO_INFO_2 = 2,
  QKFIO_INFO_EXTENSIONS = 4,   // ';'-separated; the first entry may begin with '*'
  QKFIO_INFO_PLUGINNAME = 5,   // up to 260 characters
  QKFIO_INFO_8 = 8,            // up to 260 characters (plug-in problem dialog)
  QKFIO_INFO_9 = 9,            // up to 2048 characters (plug-in problem dialog)
};
// Flags of IQkReadFileClass::GetClassFlags.
#define QKFIO_CLASSFLAG_IDENTIFYBYPATH 0x8u
// Bits of IQkRenderFileClass::GetStreamKinds.
#define QKFIO_RENDERS_AUDIO 0x1u
#define QKFIO_RENDERS_VIDEO 0x2u

// ---- interfaces -------------------------------------------------------------------------------------

struct IQkFileIOManager;  // the manager's side for plug-ins, with the manager
struct IQkReadFileClass;
struct IQkRenderFileClass;
struct IQkReadFile;
struct IQkRenderFile;
struct IQkReadStream;
struct tagQKTEMPLATExV2;  // the render template, with the template functions
// Ids of one value of a template (GetTemplateInfo); the values are defined with the template.
enum QKFIO_TEMPLATE_INFO : DWORD;

// A reader class: one object per reader class of a plug-in.
struct IQkReadFileClass : IUnknown {
  STDMETHOD(SetClassIndex)(DWORD index) PURE;                     // 3: position in the manager's list
  STDMETHOD(GetClassIndex)(DWORD* index) PURE;                    // 4
  STDMETHOD(SetManager)(IQkFileIOManager* manager) PURE;          // 5
  STDMETHOD(GetManager)(IQkFileIOManager** manager) PURE;         // 6
  STDMETHOD(GetClassID)(GUID* clsid) PURE;                        // 7
  STDMETHOD(Op8)(ULONG_PTR a) PURE;                               // 8
  STDMETHOD(GetClassFlags)(DWORD* flags) PURE;                    // 9: QKFIO_CLASSFLAG_*
  STDMETHOD(GetRenderFileClass)(IQkRenderFileClass** cls) PURE;   // 10
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) PURE;  // 11
  // 12: S_OK when the reader takes the file. The header is the file's first 65,536 bytes (fewer
  // for a shorter file); the extension follows the name's dot, or is null.
  // QK_E_PLUGINNOTINITIALIZED: the reader was not initialised; other failures: not taken.
  STDMETHOD(IdentifyFileHeader)(HANDLE file, const BYTE* header, DWORD headerBytes, LPCWSTR extension) PURE;
  STDMETHOD(IdentifyFile)(LPCWSTR path) PURE;                     // 13: by the path alone
  STDMETHOD(Op14)(DWORD a) PURE;                                  // 14
  // 15: the handle belongs to the calling process (INVALID_HANDLE_VALUE: open by name).
  STDMETHOD(OpenFile)(IQkReadFile** file, HANDLE fileHandle, DWORD callerProcessId, LPCWSTR moniker,
                      BOOL flag) PURE;
  STDMETHOD(Op16)() PURE;                                         // 16
  STDMETHOD(Op17)(ULONG_PTR a) PURE;                              // 17
  // 18: a negative status means the plug-in cannot be used; message may be null.
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) PURE;
};
QK_INTERFACE_ID(IQkReadFileClass, 0xEEF647F1, 0x02AB, 0x4FCD, 0xB0, 0x6E, 0xA5, 0x01, 0xAE, 0xFF, 0x2D, 0x34);

// A renderer class.
struct IQkRenderFileClass : IUnknown {
  STDMETHOD(SetClassIndex)(DWORD index) PURE;                     // 3
  STDMETHOD(GetClassIndex)(DWORD* index) PURE;                    // 4
  STDMETHOD(SetManager)(IQkFileIOManager* manager) PURE;          // 5
  STDMETHOD(GetManager)(IQkFileIOManager** manager) PURE;         // 6
  STDMETHOD(GetClassID)(GUID* clsid) PURE;                        // 7
  STDMETHOD(GetStreamKinds)(DWORD* kinds) PURE;                   // 8: QKFIO_RENDERS_*
  STDMETHOD(Op9)(ULONG_PTR a) PURE;                               // 9
  STDMETHOD(GetReadFileClass)(IQkReadFileClass** cls) PURE;       // 10
  STDMETHOD(GetInfoStrings)(const DWORD* ids, DWORD count, BSTR* values) PURE;  // 11
  STDMETHOD(Op12)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 12
  STDMETHOD(CreateRenderFile)(IQkRenderFile** file, LPCWSTR path, DWORD a, ULONG_PTR b, ULONG_PTR c) PURE;  // 13
  STDMETHOD(GetPresetTemplateCount)(DWORD* count) PURE;           // 14
  // 15: freed by the caller with the runtime heap's free.
  STDMETHOD(GetPresetTemplate)(tagQKTEMPLATExV2** tmpl, DWORD index) PURE;
  STDMETHOD(Op16)(ULONG_PTR a, ULONG_PTR b) PURE;                 // 16
  STDMETHOD(Op17)(ULONG_PTR a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 17
  // 18: kind 1 converts a template of an older file, kind 2 makes the project default.
  STDMETHOD(MakeTemplate)(tagQKTEMPLATExV2** made, const tagQKTEMPLATExV2* source, DWORD kind) PURE;
  STDMETHOD(UpdateTemplate)(tagQKTEMPLATExV2** result, const tagQKTEMPLATExV2* tmpl,
                            const tagQKTEMPLATExV2* firstPrivate, DWORD mode) PURE;  // 19
  STDMETHOD(GetTemplateInfo)(const tagQKTEMPLATExV2* tmpl, void* value, DWORD valueSize,
                             QKFIO_TEMPLATE_INFO id) PURE;  // 20
  STDMETHOD(GetPageCounts)(DWORD* pageCount, INT* extraPageCount, ULONGLONG* pageFlags) PURE;  // 21
  STDMETHOD(CreatePropertyPage)(DWORD pageNumber, IUnknown** page) PURE;  // 22
  STDMETHOD(PreparePages)(HWND owner) PURE;                       // 23
  STDMETHOD(Op24)() PURE;                                         // 24
  STDMETHOD(Op25)(ULONG_PTR a) PURE;                              // 25
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) PURE;  // 26
};
QK_INTERFACE_ID(IQkRenderFileClass, 0x5F351064, 0x46AD, 0x47EE, 0x89, 0x99, 0x54, 0x87, 0x69, 0xE7, 0x36, 0x39);

// An opened media file; streams are numbered from 0.
struct IQkReadFile : IUnknown {
  STDMETHOD(GetFileClass)(IQkReadFileClass** cls) PURE;           // 3
  STDMETHOD(Op4)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) PURE;  // 4
  // 5: QKFIO_STREAMSTRING_*; S_FALSE: not set.
  STDMETHOD(GetStreamString)(LPWSTR text, DWORD size, DWORD stream, DWORD id) PURE;
  STDMETHOD(Op6)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) PURE;  // 6
  // 7: QKFIO_STREAMDATA_*; S_FALSE: not set.
  STDMETHOD(GetStreamData)(void* value, DWORD size, DWORD stream, DWORD id) PURE;
  STDMETHOD(Op8)(IQkReadFile** file) PURE;                        // 8: a further open file of the class
  STDMETHOD(CloseFileHandle)() PURE;                              // 9
  STDMETHOD(GetFileHandleState)() PURE;                           // 10: 0 while the file is held open
  STDMETHOD(ReopenFileHandle)(DWORD a, DWORD b) PURE;             // 11
  STDMETHOD(Op12)(ULONG_PTR a) PURE;                              // 12
  STDMETHOD(GetFileName)(LPWSTR path, DWORD size) PURE;           // 13
  STDMETHOD(GetDuration)(LONGLONG* duration) PURE;                // 14: nano time
  STDMETHOD(GetStreamCount)(DWORD* count) PURE;                   // 15
  STDMETHOD(Op16)(ULONG_PTR a) PURE;                              // 16
  // 17: callers set the size word to at least 184 and pass flag 1.
  STDMETHOD(GetStreamFormatInfo)(_QKFILESTREAMFORMATINFOv2* info, DWORD stream, DWORD flag) PURE;
  STDMETHOD(GetStreamInfo)(DWORD stream, DWORD* type, DWORD* number) PURE;  // 18
  STDMETHOD(Op19)(DWORD a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 19
  STDMETHOD(GetStream)(IQkReadStream** stream, DWORD a, DWORD b, DWORD c, ULONG_PTR d) PURE;  // 20
  STDMETHOD(Op21)(DWORD a, DWORD b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 21
  STDMETHOD(GetMeta)(IQkReadMeta** meta) PURE;                    // 22
  STDMETHOD(Op23)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) PURE;  // 23
};
QK_INTERFACE_ID(IQkReadFile, 0x08458FE3, 0x09B8, 0x4C25, 0x8B, 0x42, 0xFA, 0x7A, 0x46, 0x0D, 0xFC, 0x47);

// An output file being rendered.
struct IQkRenderFile : IUnknown {
  STDMETHOD(GetFileClass)(IQkRenderFileClass** cls) PURE;         // 3
  STDMETHOD(Op4)() PURE;                                          // 4
  STDMETHOD(Op5)() PURE;                                          // 5
  STDMETHOD(Op6)(DWORD a, DWORD b) PURE;                          // 6
  STDMETHOD(Op7)(ULONG_PTR a) PURE;                               // 7
  STDMETHOD(Op8)(ULONG_PTR a, DWORD b) PURE;                      // 8
  STDMETHOD(Op9)(ULONG_PTR a) PURE;                               // 9
  STDMETHOD(Op10)(ULONG_PTR a, DWORD b, DWORD c, ULONG_PTR d, ULONG_PTR e) PURE;  // 10
  STDMETHOD(Op11)(ULONG_PTR a, DWORD b) PURE;                     // 11
  STDMETHOD(Op12)(ULONG_PTR a, DWORD b) PURE;                     // 12
  STDMETHOD(Op13)(ULONG_PTR a) PURE;                              // 13
  STDMETHOD(Op14)(ULONG_PTR a, DWORD b) PURE;                     // 14
  STDMETHOD(Op15)(ULONG_PTR a) PURE;                              // 15
  STDMETHOD(Op16)(ULONG_PTR a) PURE;                              // 16
  STDMETHOD(Op17)(DWORD a, DWORD b) PURE;                         // 17
};
QK_INTERFACE_ID(IQkRenderFile, 0xA69223F6, 0x6701, 0x4B79, 0x95, 0xE5, 0x86, 0x4C, 0x2B, 0x24, 0xDC, 0xD7);

struct IQkReadVideoStream : IQkReadStream {
  STDMETHOD(Op11)(ULONG_PTR a) PURE;                              // 11
  STDMETHOD(GetFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) PURE;  // 12: type 2, bitmap header at 88
  STDMETHOD(Op13)(ULONG_PTR a) PURE;                              // 13
  STDMETHOD(Op14)(ULONG_PTR a) PURE;                              // 14
  STDMETHOD(Op15)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 15
  STDMETHOD(Op16)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) PURE;  // 16
  // 17: a picture into the buffer the token describes.
  STDMETHOD(ReadFrame)(ULONG_PTR a, ULONG_PTR b, _qkmemorytoken* buffer, ULONG_PTR d, ULONG_PTR e) PURE;
  STDMETHOD(Op18)(ULONG_PTR a, ULONG_PTR b) PURE;                 // 18
  STDMETHOD(Op19)(ULONG_PTR a, ULONG_PTR b) PURE;                 // 19
  STDMETHOD(Op20)(double a) PURE;                                 // 20
  STDMETHOD(Op21)(ULONG_PTR a) PURE;                              // 21
  STDMETHOD(Op22)(ULONG_PTR a) PURE;                              // 22
};
QK_INTERFACE_ID(IQkReadVideoStream, 0xD8E86F3C, 0x4C2F, 0x403C, 0xAC, 0x5B, 0x43, 0xF0, 0x2A, 0xF1, 0xB4, 0x27);

struct IQkReadTextStream : IQkReadStream {
  STDMETHOD(Op11)(ULONG_PTR a, ULONG_PTR b, DWORD c, ULONG_PTR d, ULONG_PTR e) PURE;  // 11
};
QK_INTERFACE_ID(IQkReadTextStream, 0xCBD3AD49, 0xB23D, 0x4E58, 0xB3, 0xF7, 0xBB, 0x13, 0x3E, 0x9B, 0x63, 0x6E);

// A second video-stream interface: slot 12 fills a record with the uncompressed picture format,
// slot 13 one with the compressed format. Slots 3 to 11 are the plug-ins' own.
struct IQkReadVideoStreamFormats : IUnknown {
  STDMETHOD(Op3)() PURE;
  STDMETHOD(Op4)() PURE;
  STDMETHOD(Op5)() PURE;
  STDMETHOD(Op6)() PURE;
  STDMETHOD(Op7)() PURE;
  STDMETHOD(Op8)() PURE;
  STDMETHOD(Op9)() PURE;
  STDMETHOD(Op10)() PURE;
  STDMETHOD(Op11)() PURE;
  STDMETHOD(GetUncompressedFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) PURE;  // 12
  STDMETHOD(GetCompressedFormatInfo)(_QKFILESTREAMFORMATINFOv2* info) PURE;    // 13
};
QK_INTERFACE_ID(IQkReadVideoStreamFormats, 0x68EFE083, 0x5F0C, 0x4415, 0x93, 0x34, 0xF6, 0xCE, 0x84, 0x48, 0x78, 0x29);

// Asked of an IQkRenderFile by the file properties writer; slot 3 takes the properties.
struct IQkRenderFileProperties : IUnknown {
  STDMETHOD(WriteProperties)(const void* properties) PURE;  // 3
};
QK_INTERFACE_ID(IQkRenderFileProperties, 0xDCAB77AB, 0xFA05, 0x4C84, 0xA4, 0x95, 0xC8, 0xF9, 0x5D, 0x12, 0xC9, 0x96);

// Asked of an IQkReadFile: the next file of a chain (an empty path at the chain's end).
struct IQkReadFileChain : IUnknown {
  STDMETHOD(GetNextFileName)(IQkReadFile* file, LPWSTR path, DWORD size) PURE;  // 3: size 260
};
QK_INTERFACE_ID(IQkReadFileChain, 0x807FF000, 0xB08C, 0x4A6D, 0x80, 0x2D, 0x08, 0xBE, 0x24, 0x0C, 0xAF, 0x99);

// Asked of a renderer class after its save dialog (path buffer of 260 characters).
struct IQkRenderPostSave : IUnknown {
  STDMETHOD(PostSaveDialog)(HWND owner, LPWSTR path, DWORD pathSize, const tagQKTEMPLATExV2* tmpl,
                            tagQKTEMPLATExV2** newTemplate) PURE;  // 3
};
QK_INTERFACE_ID(IQkRenderPostSave, 0x90E4C591, 0xDB0F, 0x4E05, 0x9A, 0x67, 0xB5, 0x20, 0xB2, 0x1A, 0x94, 0x02);

// Further metadata interfaces of a reader's IQkReadMeta, asked by the file properties text.
QK_GUID(IID_IQkReadMetaProperties1, 0xF0345341, 0xBAF2, 0x11D4, 0xB2, 0x6A, 0x00, 0xA0, 0xD2, 0x18, 0x83, 0x87);
QK_GUID(IID_IQkReadMetaProperties2, 0x50FEB89B, 0x8026, 0x4FCC, 0xA2, 0xCC, 0x85, 0x5B, 0xCF, 0x8F, 0xF7, 0x4F);
// The manager's side for plug-ins, as its QueryInterface answers it.
QK_GUID(IID_IQkFileIOManager, 0xD4FF4749, 0x8ACE, 0x457E, 0xA8, 0x78, 0xD4, 0xAD, 0x33, 0x21, 0x74, 0xBA);

// Carried by every wrapper of an object of another process as its second base; never handed out
// by QueryInterface.
struct IQkOutOfProcObj : IUnknown {
  // TRUE (-1) when the wrapper passes buffers directly, else FALSE; S_OK.
  STDMETHOD(GetDirectAccess)(BOOL* value) PURE;  // 3
};

// ---- functions ------------------------------------------------------------------------------------

// Asks a stream for its format. The record's size word becomes the larger of the caller's and
// 184 and that many bytes are cleared before the stream fills it. Type 1 asks the stream's
// IQkReadAudioStream, type 2 its IQkReadVideoStream; type 8 gives 184 zero bytes and S_OK; other
// types E_INVALIDARG, a null stream or record E_POINTER; a failed query its code.
QK_API HRESULT QkFio_FillStreamFormatInfo(IQkReadStream* stream, QKFILESTREAMTYPE type, _QKFILESTREAMFORMATINFOv2* info);
// Checks a record that a file handed back with a changed size word: E_FAIL for a size word of 1
// or 2 (the two sizes of the first record form, which cannot be converted); S_FALSE otherwise
// (the size word equals the expected size or is of no known form). The file and the stream are
// not used.
QK_API HRESULT QkFio_ConvertToV2ifV1(IQkReadFile* file, INT stream, _QKFILESTREAMFORMATINFOv2* info, DWORD expectedSize);
