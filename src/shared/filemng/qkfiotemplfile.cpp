// Template files, folders and list streams (see qkfiotemplfile.h).
#include "shared/filemng/qkfiotemplfile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qkpath.h"
#include "base/qkstrings.h"
#include "base/qkwin32err.h"
#include "qkkernel_strings.h"
#include "shared/filemng/qkfiomanager.h"

namespace {

// Sizes of the parts of a version-1 stream the reader accepts.
constexpr DWORD kV1MaxHeader = 0x10000;

// Two renderer classes whose folder part is a fixed text: the first in the old user folder, the
// second in the file template folder. Changing an id or its text would make the lookups miss
// folders that already exist on users' machines.
const GUID kProResRenderer = {0x949B8283, 0x0607, 0x4843, {0x88, 0x82, 0xF7, 0xDE, 0x6E, 0x26, 0xD0, 0x85}};
const GUID kMp3Renderer = {0xADFA6A4B, 0xA99B, 0x42E3, {0xAE, 0x1F, 0x08, 0x11, 0x23, 0xAD, 0xA0, 0x4B}};

// Versions are compared by their major part, so a minor revision does not make a record
// unreadable.
DWORD Major(DWORD version) { return version & QKTEMPLATE_MAJORMASK; }

// Copies a text into a buffer of `size` units; false (and an empty buffer) when it does not fit.
bool TemplCopyWhole(LPWSTR buffer, DWORD size, const std::u16string& text) {
  if (!buffer || !size) return false;
  // The size counts the terminator: 259 units are the longest text that fits a buffer of MAX_PATH
  // (260).
  if (text.size() + 1 > size) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * 2);
  return true;
}

// Returns a malloc'ed copy that the caller must free, or null when memory runs out.
LPWSTR DupText(const std::u16string& s) {
  auto* p = static_cast<LPWSTR>(malloc((s.size() + 1) * 2));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * 2);
  return p;
}

// Appends the pointer value itself, so the list must have been created with pointer-sized
// elements. On failure the caller still owns what the pointer refers to and has to free it.
HRESULT AppendPointer(tQKLIST* list, const void* p) { return QkList_InsertList(list, list->itemCount, &p, 1); }

// False for a missing path and also for a plain file of that name.
bool IsFolderPath(LPCWSTR path) {
  const DWORD a = GetFileAttributesW(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A read of exactly `size` bytes: S_OK, the stream's failure, or QK_E_BADFORMAT when it ends early.
HRESULT ReadExact(IStream* stream, void* buffer, ULONG size) {
  ULONG got = 0;
  const HRESULT hr = stream->Read(buffer, size, &got);
  if (FAILED(hr)) return hr;
  // A stream may report success and still deliver fewer bytes, so the count decides whether the
  // record is complete.
  return got == size ? S_OK : QK_E_BADFORMAT;
}
HRESULT ReadWord(IStream* stream, DWORD* value) { return ReadExact(stream, value, 4); }
// A block of `size` bytes read whole (null for 0).
HRESULT ReadBlock(IStream* stream, DWORD size, DWORD limit, BYTE** out) {
  *out = nullptr;
  // The size comes from the stream, so it is held against the limit before memory is allocated for
  // it.
  if (size > limit) return QK_E_BADFORMAT;
  if (!size) return S_OK;
  *out = static_cast<BYTE*>(calloc(1, size));
  if (!*out) return E_OUTOFMEMORY;
  // When this read fails the block stays in *out. The version-1 loader counts on that: the block
  // already hangs in the record and goes with the record's other parts.
  return ReadExact(stream, *out, size);
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

// This text is a reserved name: the folder scan skips templates that carry it, and
// QkFio_GetUserTemplatePath sends it to the last-used file.
LPCWSTR qk::FioUntitledText() { return qk::KernelString(QKLS_FIO_UNTITLED); }

// Frees the strings before the list that holds them. It suits lists filled with DupText copies,
// and null is accepted.
void qk::FioFreeNameList(tQKLIST* names) {
  if (!names) return;
  for (INT i = 0; i < names->itemCount; ++i) free(reinterpret_cast<void**>(names->items)[i]);
  QkList_Destroy(names);
}

// ---- reading records --------------------------------------------------------------------------

QK_API HRESULT QkFio_LoadTemplateDataV1(QKTEMPLATExV1* v1, IStream* stream, DWORD maxVersion, BOOL headerRead) {
  if (!v1 || !stream) return E_POINTER;
  HRESULT hr = S_OK;
  // Once the arguments are accepted, each failure frees the parts of the record, including those
  // the caller passed in. Callers must therefore not free them again after a failure.
  auto fail = [&](HRESULT code) {
    qk::FioFreeV1Parts(v1);
    return code;
  };
  // With headerRead set, the caller has already consumed the first 8 bytes and stored them in Size
  // and Version. Reading them again would shift the fields that follow.
  if (!headerRead) {
    if (FAILED(hr = ReadWord(stream, &v1->Size)) || FAILED(hr = ReadWord(stream, &v1->Version))) return fail(hr);
  }
  const DWORD major = Major(v1->Version);
  if (Major(maxVersion) < major || major > QKTEMPLATE_VERSION2) return fail(QK_E_BADFORMAT);
  if (FAILED(hr = ReadExact(stream, v1->Name, sizeof v1->Name)) || FAILED(hr = ReadExact(stream, v1->Notes, sizeof v1->Notes)))
    return fail(hr);
  // The texts are fixed arrays straight from the stream and may lack a terminator, so the last
  // unit is forced to zero.
  v1->Name[259] = v1->Notes[259] = 0;
  DWORD has = 0;
  if (FAILED(hr = ReadWord(stream, &has))) return fail(hr);
  // A presence word precedes the audio part, and later the video part. Zero means that no bytes of
  // the part follow, and a block allocated beforehand is dropped so that null stands for "no
  // audio".
  if (!has) {
    free(v1->Audio);
    v1->Audio = nullptr;
  } else {
    // A block supplied by the caller is reused. A new one is zeroed, so its pointers are null if a
    // failure frees the parts before they are read.
    if (!v1->Audio && !(v1->Audio = static_cast<QKTEMPLATEV1_AUDIO*>(calloc(1, sizeof(QKTEMPLATEV1_AUDIO)))))
      return fail(E_OUTOFMEMORY);
    QKTEMPLATEV1_AUDIO* a = v1->Audio;
    // The order is the stream's layout, and the chain stops at the first failure. Thus codecSize
    // and dataSize are known to be read before the blocks that depend on them. An audio part may
    // have a codec size of 0, which leaves codecFormat null.
    if (FAILED(hr = ReadExact(stream, &a->format, 18)) || FAILED(hr = ReadWord(stream, &a->streams)) ||
        FAILED(hr = ReadWord(stream, &a->codecSize)) ||
        FAILED(hr = ReadBlock(stream, a->codecSize, kV1MaxHeader, &a->codecFormat)) ||
        FAILED(hr = ReadExact(stream, a->extension, 32)) || FAILED(hr = ReadWord(stream, &a->dataSize)) ||
        FAILED(hr = ReadBlock(stream, a->dataSize, QKTEMPLATE_MAXSIZE, &a->data)))
      return fail(hr);
  }
  if (FAILED(hr = ReadWord(stream, &has))) return fail(hr);
  if (!has) {
    free(v1->Video);
    v1->Video = nullptr;
  } else {
    if (!v1->Video && !(v1->Video = static_cast<QKTEMPLATEV1_VIDEO*>(calloc(1, sizeof(QKTEMPLATEV1_VIDEO)))))
      return fail(E_OUTOFMEMORY);
    QKTEMPLATEV1_VIDEO* v = v1->Video;
    if (FAILED(hr = ReadWord(stream, &v->formatSize))) return fail(hr);
    // Unlike audio, a video part must have both a format block and a codec block; a zero size for
    // either is refused.
    if (!v->formatSize) return fail(E_UNEXPECTED);
    if (FAILED(hr = ReadBlock(stream, v->formatSize, kV1MaxHeader, &v->format)) ||
        FAILED(hr = ReadWord(stream, &v->streams)) || FAILED(hr = ReadExact(stream, v->extension, 64)) ||
        FAILED(hr = ReadWord(stream, &v->codecSize)))
      return fail(hr);
    if (!v->codecSize) return fail(E_UNEXPECTED);
    if (FAILED(hr = ReadBlock(stream, v->codecSize, kV1MaxHeader, &v->codecFormat)) ||
        FAILED(hr = ReadWord(stream, &v->codecStreams)) || FAILED(hr = ReadExact(stream, v->codecExtension, 64)) ||
        FAILED(hr = ReadWord(stream, &v->dataSize)) ||
        FAILED(hr = ReadBlock(stream, v->dataSize, QKTEMPLATE_MAXSIZE, &v->data)))
      return fail(hr);
  }
  // Each data block has passed the limit alone, but together they may exceed it. The sum is taken
  // in 64 bits so that it cannot wrap: with a limit L, two blocks of L bytes give 2L and are
  // refused.
  const uint64_t data = uint64_t(v1->Audio ? v1->Audio->dataSize : 0) + (v1->Video ? v1->Video->dataSize : 0);
  if (data > QKTEMPLATE_MAXSIZE) return fail(QK_E_BADFORMAT);
  return S_OK;
}

QK_API HRESULT QkFio_LoadTemplateData(tagQKTEMPLATExV2** out, IStream* stream, DWORD maxVersion,
                                      IQkRenderFileClass* renderer) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!stream) return E_POINTER;
  DWORD head[2] = {};
  HRESULT hr;
  // Both layouts begin with size and version, so these 8 bytes are read first and decide which way
  // the rest is read.
  if (FAILED(hr = ReadWord(stream, &head[0])) || FAILED(hr = ReadWord(stream, &head[1]))) return hr;
  const DWORD major = Major(head[1]);
  if (Major(maxVersion) < major || major > QKTEMPLATE_VERSION2) return QK_E_BADFORMAT;
  if (major != QKTEMPLATE_VERSION1) {
    // The size must at least cover the fixed fields, because the layout check and later users read
    // them without asking again.
    if (head[0] < QKTEMPLATE_FIXEDSIZE || head[0] > QKTEMPLATE_MAXSIZE) return QK_E_BADFORMAT;
    auto* t = static_cast<tagQKTEMPLATExV2*>(calloc(1, head[0]));
    if (!t) return E_OUTOFMEMORY;
    t->Size = head[0];
    t->Version = head[1];
    ULONG got = 0;
    // The first 8 bytes are already taken from the stream: a record of 1000 bytes reads 992 more,
    // placed at offset 8.
    hr = stream->Read(reinterpret_cast<BYTE*>(t) + 8, head[0] - 8, &got);
    // The layout check comes last because it needs the complete record; a short read has to be
    // ruled out first.
    if (FAILED(hr) || got + 8 < head[0] || !qk::FioTemplateLayoutOK(t, head[0])) {
      free(t);
      return FAILED(hr) ? hr : QK_E_BADFORMAT;
    }
    *out = t;
    return hr;
  }
  QKTEMPLATExV1 v1{};
  v1.Size = head[0];
  v1.Version = head[1];
  // Both parts are allocated ahead; the loader fills them or drops the one whose presence word is
  // zero.
  v1.Audio = static_cast<QKTEMPLATEV1_AUDIO*>(calloc(1, sizeof(QKTEMPLATEV1_AUDIO)));
  v1.Video = static_cast<QKTEMPLATEV1_VIDEO*>(calloc(1, sizeof(QKTEMPLATEV1_VIDEO)));
  if (!v1.Audio || !v1.Video) {
    qk::FioFreeV1Parts(&v1);
    return E_OUTOFMEMORY;
  }
  // No cleanup is needed here on failure, since the loader has already freed the parts.
  if (FAILED(hr = QkFio_LoadTemplateDataV1(&v1, stream, maxVersion, TRUE))) return hr;
  hr = qk::FioUpliftV1(v1, renderer, out);
  // The version-1 parts are freed whether or not the conversion succeeded; its result is returned
  // unchanged.
  qk::FioFreeV1Parts(&v1);
  return hr;
}

namespace {
// The handle form, with the number of bytes read.
HRESULT RawRead(HANDLE file, tagQKTEMPLATExV2** out, DWORD* read) {
  *out = nullptr;
  LARGE_INTEGER size{};
  // Empty and oversized files are refused before allocation, which also lets the size be narrowed
  // to a DWORD without loss.
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > LONGLONG(QKTEMPLATE_MAXSIZE))
    return QK_E_BADFORMAT;
  const DWORD bytes = DWORD(size.QuadPart);
  auto* block = static_cast<BYTE*>(calloc(1, bytes));
  if (!block) return E_OUTOFMEMORY;
  LARGE_INTEGER start{};
  DWORD n = 0;
  // The handle may have been read from before, so reading starts again at the beginning of the
  // file.
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !QkReadFile(file, block, bytes, &n, nullptr)) {
    free(block);
    return QK_E_FILEREAD;
  }
  const auto* t = reinterpret_cast<const tagQKTEMPLATExV2*>(block);
  // The length test must stand first: it guarantees that Size and Version lie within the bytes
  // read. Size may be smaller than the file, so trailing bytes are tolerated, but not larger.
  bool ok = n >= QKTEMPLATE_MINSIZE && t->Size <= n && t->Version >= QKTEMPLATE_VERSION1;
  // The layout is checked here for version 2 alone. A version-1 record has another layout, and
  // records of later versions are left for the caller to judge.
  if (ok && Major(t->Version) == QKTEMPLATE_VERSION2)
    ok = t->Size >= QKTEMPLATE_MINSIZE && qk::FioTemplateLayoutOK(t, n);
  if (!ok) {
    free(block);
    return QK_E_BADFORMAT;
  }
  *out = reinterpret_cast<tagQKTEMPLATExV2*>(block);
  *read = n;
  return S_OK;
}
}  // namespace

// Hands out the file's bytes as they are: a version-1 record is not converted, so the caller must
// look at Version before using the fields. The block is the caller's to free.
QK_API HRESULT QkFio_LoadTemplateData(tagQKTEMPLATExV2** out, HANDLE file) {
  if (!out) return E_POINTER;
  DWORD n = 0;
  return RawRead(file, out, &n);
}

QK_API HRESULT QkFio_LoadRawUserTemplate(IQkRenderFileClass* renderer, LPCWSTR path, tagQKTEMPLATExV2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!path) return E_POINTER;
  // Opened without sharing, so a file in use elsewhere gives QK_E_FILEOPEN. A folder scan does not
  // skip that code but ends with it.
  HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  tagQKTEMPLATExV2* t = nullptr;
  DWORD bytes = 0;
  HRESULT hr = RawRead(file, &t, &bytes);
  CloseHandle(file);
  // A version-1 record is copied into a memory stream, so that the stream loader can parse and
  // convert it instead of a second parser for raw blocks.
  if (SUCCEEDED(hr) && Major(t->Version) == QKTEMPLATE_VERSION1) {
    IStream* stream = nullptr;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (SUCCEEDED(hr)) {
      LARGE_INTEGER size{};
      ULONG written = 0;
      hr = stream->Write(t, bytes, &written);
      // The stream now has its own copy of the bytes, and the same variable receives the converted
      // template below.
      free(t);
      t = nullptr;
      // Writing left the position at the end. The zeroed offset takes it back to the start,
      // without which the loader would find no header.
      if (SUCCEEDED(hr)) hr = stream->Seek(size, STREAM_SEEK_SET, nullptr);
      if (SUCCEEDED(hr)) hr = QkFio_LoadTemplateData(&t, stream, QKTEMPLATE_VERSION2, renderer);
      stream->Release();
    } else {
      free(t);
      t = nullptr;
    }
  } else if (SUCCEEDED(hr) && !qk::FioTemplateLayoutOK(t, t->Size)) {
    // A record of a later version is handed on only when its layout is that of version 2.
    free(t);
    t = nullptr;
    hr = QK_E_BADFORMAT;
  }
  if (FAILED(hr)) return hr;
  if (renderer) {
    DWORD valid = 1;
    // The template is dropped only on a clear "not valid": S_OK together with 0. A renderer that
    // fails the query or does not know it leaves the template accepted.
    if (renderer->GetTemplateInfo(t, &valid, sizeof valid, QKFIO_TI_VALIDFORRENDERER) == S_OK && valid == 0) {
      free(t);
      return QK_E_BADTEMPLATE;
    }
  }
  *out = t;
  return S_OK;
}

// ---- folders and paths ------------------------------------------------------------------------

QK_API HRESULT QkFio_GetRendererFolderName(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size,
                                           BOOL useProResName) {
  if (!renderer || !buffer || !size) return E_POINTER;
  buffer[0] = 0;
  GUID id{};
  // A failing GetClassID is no error here; the display name is used instead.
  if (useProResName && SUCCEEDED(renderer->GetClassID(&id)) && id == kProResRenderer)
    return TemplCopyWhole(buffer, size, u"prores") ? S_OK : QK_E_BUFFERTOOSMALL;
  const DWORD ids[1] = {QKFIO_INFO_DISPLAYNAME};
  BSTR text = nullptr;
  const HRESULT hr = renderer->GetInfoStrings(ids, 1, &text);
  if (FAILED(hr)) return hr;
  std::u16string name = Text(text);
  SysFreeString(text);
  // Lower case keeps the folder name the same when a renderer changes the capitals of its display
  // name.
  if (!name.empty()) CharLowerBuffW(name.data(), DWORD(name.size()));
  // A name from the plug-in never leaves the templates folder: separators and a trailing dot go.
  QkValidateFileName(name.data(), TRUE);
  return TemplCopyWhole(buffer, size, name) ? S_OK : QK_E_BUFFERTOOSMALL;
}

QK_API HRESULT QkFio_GetTemplateFolderPath(LPCWSTR kindFolder, LPCWSTR rendererPart, LPWSTR buffer, DWORD size,
                                           BOOL productFolder) {
  if (!buffer || !size) return E_POINTER;
  buffer[0] = 0;
  WCHAR base[MAX_PATH] = {};
  HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, base);
  if (FAILED(hr)) return hr;
  if (!base[0]) return E_FAIL;
  WCHAR path[1024];
  hr = QkCchPrintF(path, 1024, nullptr, u"%s\\%s\\%s\\%s\\", base, productFolder ? u"Tarvo" : u"Quenlo",
                   kindFolder ? kindFolder : u"", rendererPart ? rendererPart : u"");
  if (FAILED(hr) || !TemplCopyWhole(buffer, size, path)) return QK_E_BUFFERTOOSMALL;
  // S_FALSE still means a complete path in the buffer, only without a folder there. Callers must
  // therefore tell S_OK from S_FALSE, as SUCCEEDED accepts both.
  return IsFolderPath(buffer) ? S_OK : S_FALSE;
}

QK_API HRESULT QkFio_GetUserTemplateFolder(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size) {
  WCHAR name[MAX_PATH];
  const HRESULT hr = QkFio_GetRendererFolderName(renderer, name, MAX_PATH, FALSE);
  return FAILED(hr) ? hr : QkFio_GetTemplateFolderPath(u"Render Templates", name, buffer, size, TRUE);
}

// Differs from the current user folder in both switches: the fixed name for one renderer class,
// and the other product folder.
QK_API HRESULT QkFio_GetOldUserTemplateFolder(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size) {
  WCHAR name[MAX_PATH];
  const HRESULT hr = QkFio_GetRendererFolderName(renderer, name, MAX_PATH, TRUE);
  return FAILED(hr) ? hr : QkFio_GetTemplateFolderPath(u"Render Templates", name, buffer, size, FALSE);
}

QK_API HRESULT QkFio_GetFileTemplateFolder(IQkRenderFileClass* renderer, LPWSTR buffer, DWORD size) {
  if (!renderer || !buffer || !size) return E_POINTER;
  buffer[0] = 0;
  GUID id{};
  HRESULT hr = renderer->GetClassID(&id);
  if (FAILED(hr)) return hr;
  // Room for both pieces: at most 259 units of name, a backslash, 38 units of class id and the
  // terminator make 299 of 520.
  WCHAR part[MAX_PATH * 2];
  if (id == kMp3Renderer) {
    lstrcpynW(part, u"mp3plug", MAX_PATH);
  } else {
    WCHAR library[MAX_PATH];
    if (FAILED(hr = QkFio_GetPluginPath(renderer, library, MAX_PATH))) return hr;
    // The folder part is the library's bare name followed by the class id, so "C:\x\foo.dll" gives
    // "foo\{...}". The id keeps several renderers of one library apart.
    QkGetFileNameWithoutPathOrExtension(library, part, MAX_PATH);
  }
  WCHAR text[64];
  StringFromGUID2(id, text, 64);
  lstrcatW(part, u"\\");
  lstrcatW(part, text);
  return QkFio_GetTemplateFolderPath(u"File Templates", part, buffer, size, FALSE);
}

QK_API HRESULT QkFio_GetTemplateFolders(IQkRenderFileClass* renderer, tQKLIST** folders) {
  if (!folders) return E_POINTER;
  *folders = nullptr;
  if (!renderer) return E_POINTER;
  // The caller receives a list of malloc'ed paths, which must be freed along with the list. It is
  // set even when a later lookup fails, so it has to be released in that case too.
  HRESULT hr = QkList_CreateExZ(folders, sizeof(void*), 4, 4, QKLIST_LOCKED);
  if (FAILED(hr)) return hr;
  WCHAR path[MAX_PATH];
  auto add = [&]() {
    // A path that cannot be copied or appended is left out without failing the call.
    if (LPWSTR p = DupText(path)) {
      if (FAILED(AppendPointer(*folders, p))) free(p);
    }
  };
  // A plain file in the way of the user folder is left alone: the folder then counts as missing.
  hr = QkFio_GetUserTemplateFolder(renderer, path, MAX_PATH);
  // The user folder is listed even while it does not exist (S_FALSE), whereas the two below are
  // listed only when present. The order is user, old user, file templates.
  if (SUCCEEDED(hr)) add();
  if (QkFio_GetOldUserTemplateFolder(renderer, path, MAX_PATH) == S_OK) add();
  hr = QkFio_GetFileTemplateFolder(renderer, path, MAX_PATH);
  if (hr == S_OK) add();
  // The result is that of the file template lookup alone: S_FALSE says that this folder is
  // missing, not that the list is empty.
  return hr;
}

QK_API HRESULT QkFio_ScanTemplateFolder(IQkRenderFileClass* renderer, LPCWSTR folder, tQKLIST* templates,
                                        DWORD* extensionBits, tQKLIST** fileNames) {
  if (extensionBits) *extensionBits = 0;
  if (!folder || !templates || !fileNames) return E_POINTER;
  std::u16string dir = folder;
  if (!dir.empty() && dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((dir + u"*.qkt*").c_str(), &found);
  // A missing folder and one without matching files both count as a successful scan with nothing
  // added.
  if (find == INVALID_HANDLE_VALUE) return S_OK;
  const LPCWSTR untitled = qk::FioUntitledText();
  HRESULT result = S_OK;
  DWORD bits = 0;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM)) continue;
    LPCWSTR ext = QkGetFileNameExtensionPtrW(found.cFileName);
    // The bits are set before the file is loaded, so they record the kinds of files seen, even
    // when none of them yields a usable template.
    if (!lstrcmpiW(ext, u".qkt")) bits |= QKTEMPLATE_SEEN_QKT;
    if (!lstrcmpiW(ext, u".qkt2")) bits |= QKTEMPLATE_SEEN_QKT2;
    tagQKTEMPLATExV2* t = nullptr;
    const HRESULT hr = QkFio_LoadRawUserTemplate(renderer, (dir + found.cFileName).c_str(), &t);
    // A damaged file or one of another renderer is passed over. Other failures end the scan, with
    // the templates found so far still in the list.
    if (hr == QK_E_BADFORMAT || hr == QK_E_BADTEMPLATE) continue;
    if (FAILED(hr)) {
      result = hr;
      break;
    }
    WCHAR name[261], stem[MAX_PATH];
    qk::FioTemplateName(t, name, 261);
    QkGetFileNameWithoutPathOrExtension(found.cFileName, stem, MAX_PATH);
    // Either name is enough to leave the file out: the one stored in the template or the one of
    // the file.
    if (!lstrcmpiW(name, untitled) || !lstrcmpiW(stem, untitled)) {
      free(t);
      continue;
    }
    HRESULT added = S_OK;
    // Created with the first accepted file, so the pointer stays null when the folder yields none
    // and the caller passed none.
    if (!*fileNames) added = QkList_CreateExZ(fileNames, sizeof(void*), 8, 8, QKLIST_LOCKED);
    LPWSTR copy = SUCCEEDED(added) ? DupText(found.cFileName) : nullptr;
    if (SUCCEEDED(added) && !copy) added = E_OUTOFMEMORY;
    if (SUCCEEDED(added) && FAILED(added = AppendPointer(*fileNames, copy))) free(copy);
    // Name and template go in as a pair. If the template cannot be appended, the name just added
    // is taken out again, since one extra entry would shift the later names against their
    // templates.
    if (SUCCEEDED(added) && FAILED(added = AppendPointer(templates, t))) {
      free(copy);
      QkList_DeleteList(*fileNames, (*fileNames)->itemCount - 1, 1, FALSE);
    }
    if (FAILED(added)) {
      free(t);
      result = added;
      break;
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  if (extensionBits) *extensionBits = bits;
  return result;
}

namespace {
// A template name as a file name: cut to 255 units, made valid, ".qkt2" added.
std::u16string TemplateFileName(LPCWSTR name) {
  // The cut comes before the extension is added, so a long name cannot lose its ".qkt2" and drop
  // out of the folder scan.
  std::u16string n(name, std::min<size_t>(255, std::char_traits<char16_t>::length(name)));
  if (!n.empty()) QkValidateFileName(n.data(), TRUE);
  return n + u".qkt2";
}
}  // namespace

QK_API HRESULT QkFio_GetLastUsedTemplatePath(IQkRenderFileClass* renderer, LPCWSTR suffix, LPWSTR buffer, DWORD size,
                                             BOOL create) {
  if (!renderer || !buffer || !size) return E_POINTER;
  buffer[0] = 0;
  WCHAR folder[MAX_PATH], renderName[MAX_PATH];
  HRESULT hr = QkFio_GetRendererFolderName(renderer, renderName, MAX_PATH, FALSE);
  if (FAILED(hr)) return hr;
  const HRESULT where = QkFio_GetTemplateFolderPath(u"Render Templates", u"Last Used", folder, MAX_PATH, TRUE);
  if (FAILED(where)) return where;
  if (where == S_FALSE && create) QkCreateDirectory(folder);
  WCHAR name[600];
  QkCchPrintF(name, 600, nullptr, u"$(AppName)-%s%s", renderName, suffix ? suffix : u"");
  // The suffix comes from the caller, so the whole name is made valid, not just the renderer's
  // part.
  QkValidateFileName(name, TRUE);
  if (!TemplCopyWhole(buffer, size, std::u16string(folder) + name + u".qkt2")) return QK_E_BUFFERTOOSMALL;
  // Tells whether the folder existed before the call: S_FALSE is returned even when it has just
  // been created.
  return where;
}

QK_API HRESULT QkFio_GetUserTemplatePath(IQkRenderFileClass* renderer, LPCWSTR name, LPWSTR buffer, DWORD size,
                                         BOOL create) {
  if (!renderer || !buffer || !size) return E_POINTER;
  // Templates without a real name share the renderer's last-used file, with an empty suffix.
  if (!name || !name[0] || !lstrcmpiW(name, qk::FioUntitledText()))
    return QkFio_GetLastUsedTemplatePath(renderer, u"", buffer, size, create);
  buffer[0] = 0;
  WCHAR folder[MAX_PATH];
  const HRESULT where = QkFio_GetUserTemplateFolder(renderer, folder, MAX_PATH);
  if (FAILED(where)) return where;
  if (where == S_FALSE && create) QkCreateDirectory(folder);
  if (!TemplCopyWhole(buffer, size, std::u16string(folder) + TemplateFileName(name))) return QK_E_BUFFERTOOSMALL;
  return where;
}

QK_API HRESULT QkFio_WriteTemplateFile(LPCWSTR path, const tagQKTEMPLATExV2* t, BOOL overwrite) {
  if (!path || !t) return E_POINTER;
  if (t->Size < QKTEMPLATE_FIXEDSIZE) return E_INVALIDARG;
  // An early answer that saves writing the temporary file. The move below checks again, so a file
  // that appears in between is not overwritten.
  if (!overwrite && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
    return QkErrorHandler_TranslateWin32Error(ERROR_FILE_EXISTS);
  // Beside the file, under a name the folder scan does not match ("*.qkt*").
  static std::atomic<DWORD> counter{0};
  WCHAR folder[MAX_PATH * 2] = {}, temp[MAX_PATH * 2 + 40];
  QkGetPathNameFromFilePath(path, folder, MAX_PATH * 2);
  // Process id and counter keep the temporary names of parallel writers apart, and CREATE_NEW
  // refuses a leftover of the same name. The file lies in the target folder so that the move is a
  // rename on the same volume.
  QkCchPrintF(temp, MAX_PATH * 2 + 40, nullptr, u"%s~qktmp%u_%u.tmp", folder, GetCurrentProcessId(), DWORD(++counter));
  HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QkErrorHandler_TranslateWin32Error(GetLastError());
  DWORD written = 0;
  // The data is flushed before the rename, so the final name should not come to stand for a file
  // whose contents have not reached the disk.
  bool ok = WriteFile(file, t, t->Size, &written, nullptr) && written == t->Size && FlushFileBuffers(file);
  DWORD error = ok ? 0 : GetLastError();
  // The handle must be closed before the move, because it was opened without sharing. A failed
  // close counts as a failed write.
  if (!CloseHandle(file) && ok) {
    ok = false;
    error = GetLastError();
  }
  if (ok && !MoveFileExW(temp, path, overwrite ? MOVEFILE_REPLACE_EXISTING : 0)) {
    ok = false;
    error = GetLastError();
    // Brought in line with the early check, so callers see one error for an existing file
    // whichever check finds it.
    if (error == ERROR_ALREADY_EXISTS) error = ERROR_FILE_EXISTS;
  }
  if (ok) return S_OK;
  // The error was saved before this call, which may change the thread's last error. A short write
  // can leave no error code, hence the fallback to a write fault.
  DeleteFileW(temp);
  return QkErrorHandler_TranslateWin32Error(error ? error : ERROR_WRITE_FAULT);
}

QK_API HRESULT QkFio_SaveAppLastUsedTemplate(IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* t, LPCWSTR suffix,
                                             BOOL overwrite) {
  if (!t) return E_POINTER;
  WCHAR path[MAX_PATH];
  const HRESULT hr = QkFio_GetLastUsedTemplatePath(renderer, suffix, path, MAX_PATH, TRUE);
  if (FAILED(hr)) return hr;
  return QkFio_WriteTemplateFile(path, t, overwrite);
}

QK_API HRESULT QkFio_LoadAppLastUsedTemplate(IQkRenderFileClass* renderer, LPCWSTR suffix, tagQKTEMPLATExV2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  WCHAR path[MAX_PATH];
  const HRESULT hr = QkFio_GetLastUsedTemplatePath(renderer, suffix, path, MAX_PATH, FALSE);
  // A missing folder (S_FALSE) is not a failure here; opening the file then reports QK_E_FILEOPEN.
  if (FAILED(hr)) return hr;
  return QkFio_LoadRawUserTemplate(renderer, path, out);
}

QK_API HRESULT QkFio_DeleteAppLastUsedTemplate(IQkRenderFileClass* renderer, LPCWSTR suffix) {
  WCHAR path[MAX_PATH];
  const HRESULT hr = QkFio_GetLastUsedTemplatePath(renderer, suffix, path, MAX_PATH, FALSE);
  if (FAILED(hr)) return hr;
  return DeleteFileW(path) ? hr : QK_E_NOTFOUND;
}

// ---- list streams -----------------------------------------------------------------------------

void* CQkListStream::operator new(size_t size) noexcept { return calloc(1, size); }
void CQkListStream::operator delete(void* p) noexcept { free(p); }

CQkListStream::CQkListStream(tQKLIST* list) : m_list(list) {}

HRESULT STDMETHODCALLTYPE CQkListStream::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IStream) return E_NOINTERFACE;
  *out = static_cast<IStream*>(this);
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE CQkListStream::AddRef() { return ULONG(__atomic_add_fetch(&m_refs, 1, __ATOMIC_SEQ_CST)); }

ULONG STDMETHODCALLTYPE CQkListStream::Release() {
  const LONG n = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_SEQ_CST);
  if (n == 0) delete this;
  return ULONG(n);
}

// The cursor is m_index with m_offset: -1 is the header, 0 and up are items, itemCount is the end.
// A null buffer moves the cursor without copying. With items of 100 and 50 bytes, a read of 120
// right after the header takes 100 from the first and 20 from the second, leaving the cursor at
// index 1, offset 20.
HRESULT CQkListStream::Walk(BYTE* buffer, ULONG count, ULONG* done) {
  *done = 0;
  HRESULT last = S_OK;
  const INT items = m_list->itemCount;
  auto item = [&](INT i) { return reinterpret_cast<void**>(m_list->items)[i]; };
  // Moves the cursor to the next item that hands out bytes (null items are passed over).
  auto next = [&](INT from) {
    for (m_index = from; m_index < items; ++m_index) {
      m_offset = 0;
      m_itemData = nullptr;
      m_itemSize = 0;
      if (!item(m_index)) continue;
      last = GetItemBytes(item(m_index), &m_itemData, &m_itemSize);
      if (SUCCEEDED(last)) return true;
      // Refusal by the first item is reported to the reader, while later items that refuse are
      // passed over.
      if (from == 0 && m_index == 0) return false;  // the first item, asked while leaving the header
    }
    return true;
  };
  while (m_index < items) {
    const BYTE* source;
    DWORD size;
    if (m_index < 0) {
      // The count is taken when the first header byte is handed out, so it matches the list at
      // that moment. Adding items afterwards would make it disagree with the records that follow.
      if (m_offset == 0) m_header[2] = DWORD(items);
      source = reinterpret_cast<const BYTE*>(m_header);
      size = sizeof m_header;
    } else {
      source = m_itemData;
      size = m_itemSize;
    }
    if (m_offset < size && *done < count) {
      const DWORD n = std::min<DWORD>(size - m_offset, count - *done);
      if (buffer) std::memcpy(buffer + *done, source + m_offset, n);
      m_offset += n;
      *done += n;
      last = S_OK;
    }
    if (m_offset < size) break;  // the count is reached inside this piece
    if (m_index < 0) {
      if (!next(0)) return last;
    } else {
      // An item whose bytes are used up is asked again; its refusal moves the cursor on.
      last = item(m_index) ? GetItemBytes(item(m_index), &m_itemData, &m_itemSize) : E_FAIL;
      if (SUCCEEDED(last)) {
        m_offset = 0;
        if (m_itemSize == 0) next(m_index + 1);
      } else {
        next(m_index + 1);
      }
    }
  }
  // A short read carries the last item's result: at the end of a template list that is E_FAIL,
  // with the delivered bytes still counted in *done.
  return *done == count ? S_OK : last;
}

HRESULT STDMETHODCALLTYPE CQkListStream::Read(void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  if (!buffer) return E_INVALIDARG;
  if (!m_list) return QKFIO_E_LISTSTREAM;
  // Reading at the end is an error here, not a successful read of 0 bytes.
  if (!count || m_index >= m_list->itemCount) return E_INVALIDARG;
  ULONG done = 0;
  const HRESULT hr = Walk(static_cast<BYTE*>(buffer), count, &done);
  if (read) *read = done;
  return hr;
}

HRESULT STDMETHODCALLTYPE CQkListStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  if (!m_list) return QKFIO_E_LISTSTREAM;
  HRESULT hr = S_OK;
  if (origin == STREAM_SEEK_SET || origin == STREAM_SEEK_END) {
    // The distance is ignored for these origins: the cursor goes to the header or past the last
    // item.
    m_index = origin == STREAM_SEEK_SET ? -1 : m_list->itemCount;
    m_offset = 0;
    m_itemData = nullptr;
    m_itemSize = 0;
    // The template stream remembers the item it served last and refuses it a second time. Without
    // this reset, a list of one template could not be read again after a rewind.
    if (auto* t = dynamic_cast<CQkTemplateStream*>(this)) t->ForgetItem();
  } else if (origin == STREAM_SEEK_CUR && DWORD(move.QuadPart) != 0) {
    const DWORD bytes = DWORD(move.QuadPart);
    ULONG done = 0;
    if (m_index >= m_list->itemCount) return QKFIO_E_LISTSTREAM;
    // Skipping runs through the same walk as reading, so the cursor lands where a read of that
    // many bytes would leave it.
    Walk(nullptr, bytes, &done);
    if (done < bytes) hr = QKFIO_E_LISTSTREAM;
  }
  // The position reported is an item index, not a byte offset; the header counts as 0.
  if (position) position->QuadPart = ULONGLONG(m_index < 0 ? 0 : m_index);
  return hr;
}

HRESULT CQkTemplateStream::GetItemBytes(const void* item, const BYTE** data, DWORD* size) {
  if (!item) {
    m_last = nullptr;
    return S_OK;
  }
  // Answers the walk's repeated question: a template is one piece, so the second request for it is
  // refused and the walk moves on.
  if (item == m_last) return E_FAIL;
  m_last = item;
  *data = static_cast<const BYTE*>(item);
  *size = static_cast<const tagQKTEMPLATExV2*>(item)->Size;
  return S_OK;
}

// The bytes are served straight from the listed templates, so the list and its templates must stay
// alive and unchanged while the stream is read.
QK_API HRESULT QkFio_MakeTemplateListIStream(tQKLIST* templates, IStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* stream = new CQkTemplateStream(templates);
  if (!stream) return E_OUTOFMEMORY;
  const HRESULT hr = stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(out));
  // Drops the creator's reference. The one from QueryInterface keeps the stream alive for the
  // caller, and if that call failed, the stream is deleted here.
  stream->Release();
  return hr;
}

// The counterpart of the template list stream: a three-word header with the count in its last
// word, then the records end to end. Templates appended before a failure stay in the list and
// belong to it.
QK_API HRESULT QkFio_AddTemplatesToListFromIStream(tQKLIST* list, IStream* stream) {
  if (!list || !stream) return E_POINTER;
  LARGE_INTEGER zero{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  DWORD header[3] = {};
  ULONG got = 0;
  hr = stream->Read(header, sizeof header, &got);
  if (FAILED(hr) || got < sizeof header) {
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return E_FAIL;
  }
  const HRESULT headerResult = hr;
  hr = S_OK;
  // Taken as signed, so a count of 0 or one above 0x7FFFFFFF adds nothing and the result of the
  // header read is returned.
  if (INT(header[2]) < 1) {
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return headerResult;
  }
  bool early = false;
  for (DWORD i = 0; i < header[2]; ++i) {
    DWORD size = 0;
    got = 0;
    HRESULT r = stream->Read(&size, 4, &got);
    if (FAILED(r)) {
      hr = r;
      break;
    }
    if (got < 4) {  // the stream ended before the header's count of records
      early = true;
      break;
    }
    // The size is checked before allocation. After a wrong size the start of the next record is
    // unknown, so reading stops instead of skipping the record.
    if (size < QKTEMPLATE_FIXEDSIZE || size > QKTEMPLATE_MAXSIZE) {
      early = true;
      break;
    }
    auto* t = static_cast<tagQKTEMPLATExV2*>(calloc(1, size));
    if (!t) {
      hr = E_OUTOFMEMORY;
      break;
    }
    got = 0;
    // The size word is already consumed: a record of 600 bytes reads 596 more at offset 4, and
    // Size is filled in by hand.
    r = stream->Read(reinterpret_cast<BYTE*>(t) + 4, size - 4, &got);
    if (FAILED(r)) {
      free(t);
      hr = r;
      break;
    }
    t->Size = size;
    if (got < size - 4 || !qk::FioTemplateLayoutOK(t, size)) {
      free(t);
      early = true;
      break;
    }
    if (FAILED(r = AppendPointer(list, t))) {
      free(t);
      hr = r;
      break;
    }
  }
  // A stream failure takes precedence; a record cut short or malformed becomes QK_E_BADFORMAT.
  if (SUCCEEDED(hr) && early) hr = QK_E_BADFORMAT;
  // The stream is rewound on success and failure alike, so the caller can read it again from the
  // header.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  return hr;
}
