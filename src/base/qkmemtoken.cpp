// Memory tokens between processes.
#include "base/qkmemtoken.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/qkwin32err.h"

namespace {

// The process that started this one.
bool IsParent(DWORD pid) { return pid == DWORD(getppid()); }

// A process this one started: its parent, read from the system's process table.
bool IsChild(DWORD pid) {
  // Reads the parent from /proc/<pid>/stat, whose text runs "pid (name) state ppid ...". For "812
  // (a) b) S 77 ..." the last ')' leaves " S 77 ...", so the parent is 77. A process that has
  // ended has no such file and counts as no child.
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", unsigned(pid));
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[512] = {};
  // One byte is kept back so that the terminator below fits even when the read fills the buffer.
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char* close = strrchr(line, ')');  // the name may hold anything; the fields follow it
  unsigned ppid = 0;
  char state = 0;
  return close && sscanf(close + 1, " %c %u", &state, &ppid) == 2 && ppid == unsigned(getpid());
}

// Gate for reaching another process through a token. Zero is refused first because getppid() gives
// 0 when the parent lies outside this PID namespace, and because a cleared token carries process
// id 0.
bool IsPeer(DWORD pid) { return pid != 0 && (IsParent(pid) || IsChild(pid)); }

// Keeps the read and write bits alone. An access with neither of them, such as 0, becomes both, so
// later tests of a single bit have a definite answer.
DWORD NormalAccess(DWORD access) {
  access &= FILE_MAP_WRITE | FILE_MAP_READ;
  return access ? access : FILE_MAP_WRITE | FILE_MAP_READ;
}

// The result is an address in the owner's address space. It may be dereferenced here when this
// process owns the token; for a peer it is just a number to hand to ReadProcessMemory or
// WriteProcessMemory.
BYTE* OwnData(const _qkmemorytoken& t) { return static_cast<BYTE*>(t.pAddress) + t.dwOffset; }

// A view of another process's section covering the token's data, or null (last error set).
// The view runs from the section's start to the data's end, which must lie inside the section.
LPVOID MapForeignSection(const _qkmemorytoken& t, DWORD access, HANDLE* section) {
  *section = nullptr;
  // On success the caller owns both the view and the duplicated section handle and must release
  // the two. The view begins at the section's start, so the caller still adds dwOffset to reach
  // the data.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, t.dwProcessId);
  if (!process) return nullptr;
  HANDLE dup = nullptr;
  BOOL ok = DuplicateHandle(process, t.hSection, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
  // The error is saved before CloseHandle, which may overwrite it.
  DWORD error = GetLastError();
  CloseHandle(process);
  if (!ok) {
    SetLastError(error);
    return nullptr;
  }
  // The sum is made in 64 bits: offset 0xFFFFFFF0 plus 0x20 bytes gives 0x100000010, where 32 bits
  // would wrap to 0x10 and map far too little. A span of 0 is refused because MapViewOfFile takes
  // a length of 0 as "the whole section".
  ULONGLONG span = ULONGLONG(t.dwOffset) + t.cbData;
  LPVOID view = span ? MapViewOfFile(dup, access, 0, 0, SIZE_T(span)) : nullptr;
  if (!span) SetLastError(ERROR_INVALID_PARAMETER);
  if (!view) {
    error = GetLastError();
    CloseHandle(dup);
    SetLastError(error);
    return nullptr;
  }
  *section = dup;
  return view;
}

// Call this before any cleanup that may change the last error. A transfer can come up short
// without setting an error; that 0 is turned into ERROR_PARTIAL_COPY, and a translation that still
// reads as success becomes E_FAIL, so callers get a failure code.
HRESULT LastErrorResult() {
  DWORD error = GetLastError();
  HRESULT hr = QkErrorHandler_TranslateWin32Error(error ? error : ERROR_PARTIAL_COPY);
  return SUCCEEDED(hr) ? E_FAIL : hr;
}

// A cleared token has kind 0 and process id 0, so IsPeer refuses it and QkFreeMemoryToken finds
// nothing in it to release.
void ClearToken(_qkmemorytoken* t) {
  memset(t, 0, sizeof *t);
  t->hSection = INVALID_HANDLE_VALUE;
}

}  // namespace

// ---- mapping ------------------------------------------------------------------------------------

CMappingOfQkMemoryToken::CMappingOfQkMemoryToken(const _qkmemorytoken* token, DWORD access)
    : m_data(nullptr), m_view(nullptr), m_section(INVALID_HANDLE_VALUE), m_mapped(0), m_privateCopy(0),
      m_unavailable(1), m_writeBack(0) {
  // m_unavailable starts at 1 and is reset just where a usable pointer has been set, so each early
  // return below leaves the object in its failed state with nothing to release.
  if (!token) {
    ClearToken(&m_token);
    return;
  }
  m_token = *token;
  access = NormalAccess(access);
  // A block of this process is used in place, whatever its kind. m_mapped and m_privateCopy stay
  // 0, so Dispose neither unmaps nor frees it, and writes through Pointer() reach the block at
  // once.
  if (m_token.dwProcessId == GetCurrentProcessId()) {
    m_data = OwnData(m_token);
    m_unavailable = 0;
    return;
  }
  if (!IsPeer(m_token.dwProcessId)) return;
  if (m_token.dwKind == QKMEMORYTOKEN_SECTION) {
    HANDLE section = nullptr;
    LPVOID view = MapForeignSection(m_token, access, &section);
    if (!view) return;
    m_view = view;
    m_section = section;
    m_data = static_cast<BYTE*>(view) + m_token.dwOffset;
    m_mapped = 1;
    m_unavailable = 0;
  } else if (m_token.dwKind == QKMEMORYTOKEN_MEMORY) {
    // Without read access the private copy starts as zeros. Dispose writes all cbData bytes back,
    // so a caller that asked for writing alone has to fill the whole block, not a part of it.
    m_writeBack = (access & FILE_MAP_WRITE) ? 1 : 0;
    // An empty token still gets one byte, so that Pointer() has an address to return and does not
    // look like a failure.
    HGLOBAL block = GlobalAlloc(GPTR, m_token.cbData ? m_token.cbData : 1);
    if (!block) return;
    auto* copy = static_cast<BYTE*>(GlobalLock(block));
    if (access & FILE_MAP_READ) {
      HANDLE process =
          OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, m_token.dwProcessId);
      SIZE_T read = 0;
      BOOL ok = process && ReadProcessMemory(process, OwnData(m_token), copy, m_token.cbData, &read);
      if (process) CloseHandle(process);
      // A partial read counts as failure: a copy with missing bytes would otherwise be written
      // back over good data.
      if (!ok || read != m_token.cbData) {
        GlobalFree(block);
        return;
      }
    }
    m_data = copy;
    m_privateCopy = 1;
    m_unavailable = 0;
  }
}

CMappingOfQkMemoryToken::CMappingOfQkMemoryToken(const CMappingOfQkMemoryToken& other) = default;
CMappingOfQkMemoryToken& CMappingOfQkMemoryToken::operator=(const CMappingOfQkMemoryToken& other) = default;

CMappingOfQkMemoryToken::~CMappingOfQkMemoryToken() { Dispose(); }

void CMappingOfQkMemoryToken::Close() { Dispose(); }

LPVOID CMappingOfQkMemoryToken::Pointer() const { return m_unavailable ? nullptr : m_data; }

// The test is on m_unavailable, which Dispose leaves alone, so the size is still reported after
// disposal while Pointer() has become null.
LONGLONG CMappingOfQkMemoryToken::DataSize() const { return m_unavailable ? -1 : LONGLONG(m_token.cbData); }

// Releases by the way the data was obtained: a view with its section handle, a private copy
// (written back first if asked), or nothing for a block used in place. The flags and m_data are
// reset, so Close followed by the destructor releases once.
void CMappingOfQkMemoryToken::Dispose() {
  if (m_unavailable) {
    m_data = nullptr;
    return;
  }
  if (m_mapped) {
    if (m_view) UnmapViewOfFile(m_view);
    if (m_section && m_section != INVALID_HANDLE_VALUE) CloseHandle(m_section);
    m_view = nullptr;
    m_section = INVALID_HANDLE_VALUE;
    m_mapped = 0;
  } else if (m_privateCopy) {
    if (m_writeBack && m_data) {
      HANDLE process =
          OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, m_token.dwProcessId);
      if (process) {
        SIZE_T done = 0;
        WriteProcessMemory(process, OwnData(m_token), m_data, m_token.cbData, &done);  // not reported
        CloseHandle(process);
      }
    }
    // m_data is the locked address, so the block's handle is looked up from it again.
    if (m_data) GlobalFree(GlobalHandle(m_data));
    m_privateCopy = 0;
  }
  m_data = nullptr;
}

HRESULT CMappingOfQkMemoryToken::GetPointer(LPVOID* pointer) const {
  if (!pointer) return E_POINTER;
  *pointer = Pointer();
  return *pointer ? S_OK : E_FAIL;
}

HRESULT CMappingOfQkMemoryToken::CopyData(LPVOID destination, const _qkmemorytoken* token, DWORD destinationSize) {
  if (!destination || !token) return E_POINTER;
  const _qkmemorytoken& t = *token;
  // The destination has to hold the token's whole data; a smaller one is refused before anything
  // is copied.
  if (destinationSize < t.cbData) return QK_E_BUFFERTOOSMALL;
  if (t.dwProcessId == GetCurrentProcessId()) {
    // Both ranges lie in this process and may overlap, hence memmove.
    memmove(destination, OwnData(t), t.cbData);
    return S_OK;
  }
  if (!IsPeer(t.dwProcessId)) return E_ACCESSDENIED;
  if (t.dwKind != QKMEMORYTOKEN_MEMORY) {
    HANDLE section = nullptr;
    LPVOID view = MapForeignSection(t, FILE_MAP_READ, &section);
    if (!view) return LastErrorResult();
    memcpy(destination, static_cast<BYTE*>(view) + t.dwOffset, t.cbData);
    UnmapViewOfFile(view);
    CloseHandle(section);
    return S_OK;
  }
  HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, t.dwProcessId);
  if (!process) return LastErrorResult();
  SIZE_T read = 0;
  // A stale error from an earlier call must not be reported for a short read that sets none.
  // LastErrorResult then sees 0 and reports a partial copy.
  SetLastError(NO_ERROR);
  BOOL ok = ReadProcessMemory(process, OwnData(t), destination, t.cbData, &read);
  HRESULT hr = ok && read == t.cbData ? S_OK : LastErrorResult();
  CloseHandle(process);
  return hr;
}

HRESULT CMappingOfQkMemoryToken::CopyData(const _qkmemorytoken* token, LPCVOID source, DWORD sourceSize) {
  if (!source || !token) return E_POINTER;
  const _qkmemorytoken& t = *token;
  // Here the token's block is the destination. A shorter source is accepted: with 10 source bytes
  // and cbData 64, bytes 10 to 63 keep their content.
  if (sourceSize > t.cbData) return QK_E_BUFFERTOOSMALL;
  if (t.dwProcessId == GetCurrentProcessId()) {
    memmove(OwnData(t), source, sourceSize);
    return S_OK;
  }
  if (!IsPeer(t.dwProcessId)) return E_ACCESSDENIED;
  if (t.dwKind != QKMEMORYTOKEN_MEMORY) {
    HANDLE section = nullptr;
    LPVOID view = MapForeignSection(t, FILE_MAP_WRITE, &section);
    if (!view) return LastErrorResult();
    memcpy(static_cast<BYTE*>(view) + t.dwOffset, source, sourceSize);
    UnmapViewOfFile(view);
    CloseHandle(section);
    return S_OK;
  }
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, t.dwProcessId);
  if (!process) return LastErrorResult();
  SIZE_T done = 0;
  SetLastError(NO_ERROR);
  BOOL ok = WriteProcessMemory(process, OwnData(t), source, sourceSize, &done);
  HRESULT hr = ok && done == sourceSize ? S_OK : LastErrorResult();
  CloseHandle(process);
  return hr;
}

// ---- publishing ---------------------------------------------------------------------------------

COutOfProcessMemoryToken::COutOfProcessMemoryToken(const _qkmemorytoken* token, DWORD access, BOOL publishAsIs)
    : m_ownSection(0), m_failed(1), m_access(NormalAccess(access)) {
  ClearToken(&m_published);
  if (!token) {
    ClearToken(&m_source);
    return;
  }
  m_source = *token;
  // Plain memory goes through a section unless the caller says the other process reaches it:
  // another process's memory is not read directly when it can be avoided.
  bool needSection = !(m_source.dwKind == QKMEMORYTOKEN_SECTION ||
                       (m_source.dwKind == QKMEMORYTOKEN_MEMORY && publishAsIs));
  // m_ownSection stays 0 on this path, so the destructor neither copies back nor closes a section
  // that belongs to the token's maker.
  if (!needSection) {
    m_published = m_source;
    m_failed = 0;
    return;
  }
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, m_source.cbData, nullptr);
  if (!section) return;
  LPVOID view = MapViewOfFile(section, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, m_source.cbData);
  if (!view) {
    CloseHandle(section);
    return;
  }
  m_ownSection = 1;
  m_published.hSection = section;
  m_published.pAddress = view;
  m_published.cbData = m_source.cbData;
  m_published.cbSection = m_source.cbData;
  m_published.dwOffset = 0;
  m_published.dwKind = QKMEMORYTOKEN_SECTION;
  m_published.dwProcessId = GetCurrentProcessId();
  if (m_access & FILE_MAP_READ) {
    // The source may be a block of this process, used in place, or a peer's, read into a private
    // copy. The published token belongs to this process, so `to` is simply the view mapped above,
    // and its destructor does not unmap it.
    CMappingOfQkMemoryToken from(&m_source, FILE_MAP_READ);
    CMappingOfQkMemoryToken to(&m_published, FILE_MAP_WRITE);
    if (from.Pointer() && to.Pointer() && from.DataSize() == to.DataSize()) {
      memcpy(to.Pointer(), from.Pointer(), SIZE_T(from.DataSize()));
      m_failed = 0;
    }
  } else {
    m_failed = 0;
  }
  // Reached when the source could not be read. The section is given up here because the destructor
  // returns early for a failed object.
  if (m_failed) {
    UnmapViewOfFile(view);
    CloseHandle(section);
    ClearToken(&m_published);
    m_ownSection = 0;
  }
}

COutOfProcessMemoryToken::~COutOfProcessMemoryToken() {
  if (!m_ownSection || m_failed) return;
  // For a peer's block `to` is a private copy, and its bytes reach the peer when `to` is destroyed
  // at the closing brace. The view is therefore unmapped after this block, and the source must
  // still exist when this object is destroyed.
  if (m_access & FILE_MAP_WRITE) {
    CMappingOfQkMemoryToken to(&m_source, FILE_MAP_WRITE);
    CMappingOfQkMemoryToken from(&m_published, FILE_MAP_READ);
    if (from.Pointer() && to.Pointer() && from.DataSize() == to.DataSize())
      memcpy(to.Pointer(), from.Pointer(), SIZE_T(from.DataSize()));
  }
  UnmapViewOfFile(m_published.pAddress);
  CloseHandle(m_published.hSection);
  ClearToken(&m_published);
  m_ownSection = 0;
}

COutOfProcessMemoryToken& COutOfProcessMemoryToken::operator=(const COutOfProcessMemoryToken& other) = default;

HRESULT COutOfProcessMemoryToken::GetMemoryToken(_qkmemorytoken* token) const {
  // The caller gets a copy of the record, not ownership: when the section was made here, the token
  // is good just as long as this object lives.
  if (m_failed) return E_FAIL;
  if (!token) return E_POINTER;
  *token = m_published;
  return S_OK;
}

// ---- sections made directly ---------------------------------------------------------------------

QK_API HRESULT QkCreateMemoryToken(DWORD size, BOOL zeroFill, _qkmemorytoken* token) {
  if (!token) return E_POINTER;
  // Cleared before anything can fail, so a caller that ignores the result holds an empty token. It
  // also sets dwOffset to 0, which is not assigned below.
  ClearToken(token);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
  if (!section) return E_OUTOFMEMORY;
  LPVOID view = MapViewOfFile(section, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, size);
  if (!view) {
    CloseHandle(section);
    return E_OUTOFMEMORY;
  }
  if (zeroFill) memset(view, 0, size);
  // From here the caller owns the section and its view, and gives both back with
  // QkFreeMemoryToken.
  token->hSection = section;
  token->pAddress = view;
  token->cbData = size;
  token->cbSection = size;
  token->dwKind = QKMEMORYTOKEN_SECTION;
  token->dwProcessId = GetCurrentProcessId();
  return S_OK;
}

QK_API HRESULT QkFreeMemoryToken(_qkmemorytoken* token) {
  if (!token) return E_POINTER;
  HRESULT hr = E_INVALIDARG;
  // The handle and address mean something in the owning process alone, so a foreign token is
  // cleared but nothing is released for it. The clearing also makes a second call on the same
  // record return E_INVALIDARG.
  if (token->dwKind == QKMEMORYTOKEN_SECTION && token->dwProcessId == GetCurrentProcessId()) {
    if (token->pAddress) UnmapViewOfFile(token->pAddress);
    if (token->hSection && token->hSection != INVALID_HANDLE_VALUE) CloseHandle(token->hSection);
    hr = S_OK;
  }
  ClearToken(token);
  return hr;
}
