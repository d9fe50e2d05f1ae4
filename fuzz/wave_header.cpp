// Fuzz target: the WAVE header helpers on an arbitrary file: the tests, the format read and the
// CD-audio record; then the repairs and a format replacement, each on a fresh copy. A repair writes
// only inside the header it rebuilds (within the largest header size and a data chunk header past
// it) and never shortens the file.
#include <cstdint>
#include <cstdlib>

#include "formats/riff/qkwavehdr.h"
#include "riff_fuzz.h"

namespace {

LPCWSTR Path() {
  static const std::u16string path = riff_fuzz::SystemPath();
  return reinterpret_cast<LPCWSTR>(path.c_str());
}

void Read() {
  QkFileIsWave(Path(), FALSE);
  QkFileIsWave(Path(), TRUE);
  QkFileIsWave64(Path(), TRUE);
  QkFileIsAiff(Path());
  ULONGLONG frames = 0, offset = 0;
  if (WAVEFORMATEX* f = QkGetFileWfx(Path(), &frames, &offset)) {
    if (f->nBlockAlign == 0) __builtin_trap();
    std::free(f);
  }
  DWORD track, sector, start, length, serial;
  riff_ReadCDAFile(Path(), &track, &sector, &start, &length, &serial);
}

// Runs a repair on a fresh copy and checks what it may have changed.
template <class Repair>
void CheckRepair(const std::vector<uint8_t>& before, size_t largest, Repair repair) {
  if (!riff_fuzz::Store(before)) return;
  HANDLE h = riff_fuzz::Open();
  if (h == INVALID_HANDLE_VALUE) return;
  const HRESULT hr = repair(h);
  CloseHandle(h);
  const std::vector<uint8_t> after = riff_fuzz::Load();
  if (after.size() < before.size()) __builtin_trap();
  if (FAILED(hr) && after != before) __builtin_trap();
  for (size_t i = largest + 24; i < before.size(); ++i)
    if (after[i] != before[i]) __builtin_trap();
  Read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  if (!riff_fuzz::Store(bytes)) return 0;
  Read();

  const DWORD largest = size ? 46 + (data[size - 1] & 0x3F) * 64 : 4096;
  CheckRepair(bytes, largest, [&](HANDLE h) { return QkFixTrashedWav(h, static_cast<const WAVEFORMATEX*>(nullptr), largest); });
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 1;
  f.nSamplesPerSec = 96000;
  f.wBitsPerSample = 64;
  f.nBlockAlign = 8;
  f.nAvgBytesPerSec = 8 * 96000;
  CheckRepair(bytes, largest, [&](HANDLE h) { return QkFixTrashedW64(h, &f, LONGLONG(largest)); });

  // A format replacement: afterwards a WAVE or AIFF file still gives a format.
  if (riff_fuzz::Store(bytes)) {
    ULONGLONG frames = 0;
    WAVEFORMATEX* old = QkGetFileWfx(Path(), &frames, nullptr);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = 4 * 96000;
    const HRESULT hr = QkSetFileWfx(Path(), &f);
    if (old && SUCCEEDED(hr)) {
      WAVEFORMATEX* now = QkGetFileWfx(Path(), nullptr, nullptr);
      if (!now || now->nSamplesPerSec != 96000) __builtin_trap();
      std::free(now);
    }
    std::free(old);
    Read();
  }
  riff_fuzz::Remove();
  return 0;
}
