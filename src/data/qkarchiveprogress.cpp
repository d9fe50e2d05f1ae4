/*
 * Holds the counts, item name and status that an archive run shares with its host, and stops the
 * run at a checkpoint while the host has it paused. Only the status is atomic; the counts and the
 * name are plain fields.
 */
#include "data/qkarchiveprogress.h"

#include <algorithm>

CQkArchiveProgress::CQkArchiveProgress() : CQkArchiveProgress(0) {}

CQkArchiveProgress::CQkArchiveProgress(ULONGLONG userValue)
    : m_hSemaphore(nullptr), m_status(0), m_userValue(userValue), m_total(0), m_done(0), m_value(0), m_itemName{} {
  OpenSemaphore();
}

CQkArchiveProgress::~CQkArchiveProgress() {
  if (m_hSemaphore) CloseHandle(m_hSemaphore);
}

LONG CQkArchiveProgress::BeginItem(LPCWSTR name, LONGLONG total) {
  SetItemName(name);
  m_total = total;
  m_done = std::min(m_done, total);
  return OnNotify(QKARCHIVE_NOTIFY_ITEM);
}

LONG CQkArchiveProgress::OnError(DWORD) { return 0; }
LONG CQkArchiveProgress::OnNotify(DWORD) { return 0; }

LONG CQkArchiveProgress::AddBytes(LONGLONG count) {
  m_done += count;
  return 0;
}

LONG CQkArchiveProgress::CheckStatus() {
  // Without a semaphore there is nothing to wait on, and the pause code itself is returned.
  if (m_status.load() == QKARCHIVE_STATUS_PAUSE && m_hSemaphore) {
    WaitForSingleObject(m_hSemaphore, INFINITE);
    // The status is taken again after the wait, because a cancel or an answer may have replaced
    // the pause before the release.
    const LONG status = m_status.exchange(0);
    return status == QKARCHIVE_STATUS_PAUSE ? 0 : status;
  }
  return m_status.exchange(0);
}

void CQkArchiveProgress::SetItemName(LPCWSTR name) {
  if (name)
    lstrcpynW(m_itemName, name, 260);
  else
    m_itemName[0] = 0;
}

void CQkArchiveProgress::SetTotal(LONGLONG total) {
  m_total = total;
  m_done = std::min(m_done, total);
}

void CQkArchiveProgress::SetValue(ULONGLONG value) { m_value = value; }

void CQkArchiveProgress::OpenSemaphore() {
  if (m_hSemaphore) CloseHandle(m_hSemaphore);
  m_hSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
}

void CQkArchiveProgress::Reset() {
  m_hSemaphore = nullptr;
  m_userValue = 0;
  m_status = 0;
  m_total = 0;
  m_done = 0;
  m_itemName[0] = 0;
}
