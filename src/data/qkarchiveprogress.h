// CQkArchiveProgress: how the archive class reports progress, errors and notifications to its
// host, asks it questions, and is paused or cancelled by it. The host derives from it, overrides
// the virtual operations and passes the object to CArchive2::Open; the archive calls back on its
// own thread.
//
// Pausing: the host writes QKARCHIVE_STATUS_PAUSE into m_status; the archive then waits at its
// next checkpoint until the host releases the object's semaphore once (ReleaseSemaphore with
// m_hSemaphore and a count of 1). Each object has a semaphore of its own, so a release resumes
// only the archive that this object drives. Cancelling: QK_E_CANCELLED in m_status (before the
// release, when paused). The status may be written from any thread.
#pragma once
#include <atomic>

#include "base/qkapi.h"
#include "base/qkresult.h"

#define QK_E_NOTENOUGHDATA ((HRESULT)0x8004E050u)
#define QKARCHIVE_STATUS_PAUSE QK_E_NOTENOUGHDATA

// Codes passed to OnError; the item name then holds the label of the failing step (and, after
// a '|', a detail such as a path).
#define QKARCHIVE_ERR_INVALIDARG 0xAAAAAAA0u
#define QKARCHIVE_ERR_NOTALLOWED 0xAAAAAAA1u
#define QKARCHIVE_ERR_CREATE 0xAAAAAAA2u
#define QKARCHIVE_ERR_MEMORY 0xAAAAAAA3u
#define QKARCHIVE_ERR_OPEN 0xAAAAAAA4u
#define QKARCHIVE_ERR_NOTANARCHIVE 0xAAAAAAA5u
#define QKARCHIVE_ERR_SHORTCOPY 0xAAAAAAA6u
#define QKARCHIVE_ERR_BUFFER 0xAAAAAAA7u
#define QKARCHIVE_ERR_SPACE 0xAAAAAAA8u
#define QKARCHIVE_ERR_WRITE 0xAAAAAAA9u
#define QKARCHIVE_ERR_READ 0xAAAAAAAAu
#define QKARCHIVE_ERR_TIMES 0xAAAAAAABu
#define QKARCHIVE_ERR_NOTHINGTOADD 0xAAAAAAACu
#define QKARCHIVE_ERR_VOLUMEMISSING 0xAAAAAAADu
#define QKARCHIVE_ERR_MISSING 0xAAAAAAAEu
#define QKARCHIVE_ERR_CRC 0xAAAAAAAFu
#define QKARCHIVE_ERR_NOTOPEN 0xAAAAAAB0u

// Codes passed to OnNotify.
#define QKARCHIVE_NOTIFY_DATADONE 0u
#define QKARCHIVE_NOTIFY_EXTRACT 0x0AAAAAA0u
#define QKARCHIVE_NOTIFY_COMPRESS 0x0AAAAAA1u
#define QKARCHIVE_NOTIFY_REMOVE 0x0AAAAAA3u
#define QKARCHIVE_NOTIFY_ASKREPLACE 0x0AAAAAA4u
#define QKARCHIVE_NOTIFY_KEEP 0x0AAAAAA5u
#define QKARCHIVE_NOTIFY_REPLACE 0x0AAAAAA6u
#define QKARCHIVE_NOTIFY_PHASE 0x0AAAAAA7u
#define QKARCHIVE_NOTIFY_VALIDATE 0x0AAAAAA8u
#define QKARCHIVE_NOTIFY_ASKREADONLY 0x0AAAAAA9u
#define QKARCHIVE_NOTIFY_ITEM 0x0AAAAAAEu
#define QKARCHIVE_NOTIFY_DONE 0x0AAAAAAFu

// Answers to the two questions, put into m_status during OnNotify (or before releasing a pause).
#define QKARCHIVE_ANSWER_REPLACE 1
#define QKARCHIVE_ANSWER_KEEP 2
#define QKARCHIVE_ANSWER_REPLACEALL 3
#define QKARCHIVE_ANSWER_KEEPALL 4

class QK_API CQkArchiveProgress {
 public:
  CQkArchiveProgress();
  explicit CQkArchiveProgress(ULONGLONG userValue);
  virtual ~CQkArchiveProgress();
  CQkArchiveProgress(const CQkArchiveProgress&) = delete;
  CQkArchiveProgress& operator=(const CQkArchiveProgress&) = delete;

  // Copies the name (at most 259 characters), sets the total, lowers done to it, and notifies
  // QKARCHIVE_NOTIFY_ITEM; the result is OnNotify's.
  virtual LONG BeginItem(LPCWSTR name, LONGLONG total);
  virtual LONG OnError(DWORD code);
  virtual LONG OnNotify(DWORD code);
  // Adds to done.
  virtual LONG AddBytes(LONGLONG count);

  // The archive's checkpoint: waits while paused, then takes the status (clearing it). A pause
  // that was released without another status reads as 0 (go on).
  LONG CheckStatus();
  void SetItemName(LPCWSTR name);
  void SetTotal(LONGLONG total);
  void SetValue(ULONGLONG value);
  // Gives the object a new semaphore (closing one it still holds).
  void OpenSemaphore();
  // Clears the semaphore handle (without closing it), the user value, the status, the counts and
  // the name.
  void Reset();

  HANDLE m_hSemaphore;
  std::atomic<LONG> m_status;
  ULONGLONG m_userValue;
  LONGLONG m_total;
  LONGLONG m_done;
  ULONGLONG m_value;
  WCHAR m_itemName[260];
};
