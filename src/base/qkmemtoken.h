// Memory tokens: a fixed record by which one process lets another reach a block of its memory,
// either a page-file section both map (kind 1) or plain memory of the owner (kind 0).
//
// A token is accepted from this process and from its peers only: the process that started this
// one, and processes this one started. Views of a section never reach past the section.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkresult.h"

#define QKMEMORYTOKEN_MEMORY 0u   // plain memory of the owning process
#define QKMEMORYTOKEN_SECTION 1u  // a page-file section

struct _qkmemorytoken {
  HANDLE hSection;     // valid in the owning process (kind 1), or -1
  LPVOID pAddress;     // in the owner: the data block (kind 0) or the owner's view (kind 1)
  DWORD cbData;        // data size in bytes
  DWORD cbSection;     // written equal to the data size; never trusted
  DWORD dwOffset;      // of the data from the address (kind 0) or from the section's start
  DWORD dwReserved;    // 0
  DWORD dwKind;        // QKMEMORYTOKEN_*
  DWORD dwProcessId;   // the owner
};
static_assert(sizeof(_qkmemorytoken) == 40);
static_assert(offsetof(_qkmemorytoken, pAddress) == 8 && offsetof(_qkmemorytoken, cbData) == 16 &&
              offsetof(_qkmemorytoken, cbSection) == 20 && offsetof(_qkmemorytoken, dwOffset) == 24 &&
              offsetof(_qkmemorytoken, dwReserved) == 28 && offsetof(_qkmemorytoken, dwKind) == 32 &&
              offsetof(_qkmemorytoken, dwProcessId) == 36);

// A published block made usable in this process: mapped (section), a private copy (plain memory
// of another process, written back on Dispose when writing was asked for) or used directly (a
// block of this process). Access is FILE_MAP_WRITE, FILE_MAP_READ or both; none means both.
class QK_API CMappingOfQkMemoryToken {
 public:
  CMappingOfQkMemoryToken(const _qkmemorytoken* token, DWORD access);
  // Member-wise copies (handles and pointers as they are): only one of the two may be disposed.
  CMappingOfQkMemoryToken(const CMappingOfQkMemoryToken& other);
  CMappingOfQkMemoryToken& operator=(const CMappingOfQkMemoryToken& other);
  ~CMappingOfQkMemoryToken();

  void Dispose();
  void Close();
  LPVOID Pointer() const;
  HRESULT GetPointer(LPVOID* pointer) const;
  // The data size, or -1 when unavailable.
  LONGLONG DataSize() const;

  // Copies the token's data into local memory: E_POINTER, QK_E_BUFFERTOOSMALL, or the
  // translated Win32 error.
  static HRESULT CopyData(LPVOID destination, const _qkmemorytoken* token, DWORD destinationSize);
  // Copies local memory into the token's data.
  static HRESULT CopyData(const _qkmemorytoken* token, LPCVOID source, DWORD sourceSize);

 private:
  _qkmemorytoken m_token;
  BYTE* m_data;
  LPVOID m_view;
  HANDLE m_section;
  BYTE m_mapped;
  BYTE m_privateCopy;
  BYTE m_unavailable;
  BYTE m_writeBack;
};

// Publishes a block for another process. A block of plain memory gets a page-file section
// holding a copy unless `publishAsIs` says the other process reaches this one's memory; a
// section is published as it is. With FILE_MAP_READ the data is copied into the section; with
// FILE_MAP_WRITE the section's data is copied back into the block by the destructor. The other
// process must have disposed its mapping by then.
class QK_API COutOfProcessMemoryToken {
 public:
  COutOfProcessMemoryToken(const _qkmemorytoken* token, DWORD access, BOOL publishAsIs);
  COutOfProcessMemoryToken(const COutOfProcessMemoryToken&) = delete;
  // Member-wise (handles as they are): only one of the two may be destroyed with its section.
  COutOfProcessMemoryToken& operator=(const COutOfProcessMemoryToken& other);
  ~COutOfProcessMemoryToken();

  // E_FAIL when publishing failed; else the published token.
  HRESULT GetMemoryToken(_qkmemorytoken* token) const;

 private:
  _qkmemorytoken m_source;
  _qkmemorytoken m_published;
  DWORD m_ownSection;
  DWORD m_failed;
  DWORD m_access;
};

// A kind-1 token over a new unnamed page-file section of `size` bytes, mapped for reading and
// writing (zero-filled when asked): E_OUTOFMEMORY when the section or its view cannot be had.
QK_API HRESULT QkCreateMemoryToken(DWORD size, BOOL zeroFill, _qkmemorytoken* token);
// Releases a token of QkCreateMemoryToken of this process: E_INVALIDARG for any other token.
// The token is cleared in both cases.
QK_API HRESULT QkFreeMemoryToken(_qkmemorytoken* token);
