// The metadata interfaces of file reader plug-ins that the chunk formats read from: the reader's
// metadata object and its broadcast-wave items. The file I/O plug-in interfaces are declared by
// the file manager; these two live here, below it, because the metadata readers of the chunk
// formats take them.
#pragma once
#include "base/qkstream.h"

// {001420E1-938C-11D3-A483-00105A24AA37}
QK_GUID(IID_IQkReadMeta, 0x001420E1, 0x938C, 0x11D3, 0xA4, 0x83, 0x00, 0x10, 0x5A, 0x24, 0xAA, 0x37);
// {8A4FB0C3-0353-4356-9573-4E16143D629C}
QK_GUID(IID_IQkReadBwfMeta, 0x8A4FB0C3, 0x0353, 0x4356, 0x95, 0x73, 0x4E, 0x16, 0x14, 0x3D, 0x62, 0x9C);

// The metadata of a read file. Each stream handed out carries one reference for the caller.
struct IQkReadMeta : IUnknown {
  STDMETHOD(GetCuesStream)(IStream** stream) PURE;
  STDMETHOD(GetType2Stream)(IStream** stream) PURE;
  STDMETHOD(Op5)(ULONGLONG value) PURE;
  STDMETHOD(Op6)(DWORD a, LONGLONG b, DWORD c) PURE;
  STDMETHOD(GetSummaryStream)(IStream** stream) PURE;
};
QK_IID_OF(IQkReadMeta);

// Broadcast-wave items of a read file, asked of its IQkReadMeta: the stream of one item
// (QKMETA_BWFINFO_TYPE), or a failure when the file has no more items.
struct IQkReadBwfMeta : IUnknown {
  STDMETHOD(GetItemStream)(IStream** item, DWORD number) PURE;
};
QK_IID_OF(IQkReadBwfMeta);

// The enumerator of a reader's metadata streams, IQkEnumMetaStreams, is declared with the
// streams (formats/riff/qkmetastream.h).

// Project-link items of a read file, asked of its IQkReadMeta: each slot hands out a stream over
// one item (the chunk named beside it) or answers QK_E_NOTFOUND when the file has none.
struct IQkReadProjectLinkMeta : IUnknown {
  STDMETHOD(GetSplpStream)(IStream** stream) PURE;  // 3: "splp"
  STDMETHOD(GetSpclStream)(IStream** stream) PURE;  // 4: "spcl"
  STDMETHOD(GetSprgStream)(IStream** stream) PURE;  // 5: "sprg" (16 bytes)
  STDMETHOD(GetSrtnStream)(IStream** stream) PURE;  // 6: "srtn"
  STDMETHOD(GetSrtdStream)(IStream** stream) PURE;  // 7: "srtd"
  STDMETHOD(GetSratStream)(IStream** stream) PURE;  // 8: "srat"
  STDMETHOD(GetSpemStream)(IStream** stream) PURE;  // 9: "spem"
  STDMETHOD(GetSpcaStream)(IStream** stream) PURE;  // 10: "spca"
  STDMETHOD(GetSpccStream)(IStream** stream) PURE;  // 11: "spcc"
};
// {AF5F58C0-F8E2-4F2A-B148-82929D172DBF}
QK_INTERFACE_ID(IQkReadProjectLinkMeta, 0xAF5F58C0, 0xF8E2, 0x4F2A, 0xB1, 0x48, 0x82, 0x92, 0x9D, 0x17, 0x2D, 0xBF);

// The project-link version of a read file (the 4-byte "splv" item), asked of its IQkReadMeta;
// readers assume 0x01000100 when the interface or the stream is missing.
struct IQkReadProjectLinkVersion : IUnknown {
  STDMETHOD(GetVersionStream)(IStream** stream, DWORD reserved) PURE;  // 3: reserved 0
};
// {13E407D5-5FB5-4626-B6E4-49667888F5C0}
QK_INTERFACE_ID(IQkReadProjectLinkVersion, 0x13E407D5, 0x5FB5, 0x4626, 0xB6, 0xE4, 0x49, 0x66, 0x78, 0x88, 0xF5, 0xC0);
