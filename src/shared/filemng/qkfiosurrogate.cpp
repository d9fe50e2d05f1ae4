// The process-wide registry of surrogate processes, the decision which records run in one, their
// start, and handle duplication with them.
//
// Handles cross only to and from the surrogate processes the registry started: any other process
// id is refused (E_ACCESSDENIED), and the process is opened with the right to duplicate handles
// and nothing more.
#include <cstring>
#include <new>
#include <string>

#include "base/qklang.h"
#include "base/qkmsgbox.h"
#include "shared/filemng/qkfioblanket.h"
#include "shared/filemng/qkfiomgrobj.h"
#include "shared/filemng/qkfioremote.h"

namespace {

// Empty until FioSetSurrogateFolder fills it; SurrogateExe then looks in the x86 folder beside the
// host program instead.
WCHAR g_surrogateFolder[260];

// The calling thread's proxy of the entry's surrogate, or null.
IQkDudoDEDarazavid* SurrogateOf(_QKFIO_SURROGATE_ENTRY* e) {
  void* p = nullptr;
  if (!e || !e->surrogate || FAILED(e->surrogate->Get(&p))) return nullptr;
  return static_cast<IQkDudoDEDarazavid*>(p);
}

// Null when the registry is null or no entry has the id. The pointer goes into the registry's own
// array, so it stays usable only as long as the registry keeps the entry.
_QKFIO_SURROGATE_ENTRY* EntryOf(_QKFIO_SURROGATE_REGISTRY* reg, INT id) {
  for (INT i = 0; reg && i < reg->count; ++i)
    if (INT(reg->entries[i].surrogateId) == id) return &reg->entries[i];
  return nullptr;
}

bool IsSurrogatePid(DWORD pid) {
  _QKFIO_SURROGATE_REGISTRY* reg = qk::FioSurrogateRegistry();
  if (!reg || pid == 0) return false;
  for (INT i = 0; i < reg->count; ++i)
    if (reg->entries[i].processId == pid) return true;
  return false;
}

// Must follow the failed call directly, before another call changes the thread's last error. Error
// 5 becomes 0x80070005; an error of 0 becomes E_FAIL, so that a failure cannot be returned as
// success.
HRESULT Win32Failure() {
  const DWORD e = GetLastError();
  return e ? HRESULT(0x80070000u | (e & 0xFFFF)) : E_FAIL;
}

// With no folder set, a host at C:\App\host.exe gives C:\App\x86\DudoDEDarazavid.exe. The result
// is empty when the host's path cannot be read.
std::u16string SurrogateExe() {
  std::u16string folder;
  if (g_surrogateFolder[0]) {
    folder = g_surrogateFolder;
  } else {
    WCHAR exe[260];
    if (!GetModuleFileNameW(nullptr, exe, 260)) return {};
    folder = exe;
    const size_t cut = folder.find_last_of(u"\\/");
    folder = cut == std::u16string::npos ? std::u16string() : folder.substr(0, cut);
    folder += u"\\x86";
  }
  return folder + u"\\DudoDEDarazavid.exe";
}

}  // namespace

namespace qk {
// Copies at most 259 characters and then the terminator, so a longer path is cut. A null folder
// stores an empty string, which brings back the default folder.
void FioSetSurrogateFolder(LPCWSTR folder) {
  size_t n = 0;
  for (; folder && folder[n] && n + 1 < 260; ++n) g_surrogateFolder[n] = folder[n];
  g_surrogateFolder[n] = 0;
}

// Forgets the handle values without closing them in the surrogates, unlike
// FioCloseSurrogateHandles.
void FioResetSurrogateHandles() {
  _QKFIO_SURROGATE_REGISTRY* reg = FioSurrogateRegistry();
  for (INT i = 0; reg && i < reg->count; ++i)
    reg->entries[i].duplicatedHandle = ULONGLONG(ULONG_PTR(INVALID_HANDLE_VALUE));
}

// The values are handles in the surrogates' own handle tables, so each surrogate has to close its
// own. The entry is marked empty even when its proxy cannot be reached.
void FioCloseSurrogateHandles() {
  _QKFIO_SURROGATE_REGISTRY* reg = FioSurrogateRegistry();
  for (INT i = 0; reg && i < reg->count; ++i) {
    _QKFIO_SURROGATE_ENTRY& e = reg->entries[i];
    if (e.duplicatedHandle == ULONGLONG(ULONG_PTR(INVALID_HANDLE_VALUE))) continue;
    if (IQkDudoDEDarazavid* s = SurrogateOf(&e)) s->CloseDuplicatedHandle(e.duplicatedHandle);
    e.duplicatedHandle = ULONGLONG(ULONG_PTR(INVALID_HANDLE_VALUE));
  }
}

// Lets a reader class judge a file by its header. A class in a surrogate cannot use this process's
// file handle, so it gets a duplicate, made once per surrogate and kept in the entry for the next
// class asked there. The kept handle belongs to the file that was asked about first, so it must be
// closed or reset before another file's turn.
HRESULT FioAskByHeader(CQkFileIOManager* m, IQkReadFileClass* cls, INT index, HANDLE file, const BYTE* header,
                       DWORD bytes, LPCWSTR extension) {
  HANDLE use = file;
  if (file != INVALID_HANDLE_VALUE) {
    _QKFIO_PLUGIN_RECORD* r = m->ReaderRecord(index);
    if (!r) return E_UNEXPECTED;
    _QKFIO_SURROGATE_REGISTRY* reg = FioSurrogateRegistry();
    if (reg && QkFio_UseSurrogate(reg, r)) {
      _QKFIO_SURROGATE_ENTRY* e = EntryOf(reg, r->nSurrogateId);
      if (e) {
        if (e->duplicatedHandle == ULONGLONG(ULONG_PTR(INVALID_HANDLE_VALUE))) {
          HANDLE dup = INVALID_HANDLE_VALUE;
          if (SUCCEEDED(DuplicateHandleToProcessId(file, e->processId, &dup)))
            e->duplicatedHandle = ULONGLONG(ULONG_PTR(dup));
        }
        // If duplication failed, the entry still holds INVALID_HANDLE_VALUE and the class has to
        // decide from the header bytes and the extension.
        use = HANDLE(ULONG_PTR(e->duplicatedHandle));
      }
    }
  }
  return cls->IdentifyFileHeader(use, header, bytes, extension);
}
}  // namespace qk

// ---- registry -------------------------------------------------------------------------------------

QK_API void QkFio_SurrogateRegistry_Create(_QKFIO_SURROGATE_REGISTRY* reg) {
  if (!reg) return;
  std::memset(reg, 0, sizeof *reg);
  // Zero is not the mark for "no handle" here, so the entries need INVALID_HANDLE_VALUE after the
  // clearing.
  for (_QKFIO_SURROGATE_ENTRY& e : reg->entries) e.duplicatedHandle = ULONGLONG(ULONG_PTR(INVALID_HANDLE_VALUE));
}

QK_API DWORD QkFio_SurrogateRegistry_AddRef(_QKFIO_SURROGATE_REGISTRY* reg, BOOL disabled, IQkFileIOManager* manager,
                                            DWORD flags, const _QKFIO_INITIALIZATION_METRICS* settings) {
  if (!reg) return 0;
  // The settings are taken from the first caller; later calls only raise the count, and their
  // arguments are ignored until the count has fallen to zero again.
  if (reg->refs == 0) {
    reg->disabled = disabled ? 1 : 0;
    reg->manager = manager;
    reg->flags = flags;
    if (settings)
      reg->settings = *settings;
    else
      std::memset(&reg->settings, 0, sizeof reg->settings);
  }
  return ++reg->refs;
}

QK_API DWORD QkFio_SurrogateRegistry_Release(_QKFIO_SURROGATE_REGISTRY* reg) {
  if (!reg || reg->refs == 0) return 0;
  if (--reg->refs) return reg->refs;
  for (INT i = 0; i < reg->count; ++i) {
    delete reg->entries[i].surrogate;  // revokes it from the global interface table
    reg->entries[i].surrogate = nullptr;
  }
  reg->count = 0;
  return 0;
}

// Decides and also records the decision: it updates the surrogate flag and may assign an id. A
// disabled registry overrules everything, then an id above zero selects that surrogate, then a
// record without the native flag is given the shared one. A native record without an id runs in
// this process.
QK_API BOOL QkFio_UseSurrogate(_QKFIO_SURROGATE_REGISTRY* reg, _QKFIO_PLUGIN_RECORD* r) {
  if (!r) return FALSE;
  if (!reg || reg->disabled) {
    r->dwFlags &= ~QKFIO_PRF_SURROGATE;
    return FALSE;
  }
  if (r->nSurrogateId > 0) {
    r->dwFlags |= QKFIO_PRF_SURROGATE;
    return TRUE;
  }
  if (!(r->dwFlags & QKFIO_PRF_NATIVE)) {
    r->nSurrogateId = QKFIO_SURROGATE_SHARED;
    r->dwFlags |= QKFIO_PRF_SURROGATE;
    return TRUE;
  }
  r->dwFlags &= ~QKFIO_PRF_SURROGATE;
  return FALSE;
}

QK_API HRESULT QkFio_StartSurrogate(_QKFIO_SURROGATE_REGISTRY* reg, _QKFIO_PLUGIN_RECORD* r) {
  // S_OK also means that no surrogate is needed, so success alone does not prove that an entry
  // exists.
  if (!QkFio_UseSurrogate(reg, r)) return S_OK;
  _QKFIO_SURROGATE_ENTRY* e = EntryOf(reg, r->nSurrogateId);
  if (e && e->processId) return S_OK;
  // An entry whose start failed stays in the array with process id 0, and the next call tries
  // again with it instead of using up another slot.
  if (!e) {
    if (reg->count >= QKFIO_SURROGATE_MAX) return QK_E_BUFFERTOOSMALL;
    e = &reg->entries[reg->count++];
    e->surrogateId = DWORD(r->nSurrogateId);
    e->duplicatedHandle = ULONGLONG(ULONG_PTR(INVALID_HANDLE_VALUE));
  }
  e->processId = 0;
  qk::FioRegisterRemoting(true);  // the proxies of the surrogate's interfaces
  const std::u16string exe = SurrogateExe();
  WCHAR commandLine[389];
  QkFio_FormatLogLine(commandLine, 389, u"\"%s\" %d", exe.c_str(), int(QkLang_GetLCID(qk::KernelLang())));
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &start, &pi))
    return Win32Failure();
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  e->processId = pi.dwProcessId;
  GUID clsid = CLSID_QkDudoDEDarazavid;
  // Each child has a class id of its own, made from the common one and its process id, so
  // activation cannot reach a different surrogate that is already running.
  clsid.Data1 ^= pi.dwProcessId;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  // The child needs time to register its class. Up to 100 tries with 100 ms between them wait
  // about ten seconds; a result other than REGDB_E_CLASSNOTREG ends the wait at once.
  for (int attempt = 0; attempt < 100 && hr == REGDB_E_CLASSNOTREG; ++attempt) {
    IQkDudoDEDarazavid* itf = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, qk_iid<IQkDudoDEDarazavid>(),
                          reinterpret_cast<void**>(&itf));
    // Local activation reaches only children of this process, over the channel each inherited;
    // the settings go to the child just started and to no other (an object of this process's own
    // class table is not another process).
    const DWORD server = SUCCEEDED(hr) && itf ? qk::FioRemoteServerProcessId(itf) : 0;
    if (server && server != pi.dwProcessId) {
      itf->Release();
      itf = nullptr;
      hr = E_ACCESSDENIED;
    }
    if (SUCCEEDED(hr) && itf) {
      if (!e->surrogate) e->surrogate = new (std::nothrow) CQkGlobalInterfacePtr;
      hr = e->surrogate ? e->surrogate->Register(itf, qk_iid<IQkDudoDEDarazavid>(), FALSE) : E_OUTOFMEMORY;
      itf->Release();
      if (SUCCEEDED(hr)) {
        CloseHandle(pi.hProcess);
        return S_OK;
      }
      break;
    }
    if (hr == REGDB_E_CLASSNOTREG) Sleep(100);
  }
  // A child that could not be reached or registered is ended, and its id is cleared so that a
  // later call starts a new one.
  TerminateProcess(pi.hProcess, UINT(hr));
  CloseHandle(pi.hProcess);
  e->processId = 0;
  return hr;
}

QK_API HRESULT QkFio_CreateSurrogateObject(_QKFIO_SURROGATE_REGISTRY* reg, _QKFIO_PLUGIN_RECORD* r, REFIID iid,
                                           IQkFileIOManager* manager, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = QkFio_StartSurrogate(reg, r);
  if (FAILED(hr)) return hr;
  _QKFIO_SURROGATE_ENTRY* e = EntryOf(reg, r->nSurrogateId);
  if (!e) return E_UNEXPECTED;
  // The set-up is put off until something other than plug-in information is asked for, so a mere
  // query for information does not load the surrogate's whole plug-in list.
  if (iid != qk_iid<IQkFIOPluginInfo>() && !e->initialised) {
    e->initialised = 1;
    IQkDudoDEDarazavid* s = SurrogateOf(e);
    if (!s) return E_POINTER;
    WCHAR host[260] = {};
    GetModuleFileNameW(nullptr, host, 260);
    WCHAR app[128] = {};
    qk::MsgBoxDefaultCaption(app, 128);  // the name the host gave the kernel's message boxes
    hr = s->Initialize(reg->flags, reg->settings.mask, reg->settings.values, QKFIO_METRIC_COUNT, host,
                       app[0] ? app : u"Unspecified");
    if (FAILED(hr)) return hr;
    auto* m = dynamic_cast<CQkFileIOManager*>(reg->manager);
    tQKLIST* list = m ? m->Plugins() : nullptr;
    for (INT i = 0; list && i < list->itemCount; ++i) {
      _QKFIO_PLUGIN_RECORD* other = reinterpret_cast<_QKFIO_PLUGIN_RECORD**>(list->items)[i];
      // One process serves all records with the same surrogate id, so it is told about each of
      // their libraries and not just the one wanted now.
      if (QkFio_UseSurrogate(reg, other) && other->nSurrogateId == r->nSurrogateId)
        hr = s->AddPlugin(other->libraryPath);
    }
    if (SUCCEEDED(hr)) hr = s->EndInitialize();
    if (FAILED(hr)) return hr;
  }
  IQkDudoDEDarazavid* s = SurrogateOf(e);
  if (!s) return E_UNEXPECTED;
  hr = s->CreateObject(r->libraryPath, r->clsid, iid, out);
  if (FAILED(hr)) {
    *out = nullptr;
    return hr;
  }
  if (!*out) return E_UNEXPECTED;
  // Reader and renderer classes are wrapped in a blanket before they go out; objects of other
  // interfaces are returned as the surrogate made them.
  if (iid != qk_iid<IQkReadFileClass>() && iid != qk_iid<IQkRenderFileClass>()) return hr;
  IUnknown* object = static_cast<IUnknown*>(*out);
  hr = QkFio_CreateBlanket(iid, &object, nullptr, manager, (r->dwFlags & QKFIO_PRF_NATIVE) ? QKFIO_BLANKET_DIRECT : 0);
  *out = object;
  return hr;
}

// ---- process ids and handles ----------------------------------------------------------------------

QK_API BOOL QKFileIO_IsSurrogateProcessId(DWORD pid) { return IsSurrogatePid(pid) ? TRUE : FALSE; }

// The resulting value is valid only in the target process, which has to close it; closing it here
// would hit an unrelated handle or none.
QK_API HRESULT DuplicateHandleToProcessId(HANDLE handle, DWORD pid, HANDLE* duplicate) {
  if (!duplicate) return E_POINTER;
  *duplicate = nullptr;
  if (!IsSurrogatePid(pid)) return E_ACCESSDENIED;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process) return Win32Failure();
  const BOOL ok = DuplicateHandle(GetCurrentProcess(), handle, process, duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS);
  // The error is read before CloseHandle, which could replace it.
  const HRESULT hr = ok ? S_OK : Win32Failure();
  CloseHandle(process);
  return hr;
}

// The reverse direction: the value comes from the surrogate's handle table and the duplicate
// belongs to the caller, who closes it. The source handle stays open in the surrogate.
QK_API HRESULT DuplicateHandleFromProcessId(ULONGLONG handle, DWORD pid, HANDLE* duplicate) {
  if (!duplicate) return E_POINTER;
  *duplicate = nullptr;
  if (!IsSurrogatePid(pid)) return E_ACCESSDENIED;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process) return Win32Failure();
  const BOOL ok = DuplicateHandle(process, HANDLE(ULONG_PTR(handle)), GetCurrentProcess(), duplicate, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS);
  const HRESULT hr = ok ? S_OK : Win32Failure();
  CloseHandle(process);
  return hr;
}
