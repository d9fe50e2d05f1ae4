// The audio plug-in scan (see qkpluginscan.h).
//
// Taking a found plug-in: a zero-filled record with the class id and the name gets pin class 4 and
// the flags 0x00200003 (the top byte 0x81 for an excluded class id). When the area already holds the
// class id, that record only loses its stale bit; otherwise the record is appended and, unless it
// is excluded, "Adding <name>" is reported.
#include "shared/graph/qkpluginscan.h"

#include <cfenv>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/qkerrorhandler.h"
#include "base/qkfileops.h"
#include "base/qkguard.h"
#include "base/qklang.h"
#include "base/qklog.h"
#include "base/qkpath.h"
#include "base/qkstartup.h"
#include "base/qkstrings.h"
#include "base/qkdlgtemplate.h"
#include "base/qkmsgbox.h"
#include "base/qktextset.h"
#include "base/qkwndutil.h"
#include "qkkernel_strings.h"

namespace {

// The macro lets the table list each GUID as one flat row; it is undefined right after the table.
#define SCAN_GUID(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) GUID{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Filters with audio pins that are no effects: decoders, parsers, renderers, capture and
// splitting filters of the system.
const CLSID kExcluded[] = {
    SCAN_GUID(0x4A2286E0, 0x7BEF, 0x11CE, 0x9B, 0xD9, 0x00, 0x00, 0xE2, 0x02, 0x59, 0x9C),  // MPEG audio decoder
    SCAN_GUID(0x6A08CF80, 0x0E18, 0x11CF, 0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67),  // ACM wrapper
    SCAN_GUID(0xE30629D1, 0x27E5, 0x11CE, 0x87, 0x5D, 0x00, 0x60, 0x8C, 0xB7, 0x80, 0x66),  // wave-out renderer
    SCAN_GUID(0xE30629D2, 0x27E5, 0x11CE, 0x87, 0x5D, 0x00, 0x60, 0x8C, 0xB7, 0x80, 0x66),  // wave-in capture
    SCAN_GUID(0x79376820, 0x07D0, 0x11CF, 0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67),  // sound renderer
    SCAN_GUID(0xF8388A40, 0xD5BB, 0x11D0, 0xBE, 0x5A, 0x00, 0x80, 0xC7, 0x06, 0x56, 0x8E),  // pin tee
    SCAN_GUID(0xD51BD5A1, 0x7548, 0x11CF, 0xA5, 0x20, 0x00, 0x80, 0xC7, 0x7E, 0xF5, 0x8A),  // wave parser
};

#undef SCAN_GUID

// {8568D2A1-2A86-11D3-9E94-00C04F68BE44}: the host automation interface of the suite's effects.
const IID kIidAutomation = {0x8568D2A1, 0x2A86, 0x11D3, {0x9E, 0x94, 0x00, 0xC0, 0x4F, 0x68, 0xBE, 0x44}};

// Registry key names, compared or opened under a pin's "Types" key by PinClass. The second one is
// the all-zero subtype, which stands for any subtype.
constexpr WCHAR kAudioType[] = u"{73647561-0000-0010-8000-00AA00389B71}";
constexpr WCHAR kAnySubtype[] = u"{00000000-0000-0000-0000-000000000000}";
constexpr WCHAR kCancelled[] = u"Grovel process cancelled by user";
constexpr DWORD kRead = 0x20019;

// A key that closes itself.
struct Key {
  // Null until Open succeeds. Copying is deleted so that one handle is never closed twice.
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  // Open each Key once only: the call writes straight into h, so a second successful open would
  // lose the first handle.
  bool Open(HKEY parent, LPCWSTR sub, DWORD access = kRead) {
    return RegOpenKeyExW(parent, sub, 0, access, &h) == ERROR_SUCCESS;
  }
};

// Takes only a REG_DWORD of exactly four bytes. *out is left untouched on failure, so a caller's
// preset value survives.
bool ReadDword(HKEY key, LPCWSTR value, DWORD* out) {
  DWORD type = 0, size = sizeof(DWORD), v = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD))
    return false;
  *out = v;
  return true;
}

// The default value as text into `cch` characters, always ended.
bool ReadDefault(HKEY key, WCHAR* out, DWORD cch) {
  DWORD type = 0, size = cch * sizeof(WCHAR);
  out[0] = 0;
  // A value too long for the buffer makes the query fail as well, so the caller gets an empty
  // string and false, never a cut text.
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    out[0] = 0;
    return false;
  }
  // Registry text may be stored without its terminator, so one is added. "Echo" stored without it
  // gives size 8, n = 4 and out[4] = 0. Text that fills the whole buffer loses its last character
  // to the terminator.
  const DWORD n = size / sizeof(WCHAR);
  out[n < cch ? n : cch - 1] = 0;
  return true;
}

// Copies at most cch - 1 characters and always ends the text, so cch must be at least 1. A null
// source gives an empty string.
void CopyCut(WCHAR* to, LPCWSTR from, int cch) {
  int n = 0;
  for (; from && from[n] && n < cch - 1; ++n) to[n] = from[n];
  to[n] = 0;
}

// Puts this thread's floating-point environment back to the default, for use after foreign plug-in
// code has run on the thread and may have changed it.
void ResetFpu() { std::fesetenv(FE_DFL_ENV); }

}  // namespace

namespace qkgrovel {

// ---- the result area ----------------------------------------------------------------------------
tQKGROVELMAP* AllocMap(LPCWSTR name) {
  // GPTR zero-fills the block, and OpenMap relies on that: a null view means "not open yet".
  // Nothing is mapped here, the section is only named, with the name cut to 63 characters.
  auto* map = static_cast<tQKGROVELMAP*>(GlobalAlloc(GPTR, sizeof(tQKGROVELMAP)));
  if (map) CopyCut(map->name, name, 64);
  return map;
}

void FreeMap(tQKGROVELMAP* map) {
  if (!map) return;
  CloseMap(map);
  GlobalFree(map);
}

// With `fresh` the section must be new, and an existing one of that name is a failure. Without it
// an existing section is opened first and one is created only when there is none. Calling it on an
// open map changes nothing and succeeds.
bool OpenMap(tQKGROVELMAP* map, bool fresh) {
  if (!map) return false;
  if (map->view) return true;
  HANDLE h = fresh ? nullptr : OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, map->name);
  DWORD size = 0;
  if (!h) {
    h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, QKGROVEL_AREASIZE, map->name);
    // CreateFileMappingW succeeds with a handle to the existing section in this case and reports
    // it only through GetLastError, so the error must be read before any other call.
    if (h && GetLastError() == ERROR_ALREADY_EXISTS && fresh) {
      CloseHandle(h);  // someone else's section under our name
      return false;
    }
    // Only the creating path knows the size; map->size stays 0 when an existing section was
    // opened.
    size = QKGROVEL_AREASIZE;
  }
  if (!h) return false;
  // Length 0 maps the whole section. The pages of a new section are zero, so its record count
  // starts at 0 without further setup.
  void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
  if (!view) {
    CloseHandle(h);
    return false;
  }
  map->mapping = h;
  map->size = size;
  map->view = static_cast<BYTE*>(view);
  return true;
}

// Every record pointer obtained from Record or Find dies here. The fields are cleared, so a second
// call does nothing and OpenMap can be used again.
void CloseMap(tQKGROVELMAP* map) {
  if (!map) return;
  if (map->view) {
    FlushViewOfFile(map->view, 0);
    UnmapViewOfFile(map->view);
    map->view = nullptr;
  }
  if (map->mapping) {
    CloseHandle(map->mapping);
    map->mapping = nullptr;
  }
  map->size = 0;
}

// The area starts with a 4-byte count and the records follow at offset 4. Another process can
// write the count, so it is capped to keep every index inside the area. A map that is not open
// counts as empty.
DWORD Count(const tQKGROVELMAP* map) {
  if (!map || !map->view) return 0;
  DWORD n;
  std::memcpy(&n, map->view, 4);
  return n > QKGROVEL_MAXRECORDS ? QKGROVEL_MAXRECORDS : n;
}

// The result points into the shared view, so changes through it are seen by every process that has
// the section mapped. It is null for an index at or beyond Count.
tQKGROVELRECORD* Record(tQKGROVELMAP* map, DWORD index) {
  if (!map || !map->view || index >= Count(map)) return nullptr;
  return reinterpret_cast<tQKGROVELRECORD*>(map->view + 4 + size_t(index) * sizeof(tQKGROVELRECORD));
}

tQKGROVELRECORD* Find(tQKGROVELMAP* map, REFCLSID id) {
  const DWORD n = Count(map);
  for (DWORD i = 0; i < n; ++i) {
    tQKGROVELRECORD* r = Record(map, i);
    if (r->clsid == id) return r;
  }
  return nullptr;
}

// Copies a linked chain of records to the end of the area, opening the map when needed. Copying
// stops quietly at QKGROVEL_MAXRECORDS, so TRUE means that the area was usable, not that every
// record fitted.
BOOL Append(tQKGROVELMAP* map, const tQKPLUGIN* records) {
  if (!map) return FALSE;
  if (!map->mapping && !OpenMap(map)) return FALSE;
  if (!map->view) return FALSE;
  DWORD n = Count(map);
  for (const tQKPLUGIN* r = records; r && n < QKGROVEL_MAXRECORDS; r = r->next) {
    auto* slot = reinterpret_cast<tQKGROVELRECORD*>(map->view + 4 + size_t(n) * sizeof(tQKGROVELRECORD));
    // The copy is byte for byte, so tQKPLUGIN must begin with the same layout as tQKGROVELRECORD.
    // The copied link would lead back into the caller's memory, hence the reset after it.
    std::memcpy(slot, r, sizeof(tQKGROVELRECORD));
    slot->next = 0;
    // The link is an address in this process's view and means nothing to a process that mapped the
    // section elsewhere. Record and Find go by index for that reason and do not use it.
    if (n > 0) (slot - 1)->next = UINT64(reinterpret_cast<UINT_PTR>(slot));
    ++n;
    // The count rises only after the slot is filled, so a process that dies during the copy leaves
    // no half-written record counted.
    std::memcpy(map->view, &n, 4);
  }
  return TRUE;
}

// ---- reporting ----------------------------------------------------------------------------------
void Reporter::Text(DWORD kind, LPCWSTR text) const {
  tQKGROVELMSG msg{};
  msg.kind = kind;
  CopyCut(msg.text, text, 260);
  // In the child, the pipe and the event are set. The whole message is written before the event is
  // signalled, so the parent finds it when it wakes.
  if (pipe) {
    DWORD written = 0;
    WriteFile(pipe, &msg, sizeof msg, &written, nullptr);
    if (event) SetEvent(event);
  }
  if ((kind & QKGROVELMSG_PROGRESS) && progress) progress->SetText(msg.text);
  // The text goes through "%s" because it can hold a plug-in's name, and a percent sign in it must
  // not be read as a format.
  if ((kind & QKGROVELMSG_LOG) && log) log->Write(CLog::LOG_INFO, nullptr, 0, u"%s", msg.text);
}

// Without a progress object the answer is S_OK. The child's reporter has none, so its steps are
// never cancelled from inside; the parent terminates the process instead.
HRESULT Reporter::QueryCancel() const { return progress ? progress->QueryCancel() : S_OK; }

// ---- tests of a plug-in -------------------------------------------------------------------------
BOOL IsExcluded(REFCLSID id) {
  for (const CLSID& e : kExcluded)
    if (e == id) return TRUE;
  return FALSE;
}

// Decides by the name first. Only when that fails does it look up the library in the plug-in's
// InprocServer32 key and test the company name in its version resource. Anything that cannot be
// read counts as FALSE.
BOOL IsMaker(LPCWSTR name, REFCLSID id) {
  static const WCHAR kMaker[] = u"Tarvo";
  auto holds = [](LPCWSTR text) {
    // Compares five characters at each position, and case counts: "My Tarvo Echo" matches at the
    // fourth character, "tarvo Echo" does not. A null text never matches.
    for (; text && *text; ++text)
      if (std::char_traits<WCHAR>::compare(text, kMaker, 5) == 0) return true;
    return false;
  };
  if (holds(name)) return TRUE;
  WCHAR key[80], library[MAX_PATH];
  WCHAR guid[40];
  if (StringFromGUID2(id, guid, 40) == 0) return FALSE;
  wsprintfW(key, u"CLSID\\%s\\InprocServer32", guid);
  Key k;
  if (!k.Open(HKEY_CLASSES_ROOT, key) || !ReadDefault(k.h, library, MAX_PATH) || !library[0]) return FALSE;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(library, &handle);
  if (size == 0) return FALSE;
  BYTE* block = new (std::nothrow) BYTE[size];
  if (!block) return FALSE;
  BOOL result = FALSE;
  WORD* translation = nullptr;
  UINT len = 0;
  // The translation block is a list of language and code page pairs of two WORDs each, so 4 bytes
  // are the least that can be used. Only the first pair is tried.
  if (GetFileVersionInfoW(library, handle, size, block) &&
      VerQueryValueW(block, u"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) &&
      translation && len >= 4) {
    WCHAR sub[64];
    // The pair becomes eight hexadecimal digits: language 0x0409 with code page 0x04B0 gives
    // "\StringFileInfo\040904B0\CompanyName".
    wsprintfW(sub, u"\\StringFileInfo\\%04hX%04hX\\CompanyName", translation[0], translation[1]);
    LPWSTR company = nullptr;
    if (VerQueryValueW(block, sub, reinterpret_cast<void**>(&company), &len) && company && len > 0) {
      WCHAR text[260];
      // Here len counts characters, not bytes. The copy is bounded by it, so a company string
      // without a terminator is not read past its end.
      CopyCut(text, company, int(len < 260 ? len + 1 : 260));
      result = holds(text) ? TRUE : FALSE;
    }
  }
  // translation and company point into this block, so it can be freed only after the last test of
  // them.
  delete[] block;
  return result;
}

// Sums up a filter's registered pins in one number, and RegistryStep takes only class 4. Fails
// when there is no "Pins" key or when no pin could be counted.
HRESULT PinClass(HKEY classKey, DWORD* pinClass) {
  *pinClass = 0;
  Key pins;
  if (!pins.Open(classKey, u"Pins")) return E_FAIL;
  bool audioIn = false, audioOut = false, otherIn = false, otherOut = false, counted = false;
  WCHAR pinName[260];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 260;
    if (RegEnumKeyExW(pins.h, i, pinName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    Key pin;
    // A pin that cannot be opened or has no Direction value is left out altogether; it does not
    // turn into an "other" pin.
    if (!pin.Open(pins.h, pinName)) continue;
    DWORD direction = 0;
    if (!ReadDword(pin.h, u"Direction", &direction)) continue;
    bool audio = false;
    Key types;
    if (types.Open(pin.h, u"Types")) {
      WCHAR typeName[80];
      // One matching type is enough to make the pin audio, so the search stops at the first.
      for (DWORD t = 0; !audio; ++t) {
        DWORD n = 80;
        if (RegEnumKeyExW(types.h, t, typeName, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (lstrcmpiW(typeName, kAudioType) != 0) continue;
        Key major, any;
        // The audio type alone is not enough: it must also hold the any-subtype key. A pin that
        // lists only particular subtypes counts as "other".
        audio = major.Open(types.h, typeName) && any.Open(major.h, kAnySubtype);
      }
    }
    counted = true;
    // Direction 0 is an input; every other value is taken as an output.
    const bool input = direction == 0;
    (input ? (audio ? audioIn : otherIn) : (audio ? audioOut : otherOut)) = true;
  }
  DWORD c = 0;
  // Audio pins set the class first, then any other pin overrides it. Audio in and out alone give
  // 4. Audio in and out plus one non-audio output start as 4 and end as 1, so such a filter is not
  // taken. Non-audio pins both ways give 3.
  if (audioIn || audioOut) c = audioIn && audioOut ? 4 : audioIn ? 2 : 1;
  if (otherIn)
    c = otherOut ? 3 : 2;
  else if (otherOut)
    c = 1;
  *pinClass = c;
  return counted ? S_OK : E_FAIL;
}

// ---- the steps ----------------------------------------------------------------------------------
void TakePlugIn(tQKGROVELMAP* map, REFCLSID id, LPCWSTR name, const Reporter& to) {
  tQKPLUGIN record{};
  record.clsid = id;
  CopyCut(record.name, name, 64);
  record.pinClass = 4;
  record.flags = QKPLUGIN_NEW | QKPLUGIN_FOUND;
  const bool excluded = IsExcluded(id);
  if (excluded) record.flags = (record.flags & ~QKPLUGIN_IGNOREMASK) | 0x81000000u;
  // Both the mapper and the registry step can meet the same class id, and an earlier run may have
  // left it in the area. This test keeps each id there once, with the name and the flags it
  // already has, so that probe results are not lost.
  if (tQKGROVELRECORD* there = Find(map, id)) {
    there->flags &= ~QKPLUGIN_STALE;
    return;
  }
  // The record was zero-filled, so its link is null and Append takes exactly this one.
  Append(map, &record);
  if (!excluded) {
    WCHAR text[260];
    CopyCut(text, qk::KernelString(QKLS_GROVEL_ADDING), 260);
    // The format is at most 259 characters and the name at most 63, so the line with its
    // terminator needs no more than 323 of the 324.
    WCHAR line[260 + 64];
    wsprintfW(line, text, record.name);
    to.Text(QKGROVELMSG_PROGRESS | QKGROVELMSG_LOG, line);
  }
}

// Asks the DirectShow filter mapper for audio filters. A mapper that is not available is no error,
// as RegistryStep can still find plug-ins; only a cancel returns a failure.
HRESULT FilterMapperStep(tQKGROVELMAP* map, const Reporter& to) {
  IFilterMapper* mapper = nullptr;
  // In-process only: the scan never reaches a server outside this process.
  if (FAILED(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&mapper))))
    return S_OK;
  IEnumRegFilters* en = nullptr;
  HRESULT result = S_OK;
  // Asks for filters that need an audio input and an audio output, with GUID_NULL leaving both
  // subtypes open. The FALSE between them drops the demand that the filter renders its input.
  if (SUCCEEDED(mapper->EnumMatchingFilters(&en, 0x200000, TRUE, MEDIATYPE_Audio, GUID_NULL, FALSE, TRUE,
                                            MEDIATYPE_Audio, GUID_NULL)) &&
      en) {
    for (;;) {
      // Asked before each filter, so a cancel takes effect at the next one and keeps the records
      // already taken.
      const HRESULT cancel = to.QueryCancel();
      if (FAILED(cancel)) {
        if (to.log) to.log->Write(CLog::LOG_ERROR, nullptr, 0, u"%s", kCancelled);
        result = cancel;
        break;
      }
      REGFILTER* f = nullptr;
      ULONG got = 0;
      if (en->Next(1, &f, &got) != S_OK || !f) break;
      WCHAR name[64];
      CopyCut(name, f->Name, 64);
      TakePlugIn(map, f->Clsid, name, to);
      CoTaskMemFree(f);
    }
  }
  // The loop leaves by break even on a cancel, so that this clean-up always runs. Both interfaces
  // are released before unused libraries are unloaded.
  ResetFpu();
  if (en) en->Release();
  mapper->Release();
  CoFreeUnusedLibraries();
  return result;
}

// Walks the keys under HKEY_CLASSES_ROOT\Filter, whose names are class ids, and takes those whose
// CLSID key describes audio in and out pins. It catches what the mapper did not list; TakePlugIn
// drops the duplicates.
HRESULT RegistryStep(tQKGROVELMAP* map, const Reporter& to) {
  Key filters, classes;
  if (!filters.Open(HKEY_CLASSES_ROOT, u"Filter") || !classes.Open(HKEY_CLASSES_ROOT, u"CLSID")) return S_OK;
  WCHAR sub[40];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 40;
    if (RegEnumKeyExW(filters.h, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const HRESULT cancel = to.QueryCancel();
    if (FAILED(cancel)) {
      if (to.log) to.log->Write(CLog::LOG_ERROR, nullptr, 0, u"%s", kCancelled);
      return cancel;
    }
    Key filter;
    if (!filter.Open(filters.h, sub)) continue;
    CLSID id{};
    CLSIDFromString(sub, &id);
    WCHAR name[64];
    // A filter without a text as its default value is passed over. The longest name that fits is
    // 63 characters, which with its terminator fills the 128 bytes exactly.
    if (!ReadDefault(filter.h, name, 64)) continue;
    // A name that does not fit the 128 bytes is skipped, not cut.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(filter.h, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 128) continue;
    Key cls;
    DWORD pinClass = 0;
    if (!cls.Open(classes.h, sub) || FAILED(PinClass(cls.h, &pinClass)) || pinClass != 4) continue;
    TakePlugIn(map, id, name, to);
  }
  return S_OK;
}

namespace {

// The record whose probe is running, for the exception filter.
thread_local const tQKGROVELRECORD* t_probing = nullptr;

// Reports a plug-in's exception while its probe is still on the stack, which is why t_probing is
// cleared only after the guarded call. The report names the plug-in and adds the exception dump.
LONG ProbeFilter(EXCEPTION_POINTERS* pointers, LPCWSTR) {
  // This one code is not reported here but passed on to the next handler.
  if (pointers && pointers->ExceptionRecord && pointers->ExceptionRecord->ExceptionCode == 0x80000002u)
    return EXCEPTION_CONTINUE_SEARCH;
  char dump[4096];
  dump[0] = 0;
  QkErrorHandler_DumpExceptionRecord(dump, sizeof dump, u"DirectX Plug-in Grovel", pointers, QKERR_DUMP_EXCEPTION);
  dump[sizeof dump - 1] = 0;
  WCHAR text[4096];
  // The dump holds at most 4095 characters, and a code page conversion yields no more wide
  // characters than bytes, so the equal-sized buffer is enough.
  if (MultiByteToWideChar(CP_ACP, 0, dump, -1, text, 4096) == 0) text[0] = 0;
  QkErrorHandler_DetailsInit();
  QkErrorHandler_DetailsAddString(DWORD(QK_E_EXCEPTION), u"%s",
                                  t_probing ? t_probing->name : qk::KernelString(QKLS_GROVEL_UNKNOWN));
  QkErrorHandler_DetailsAddString(DWORD(QK_E_EXCEPTION), u"%s", text);
  QkErrorHandler_MsgBox(nullptr, MB_ICONEXCLAMATION, 0, QK_E_EXCEPTION, nullptr, FALSE);
  // Ends the probe but not the scan: SoftSynthStep goes on with the next record.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// Works on the records already in the area, so it must come after the two finding steps. The first
// pass marks soft synths from the registry alone; the second loads the maker's own new plug-ins
// and asks them for interfaces.
HRESULT SoftSynthStep(tQKGROVELMAP* map, DWORD requestFlags, const Reporter& to) {
  DWORD flags = requestFlags;
  const DWORD n = Count(map);
  if (!(flags & QKPLUGIN_REQ_NOSOFTSYNTH)) {
    for (DWORD i = 0; i < n; ++i) {
      tQKGROVELRECORD* r = Record(map, i);
      if (r->flags & QKPLUGIN_SOFTSYNTH) continue;
      WCHAR guid[40], key[64];
      if (StringFromGUID2(r->clsid, guid, 40) == 0) continue;
      wsprintfW(key, u"MfxSoftSynths\\%s", guid);
      Key k;
      if (k.Open(HKEY_CLASSES_ROOT, key)) r->flags |= 0xC0400010u;
    }
    // The first pass is over, so its bit is set for the test below. The second pass is left out
    // only when all four bits are set; the three others must therefore come from the request.
    flags |= QKPLUGIN_REQ_NOSOFTSYNTH;
  }
  const DWORD all = QKPLUGIN_REQ_NOAUTOMATION | QKPLUGIN_REQ_NOSOFTSYNTH | QKPLUGIN_REQ_NOPARAMS | QKPLUGIN_REQ_NOPROBE;
  if ((flags & all) == all) return S_OK;

  to.Text(QKGROVELMSG_PROGRESS | QKGROVELMSG_LOG, qk::KernelString(QKLS_GROVEL_QUERYINGMORE));
  for (DWORD i = 0; i < n; ++i) {
    tQKGROVELRECORD* r = Record(map, i);
    // The cheap flag tests come first, since IsMaker may have to open a library file. The
    // 0x01C00000 test drops excluded records, which carry 0x81000000, and soft synths just marked
    // with 0xC0400010: the mask leaves 0x01000000 and 0x00400000 of them.
    if (!(r->flags & QKPLUGIN_NEW) || (r->flags & 0x01C00000u) || !IsMaker(r->name, r->clsid)) continue;
    WCHAR format[260], line[260 + 64];
    CopyCut(format, qk::KernelString(QKLS_GROVEL_QUERYING), 260);
    wsprintfW(line, format, r->name);
    to.Text(QKGROVELMSG_LOG, line);
    // The mark must be in the area before the plug-in's code runs. If that code ends the whole
    // process, the mark remains as long as another process holds the section open, and a restarted
    // child finds it.
    r->flags |= QKPLUGIN_PROBING;
    t_probing = r;
    const CLSID id = r->clsid;
    // Results gather in a local and reach the record only when the probe returned, so a plug-in
    // that fails halfway gains no flags.
    DWORD gained = 0;
    const bool returned = qk::GuardedCall(
        u"DirectX Plug-in Grovel",
        [&] {
          IBaseFilter* filter = nullptr;
          // In-process only, as for the mapper.
          if (FAILED(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(&filter))) ||
              !filter)
            return;
          IUnknown* itf = nullptr;
          if (!(flags & QKPLUGIN_REQ_NOAUTOMATION) &&
              SUCCEEDED(filter->QueryInterface(kIidAutomation, reinterpret_cast<void**>(&itf))) && itf) {
            itf->Release();
            gained |= QKPLUGIN_AUTOMATION;
          }
          if (!(flags & QKPLUGIN_REQ_NOPARAMS)) {
            itf = nullptr;
            // The media parameter flag needs both interfaces, IMediaParams and IMediaParamInfo.
            // Each is released at once, as only its presence matters.
            if (SUCCEEDED(filter->QueryInterface(IID_IMediaParams, reinterpret_cast<void**>(&itf))) && itf) {
              itf->Release();
              itf = nullptr;
              if (SUCCEEDED(filter->QueryInterface(IID_IMediaParamInfo, reinterpret_cast<void**>(&itf))) && itf) {
                itf->Release();
                gained |= QKPLUGIN_MEDIAPARAMS;
              }
            }
          }
          // The release stays inside the guard because it runs the plug-in's code too.
          filter->Release();
        },
        ProbeFilter);
    t_probing = nullptr;
    if (returned) {
      // With the new bit gone, later runs do not probe this plug-in again.
      r->flags = (r->flags | gained) & ~(QKPLUGIN_PROBING | QKPLUGIN_NEW);
    } else {
      ResetFpu();  // the record keeps both bits: a later run skips it
    }
  }
  return S_OK;
}

// Runs the child's three steps in the calling process, reporting straight to the progress object
// and the log. Here plug-in code runs in the caller, so a crash that the guard cannot catch takes
// the caller down.
HRESULT InProcessScan(tQKGROVELMAP* map, DWORD requestFlags, IQkProgress* progress, CLog* log) {
  const HRESULT init = CoInitialize(nullptr);
  Reporter to;
  to.progress = progress;
  to.log = log;
  if (log) log->Write(CLog::LOG_INFO, nullptr, 0, u"**** Grovelling DirectX plug-ins in-proc ****");
  HRESULT hr = FilterMapperStep(map, to);
  if (SUCCEEDED(hr)) hr = to.QueryCancel();
  if (SUCCEEDED(hr)) hr = RegistryStep(map, to);
  if (SUCCEEDED(hr)) hr = to.QueryCancel();
  if (SUCCEEDED(hr)) hr = SoftSynthStep(map, requestFlags, to);
  if (SUCCEEDED(hr)) hr = to.QueryCancel();
  if (SUCCEEDED(hr)) {
    if (log) log->Write(CLog::LOG_INFO, nullptr, 0, u"**** Grovel complete ****");
    // QueryCancel may have left another success code such as S_FALSE in hr; callers get plain
    // S_OK.
    hr = S_OK;
  }
  // Only a successful CoInitialize is balanced, which includes S_FALSE for a thread that was
  // initialized before.
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

// ---- outside data -------------------------------------------------------------------------------
void SanitizeMessage(tQKGROVELMSG* msg) {
  // The bytes come from another process. Unknown kind bits are dropped and the text is ended at
  // its last place, so that it can be used as a string.
  msg->kind &= QKGROVELMSG_PROGRESS | QKGROVELMSG_LOG;
  msg->text[259] = 0;
  msg->unused = 0;
}

void SanitizeRecord(tQKPLUGIN* record) {
  // A link from another process is no usable address here, and either text may lack its
  // terminator.
  record->next = nullptr;
  record->name[63] = 0;
  record->vstText[63] = 0;
  std::memset(record->reserved, 0, sizeof record->reserved);
}

// Reads "flags;event;mapping;handle", the tail that RunGrovelProcess prints. The format must match
// on both sides. The outputs are written only after every check has passed.
BOOL ParseChildTail(LPCWSTR tail, DWORD* flags, WCHAR event[64], WCHAR mapping[64], UINT_PTR* handle) {
  if (!tail) return FALSE;
  LPCWSTR tokens[4];
  int lengths[4];
  LPCWSTR p = tail;
  // Cuts the tail at the semicolons without changing it; tokens have a start and a length but no
  // terminator. Exactly four are accepted, and an empty one fails the length checks below.
  for (int t = 0; t < 4; ++t) {
    tokens[t] = p;
    int n = 0;
    while (p[n] && p[n] != u';') ++n;
    lengths[t] = n;
    p += n;
    if (t < 3) {
      if (*p != u';') return FALSE;
      ++p;
    }
  }
  if (*p) return FALSE;  // a fifth token
  // The flags: decimal, as the parent prints them with %d (flags with the top bit set are negative),
  // within 32 bits.
  const bool negative = lengths[0] > 0 && tokens[0][0] == u'-';
  const int digits = lengths[0] - (negative ? 1 : 0);
  // Ten digits at most, so the sum cannot overflow 64 bits before the range test.
  if (digits < 1 || digits > 10) return FALSE;
  unsigned long long f = 0;
  for (int i = negative ? 1 : 0; i < lengths[0]; ++i) {
    if (tokens[0][i] < u'0' || tokens[0][i] > u'9') return FALSE;
    f = f * 10 + unsigned(tokens[0][i] - u'0');
  }
  // A negative number is turned into its 32-bit pattern: "-2147483648" becomes 0x80000000 and "-1"
  // becomes 0xFFFFFFFF. Anything beyond 32 bits is refused rather than cut.
  if (f > (negative ? 0x80000000ull : 0xFFFFFFFFull)) return FALSE;
  if (negative) f = (0x100000000ull - f) & 0xFFFFFFFFull;
  for (int t = 1; t <= 2; ++t)
    if (lengths[t] < 1 || lengths[t] > 63) return FALSE;
  // The handle: "0x" and 1 to 16 hexadecimal digits.
  if (lengths[3] < 3 || lengths[3] > 18 || tokens[3][0] != u'0' || (tokens[3][1] != u'x' && tokens[3][1] != u'X'))
    return FALSE;
  // Sixteen digits of 4 bits fill 64 bits exactly, so no digit is shifted out. "0x1A4" runs
  // through 0x1 and 0x1A to 0x1A4.
  unsigned long long h = 0;
  for (int i = 2; i < lengths[3]; ++i) {
    const WCHAR c = tokens[3][i];
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = unsigned(c - u'0');
    else if (c >= u'a' && c <= u'f')
      d = unsigned(c - u'a' + 10);
    else if (c >= u'A' && c <= u'F')
      d = unsigned(c - u'A' + 10);
    else
      return FALSE;
    h = h << 4 | d;
  }
  *flags = DWORD(f);
  std::memcpy(event, tokens[1], size_t(lengths[1]) * sizeof(WCHAR));
  event[lengths[1]] = 0;
  std::memcpy(mapping, tokens[2], size_t(lengths[2]) * sizeof(WCHAR));
  mapping[lengths[2]] = 0;
  *handle = UINT_PTR(h);
  return TRUE;
}

// ---- the child process, parent side ------------------------------------------------------------
namespace {
ChildOptions g_options;
}

// Null brings back the defaults. The options are read without a lock throughout a run, so set them
// before it starts.
void SetChildOptions(const ChildOptions* options) { g_options = options ? *options : ChildOptions{}; }

}  // namespace qkgrovel

namespace {

using qkgrovel::g_options;

// wvsprintfW is not told the size of the buffer, so callers must keep the finished line below 300
// characters. The result is logged through "%s", so percent signs in it are not expanded again.
void LogLine(CLog* log, DWORD level, LPCWSTR format, ...) {
  if (!log) return;
  WCHAR text[300];
  va_list args;
  va_start(args, format);
  wvsprintfW(text, format, args);
  va_end(args);
  log->Write(level, nullptr, 0, u"%s", text);
}

// Hands the thread's waiting messages on, the active window's dialog messages to it.
void PumpMessages() {
  MSG msg;
  // The parent waits on its caller's thread, so without this its windows would stand still while
  // the child scans.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    const HWND active = GetActiveWindow();
    if (active && IsDialogMessageW(active, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Takes every whole record that waits in the pipe, without waiting for more; TRUE when it took any.
bool TakeTexts(HANDLE read, IQkProgress* progress, CLog* log) {
  bool took = false;
  for (;;) {
    DWORD avail = 0;
    // A read starts only when a full record is waiting, since reading an empty pipe would block
    // for as long as the child is silent. A partial record stays in the pipe for the next call; a
    // broken pipe ends the loop.
    if (!PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr) || avail < sizeof(tQKGROVELMSG)) return took;
    tQKGROVELMSG msg{};
    DWORD done = 0;
    // One read may return less than was asked for, so the pieces are put together until the record
    // is complete.
    while (done < sizeof msg) {
      DWORD got = 0;
      if (!QkReadFile(read, reinterpret_cast<BYTE*>(&msg) + done, DWORD(sizeof msg) - done, &got, nullptr) || !got)
        return took;
      done += got;
    }
    took = true;
    qkgrovel::SanitizeMessage(&msg);
    if ((msg.kind & QKGROVELMSG_PROGRESS) && progress) progress->SetText(msg.text);
    if ((msg.kind & QKGROVELMSG_LOG) && log) log->Write(CLog::LOG_INFO, nullptr, 0, u"%s", msg.text);
  }
}

// A name of this run for the event: the parent's own, so that no other program can hold it first.
void RunEventName(WCHAR out[64]) {
  static LONG counter = 0;
  // The process id separates programs and the counter separates runs in one program:
  // "TarvoDxGrovelEvent-1234-1", then "-2". The name needs at most 40 characters, within the 63
  // that ParseChildTail accepts.
  wsprintfW(out, u"TarvoDxGrovelEvent-%u-%u", unsigned(GetCurrentProcessId()),
            unsigned(InterlockedIncrement(&counter)));
}

}  // namespace

// Starts the child, passes its texts on and starts another when one ends with a nonzero code. The
// plug-in records do not come through the pipe: the child writes them into the section called
// map->name, so a restarted child goes on from what the last one left.
QK_API HRESULT QkPlugIn_RunGrovelProcess(tQKGROVELMAP* map, DWORD requestFlags, IQkProgress* progress, CLog* log) {
  if (!map) return E_POINTER;
  WCHAR eventName[64];
  RunEventName(eventName);
  // A manual-reset event, so it stays set until one of the ResetEvent calls below clears it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, eventName);
  if (!event) return E_FAIL;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {  // not ours
    CloseHandle(event);
    return E_FAIL;
  }
  WCHAR module[MAX_PATH];
  bool havePath = g_options.module ? (CopyCut(module, g_options.module, MAX_PATH), true)
                                   : SUCCEEDED(QkKernel_GetAppKernelPathName(module, MAX_PATH));
  // The module name stands unquoted on rundll32's command line, where a space in a long path would
  // end it; the short form avoids that.
  if (!havePath || GetShortPathNameW(module, module, MAX_PATH) == 0) {
    CloseHandle(event);
    return E_FAIL;
  }
  const char* entry = g_options.entry ? g_options.entry : "QuenloDxGrovel";
  WCHAR entryW[64];
  CopyCut(entryW, nullptr, 64);
  for (int i = 0; entry[i] && i < 63; ++i) entryW[i] = WCHAR(entry[i]), entryW[i + 1] = 0;
  LogLine(log, CLog::LOG_INFO, u"**** Grovelling DirectX plug-ins ****");

  HRESULT result = S_FALSE;
  DWORD restarts = 0;
  for (;;) {
    // 2. The pipe: the child inherits the write end, the parent keeps a private read end.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readInheritable = nullptr, write = nullptr, read = nullptr;
    if (!CreatePipe(&readInheritable, &write, &sa, sizeof(tQKGROVELMSG))) {
      result = QK_E_LOWRESOURCES;
      break;
    }
    // Both ends from CreatePipe are inheritable. The read end is replaced by a copy that is not,
    // so the child receives only the write end.
    if (!DuplicateHandle(GetCurrentProcess(), readInheritable, GetCurrentProcess(), &read, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      CloseHandle(readInheritable);
      CloseHandle(write);
      result = QK_E_LOWRESOURCES;
      break;
    }
    CloseHandle(readInheritable);

    // 3. The child: the module runner by its own path (the layer never searches for it).
    WCHAR commandLine[780];
    // ParseChildTail reads this back. The flags go out signed, so 0x80000000 is printed as
    // -2147483648. Windows handles have 32 significant bits, so %x loses nothing. The longest
    // possible line is 487 characters, well within the buffer.
    const int n = wsprintfW(commandLine, u"rundll32.exe %s,%s %d;%s;%s;0x%x", module, entryW, int(requestFlags),
                            eventName, map->name, unsigned(UINT_PTR(write)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    // Handle inheritance must be on, or the handle number in the command line would mean nothing
    // in the child.
    if (n <= 0 || n >= 780 ||
        !CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si,
                        &pi)) {
      CloseHandle(read);
      CloseHandle(write);
      result = QK_E_LOWRESOURCES;
      break;
    }
    // The order matters: when several are signalled, the wait returns the lowest index. A child
    // that signalled its start and ended at once therefore still counts as started.
    HANDLE waits[3] = {event, pi.hThread, pi.hProcess};

    // 4. The child's start.
    bool restart = false;
    // Both a timeout and a child that ended without signalling arrive here. Neither is tried
    // again.
    if (WaitForMultipleObjects(3, waits, FALSE, g_options.startMs) != WAIT_OBJECT_0) {
      LogLine(log, CLog::LOG_ERROR, u"Grovel process failed to initialize!");
      TerminateProcess(pi.hProcess, 0xFFFFFFFFu);
      CloseHandle(write);
      result = E_UNEXPECTED;
    } else {
      LogLine(log, CLog::LOG_INFO, u"Grovel process initialized.");
      // The child has its own copy by now. With the parent's closed, the pipe breaks when the
      // child ends.
      CloseHandle(write);
      // The start signal is no text: the parent reads only whole records that are there, so that
      // a child that signals and then hangs cannot hold it in a read.
      ResetEvent(event);
      // 5. Texts until the child ends.
      DWORD silent = 0;
      for (;;) {
        if (progress) {
          // Success codes are kept too, so the last one becomes the result of a run that ends
          // well.
          result = progress->QueryCancel();
          if (FAILED(result)) {
            TerminateProcess(pi.hProcess, 0xFFFFFFFFu);
            break;
          }
        }
        PumpMessages();
        if (TakeTexts(read, progress, log)) silent = 0;
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
          // The child may have written more between the last take and its end, so the pipe is
          // emptied once more.
          TakeTexts(read, progress, log);  // what it wrote before it ended
          DWORD code = 0;
          GetExitCodeProcess(pi.hProcess, &code);
          LogLine(log, CLog::LOG_INFO, u"Grovel process has terminated (0x%x).", unsigned(code));
          // A child that ended before its work was done (a plug-in crashed it) is started again.
          restart = code != 0 && code != STILL_ACTIVE;
          break;
        }
        const DWORD before = timeGetTime();
        const DWORD woke = MsgWaitForMultipleObjects(3, waits, FALSE, g_options.sliceMs, 0x407);
        // Only time spent waiting is counted. The unsigned difference holds across the timer's
        // wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        silent += timeGetTime() - before;
        // The event alone does not end the silence; only a whole record taken at the top sets it
        // back to 0.
        if (woke == WAIT_OBJECT_0) {
          ResetEvent(event);  // the texts are taken at the top
          continue;
        }
        if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_OBJECT_0 + 2) continue;  // the end, at the top
        if (woke == WAIT_FAILED) {
          restart = true;
          break;
        }
        // A slice that ran out and input both add to the silence.
        if (silent < g_options.silenceMs) continue;
        LogLine(log, CLog::LOG_ERROR, u"Grovel process failed to initialize!");
        TerminateProcess(pi.hProcess, 0xFFFFFFFFu);
        result = E_UNEXPECTED;
        break;
      }
    }
    CloseHandle(read);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (!restart) break;
    // A child that keeps ending early is given up: the caller scans in its own process.
    if (++restarts > g_options.maxRestarts) {
      // With maxRestarts 2, two early ends are each followed by a new child and the third one gets
      // here, after three children in all.
      result = E_UNEXPECTED;
      break;
    }
    LogLine(log, CLog::LOG_INFO, u"**** Re-grovelling DirectX plug-ins ****");
  }
  // One event serves every child of the run, so it is closed only here, and the loop has to be
  // left by break.
  CloseHandle(event);
  if (FAILED(result)) {
    if (result == QK_E_CANCELLED)
      LogLine(log, CLog::LOG_ERROR, kCancelled);
    else
      LogLine(log, CLog::LOG_ERROR, u"Grovel failed unexpectedly (hr = 0x%x)", unsigned(result));
  }
  return result;
}

// ---- the child process, child side --------------------------------------------------------------
QK_CAPI void QuenloDxGrovel(HWND, HINSTANCE, LPSTR tail, int) {
  // This is the function that rundll32 calls in the child. A tail that cannot be parsed or an
  // event that cannot be opened leads to a quiet return without a signal, which the parent sees as
  // a failed start.
  const HRESULT init = CoInitialize(nullptr);
  WCHAR wide[780];
  wide[0] = 0;
  if (tail && MultiByteToWideChar(CP_ACP, 0, tail, -1, wide, 780) == 0) wide[0] = 0;
  wide[779] = 0;
  DWORD flags = 0;
  WCHAR eventName[64], mapName[64];
  UINT_PTR handle = 0;
  if (qkgrovel::ParseChildTail(wide, &flags, eventName, mapName, &handle) && handle != 0) {
    // Only an event that the parent made: a child never creates one of its own.
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, eventName);
    if (event) {
      tQKGROVELMAP* map = qkgrovel::AllocMap(mapName);
      if (map) {
        qkgrovel::OpenMap(map);
        // The start signal the parent waits for; it must come before the scan, which can take
        // longer than the start limit.
        SetEvent(event);
        qkgrovel::Reporter to;
        // An inherited handle has the same value in the child as in the parent, so the number from
        // the command line can be used directly.
        to.pipe = reinterpret_cast<HANDLE>(handle);
        to.event = event;
        qkgrovel::FilterMapperStep(map, to);
        qkgrovel::RegistryStep(map, to);
        qkgrovel::SoftSynthStep(map, flags, to);
        qkgrovel::FreeMap(map);
      }
      // Wakes the parent a last time, after the view has been closed.
      SetEvent(event);
      CloseHandle(event);
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
}

// ---- the progress window ------------------------------------------------------------------------
namespace {
// The control that SetText fills; the other static text of the dialog keeps its fixed caption.
constexpr int kTextId = 19999;
}

CMiniProgress* CMiniProgress::Create() {
  auto* p = new (std::nothrow) CMiniProgress;
  if (!p) return nullptr;
  const HQKLANG lang = qk::KernelLang();
  // 0x11 is the primary language id of Japanese, which gets font size 9 instead of 8.
  const bool japanese = PRIMARYLANGID(LANGIDFROMLCID(QkLang_GetLCID(lang))) == 0x11;
  static const _qkdlgctrlcreate* controls = [] {
    static _qkdlgctrlcreate c[2] = {
        {reinterpret_cast<const void*>(UINT_PTR(0x0082)), &QKLS_GROVEL_SCANNING, WORD(-1), 7, 7, 172, 8, 4,
         0x50020000},
        {reinterpret_cast<const void*>(UINT_PTR(0x0082)), nullptr, WORD(kTextId), 7, 23, 172, 8, 4, 0x50020000},
    };
    return c;
  }();
  const _qkdlghdrcreate header = {0x800000C4, 0, 2, 0, 0, 186, 38, 0, 0, nullptr, WORD(japanese ? 9 : 8),
                                  u"MS Shell Dlg"};
  DLGTEMPLATE* tmpl = QkCreateDialogTemplate(lang, &header, controls);
  if (!tmpl) {
    delete p;
    return nullptr;
  }
  HWND owner = nullptr;
  HWND main = qk::MsgBoxMainWindow();
  // A hidden main window is not used as the owner, because the dialog would then have no visible
  // window to belong to.
  if (main && IsWindowVisible(main)) owner = main;
  HWND w = CreateDialogIndirectParamW(QkLang_InstFromLang(lang), tmpl, owner, Proc, reinterpret_cast<LPARAM>(p));
  // The template is needed only during the create call, so it is freed before the result is
  // tested.
  GlobalFree(tmpl);
  if (!w) {
    delete p;
    return nullptr;
  }
  p->window_ = w;
  p->AddRef();
  return p;
}

CMiniProgress::~CMiniProgress() {
  // DestroyWindow works only on the thread that created the window, so the last Release must
  // happen on that thread.
  if (window_) DestroyWindow(window_);
}

INT_PTR CALLBACK CMiniProgress::Proc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    QkDlgInitFont(dialog, nullptr);
    QkWndCenter(dialog, nullptr, POINT{0, 0}, 0x8001);
    // Set here already, so the object knows its window before the create call returns.
    if (auto* p = reinterpret_cast<CMiniProgress*>(lParam)) p->window_ = dialog;
    return TRUE;
  }
  if (message == WM_DESTROY) return TRUE;
  return FALSE;
}

HRESULT CMiniProgress::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IQkProgress) {
    *ppv = static_cast<IQkProgress*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CMiniProgress::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG CMiniProgress::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  if (n == 0) delete this;
  // The count is returned from the local because the object may be gone by now.
  return ULONG(n);
}

HRESULT CMiniProgress::Start(LPCWSTR text, DWORD) { return SetText(text); }

HRESULT CMiniProgress::SetText(LPCWSTR text) {
  if (!window_) return S_OK;
  // The dialog stays hidden until the first text arrives. A null text clears the line but does not
  // show the window.
  if (text && !IsWindowVisible(window_)) ShowWindow(window_, SW_SHOWNORMAL);
  QkSetDlgItemTextF(window_, kTextId, u"%s", text ? text : u"");
  // Paints at once, because an in-process scan handles no messages between two texts.
  UpdateWindow(window_);
  return S_OK;
}

HRESULT CMiniProgress::SetTotal(DWORD) { return S_OK; }
HRESULT CMiniProgress::SetPosition(DWORD) { return S_OK; }
// S_FALSE is a success code, and the scans test with FAILED, so this window never cancels one.
HRESULT CMiniProgress::QueryCancel() { return S_FALSE; }
HRESULT CMiniProgress::Finish() { return S_OK; }
