// Translation of Win32 and common-dialog error codes.
#include <gtest/gtest.h>

#include "base/qkwin32err.h"

// Feeds two tables of error codes to the Win32 and the common-dialog translators and compares the
// HRESULTs. The two number spaces overlap without agreeing: 2 is QK_E_NOTFOUND as a Win32 code but
// E_OUTOFMEMORY as a dialog code, so a row belongs to one table only. EXPECT_EQ does not end a
// loop, so one run reports all mismatches, with their codes.
TEST(ErrorTranslation, Win32Codes) {
  const std::pair<DWORD, HRESULT> rows[] = {
      {0, S_OK},
      {1, E_INVALIDARG},
      {2, QK_E_NOTFOUND},
      {3, QK_E_NOTFOUND},
      {126, QK_E_NOTFOUND},
      {127, QK_E_NOTFOUND},
      {4, HRESULT(0x8004E026u)},
      {5, E_ACCESSDENIED},
      {6, E_HANDLE},
      {14, E_OUTOFMEMORY},
      {84, E_OUTOFMEMORY},
      {15, HRESULT(0x800404B0u)},
      {32, HRESULT(0x8004E05Au)},
      {39, HRESULT(0x8004E002u)},
      {112, HRESULT(0x8004E002u)},
      {80, HRESULT(0x8004E032u)},
      {110, QK_E_FILEOPEN},
      {120, E_NOTIMPL},
      {123, QK_E_BADFILENAME},
      {170, HRESULT(0x8004E005u)},
      {183, HRESULT(0x8004E170u)},
      {8, E_FAIL},
      {87, E_FAIL},
      {0xFFFFFFFFu, E_FAIL},
  };
  for (auto [code, hr] : rows) EXPECT_EQ(QkErrorHandler_TranslateWin32Error(code), hr) << code;
}

TEST(ErrorTranslation, CommonDialogCodes) {
  // 0xFFFF expects E_INVALIDARG like the low codes beside it, whereas 12 and 0x1001 expect E_FAIL.
  const std::pair<DWORD, HRESULT> rows[] = {
      {0, S_OK},           {1, E_INVALIDARG},      {3, E_INVALIDARG},     {4, E_INVALIDARG},
      {11, E_INVALIDARG},  {0x3003, E_INVALIDARG}, {0x4001, E_INVALIDARG}, {0xFFFF, E_INVALIDARG},
      {2, E_OUTOFMEMORY},  {5, E_OUTOFMEMORY},     {7, E_OUTOFMEMORY},    {8, E_OUTOFMEMORY},
      {9, E_OUTOFMEMORY},  {10, E_OUTOFMEMORY},    {0x3001, E_OUTOFMEMORY}, {6, QK_E_RESOURCEMISSING},
      {0x3002, QK_E_BADFILENAME}, {12, E_FAIL},    {0x1001, E_FAIL},
  };
  for (auto [code, hr] : rows) EXPECT_EQ(QkErrorHandler_TranslateCommDlgError(code), hr) << code;
}
