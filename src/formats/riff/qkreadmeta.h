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

// Broadcast-wave items of a read file, asked of its IQkReadMeta: the stream of one item
// (QKMETA_BWFINFO_TYPE), or a failure when the file has no more items.
struct IQkReadBwfMeta : IUnknown {
  STDMETHOD(GetItemStream)(IStream** item, DWORD number) PURE;
};
