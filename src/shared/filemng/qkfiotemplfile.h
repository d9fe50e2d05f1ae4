// Template files and list streams.
//
// ".qkt2" files hold one version-2 record; ".qkt" files a version-2 record or a version-1 stream
// (the version word decides). They live in per-renderer folders under the user's application-data
// folder:
//   1. <AppData>\Tarvo\Render Templates\<renderer folder name>\        user templates
//   2. <AppData>\Quenlo\Render Templates\<renderer folder name>\       earlier installations
//   3. <AppData>\Quenlo\File Templates\<plug-in file>\<class id>\      the oldest installations
//   and <AppData>\Tarvo\Render Templates\Last Used\ for the last-used files.
// The renderer folder name is the renderer's display name in lower case, made a valid file name.
//
// Every reader checks sizes and counts before it uses them: records are at most 32 MiB, their data
// block and texts lie within their Size, version-1 parts are refused when the file ends early.
// Template files are written beside their place and renamed over it, so that a failed or broken
// save leaves the old file.
//
// The template list stream: a 12-byte header (12, 100, number of records), then the records.
#pragma once
#include "shared/filemng/qkfiotemplate.h"

// Extension bits of a folder scan.
#define QKTEMPLATE_SEEN_QKT 0x1u
#define QKTEMPLATE_SEEN_QKT2 0x2u

QK_API HRESULT QkFio_LoadTemplateData(tagQKTEMPLATExV2** out, IStream* stream, DWORD maxVersion,
                                      IQkRenderFileClass* renderer);
QK_API HRESULT QkFio_LoadTemplateData(tagQKTEMPLATExV2** out, HANDLE file);
QK_API HRESULT QkFio_LoadTemplateDataV1(QKTEMPLATExV1* v1, IStream* stream, DWORD maxVersion, BOOL headerRead);
QK_API HRESULT QkFio_LoadRawUserTemplate(IQkRenderFileClass* renderer, LPCWSTR path, tagQKTEMPLATExV2** out);
QK_API HRESULT QkFio_SaveAppLastUsedTemplate(IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* tmpl,
                                             LPCWSTR suffix, BOOL overwrite);
QK_API HRESULT QkFio_LoadAppLastUsedTemplate(IQkRenderFileClass* renderer, LPCWSTR suffix, tagQKTEMPLATExV2** out);
QK_API HRESULT QkFio_DeleteAppLastUsedTemplate(IQkRenderFileClass* renderer, LPCWSTR suffix);
QK_API HRESULT QkFio_MakeTemplateListIStream(tQKLIST* templates, IStream** out);
QK_API HRESULT QkFio_AddTemplatesToListFromIStream(tQKLIST* list, IStream* stream);

// Folders and paths (buffers of at least 260 units; QK_E_BUFFERTOOSMALL when a path is cut).
// A new locked list of malloc'ed folder paths (rows 1 to 3); the result is row 3's look-up.
QK_API HRESULT QkFio_GetTemplateFolders(IQkRenderFileClass* renderer, tQKLIST** folders);
// Appends the templates of one folder to the list, their file names to *fileNames (a locked list of
// malloc'ed names, created on first use); *extensionBits gets QKTEMPLATE_SEEN_*.
QK_API HRESULT QkFio_ScanTemplateFolder(IQkRenderFileClass* renderer, LPCWSTR folder, tQKLIST* templates,
                                        DWORD* extensionBits, tQKLIST** fileNames);
QK_API HRESULT QkFio_GetRendererFolderName(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size, BOOL useProResName);
// <AppData>\<product>\<kind folder>\<renderer part>\: 0 when the folder exists, 1 when it does not
// (or is no folder), or a failure. productFolder selects "Tarvo" (non-zero) or "Quenlo" (0).
QK_API HRESULT QkFio_GetTemplateFolderPath(LPCWSTR kindFolder, LPCWSTR rendererPart, LPWSTR buffer, DWORD size,
                                           BOOL productFolder);
QK_API HRESULT QkFio_GetUserTemplateFolder(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_GetOldUserTemplateFolder(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_GetFileTemplateFolder(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size);
QK_API HRESULT QkFio_GetUserTemplatePath(IQkRenderFileClass* renderer, LPCWSTR name, LPWSTR buffer, DWORD size,
                                         BOOL create);
QK_API HRESULT QkFio_GetLastUsedTemplatePath(IQkRenderFileClass* renderer, LPCWSTR suffix, LPWSTR buffer, DWORD size,
                                             BOOL create);
// Writes a record to a template file whole: beside the file first, then renamed over it (without
// overwrite an existing file fails with ERROR_FILE_EXISTS). S_OK or the Win32 error's HRESULT.
QK_API HRESULT QkFio_WriteTemplateFile(LPCWSTR path, const tagQKTEMPLATExV2* tmpl, BOOL overwrite);

// The read-only stream over a caller's list of items (the list must outlive the stream).
class QK_API CQkListStream : public IStream {
 public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  explicit CQkListStream(tQKLIST* list);
  virtual ~CQkListStream() = default;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(Read)(void* buffer, ULONG count, ULONG* read) override;
  STDMETHOD(Write)(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }
  // The bytes of an item; a failure moves the cursor to the next item.
  virtual HRESULT GetItemBytes(const void* item, const BYTE** data, DWORD* size) = 0;

 protected:
  // Moves over up to `count` bytes, copying them when `buffer` is set.
  HRESULT Walk(BYTE* buffer, ULONG count, ULONG* done);
  LONG m_refs = 1;
  tQKLIST* m_list;
  INT m_index = -1;
  DWORD m_offset = 0;
  DWORD m_header[3] = {12, 100, 0};
  const BYTE* m_itemData = nullptr;
  DWORD m_itemSize = 0;
};

class QK_API CQkTemplateStream final : public CQkListStream {
 public:
  explicit CQkTemplateStream(tQKLIST* list) : CQkListStream(list) {}
  HRESULT GetItemBytes(const void* item, const BYTE** data, DWORD* size) override;
  void ForgetItem() { m_last = nullptr; }

 private:
  const void* m_last = nullptr;
};

namespace qk {
// The user interface's "(Untitled)".
LPCWSTR FioUntitledText();
// Frees the strings of a file-name list and destroys it.
void FioFreeNameList(tQKLIST* names);
}  // namespace qk
