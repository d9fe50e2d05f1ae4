// The render-template MRU and the plug-in checks of the save and render-as dialog.
#include "ui/explorer/qktemplatemru.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/qkdlgtemplate.h"
#include "base/qkerrorhandler.h"
#include "base/qkhelp.h"
#include "base/qklang.h"
#include "base/qkrespool.h"
#include "base/qkresult.h"
#include "base/qkstaticdefs.h"
#include "base/qkwndutil.h"
#include "platform/qkwin.h"
#include "shared/filemng/qkfiohelpers.h"

namespace {

// A stored value is the image of an entry from key onward: key at byte 0, zero at 4, GUID at 8 and
// the name at 24, so 24 + 260 * 2 gives the 544 bytes of FIOTEMPLATEMRU_VALUEMAX.
constexpr DWORD kMruHeaderBytes = offsetof(_FIOTEMPLATEMRUENTRY, name) - offsetof(_FIOTEMPLATEMRUENTRY, key);  // 24
constexpr DWORD kMruNameMax = FIOTEMPLATEMRU_CCHNAME - 1;  // 259
constexpr DWORD kMruMetricBinary = 3;                      // QkDeleteMetric type of "B%d" values

// Both marks are needed: a zero-filled or freed record fails on cbSize, and the flag is set once
// the queue and entries are in place.
bool MruIsSetUp(const _FIOTEMPLATEMRUINFO* info) {
  return info && info->cbSize == FIOTEMPLATEMRU_CBSIZE && (info->dwFlags & FIOTEMPLATEMRU_F_INITIALIZED);
}

bool MruGuidIsZero(const GUID& g) {
  static const GUID zero = {};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

struct MruMatch {
  DWORD flags;
  INT key;
  GUID guid;
};

// Used entries of the same GUID, and of the same key unless the list matches by GUID alone.
DWORD MruMatches(tQKQELM* element, ULONG_PTR context) {
  // The cast from list element to entry holds because link is the first member of the entry.
  const auto* e = reinterpret_cast<const _FIOTEMPLATEMRUENTRY*>(element);
  const auto* m = reinterpret_cast<const MruMatch*>(context);
  // Unused entries are refused before the comparison, so a search for an all-zero GUID finds
  // nothing instead of the first free entry.
  if (MruGuidIsZero(e->guid) || std::memcmp(&e->guid, &m->guid, sizeof(GUID)) != 0) return 0;
  return (m->flags & FIOTEMPLATEMRU_F_MATCHGUID) || e->key == m->key;
}

// The entry of the pair, unlinked; else the least recently used one, unlinked; null when the list
// has none.
_FIOTEMPLATEMRUENTRY* MruTakeEntry(_FIOTEMPLATEMRUINFO* info, INT key, const GUID& guid) {
  // The caller must put the entry back at the head, or the list loses it for good. Used entries
  // enter at the head, so unused ones gather at the tail and are taken before any remembered name
  // is overwritten.
  MruMatch m = {info->dwFlags, key, guid};
  tQKQELM* e = QkQueueFindAndRemove(&info->queue, MruMatches, reinterpret_cast<ULONG_PTR>(&m));
  if (!e) e = QkQueueRemoveTail(&info->queue, 0);
  return reinterpret_cast<_FIOTEMPLATEMRUENTRY*>(e);
}

// Up to 544 bytes of the stored value (the buffer zero-filled past them); the value's length, 0
// when it is missing, empty or of an implausible size.
DWORD MruReadValue(HQKMETRIC metric, int id, BYTE (&value)[FIOTEMPLATEMRU_VALUEMAX]) {
  // A value longer than the buffer is read whole and cut: 600 stored bytes give the first 544 and
  // a return of 600, while a value above 65536 bytes counts as missing.
  constexpr DWORD kLargestRead = 64 * 1024;
  std::memset(value, 0, sizeof value);
  DWORD size = 0;
  if (QkGetMetricBinaryEx(metric, id, nullptr, 0, &size) != S_OK || size == 0) return 0;
  if (size <= sizeof value) return QkGetMetricBinary(metric, id, value, sizeof value);
  if (size > kLargestRead) return 0;
  std::vector<BYTE> whole(size);
  DWORD got = 0;
  if (QkGetMetricBinaryEx(metric, id, whole.data(), size, &got) != S_OK || got < sizeof value) return 0;
  std::memcpy(value, whole.data(), sizeof value);
  return got;
}

}  // namespace

QK_API HRESULT FioTemplateMRU_InitIfNot(_FIOTEMPLATEMRUINFO* info, HQKMETRIC metric, int firstId, DWORD count) {
  if (!info) return E_INVALIDARG;
  // cbSize alone decides here, so a second call neither reloads the settings nor looks at count.
  if (info->cbSize == FIOTEMPLATEMRU_CBSIZE) return S_FALSE;
  // The caller may ask for matching by GUID alone before the list is set up.
  const DWORD callerFlags = info->dwFlags & FIOTEMPLATEMRU_F_MATCHGUID;
  // From here on a failed set-up leaves the whole record zero, the match flag included; a caller
  // that retries has to set that flag again.
  std::memset(info, 0, sizeof *info);
  // A refused count leaves the record free, so that a later call with a valid count sets it up.
  if (count > FIOTEMPLATEMRU_MAXENTRIES) return E_INVALIDARG;
  // Zero-filled memory makes each entry start out unused. A count of 0 still gets a one-entry
  // block, but nMax stays 0 and nothing is linked, so FioTemplateMRU_SetMRUTemplate then returns
  // E_UNEXPECTED.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(count ? count : 1) * sizeof(_FIOTEMPLATEMRUENTRY));
  auto* entries = block ? static_cast<_FIOTEMPLATEMRUENTRY*>(GlobalLock(block)) : nullptr;
  if (!entries) {
    if (block) GlobalFree(block);
    return E_OUTOFMEMORY;
  }
  // The entries are linked by address, so the block stays locked until FioTemplateMRU_Free; this
  // path has to undo both the lock and the allocation.
  if (!QkQueueInitialize(&info->queue)) {
    GlobalUnlock(block);
    GlobalFree(block);
    std::memset(info, 0, sizeof *info);
    return E_FAIL;
  }
  info->cbSize = FIOTEMPLATEMRU_CBSIZE;
  info->nMax = count;
  info->pEntries = entries;
  for (DWORD i = 0; i < count; ++i) QkQueueInsert(&info->queue, &entries[i].link);
  // The flag has to be set before the load below, which refuses a record that is not set up.
  info->dwFlags = FIOTEMPLATEMRU_F_INITIALIZED | callerFlags;
  // The load's result is dropped: having no stored values is a normal start and still gives S_OK.
  if (metric) FioTemplateMRU_Load(info, metric, firstId);
  return S_OK;
}

// Stored values are merged into the list, not swapped for it: entries already there stay behind
// the loaded ones until they are recycled from the tail.
QK_API HRESULT FioTemplateMRU_Load(_FIOTEMPLATEMRUINFO* info, HQKMETRIC metric, int firstId) {
  if (!MruIsSetUp(info)) return E_UNEXPECTED;
  if (!metric) return S_FALSE;
  bool any = false;
  // Counting down makes the value at firstId the last one inserted, hence the head. With nMax 3
  // the ids are read at offsets 2, 1, 0; with nMax 0 the body does not run. If two values hold the
  // same pair, the one with the lower id wins, as it reuses the entry of the other.
  for (DWORD k = info->nMax; k-- > 0;) {
    BYTE value[FIOTEMPLATEMRU_VALUEMAX];
    const DWORD length = MruReadValue(metric, firstId + int(k), value);
    // Too short to hold a key and a GUID, or without a GUID: not an entry.
    if (length < kMruHeaderBytes) continue;
    // At most 542 bytes are kept, which is 24 for the header and 259 characters; the last two
    // bytes are cleared, so even a 544-byte value without a NUL yields a terminated name.
    const DWORD kept = length < sizeof value - 2 ? length : DWORD(sizeof value - 2);
    std::memset(value + kept, 0, sizeof value - kept);  // the name ends within the buffer
    INT key;
    GUID guid;
    std::memcpy(&key, value, 4);
    std::memcpy(&guid, value + 8, sizeof guid);
    if (MruGuidIsZero(guid)) continue;
    _FIOTEMPLATEMRUENTRY* e = MruTakeEntry(info, key, guid);
    if (!e) break;
    // One copy fills key, zero, guid and name together and leaves link, which lies before key,
    // alone. It relies on these members staying contiguous and in the stored order.
    std::memcpy(&e->key, value, FIOTEMPLATEMRU_VALUEMAX);
    e->zero = 0;
    QkQueueInsertHead(&info->queue, &e->link);
    any = true;
  }
  info->dwFlags &= ~FIOTEMPLATEMRU_F_DIRTY;
  return any ? S_OK : S_FALSE;
}

QK_API HRESULT FioTemplateMRU_Save(_FIOTEMPLATEMRUINFO* info, HQKMETRIC metric, int firstId) {
  if (!MruIsSetUp(info)) return E_UNEXPECTED;
  HRESULT result = S_OK;
  DWORD written = 0;
  // The walk follows the links directly instead of going through a queue function, so the lock is
  // held until the last id is written or deleted.
  EnterCriticalSection(&info->queue.lock);
  // The list is circular: the walk ends when it comes back to the queue head, seen here as an
  // element.
  const tQKQELM* head = reinterpret_cast<const tQKQELM*>(&info->queue);
  for (const tQKQELM* p = info->queue.next; p != head && written < info->nMax; p = p->next) {
    const auto* e = reinterpret_cast<const _FIOTEMPLATEMRUENTRY*>(p);
    // Unused entries lie behind the used ones, so the first all-zero GUID ends the used part.
    if (MruGuidIsZero(e->guid)) break;
    BYTE value[FIOTEMPLATEMRU_VALUEMAX] = {};
    std::memcpy(value, &e->key, 4);
    std::memcpy(value + 8, &e->guid, sizeof(GUID));
    DWORD n = 0;
    while (n < kMruNameMax && e->name[n]) ++n;
    std::memcpy(value + kMruHeaderBytes, e->name, n * sizeof(WCHAR));
    // The size covers the name with its NUL: "abc" takes 24 + 2 * 4 = 32 bytes, and a full
    // 259-character name takes 544. The buffer was zeroed, so the NUL is already there.
    const HRESULT hr = QkSetMetricBinary(metric, firstId + int(written), value, kMruHeaderBytes + 2 * (n + 1));
    if (FAILED(hr)) result = hr;
    // A failed write counts too, which keeps each id tied to its list position.
    ++written;
  }
  // Without this, values of an earlier, longer list would come back at the next load. With nMax 10
  // and 4 entries written, offsets 4 to 9 are deleted.
  for (DWORD k = written; k < info->nMax; ++k) QkDeleteMetric(metric, firstId + int(k), kMruMetricBinary);
  info->dwFlags &= ~FIOTEMPLATEMRU_F_DIRTY;
  LeaveCriticalSection(&info->queue.lock);
  return result;
}

QK_API HRESULT FioTemplateMRU_GetMRUTemplate(_FIOTEMPLATEMRUINFO* info, INT key, const GUID* guid, LPCWSTR* name) {
  if (!MruIsSetUp(info)) return E_UNEXPECTED;
  if (name) *name = nullptr;
  if (!guid || !name) return E_INVALIDARG;
  MruMatch m = {info->dwFlags, key, *guid};
  // Moving the entry to the head protects it from early reuse. The returned name points into the
  // entry itself, not to a copy.
  tQKQELM* e = QkQueueFindAndMoveToHead(&info->queue, MruMatches, reinterpret_cast<ULONG_PTR>(&m));
  if (!e) return QK_E_NOTFOUND;
  *name = reinterpret_cast<_FIOTEMPLATEMRUENTRY*>(e)->name;
  return S_OK;
}

QK_API HRESULT FioTemplateMRU_SetMRUTemplate(_FIOTEMPLATEMRUINFO* info, INT key, const GUID* guid, LPCWSTR name) {
  if (!MruIsSetUp(info)) return E_UNEXPECTED;
  // An all-zero GUID marks an unused entry: stored at the head it would hide every entry after it.
  if (!guid || MruGuidIsZero(*guid) || !name) return E_INVALIDARG;
  _FIOTEMPLATEMRUENTRY* e = MruTakeEntry(info, key, *guid);
  if (!e) return E_UNEXPECTED;
  // The key is written even when the entry was found: under matching by GUID alone it may still
  // carry the key of an earlier caller.
  e->key = key;
  e->zero = 0;
  e->guid = *guid;
  DWORD n = 0;
  // A 300-character name is cut to 259. As n is at most 259, the fill below clears at least one
  // character and so writes the NUL, and it wipes the rest of a longer old name. Passing the
  // pointer that FioTemplateMRU_GetMRUTemplate returned for this entry works, since the copy then
  // writes each character onto itself.
  for (; n < kMruNameMax && name[n]; ++n) e->name[n] = name[n];
  std::memset(e->name + n, 0, (FIOTEMPLATEMRU_CCHNAME - n) * sizeof(WCHAR));
  QkQueueInsertHead(&info->queue, &e->link);
  info->dwFlags |= FIOTEMPLATEMRU_F_DIRTY;
  return S_OK;
}

QK_API HRESULT FioTemplateMRU_Free(_FIOTEMPLATEMRUINFO* info) {
  if (!info || info->cbSize == 0) return S_FALSE;
  if (info->dwFlags & FIOTEMPLATEMRU_F_INITIALIZED) {
    // The queue goes before the memory, because its links live inside the entries' block.
    QkQueueFlush(&info->queue);
    QkQueueDelete(&info->queue);
    info->dwFlags &= ~FIOTEMPLATEMRU_F_INITIALIZED;
  }
  if (info->pEntries) {
    // The record keeps just the locked pointer, so the handle is recovered from it for unlocking
    // and freeing.
    if (HGLOBAL block = GlobalHandle(info->pEntries)) {
      GlobalUnlock(block);
      GlobalFree(block);
    }
  }
  // The zeroed cbSize lets FioTemplateMRU_InitIfNot set the record up again and makes a second
  // free return S_FALSE.
  std::memset(info, 0, sizeof *info);
  return S_OK;
}

// ---- plug-in checks ---------------------------------------------------------------------------------
namespace {

// These ids tie the template bytes to ProblemDlgProc and have to agree in both.
constexpr int kProblemDialog = 104;
constexpr int kProblemLinkId = 1001;
constexpr int kProblemTextId = 1002;
constexpr int kProblemCheckId = 1000;
constexpr int kProblemDetailsId = 1007;
constexpr UINT_PTR kPluginErrorContext = 27;

// What the plug-in problem dialog shows; each text is empty when the class gives none.
struct ProbePluginProblem {
  // ProbeDisclose repeats these sizes as literal limits for its copies, so change both together.
  WCHAR message[2048];
  WCHAR details[2048];
  WCHAR title[260];
  WCHAR link[260];
};

// Needs cch of at least 1. A null source gives an empty string, and one place is kept for the NUL,
// so 260 allows 259 characters.
void ProbeCopyCut(WCHAR* to, size_t cch, LPCWSTR from) {
  size_t n = 0;
  if (from)
    for (; n + 1 < cch && from[n]; ++n) to[n] = from[n];
  to[n] = 0;
}

class ProbeDlgBytes {
 public:
  std::vector<BYTE> b;
  // Values go out low byte first, as Windows resources expect: 0x1234 becomes 34 12.
  void U16(unsigned v) { b.insert(b.end(), {BYTE(v), BYTE(v >> 8)}); }
  void U32(DWORD v) { U16(v & 0xFFFF), U16(v >> 16); }
  void Text(const char16_t* s) {
    for (; *s; ++s) U16(*s);
    U16(0);
  }
  // Alignment is counted from the start of this buffer. The finished template keeps it inside the
  // resource image because it is appended there at a multiple of 4.
  void Align() {
    while (b.size() % 4) b.push_back(0);
  }
};

// The English plug-in problem dialog (296 x 129 dialog units).
std::vector<BYTE> ProbeProblemTemplate() {
  ProbeDlgBytes d;
  d.U32(0x80C800C0u);  // popup, caption, system menu, modal frame, font
  d.U32(0);
  // The control count must equal the number of item calls below.
  d.U16(5);
  d.U16(0), d.U16(0), d.U16(296), d.U16(129);
  // Zero words stand for no menu and the standard dialog class. The font style bit then requires
  // the point size and face name that follow the title.
  d.U16(0), d.U16(0);
  d.Text(u"Tarvo File Format Plug-In");
  d.U16(8);
  d.Text(u"MS Shell Dlg");
  // Each control record has to start on a 4-byte boundary. Its class is either a name or 0xFFFF
  // with an atom, here 0x80 for a button and 0x82 for a static; the closing zero word means no
  // creation data.
  auto item = [&](DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom, const char16_t* cls,
                  const char16_t* text) {
    d.Align();
    d.U32(style);
    d.U32(0);
    d.U16(WORD(x)), d.U16(WORD(y)), d.U16(WORD(cx)), d.U16(WORD(cy));
    d.U16(id);
    if (cls)
      d.Text(cls);
    else
      d.U16(0xFFFF), d.U16(atom);
    d.Text(text);
    d.U16(0);
  };
  item(0x50000000u, 10, 9, 265, 56, kProblemTextId, 0x82, nullptr,
       u"This plug-in was not able to initialize properly.");
  item(0x50000000u, 10, 72, 265, 23, kProblemDetailsId, 0x82, nullptr,
       u"If you are connected to the Internet, please see the following location for more information:");
  item(0x50010060u, 10, 97, 203, 8, kProblemLinkId, 0, u"QkKrn_Static_Class", u"http://www.example.com/");
  item(0x50010003u, 6, 114, 191, 10, kProblemCheckId, 0x80, nullptr, u"&Do not show this message again");
  item(0x50010001u, 236, 110, 50, 14, IDOK, 0x80, nullptr, u"&OK");
  return d.b;
}

// A compiled resource image (.RES layout) with the dialog.
const _QKRESPOOL* ProblemDialogPool() {
  // Built once, on the first call, and kept for the life of the process, because the pool below
  // points into its bytes.
  static const std::vector<BYTE>* image = [] {
    ProbeDlgBytes r;
    auto entry = [&](WORD type, WORD name, WORD lang, const std::vector<BYTE>& data) {
      r.Align();
      r.U32(DWORD(data.size()));
      // The header is 32 bytes: two sizes (8), type and name as ordinals (8), and 16 more for
      // version, flags, language and characteristics.
      r.U32(32);
      r.U16(0xFFFF), r.U16(type), r.U16(0xFFFF), r.U16(name);
      r.U32(0), r.U16(0x1030), r.U16(lang), r.U32(0), r.U32(0);
      r.b.insert(r.b.end(), data.begin(), data.end());
    };
    // A 32-bit .RES image begins with an empty entry; the dialog follows as type 5 (RT_DIALOG) in
    // US English.
    entry(0, 0, 0, {});
    entry(5, kProblemDialog, 0x409, ProbeProblemTemplate());
    r.Align();
    return new std::vector<BYTE>(std::move(r.b));
  }();
  static const _QKRESPOOL pool = {0, DWORD(image->size()), image->data()};
  return &pool;
}

INT_PTR CALLBACK ProblemDlgProc(HWND dlg, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* p = reinterpret_cast<const ProbePluginProblem*>(lParam);
      // WM_NOTIFY arrives without this pointer, so it is kept in the window. ProbeDisclose deletes
      // the structure after the dialog call returns.
      SetWindowLongPtrW(dlg, GWLP_USERDATA, lParam);
      // An empty title or message leaves the template's own text in place, whereas an empty link
      // or details text hides its control.
      if (p->title[0]) SetWindowTextW(dlg, p->title);
      if (p->message[0]) SetDlgItemTextW(dlg, kProblemTextId, p->message);
      if (p->link[0])
        SetDlgItemTextW(dlg, kProblemLinkId, p->link);
      else
        ShowWindow(GetDlgItem(dlg, kProblemLinkId), SW_HIDE);
      if (p->details[0])
        SetDlgItemTextW(dlg, kProblemDetailsId, p->details);
      else
        ShowWindow(GetDlgItem(dlg, kProblemDetailsId), SW_HIDE);
      ShowWindow(GetDlgItem(dlg, kProblemCheckId), SW_HIDE);
      QkWndCenter(dlg, GetWindow(dlg, GW_OWNER), POINT{0, 0}, 0x8001);
      return 1;
    }
    case WM_COMMAND:
      // IDCANCEL is what Esc and the close box send; the template has no Cancel button.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dlg, LOWORD(wParam));
        return 1;
      }
      break;
    case WM_NOTIFY: {
      const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
      const auto* p = reinterpret_cast<const ProbePluginProblem*>(GetWindowLongPtrW(dlg, GWLP_USERDATA));
      // The browser opens web addresses only; anything else a plug-in gives is refused there.
      if (nm && p && nm->idFrom == UINT_PTR(kProblemLinkId) && int(nm->code) == QKSTN_LINKCLICKED && p->link[0]) {
        Internet_BrowseWebPage(dlg, p->link);
        return 1;
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

template <class Class>
void ProbeDisclose(Class* cls, HWND owner) {
  if (!cls) return;
  HRESULT status = S_OK;
  BSTR message = nullptr;
  // A failed status call is itself a problem: if it left a non-negative status, E_FAIL takes its
  // place so that the user is told.
  if (FAILED(cls->GetPluginStatus(&status, &message)) && status >= 0) status = E_FAIL;
  if (status >= 0) {
    // A usable class may still hand over a message, which has to be freed on this path as well.
    if (message) SysFreeString(message);
    return;
  }
  if (!message) {
    LPCWSTR text = QkErrorHandler_GetContextString(kPluginErrorContext);
    MessageBoxW(owner, text ? text : u"An error occurred in a file format plug-in.", nullptr, MB_ICONHAND);
    return;
  }
  // The texts take over 9 KB, so they live on the heap. If that allocation fails, no dialog is
  // shown, but the message is still freed.
  auto* p = new (std::nothrow) ProbePluginProblem();
  if (p) {
    ProbeCopyCut(p->message, 2048, message);
    // The order of the ids fixes the order of the results: title, link, details. They are copied
    // before the array is freed, and if the call fails the three texts stay empty.
    const DWORD ids[3] = {5, 8, 9};
    BSTR texts[3] = {};
    if (SUCCEEDED(cls->GetInfoStrings(ids, 3, texts))) {
      ProbeCopyCut(p->title, 260, texts[0]);
      ProbeCopyCut(p->link, 260, texts[1]);
      ProbeCopyCut(p->details, 2048, texts[2]);
      QkFio_FreeBstrArray(texts, 3);
    }
    QkResPoolDialogBox(ProblemDialogPool(), qk::KernelLang(), MAKEINTRESOURCEW(kProblemDialog), owner, ProblemDlgProc,
                       reinterpret_cast<LPARAM>(p));
    delete p;
  }
  SysFreeString(message);
}

template <class Class>
BOOL ProbeAccessible(Class* cls) {
  if (!cls) return FALSE;
  // Starting from E_FAIL means a class that reports success without writing a status counts as
  // unusable.
  HRESULT status = E_FAIL;
  if (FAILED(cls->GetPluginStatus(&status, nullptr))) return FALSE;
  return status >= 0;
}

// The file opened for reading as the identification wants it; INVALID_HANDLE_VALUE on failure.
HANDLE ProbeOpenForIdentify(LPCWSTR path) {
  // Sharing for reading alone makes the open fail while another handle has the file open for
  // writing; the callers then return S_FALSE.
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

QK_API BOOL QkFio_IsPluginAccessible(IQkReadFileClass* cls) { return ProbeAccessible(cls); }
QK_API BOOL QkFio_IsPluginAccessible(IQkRenderFileClass* cls) { return ProbeAccessible(cls); }
QK_API void QkFio_DisclosePluginProblems(IQkReadFileClass* cls, HWND owner) { ProbeDisclose(cls, owner); }
QK_API void QkFio_DisclosePluginProblems(IQkRenderFileClass* cls, HWND owner) { ProbeDisclose(cls, owner); }

QK_API HRESULT QkFioValidateTemplate(HWND window, IQkFileIOMgrForApp* manager, DWORD classIndex, BOOL isRenderer,
                                     const tagQKTEMPLATExV2* tmpl, QKFIO_TEMPLATEVALIDATE kind,
                                     QK_FIO_VALIDATETEMPLATE_CONTEXT context, INT* out1, INT* out2, INT value1,
                                     INT value2) {
  // Callers may pass null for either result; these locals stand in, so Validate gets valid
  // pointers.
  INT word1 = 1, word2 = 0;
  if (!out1) out1 = &word1;
  if (!out2) out2 = &word2;
  *out1 = 1;
  *out2 = 0;
  if (!manager) return S_FALSE;
  IUnknown* cls = nullptr;
  HRESULT hr;
  if (isRenderer) {
    IQkRenderFileClass* r = nullptr;
    hr = manager->GetRendererClassByIndex(&r, classIndex);
    cls = r;
  } else {
    IQkReadFileClass* r = nullptr;
    hr = manager->GetReaderClassByIndex(&r, classIndex);
    cls = r;
  }
  if (FAILED(hr) || !cls) {
    // A class delivered along with a failure code still carries a reference to give back.
    if (cls) cls->Release();
    return S_FALSE;
  }
  IQkTemplateValidate* check = nullptr;
  hr = cls->QueryInterface(IID_IQkTemplateValidate, reinterpret_cast<void**>(&check));
  // The class can be released here since the queried interface holds its own reference.
  cls->Release();
  if (FAILED(hr) || !check) return S_FALSE;
  if (context == QK_FIO_VALIDATETEMPLATE_ASKFIRST && !check->IsKindSupported(kind)) {
    check->Release();
    return S_FALSE;
  }
  hr = check->Validate(window, tmpl, kind, value1, value2, out1, out2);
  check->Release();
  return hr;
}

QK_API HRESULT QkFioFindLockedReader(LPCWSTR path, IQkFileIOMgrForApp* manager, IQkReadFileClass** cls) {
  // Cleared before the argument check, so that the caller sees null on E_INVALIDARG too.
  if (cls) *cls = nullptr;
  if (!manager || !cls) return E_INVALIDARG;
  return manager->FindReaderClassHoldingFile(path, cls);
}

QK_API HRESULT QkFioFindUninitializedReader(LPCWSTR path, IQkFileIOMgrForApp* manager, IQkReadFileClass** cls) {
  if (cls) *cls = nullptr;
  if (!path || !manager || !cls) return E_INVALIDARG;
  HANDLE file = ProbeOpenForIdentify(path);
  if (file == INVALID_HANDLE_VALUE) return S_FALSE;
  INT index = -1;
  HRESULT result = S_FALSE;
  // The error code alone is not enough: the manager must also have named a reader through index.
  // The class is handed over with its reference, which the caller releases.
  if (manager->IdentifyFileType(file, path, &index, 0) == QK_E_PLUGINNOTINITIALIZED && index >= 0)
    result = manager->GetReaderClassByIndex(cls, DWORD(index));
  CloseHandle(file);
  return result;
}

QK_API HRESULT QkShowFioInstallWizard(HWND window, IQkFileIOMgrForApp* manager, LPCWSTR path,
                                      _FioWizardContext_* context, INT value) {
  if (!manager || !path) return S_FALSE;
  HANDLE file = ProbeOpenForIdentify(path);
  if (file == INVALID_HANDLE_VALUE) return S_FALSE;
  INT index = -1;
  HRESULT hr = manager->IdentifyFileType(file, path, &index, 0);
  // An uninitialised plug-in counts as found, since its index leads to the class whose problem is
  // to be shown. One of the program's own formats remains a failure and ends in S_FALSE; other
  // failures get the slower identification by path.
  if (hr == QK_E_PLUGINNOTINITIALIZED)
    hr = S_OK;
  else if (FAILED(hr) && hr != QK_E_OWNFORMAT)
    hr = manager->IdentifyFileTypeSlow(path, &index);
  CloseHandle(file);
  if (FAILED(hr) || index < 0) return S_FALSE;
  // The extra argument selects the overload that takes a reader index, which does the disclosing.
  return QkShowFioInstallWizard(window, manager, DWORD(index), 1, context, value);
}

QK_API HRESULT QkShowFioInstallWizard(HWND window, IQkFileIOMgrForApp* manager, DWORD readerIndex, INT,
                                      _FioWizardContext_*, INT) {
  if (!manager) return S_FALSE;
  IQkReadFileClass* cls = nullptr;
  const HRESULT hr = manager->GetReaderClassByIndex(&cls, readerIndex);
  if (FAILED(hr)) return hr;
  if (!cls) return S_FALSE;
  HRESULT status = S_OK;
  // This call asks for the status alone; QkFio_DisclosePluginProblems queries the class again to
  // get the message. The class is released after the dialog has closed.
  if (SUCCEEDED(cls->GetPluginStatus(&status, nullptr)) && status < 0) QkFio_DisclosePluginProblems(cls, window);
  cls->Release();
  return 0;
}
