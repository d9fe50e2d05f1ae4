// System sounds (see winsound.h): a sound is one header of a wave-mapper output, opened with a
// function callback that closes the device when the sound ends.
#include "platform/mm/winsound.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/files/winfile_internal.h"
#include "platform/mm/mm_wavfile.h"
#include "platform/mm/winmm.h"
#include "platform/mm/winmm_engine.h"
#include "platform/registry/winreg.h"
#include "platform/sync/winobj_internal.h"
#include "platform/text/wintext.h"
#include "platform/process/winproc.h"

namespace qkplat QKPLAT_EXPORT {
void StopSystemSound();
}

namespace {

using namespace qkplat;

constexpr uint64_t kMaxSoundBytes = 256ull << 20;

struct Sound {
  uint64_t id = 0;
  HWAVEOUT device = nullptr;
  WAVEHDR header{};
  std::vector<char> data;
  bool loop = false;
  LocalEvent ended{true, false};
};

std::mutex g_sound_mu;
uint64_t g_sound_lastId = 0;  // guarded by g_mu
// The sound that plays (guarded by g_mu); never destroyed, as a sound may play at exit.
std::shared_ptr<Sound>& Current() {
  static auto* current = new std::shared_ptr<Sound>;
  return *current;
}

std::mutex g_requestMu;
bool g_anyRequest = false;
std::u16string& g_requestName = *new std::u16string;  // never destroyed, as PlaySound may run at exit
UINT g_requestFlags = 0;

std::atomic<UINT> g_beeps{0};
std::atomic<UINT> g_lastBeep{0};

// Stops a sound that is no longer current: its device is free when this returns.
void End(const std::shared_ptr<Sound>& s) {
  waveOutReset(s->device);
  waveOutUnprepareHeader(s->device, &s->header, sizeof s->header);
  waveOutClose(s->device);
  s->ended.Set();
}

// The end of the sound's header (on the device's callback lane): a looping sound goes on, another ends.
void CALLBACK SoundCallback(HANDLE, UINT msg, DWORD_PTR id, DWORD_PTR, DWORD_PTR) {
  if (msg != WOM_DONE) return;
  std::shared_ptr<Sound> s;
  {
    std::lock_guard<std::mutex> lock(g_sound_mu);
    if (!Current() || Current()->id != id) return;  // stopped meanwhile
    if (Current()->loop && waveOutWrite(Current()->device, &Current()->header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR)
      return;
    s = std::move(Current());
  }
  End(s);
}

// The file of an alias of the sound scheme: true when the alias exists (`file` empty: it plays
// nothing).
bool AliasFile(const std::u16string& alias, std::u16string* file) {
  if (alias.empty() || alias.find(u'\\') != std::u16string::npos) return false;
  std::u16string key = u"AppEvents\\Schemes\\Apps\\.Default\\" + alias + u"\\.Current";
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  std::vector<WCHAR> value;
  LSTATUS r = RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &size);
  if (r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value.assign(size / sizeof(WCHAR) + 1, 0);
    r = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size);
  }
  RegCloseKey(k);
  if (r != ERROR_SUCCESS || value.empty()) return false;
  value.back() = 0;
  *file = value.data();
  if (type == REG_EXPAND_SZ && !file->empty()) {
    DWORD n = ExpandEnvironmentStringsW(file->c_str(), nullptr, 0);
    std::vector<WCHAR> expanded(n + 1, 0);
    if (n && ExpandEnvironmentStringsW(file->c_str(), expanded.data(), n + 1)) *file = expanded.data();
  }
  return true;
}

// Reads a sound file.
bool LoadSound(const std::u16string& file, SampleFormat* format, std::vector<char>* data) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(file.c_str(), &native, &error)) return false;
  WavReader reader;
  std::string why;
  if (!reader.Open(native, &why) || reader.Info().dataBytes > kMaxSoundBytes) return false;
  data->resize(size_t(reader.Info().dataBytes));
  if (reader.Read(data->data(), data->size()) != data->size()) return false;
  *format = reader.Info().format;
  return true;
}

// Opens the mapper for a sound and starts it; false when no device takes it.
bool SoundStart(SampleFormat format, std::vector<char> data, bool loop, std::shared_ptr<Sound>* out) {
  auto s = std::make_shared<Sound>();
  s->data = std::move(data);
  s->loop = loop;
  {
    std::lock_guard<std::mutex> lock(g_sound_mu);
    s->id = ++g_sound_lastId;
  }
  WAVEFORMATEXTENSIBLE record = format.Record();
  if (waveOutOpen(&s->device, WAVE_MAPPER, &record.Format, DWORD_PTR(&SoundCallback), s->id, CALLBACK_FUNCTION) !=
      MMSYSERR_NOERROR)
    return false;
  static char empty = 0;
  s->header.lpData = s->data.empty() ? &empty : s->data.data();
  s->header.dwBufferLength = DWORD(s->data.size());
  if (waveOutPrepareHeader(s->device, &s->header, sizeof s->header) != MMSYSERR_NOERROR) {
    waveOutClose(s->device);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_sound_mu);
  Current() = s;  // before the write: its end finds it
  if (waveOutWrite(s->device, &s->header, sizeof s->header) != MMSYSERR_NOERROR) {
    Current() = nullptr;
    waveOutUnprepareHeader(s->device, &s->header, sizeof s->header);
    waveOutClose(s->device);
    return false;
  }
  *out = s;
  return true;
}

bool Playing() {
  std::lock_guard<std::mutex> lock(g_sound_mu);
  return Current() != nullptr;
}

// Plays one name as the flags say; *found tells whether the name was known at all.
bool PlayName(const std::u16string& name, DWORD flags, std::shared_ptr<Sound>* out, bool* silent) {
  std::u16string file;
  bool viaAlias = !(flags & SND_FILENAME) && AliasFile(name, &file);
  if (!viaAlias) {
    if (flags & SND_ALIAS) return false;
    file = name;
  } else if (file.empty()) {
    *silent = true;
    return true;
  }
  SampleFormat format;
  std::vector<char> data;
  if (!LoadSound(file, &format, &data)) return false;
  StopSystemSound();
  return SoundStart(format, std::move(data), (flags & SND_LOOP) != 0, out);
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {

void StopSystemSound() {
  std::shared_ptr<Sound> s;
  {
    std::lock_guard<std::mutex> lock(g_sound_mu);
    s = std::move(Current());
  }
  if (s) End(s);
}

}  // namespace qkplat

QKPLAT_API BOOL PlaySoundW(LPCWSTR pszSound, HMODULE, DWORD fdwSound) {
  if (!pszSound || (fdwSound & SND_PURGE)) {
    StopSystemSound();
    return TRUE;
  }
  if ((fdwSound & SND_ALIAS_ID) == SND_ALIAS_ID || (fdwSound & SND_MEMORY) || (fdwSound & SND_RESOURCE) == SND_RESOURCE ||
      ((fdwSound & SND_LOOP) && !(fdwSound & SND_ASYNC)))
    return FALSE;
  if ((fdwSound & SND_NOSTOP) && Playing()) return FALSE;
  std::shared_ptr<Sound> s;
  bool silent = false;
  if (!PlayName(pszSound, fdwSound, &s, &silent)) {
    if ((fdwSound & SND_NODEFAULT) || !PlayName(u"SystemDefault", SND_ALIAS | (fdwSound & SND_LOOP), &s, &silent))
      return FALSE;
  }
  if (silent) {
    StopSystemSound();
    return TRUE;
  }
  if (!(fdwSound & SND_ASYNC)) s->ended.WaitUntil(kNoClockDeadline);
  return TRUE;
}

QKPLAT_API BOOL sndPlaySoundW(LPCWSTR pszSound, UINT fuSound) {
  {
    std::lock_guard<std::mutex> lock(g_requestMu);
    g_anyRequest = true;
    g_requestName = pszSound ? pszSound : u"";
    g_requestFlags = fuSound;
  }
  return PlaySoundW(pszSound, nullptr, fuSound & (SND_ASYNC | SND_NODEFAULT | SND_LOOP | SND_NOSTOP));
}

QKPLAT_API BOOL MessageBeep(UINT uType) {
  g_beeps++;
  g_lastBeep = uType;
  if (uType == 0xFFFFFFFFu) return TRUE;
  const char16_t* alias = uType == 0x10   ? u"SystemHand"
                          : uType == 0x20 ? u"SystemQuestion"
                          : uType == 0x30 ? u"SystemExclamation"
                          : uType == 0x40 ? u"SystemAsterisk"
                                          : u"SystemDefault";
  PlaySoundW(alias, nullptr, SND_ALIAS | SND_ASYNC);
  return TRUE;
}

QKPLAT_API BOOL QkPlat_GetLastSoundRequest(LPWSTR name, int cchName, UINT* flags) {
  std::lock_guard<std::mutex> lock(g_requestMu);
  if (!g_anyRequest) return FALSE;
  if (name && cchName > 0) lstrcpynW(name, g_requestName.c_str(), cchName);
  if (flags) *flags = g_requestFlags;
  return TRUE;
}

QKPLAT_API UINT QkPlat_GetMessageBeepCount(UINT* lastType) {
  if (lastType) *lastType = g_lastBeep;
  return g_beeps;
}
