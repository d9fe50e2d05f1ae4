// Drives the branding reader with arbitrary data files: opening (as ZIP, else as the library's
// archive), every kind of key, and the extraction of images and files into its temporary folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "ui/explorer/qkoem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  qkfuzz::InputDir input;
  if (!input.ok()) return 0;
  const std::string path = input.path() + "/in.oemdat";
  if (!qkfuzz::WriteFile(path, data, size)) return 0;
  const std::u16string wide(path.begin(), path.end());
  tQKOEM* oem = nullptr;
  if (qk::OemOpen(&oem, u"special", wide.c_str(), u"oem.ini") != S_OK) return 0;
  UINT n = 0;
  QkOem_GetBuild(oem, &n, 0);
  QkOem_GetExitPageWidth(oem, &n, 0);
  WCHAR text[MAX_PATH];
  QkOem_GetOemName(oem, text, MAX_PATH, nullptr);
  QkOem_GetUDATFile(oem, text, 12, nullptr);
  BOOL has = FALSE;
  QkOem_HasLogo(oem, &has);
  BITMAPINFO* dib = nullptr;
  if (SUCCEEDED(QkOem_GetSplashDib(oem, &dib)) && dib) GlobalFree(dib);
  QkOem_GetAppIconFilename(oem, text, MAX_PATH, nullptr);
  QkOem_Done(oem);
  return 0;
}
