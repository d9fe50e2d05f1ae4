// Audio CD tracks of the storage and the CD-title lookup.
#include "ui/explorer/qkexpcd.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/qkerrorhandler.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkresult.h"
#include "formats/riff/qkwavehdr.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

using u16 = std::u16string;

// ---- process-wide lookup settings ---------------------------------------------------------------
struct CdLookupSettings {
  bool enabled = false;      // creation flag 0x1 of any storage; never turned off
  bool skipOptions = false;  // flag 0x2 of the latest creation record
  // Bits gather here from each creation record until QkExpStorage_InitCdLookup, running with a
  // window, takes them all and sets the field back to 0.
  DWORD optionValue = 0;     // handed to the service once, then cleared
  u16 clientId, clientTag, clientVersion;
  // Decides whether the id, the tag and the version are used at all; a tag or version given
  // without an id has no effect.
  bool haveClientId = false;
  bool initialised = false;  // client information was accepted in this process
  // Holds the result of the one probe that EXPS_HASCDLOOKUP makes, so a failed probe is not
  // repeated on every query.
  HRESULT testResult = 1;    // 1: not tried yet
  HWND lastWindow = nullptr;
};
// Guards g_cd. It is not recursive, and QkExpStorage_InitCdLookup locks it several times itself,
// so no caller may hold it across that call.
std::mutex g_cdLock;
CdLookupSettings g_cd;

// ---- the error table ------------------------------------------------------------------------------
struct CdError {
  DWORD code;
  HRESULT hr;
  const char16_t* text;
};
// Searched from the top for an exact code match. The texts are static, so callers may keep the
// pointer but must not free it.
const CdError kCdErrors[] = {
    {0x82FA0001, E_OUTOFMEMORY, u"Couldn't allocate memory"},
    {0x82FA0002, E_POINTER, u"Invalid pointer"},
    {0x82FA0003, E_INVALIDARG, u"Argument out of range"},
    {0x82FA0004, QK_E_FILECORRUPT, u"Data malformed or corrupted"},
    {0x82FA0005, QK_E_NOTFOUND, u"Named field not found"},
    {0x82FA0006, QK_E_UNSUPPORTEDDATA, u"Data from server encoded in unknown format"},
    {0x82FA0007, QK_E_NOCONNECTION, u"Couldn't initialize network communications"},
    {0x82FA0008, QK_E_NOCONNECTION, u"CDDB server can't be found"},
    {0x82FA0009, QK_E_NOCONNECTION, u"Socket create failed"},
    {0x82FA000A, QK_E_NOCONNECTION, u"Socket open failed"},
    {0x82FA000B, QK_E_NETREAD, u"Send to server failed"},
    {0x82FA000C, QK_E_NETREAD, u"Recv of server data failed"},
    {0x82FA000D, E_INVALIDARG, u"No event available"},
    {0x82FA000E, QK_E_NETREAD, u"User/client info has not been set"},
    {0x82FA000F, E_FAIL, u"Batch nesting not permitted"},
    {0x82FA0010, E_FAIL, u"Must open before closing"},
    {0x82FA0011, QK_E_NETREAD, u"Response from CDDB server had bad syntax"},
    {0x82FA0012, E_FAIL, u"Unsupported compression scheme requested"},
    {0x82FA0013, QK_E_NETREAD, u"Retry limit exceeded when communicating with server"},
    {0x82FA0014, QK_E_NOTFOUND, u"Record not found in data store"},
    {0x82FA0015, QK_E_NOTFOUND, u"Datastore key exceeds maximum allowed length"},
    {0x82FA0016, QK_E_NOTFOUND, u"URL response not found in datastore."},
    {0x82FA0017, E_INVALIDARG, u"Invalid argument passed to interface function"},
    {0x82FA0018, E_FAIL, u"Object stored in the datastore is corrupt"},
    {0x82FA0019, E_FAIL, u"Protocol parser error: token exceeds max size"},
    {0x82FA001A, E_FAIL, u"Protocol parser error: token malformed"},
    {0x82FA001B, QK_E_FILECREATE, u"Unable to create file in file system"},
    {0x82FA001C, E_FAIL, u"Malformed command sent from server to client"},
    {0x82FA001D, E_FAIL, u"Sending statistics to server failed"},
    {0x82FA001E, E_FAIL, u"Unsupported encryption scheme requested"},
    {0x82FA001F, QK_E_UNSUPPORTEDDATA, u"Server using newer version of protocol"},
    {0x82FA0020, QK_E_UNSUPPORTEDDATA, u"Unknown version of datastore file"},
    {0x82FA0021, E_FAIL, u"Can't initialize datastore"},
    {0x82FA0022, E_FAIL, u"Passed query not in local datastore"},
    {0x82FA0023, QK_E_CANCELLED, u"Command cancelled before completion"},
    {0x82FA0024, QK_E_NETREAD, u"Timed-out waiting for data from server"},
    {0x82FA0025, QK_E_NETREAD, u"Passed URL has bad format"},
    {0x82FA0026, QK_E_NETREAD, u"HTTP processing error"},
    {0x82FA0027, QK_E_FILEWRITE, u"Cannot write to file"},
    {0x82FA0028, QK_E_FILEWRITE, u"Cannot delete file"},
    {0x82FA0029, E_INVALIDARG, u"Previously  cached ID has been invalidated"},
    {0x82FB0000, E_FAIL, u"Unanticipated error from the Gracenote CDDB service"},
    {0x82FB0001, QK_E_RESOURCEINUSE, u"Handle is taken"},
    {0x82FB0002, E_FAIL, u"No email address was available"},
    {0x82FB0003, E_FAIL, u"No password hint was available"},
    {0x82FB0004, E_FAIL, u"Handle is unknown"},
    {0x82FB0064, E_FAIL, u"Request contains invalid field"},
    {0x82FB0065, E_FAIL, u"Request does not include required field"},
    {0x82FB0066, E_FAIL, u"Disc query limit reached"},
    {0x82FC0001, E_FAIL, u"Control is busy"},
    {0x82FC0002, E_FAIL, u"User is not registered"},
    {0x82FC0003, E_FAIL, u"User 'nickname' is used or the password is invalid"},
    {0x82FC0004, E_INVALIDARG, u"Required field is invalid"},
    {0x82FC0005, E_FAIL, u"Required field is missing"},
    {0x82FC0006, E_FAIL, u"Required property is missing"},
    {0x82FC0007, E_FAIL, u"No active command"},
    {0x82FC0008, E_FAIL, u"Client info has not been set"},
    {0x82FC0009, E_FAIL, u"Control hasn't been initialized"},
    {0x82FC000A, E_FAIL, u"Passed Tag Id isn't valid"},
    {0x82FC000B, QK_E_BUSY, u"The application or Control has been disabled"},
};
static_assert(std::size(kCdErrors) == 60);

// A service failure in the library's terms, its text added to the error details.
HRESULT CdTranslate(HRESULT hr) {
  LPCWSTR text = nullptr;
  // A code without a table entry comes back unchanged with a null text, and then nothing is added
  // to the details.
  const HRESULT mapped = QkExpStorage_GetCdErrorText(hr, &text);
  // The text is passed as an argument and not as the format, so a percent sign in it would not be
  // read as a placeholder.
  if (text) QkErrorHandler_DetailsAddString(0, u"%s", text);
  return mapped;
}

// ---- small helpers --------------------------------------------------------------------------------------
template <class T>
void CdReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Owns a BSTR for the length of a service call. Copying is deleted because two destructors would
// free the same string.
struct CdBstr {
  BSTR b = nullptr;
  // The length is passed explicitly, so an empty text becomes a real zero-length BSTR and not a
  // null one.
  explicit CdBstr(const u16& s) : b(SysAllocStringLen(s.c_str(), UINT(s.size()))) {}
  ~CdBstr() { SysFreeString(b); }
  CdBstr(const CdBstr&) = delete;
  CdBstr& operator=(const CdBstr&) = delete;
};

// A null BSTR and an empty one both mean "no text", so both have to be tested.
bool CdNonEmpty(BSTR b) { return b && b[0]; }

u16 CdNumberText(DWORD v) {
  WCHAR t[16];
  QkCchPrintF(t, 16, nullptr, u"%u", unsigned(v));
  return t;
}

// There are 75 frames to a second and 4500 to a minute. For 10000 frames: 10000 / 4500 = 2, 10000
// / 75 % 60 = 13 and 10000 % 75 = 25, giving "02:13.25".
u16 CdTimeText(DWORD frames) {
  WCHAR t[32];
  QkCchPrintF(t, 32, nullptr, u"%02d:%02d.%02d", int(frames / 4500), int(frames / 75 % 60), int(frames % 75));
  return t;
}

// The size test comes first because the comparison starts four units before the end, which would
// lie outside a shorter name.
bool CdIsCdaName(const u16& name) {
  return name.size() >= 4 && lstrcmpiW(name.c_str() + name.size() - 4, u".cda") == 0;
}

// The TOC text of listed track rows and the disc id of the last one.
u16 CdMakeToc(tQKLIST* rows, DWORD* discId) {
  u16 toc;
  DWORD leadOut = 0;
  *discId = 0;
  // Each start is followed by a space, and the end of the last track closes the text. Tracks at
  // 150 (length 20000) and 20150 (length 10000) give "150 20150 30150".
  for (INT i = 0; i < rows->itemCount; ++i) {
    const _exprow* row = reinterpret_cast<_exprow**>(rows->items)[i];
    // QkExpStorage_ListCdTracks packs both numbers into value1, the start in the low 32 bits and
    // the length in the high ones. The two functions must change together.
    const DWORD start = DWORD(row->value1), length = DWORD(row->value1 >> 32);
    toc += CdNumberText(start) + u" ";
    leadOut = start + length;
    *discId = DWORD(row->value2);
  }
  toc += CdNumberText(leadOut);
  // The stored TOC text was cut by this same line, so comparing a new text with it in
  // QkExpStorage_CdLookup still works for long lists.
  if (toc.size() > QKCD_TOCLEN) toc.resize(QKCD_TOCLEN);
  return toc;
}

// Centres the placement object's rectangle, size kept, in the window's client area.
void CdPlaceService(HWND window) {
  // Placement is optional: when the object cannot be created the function just returns, and the
  // lookup goes on.
  IQkCdLookupPlacement* p = nullptr;
  if (FAILED(CoCreateInstance(CLSID_QkCdLookupPlacement, nullptr, CLSCTX_ALL, qk_iid<IQkCdLookupPlacement>(),
                              reinterpret_cast<void**>(&p))) ||
      !p)
    return;
  p->SetFlags(0x10000);
  p->SetParent(window);
  LONG l = 0, t = 0, r = 0, b = 0;
  if (SUCCEEDED(p->GetRect(&l, &t, &r, &b))) {
    RECT client{};
    GetClientRect(window, &client);
    const LONG w = r - l, h = b - t;
    // A 300 by 200 rectangle in an 800 by 600 client area lands at x = 250, y = 200. One larger
    // than the client area gets negative offsets, so it stays centred.
    const LONG x = (client.right - client.left - w) / 2, y = (client.bottom - client.top - h) / 2;
    p->SetRect(x, y, x + w, y + h);
    p->Apply(0x10000);
  }
  p->Release();
}

}  // namespace

// ---- settings ----------------------------------------------------------------------------------------------
namespace qk {

// Merges one storage's creation record into the process-wide settings. The fields follow different
// rules: some stick, one follows the latest record and the option bits add up.
void CdLookupApplySettings(const _initexpstorage* init) {
  if (!init) return;
  std::lock_guard<std::mutex> guard(g_cdLock);
  if (init->flags & 0x1) g_cd.enabled = true;
  g_cd.skipOptions = (init->flags & 0x2) != 0;
  // The bits are or-ed in, so flags 0x4 and 0x10 together give 0x771, and bits from earlier
  // records stay until a lookup takes them.
  if (init->flags & 0x4) g_cd.optionValue |= 0x770;
  if (init->flags & 0x8) g_cd.optionValue |= 0x4;
  if (init->flags & 0x10) g_cd.optionValue |= 0x1;
  // The texts are copied, so the record need not outlive this call. A null text keeps what an
  // earlier record gave.
  if (init->lookupClientId) {
    g_cd.clientId = init->lookupClientId;
    g_cd.haveClientId = true;
  }
  if (init->lookupClientTag) g_cd.clientTag = init->lookupClientTag;
  if (init->lookupClientVersion) g_cd.clientVersion = init->lookupClientVersion;
}

// Also puts the probe result back to "not tried", so the next EXPS_HASCDLOOKUP tries the service
// again.
void CdLookupResetForTests() {
  std::lock_guard<std::mutex> guard(g_cdLock);
  g_cd = CdLookupSettings{};
}

// Gives the suffix for the name of the service's language library. Chinese and Portuguese are
// handled apart because the two-letter ISO code cannot tell their variants apart.
std::u16string CdLookupLanguageCode(LCID lcid) {
  const WORD lang = LANGIDFROMLCID(lcid);
  const WORD primary = PRIMARYLANGID(lang), sub = SUBLANGID(lang);
  // The sublanguage picks the script: 0x0804 has sublanguage 2 and gives "ZH", 0x0404 has
  // sublanguage 1 and gives "ZT".
  if (primary == 0x04) /* Chinese */ return sub == 2 || sub == 4 ? u"ZH" : u"ZT";
  if (primary == 0x16) /* Portuguese */ return sub == 2 ? u"PT_PT" : u"PT_BR";
  WCHAR name[6] = {};
  // If the system has no name for the locale the result is an empty text, not leftover buffer
  // contents.
  if (!GetLocaleInfoW(lcid, LOCALE_SISO639LANGNAME, name, 6)) name[0] = 0;
  return name;
}

// Frees the strings, then the arrays, then resets the record to empty, so a second call finds
// nothing to free. The arrays must come from calloc or malloc, and the strings from the BSTR
// allocator.
void CdTitlesFree(_expcdtitles* t) {
  if (!t) return;
  for (DWORD i = 0; i < t->capacity; ++i) {
    if (t->titles) SysFreeString(t->titles[i]);
    if (t->artists) SysFreeString(t->artists[i]);
  }
  std::free(t->titles);
  std::free(t->artists);
  SysFreeString(t->toc);
  *t = _expcdtitles{};
}

// Returns whether the code was one of the lookup requests, not whether it succeeded. The outcome
// goes into r->answer, and *result is S_OK in every case.
bool CdLookupRequest(CExpStorageFS* s, _EXPMSG* r, HRESULT* result) {
  *result = S_OK;
  switch (r->code) {
    case EXPS_HASCDLOOKUP: {
      r->answer = 0;
      // Both switches must be on: the storage's own here and the process-wide one below. Otherwise
      // the answer stays 0 and the service is not touched.
      if (!s->lookupEnabled) return true;
      HRESULT test;
      {
        std::lock_guard<std::mutex> guard(g_cdLock);
        if (!g_cd.enabled) return true;
        // Once client information has been accepted the answer is yes without creating the service
        // object again, even if an earlier probe failed.
        if (g_cd.initialised) {
          r->answer = 1;
          return true;
        }
        test = g_cd.testResult;
      }
      // The lock was released at the end of the block above because the probe takes it itself. No
      // window is passed, so the probe skips Initialize and the placement.
      if (test == 1) {
        IQkCdTitleLookup* control = nullptr;
        test = QkExpStorage_InitCdLookup(&control, nullptr);
        // Released whatever the result, since a failed start can still leave an object in the
        // pointer.
        CdReleaseAndClear(control);
        std::lock_guard<std::mutex> guard(g_cdLock);
        g_cd.testResult = test;
      }
      r->answer = test == S_OK ? 1 : 0;
      return true;
    }
    case EXPS_CDLOOKUP:
    case EXPS_CDLOOKUPFORCED:
      r->answer = QkExpStorage_CdLookup(s, r);
      return true;
    case EXPS_GETCDTITLES:
      // Hands out the address of the storage's own table, not a copy. It stays the storage's
      // property, and the next successful lookup changes its contents.
      r->answer = reinterpret_cast<ULONGLONG>(&s->cdTitles);
      return true;
    default:
      return false;
  }
}

}  // namespace qk

// ---- tracks ------------------------------------------------------------------------------------------------

QK_API int QkExpStorage_ListCdTracks(CExpStorageFS* s, tQKLIST* rows, LPCWSTR drivePath) {
  // Lists a drive only if it looks like an audio CD. Two passes are made so that a drive which
  // fails the test leaves the caller's list unchanged.
  if (!rows || !drivePath) return 0;
  // Keeps the system from showing its own message box, for instance for a drive without a disc.
  // The old mode has to be restored on both ways out below.
  const UINT oldMode = SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  u16 dir = drivePath;
  // The same prefix is used for the search pattern and for the track paths, so "D:" has to become
  // "D:\" first.
  if (!dir.empty() && dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
  const u16 pattern = dir + u"*.*";
  // First pass: only read-only ".cda" files, at least one.
  int tracks = 0;
  // One entry of another kind is enough to clear this and stop the scan; the function then returns
  // 0.
  bool audioOnly = true;
  WIN32_FIND_DATAW f;
  HANDLE h = FindFirstFileW(pattern.c_str(), &f);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const u16 name = f.cFileName;
      if (name == u"." || name == u"..") continue;
      const DWORD a = f.dwFileAttributes;
      if (!(a & FILE_ATTRIBUTE_READONLY) ||
          (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY)) || !CdIsCdaName(name))
        audioOnly = false;
      else
        ++tracks;
    } while (audioOnly && FindNextFileW(h, &f));
    FindClose(h);
  }
  if (!audioOnly || tracks == 0) {
    SetErrorMode(oldMode);
    return 0;
  }
  // Second pass: one row per track file.
  const _expcdtitles* titles = s ? &s->cdTitles : nullptr;
  const int icon = s ? QkExpStorage_OwnIcon(s, EXPICON_CDTRACK) : -1;
  // The number of the last row. A file that cannot be read gets the next one: after track 4 it
  // becomes track 5.
  DWORD running = 0;
  h = FindFirstFileW(pattern.c_str(), &f);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const u16 name = f.cFileName;
      if (name == u"." || name == u"..") continue;
      DWORD track = 0, sector = 0, start = 0, length = 0, serial = 0;
      const bool read = SUCCEEDED(riff_ReadCDAFile((dir + name).c_str(), &track, &sector, &start, &length, &serial));
      u16 separator, title, startText, lengthText, artist, album;
      if (read) {
        startText = CdTimeText(start);
        lengthText = CdTimeText(length);
        // Titles count only if they were stored for this very disc. A disc id of 0 means none are
        // stored, and the capacity test keeps the track number inside the arrays.
        if (titles && titles->discId && titles->discId == serial && track < titles->capacity && titles->titles) {
          separator = u" ";
          // Slot 0 holds the disc's title and artist, slot n those of track n. A missing track
          // title falls back to the file name, a missing track artist to the disc's artist.
          title = CdNonEmpty(titles->titles[track]) ? u16(titles->titles[track]) : name;
          if (CdNonEmpty(titles->artists[track]))
            artist = titles->artists[track];
          else if (CdNonEmpty(titles->artists[0]))
            artist = titles->artists[0];
          if (CdNonEmpty(titles->titles[0])) album = titles->titles[0];
        }
        running = track;
      } else {
        track = running + 1;
        running = track;
        separator = u" ";
        title = name;
      }
      WCHAR number[16];
      QkCchPrintF(number, 16, nullptr, u"%02d", int(track));
      // Five columns separated by tabs: number with title, start, length, artist, album. Without
      // stored titles the first column is just the number, such as "03", because separator and
      // title are both empty.
      const u16 text = number + separator + title + u"\t" + startText + u"\t" + lengthText + u"\t" + artist + u"\t" + album;
      _exprow* row = QkExpStorage_AddRow(rows, -1, f.dwFileAttributes & EXPROW_ATTRIBUTES, EXPROW_TYPE_CDTRACK, icon,
                                         icon, name.c_str(), int(name.size() + 1), text.c_str(),
                                         int(text.size() + 1));
      if (row) {
        row->extra = track;
        // Start 150 and length 20000 are stored as 20000 * 2^32 + 150. CdMakeToc takes the value
        // apart again; an unreadable file stores 0.
        row->value1 = read ? (ULONGLONG(length) << 32) | start : 0;
        row->value2 = read ? serial : 0;
      }
    } while (FindNextFileW(h, &f));
    FindClose(h);
  }
  SetErrorMode(oldMode);
  return EXPLIST_CDTRACKS;
}

QK_API HRESULT QkExpStorage_GetCdTrackTitles(CExpStorageFS* s, DWORD discId, DWORD track, BSTR* title, BSTR* artist,
                                             BSTR* album) {
  // The outputs are cleared before any test, so they are defined on every return and can be passed
  // to SysFreeString.
  if (title) *title = nullptr;
  if (artist) *artist = nullptr;
  if (album) *album = nullptr;
  if (!s) return E_POINTER;
  const _expcdtitles& t = s->cdTitles;
  // S_FALSE tells the caller that nothing is stored for this disc, which is not an error.
  if (discId == 0 || t.discId != discId || !t.titles) return S_FALSE;
  // A table for 10 tracks has 11 slots, so 0 to 10 are valid here; track 0 yields the disc's own
  // title and artist.
  if (track >= t.capacity) return E_UNEXPECTED;
  // The caller gets its own copies and must free them. A slot without text leaves the output null
  // while the result is still S_OK.
  if (title && t.titles[track]) *title = SysAllocString(t.titles[track]);
  if (artist && t.artists[track]) *artist = SysAllocString(t.artists[track]);
  if (album && t.titles[0]) *album = SysAllocString(t.titles[0]);
  return S_OK;
}

QK_API HRESULT QkExpStorage_GetCdErrorText(HRESULT code, LPCWSTR* text) {
  if (text) *text = nullptr;
  const DWORD c = DWORD(code), family = c >> 16;
  // Codes outside the three service families pass through untouched. 0x82FA0023 has the high word
  // 0x82FA, goes on to the table and comes back as QK_E_CANCELLED.
  if (family != 0x82FA && family != 0x82FB && family != 0x82FC) return code;
  for (const CdError& e : kCdErrors)
    if (e.code == c) {
      if (text) *text = e.text;
      return e.hr;
    }
  return code;
}

// ---- the lookup service ------------------------------------------------------------------------------------

QK_API HRESULT QkExpStorage_InitCdLookup(IQkCdTitleLookup** out, HWND window) {
  // Creates the service object and prepares it in a fixed order: client information, language,
  // then, only with a window, Initialize and the collected options. Callers must release *out on
  // failure too, as some failures leave it set.
  if (!out) return E_POINTER;
  *out = nullptr;
  IQkCdTitleLookup* c = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_QkCdTitleLookup, nullptr, CLSCTX_ALL, qk_iid<IQkCdTitleLookup>(),
                                reinterpret_cast<void**>(&c));
  if (FAILED(hr) || !c) return FAILED(hr) ? hr : E_NOINTERFACE;
  *out = c;
  // The settings are copied under the lock and used after it is released, so the lock is not held
  // during a call into the service.
  u16 id, tag, version;
  {
    std::lock_guard<std::mutex> guard(g_cdLock);
    // No identification is built in: without one given at creation the texts stay empty.
    if (g_cd.haveClientId) id = g_cd.clientId, tag = g_cd.clientTag;
    version = g_cd.haveClientId && !g_cd.clientVersion.empty() ? g_cd.clientVersion : u"2";
  }
  {
    CdBstr bid(id), btag(tag), bversion(version), bextra(u"");
    hr = c->SetClientInfo(bid.b, btag.b, bversion.b, bextra.b);
  }
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> guard(g_cdLock);
    // Set only after the service took the client information; from here on EXPS_HASCDLOOKUP
    // answers yes at once.
    g_cd.initialised = true;
  }
  // The language is optional: a failure here changes neither hr nor the rest of the preparation.
  IQkCdLookupLanguage* language = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_QkCdLookupLanguage, nullptr, CLSCTX_ALL, qk_iid<IQkCdLookupLanguage>(),
                                 reinterpret_cast<void**>(&language))) &&
      language) {
    const u16 file = u"CddbLang" + qk::CdLookupLanguageCode(QkLang_GetLCID(qk::KernelLang())) + u".dll";
    LONG value = 0;
    CdBstr empty(u""), name(file), one(u"1");
    // If the named library, such as "CddbLangPT_BR.dll", does not load, a second call without a
    // file name is made and its result ignored.
    if (FAILED(language->LoadLanguage(empty.b, name.b, &value))) language->LoadLanguage(one.b, empty.b, &value);
    language->Release();
  }
  if (window) {
    hr = c->Initialize(window, 0x22000);
    if (FAILED(hr)) {
      CdReleaseAndClear(*out);
      return hr;
    }
    DWORD options = 0;
    bool place = false;
    {
      std::lock_guard<std::mutex> guard(g_cdLock);
      // Read and cleared under one lock, so no second control can pick up the same bits.
      options = g_cd.optionValue;
      g_cd.optionValue = 0;
      // The service is placed once for a window; repeated lookups from the same one leave its
      // position alone.
      place = window != g_cd.lastWindow;
      if (place) g_cd.lastWindow = window;
    }
    if (options) c->SetOptions(options);
    if (place) CdPlaceService(window);
    LONG status = 0;
    hr = c->GetStatus(0, &status);
    if (FAILED(hr) || status == 0) {
      c->GetStatus(1, &status);
      return S_OK;
    }
  }
  bool skip;
  {
    std::lock_guard<std::mutex> guard(g_cdLock);
    skip = g_cd.skipOptions;
  }
  if (!skip) {
    IQkCdLookupOptions* o = nullptr;
    hr = c->GetOptions(&o);
    if (SUCCEEDED(hr) && o) hr = o->SetSetting(1);
    CdReleaseAndClear(o);
  }
  return hr;
}

QK_API HRESULT QkExpStorage_LookupDisc(IQkCdTitleLookup* control, IQkCdDisc** out, LPCWSTR tocText, DWORD options) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!control || !tocText) return E_POINTER;
  CdBstr toc(tocText);
  IQkCdDisc* disc = nullptr;
  HRESULT hr = S_OK;
  // Runs at most twice. The second pass happens only when the extended search succeeds and sets
  // its answer to 0, and `first` keeps that search from being made again.
  for (bool first = true;; first = false) {
    LONG match = QKCD_MATCH_NONE;
    hr = control->LookupToc(toc.b, 0, &match);
    if (FAILED(hr)) return CdTranslate(hr);
    if (match == QKCD_MATCH_SEVERAL) {
      // Without the choose option several matches count as no result: the function returns success
      // with a null disc.
      if (options & QKCD_LOOKUP_CHOOSE) {
        IQkCdCandidates* list = nullptr;
        IQkCdCandidate* chosen = nullptr;
        hr = control->GetCandidates(&list);
        if (SUCCEEDED(hr) && list) hr = control->ChooseCandidate(list, &chosen);
        if (SUCCEEDED(hr) && chosen) {
          LONG full = 0;
          // A candidate that is already a full disc is only asked for its disc interface; any
          // other has to be converted by the service.
          if (SUCCEEDED(chosen->IsFullDisc(&full)) && full)
            hr = chosen->QueryInterface(qk_iid<IQkCdDisc>(), reinterpret_cast<void**>(&disc));
          else
            hr = control->CandidateToDisc(chosen, &disc);
        }
        CdReleaseAndClear(chosen);
        CdReleaseAndClear(list);
      }
      break;
    }
    if (match != QKCD_MATCH_NONE) {
      hr = control->GetMatchedDisc(&disc);
      break;
    }
    if ((options & QKCD_LOOKUP_EXTENDED) && first) {
      LONG again = 1;
      if (SUCCEEDED(control->ExtendedSearch(toc.b, 0, &again)) && again == 0) {
        // Dropping the details option as well means that a disc found by the second pass is
        // returned without the extra fetch below.
        options &= ~(QKCD_LOOKUP_EXTENDED | QKCD_LOOKUP_DETAILS);
        continue;
      }
    }
    break;
  }
  if (FAILED(hr)) {
    CdReleaseAndClear(disc);
    return CdTranslate(hr);
  }
  if (disc && (options & QKCD_LOOKUP_DETAILS)) {
    const HRESULT details = control->FetchDiscDetails(disc, 0x1000);
    // The disc is still handed out when its details fail, so a caller must test *out and not only
    // the result.
    if (FAILED(details)) hr = CdTranslate(details);
  }
  *out = disc;
  return hr;
}

namespace {

// Takes a found disc's titles into the storage's table.
void CdStoreTitles(_expcdtitles* t, IQkCdDisc* disc, DWORD discId, const u16& toc) {
  // The old strings go first, so the getters below write into null slots and nothing leaks. With a
  // capacity of 0 the loop does not touch the null arrays.
  for (DWORD i = 0; i < t->capacity; ++i) {
    SysFreeString(t->titles[i]);
    SysFreeString(t->artists[i]);
    t->titles[i] = t->artists[i] = nullptr;
  }
  LONG count = 0;
  if (FAILED(disc->GetTrackCount(&count)) || count < 0) count = 0;
  // One slot more than tracks, for the disc itself: 12 tracks need 13 slots, and an unknown count
  // still gets 1. The total never exceeds QKCD_MAXSLOTS.
  const DWORD slots = DWORD(std::min<LONG>(count, QKCD_MAXSLOTS - 1)) + 1;
  // The table only grows. After a disc with 13 slots, one that needs 9 reuses the same arrays and
  // the capacity stays 13.
  if (slots > t->capacity || !t->titles) {
    auto* titles = static_cast<BSTR*>(std::calloc(slots, sizeof(BSTR)));
    auto* artists = static_cast<BSTR*>(std::calloc(slots, sizeof(BSTR)));
    // Both arrays are replaced or neither, so they always match the capacity. If memory runs out
    // the old ones stay, and tracks beyond them are dropped by the loop below.
    if (titles && artists) {
      std::free(t->titles);
      std::free(t->artists);
      t->titles = titles;
      t->artists = artists;
      t->capacity = slots;
    } else {
      std::free(titles);
      std::free(artists);
    }
  }
  t->discId = discId;
  SysFreeString(t->toc);
  t->toc = SysAllocString(toc.c_str());
  if (!t->titles || t->capacity == 0) return;
  disc->GetTitle(&t->titles[0]);
  disc->GetArtist(&t->artists[0]);
  for (LONG n = 1; n <= count && DWORD(n) < t->capacity; ++n) {
    IQkCdTrack* track = nullptr;
    if (FAILED(disc->GetTrack(n, &track)) || !track) continue;
    BSTR title = nullptr, artist = nullptr;
    track->GetTitle(&title);
    track->GetArtist(&artist);
    // Ownership moves into the table, or the string is freed at once. Empty texts are not stored,
    // so their slots stay null.
    if (CdNonEmpty(title)) t->titles[n] = title; else SysFreeString(title);
    if (CdNonEmpty(artist)) t->artists[n] = artist; else SysFreeString(artist);
    track->Release();
  }
}

}  // namespace

QK_API ULONGLONG QkExpStorage_CdLookup(CExpStorageFS* s, _EXPMSG* r) {
  // Answers 0 unless the request names an existing row, and below that it must be a CD drive.
  if (!s || !r || !r->rows || r->index < 0 || r->index >= r->rows->itemCount) return 0;
  const _exprow* drive = reinterpret_cast<_exprow**>(r->rows->items)[r->index];
  if (drive->type != EXPROW_TYPE_CDDRIVE) return 0;
  tQKLIST* tracks = nullptr;
  if (FAILED(QkList_CreateExZ(&tracks, sizeof(void*), 16, 16, QKLIST_HEAPITEMS))) return 0;
  ULONGLONG answer = 0;
  if (QkExpStorage_ListCdTracks(s, tracks, ExpRow_Name(drive)) == EXPLIST_CDTRACKS) {
    DWORD discId = 0;
    const u16 toc = CdMakeToc(tracks, &discId);
    _expcdtitles& t = s->cdTitles;
    // The same disc is recognised by TOC text and disc id together; a plain lookup then does not
    // ask the service for it again.
    const bool known = t.toc && toc == u16(t.toc) && t.discId == discId;
    IQkCdTitleLookup* control = nullptr;
    HRESULT hr = QkExpStorage_InitCdLookup(&control, r->hwnd);
    if (FAILED(hr)) {
      QkErrorHandler_MsgBox(r->hwnd, MB_ICONWARNING, 55, hr, nullptr, TRUE);
    } else {
      IQkCdDisc* disc = nullptr;
      if (r->code == EXPS_CDLOOKUPFORCED)
        hr = QkExpStorage_LookupDisc(control, &disc, toc.c_str(), 0x7);
      else if (!known)
        hr = QkExpStorage_LookupDisc(control, &disc, toc.c_str(), 0x3);
      // Decided by the disc and not by hr, because a disc may arrive together with a failure of
      // its details. Its titles are then stored without a message.
      if (disc) {
        CdStoreTitles(&t, disc, discId, toc);
        disc->Release();
        answer = 1;
      } else {
        // 1 does not mean that titles were found: a disc not known before also gives 1 when the
        // lookup brings nothing. A known one gives 0 and keeps its stored titles.
        answer = known ? 0 : 1;
        if (FAILED(hr)) QkErrorHandler_MsgBox(r->hwnd, MB_ICONWARNING, 55, hr, nullptr, TRUE);
      }
    }
    CdReleaseAndClear(control);
  }
  QkList_Destroy(tracks);
  return answer;
}
