// A small host: loads libqkkernel.so as the suite's application does, asks for the kernel
// version and the description of a wave format, keeps a sorted list and passes work through a
// queue, and unloads the kernel again.
// With --tone it plays a short tone on the first wave output instead (on a desktop: the sound
// system's default device); with --dialog <file.png> it builds a dialog from records in memory,
// shows it on the (headless) window system and writes its picture; with --play a.wav[@gain,pan]
// ... it plays 16-bit WAV files through the mixer, one bus each (routed through the master), into
// the first wave output, driving the engine through the kernel's Transport_* and Mixer_* functions.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/formats/qkformattext.h"
#include "base/qkdlgtemplate.h"
#include "base/qklist.h"
#include "base/qkqueue.h"
#include "engine/mixer/qkmixer.h"
#include "engine/transport/qktransportif.h"
#include "formats/riff/qkmriff.h"
#include "platform/mm/winmm.h"

// The kernel by its file name (its major version is the 17 of its soname): the loader finds it
// through the rpath of a host linked with the package's flags, or LD_LIBRARY_PATH. A build
// inside the project names the built file instead.
#ifndef QK_KERNEL_PATH
#define QK_KERNEL_PATH "libqkkernel.so.17"
#endif

namespace {

void* g_kernel = nullptr;

// An exported function by its (C++) symbol name.
template <class Fn>
Fn Export(const char* symbol) {
  Fn f = reinterpret_cast<Fn>(dlsym(g_kernel, symbol));
  if (!f) std::fprintf(stderr, "missing export %s\n", symbol);
  return f;
}

INT CompareInts(ULONG_PTR, const void* a, const void* b) {
  INT x = *static_cast<const INT*>(a), y = *static_cast<const INT*>(b);
  return (x > y) - (x < y);
}

// The kernel's one-line description of a format, in the user's language and number format.
int ShowFormat() {
  auto describe = Export<HRESULT (*)(const WAVEFORMATEX*, LPWSTR, int)>(
      "_Z22QkAudio_GetAttribsTextPK12WAVEFORMATEXPDsi");
  if (!describe) return 1;
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 24;
  f.nBlockAlign = 6;
  f.nAvgBytesPerSec = 48000 * 6;
  WCHAR text[64] = {};
  if (describe(&f, text, 64) != S_OK) return 1;
  std::printf("format: ");
  for (const WCHAR* p = text; *p; ++p) std::putchar(*p < 0x80 ? char(*p) : '?');
  std::printf("\n");
  return 0;
}

struct Job {
  tQKQELM links;  // first member: the queue's links
  int number;
};

int ShowList() {
  auto create = Export<decltype(&QkList_CreateExZ)>("_Z16QkList_CreateExZPP7tQKLISTmiijmmm");
  auto destroy = Export<decltype(&QkList_Destroy)>("_Z14QkList_DestroyP7tQKLIST");
  auto insert = Export<decltype(&QkList_InsertList)>("_Z17QkList_InsertListP7tQKLISTiPKvi");
  auto insertIndex = Export<decltype(&QkList_FindSortedInsertIndexRange)>(
      "_Z33QkList_FindSortedInsertIndexRangeP7tQKLISTPKviiPFimS2_S2_E");
  auto find = Export<decltype(&QkList_FindSortedItemRange)>("_Z26QkList_FindSortedItemRangeP7tQKLISTPKviiPFimS2_S2_E");
  if (!create || !destroy || !insert || !insertIndex || !find) return 1;

  tQKLIST* list = nullptr;
  if (create(&list, sizeof(INT), -1, -1, QKLIST_ITEMS | QKLIST_LOCKED, 0, 0, 0) != S_OK) return 1;
  const INT numbers[] = {42, 7, 19, 3, 88, 19, 56};
  for (INT n : numbers) insert(list, insertIndex(list, &n, 0, -1, CompareInts), &n, 1);
  std::printf("sorted list of %d items:", list->itemCount);
  const INT* items = reinterpret_cast<const INT*>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) std::printf(" %d", items[i]);
  INT key = 56;
  std::printf("\n56 found at index %d\n", find(list, &key, 0, -1, CompareInts));
  destroy(list);
  return 0;
}

int ShowQueue() {
  auto init = Export<decltype(&QkQueueInitialize)>("_Z17QkQueueInitializeP8tQKQHEAD");
  auto del = Export<decltype(&QkQueueDelete)>("_Z13QkQueueDeleteP8tQKQHEAD");
  auto put = Export<decltype(&QkQueueInsert)>("_Z13QkQueueInsertP8tQKQHEADP7tQKQELM");
  auto putFront = Export<decltype(&QkQueueInsertHead)>("_Z17QkQueueInsertHeadP8tQKQHEADP7tQKQELM");
  auto take = Export<decltype(&QkQueueRemove)>("_Z13QkQueueRemoveP8tQKQHEADj");
  if (!init || !del || !put || !putFront || !take) return 1;

  tQKQHEAD head{};
  if (!init(&head)) return 1;
  Job jobs[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 0}};
  for (int i = 0; i < 3; ++i) put(&head, &jobs[i].links);
  putFront(&head, &jobs[3].links);  // urgent
  std::printf("queue hands out jobs:");
  while (tQKQELM* e = take(&head, 0)) std::printf(" %d", reinterpret_cast<Job*>(e)->number);
  std::printf("\n");
  del(&head);
  return 0;
}

// Half a second of 440 Hz (stereo, 16 bits, 48 kHz, faded in and out) through the wave calls of
// the platform layer that the kernel loaded.
int PlayTone() {
  auto caps = Export<decltype(&waveOutGetDevCapsW)>("waveOutGetDevCapsW");
  auto open = Export<decltype(&waveOutOpen)>("waveOutOpen");
  auto prepare = Export<decltype(&waveOutPrepareHeader)>("waveOutPrepareHeader");
  auto write = Export<decltype(&waveOutWrite)>("waveOutWrite");
  auto unprepare = Export<decltype(&waveOutUnprepareHeader)>("waveOutUnprepareHeader");
  auto close = Export<decltype(&waveOutClose)>("waveOutClose");
  if (!caps || !open || !prepare || !write || !unprepare || !close) return 1;

  WAVEOUTCAPSW c{};
  if (caps(0, &c, sizeof c) != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "no wave output\n");
    return 1;
  }
  std::printf("wave output 0: ");
  for (const WCHAR* p = c.szPname; *p; ++p) std::putchar(*p < 0x80 ? char(*p) : '?');
  std::printf("\n");

  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 4;
  f.nAvgBytesPerSec = 48000 * 4;
  const int frames = 24000, fade = 2400;
  std::vector<int16_t> samples(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double gain = std::min({1.0, double(i) / fade, double(frames - 1 - i) / fade});
    auto v = int16_t(std::lround(8000 * gain * std::sin(2 * M_PI * 440 * i / 48000.0)));
    samples[2 * size_t(i)] = samples[2 * size_t(i) + 1] = v;
  }
  HWAVEOUT h = nullptr;
  MMRESULT r = open(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL);
  if (r != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "waveOutOpen: %u\n", r);
    return 1;
  }
  WAVEHDR hdr{};
  hdr.lpData = reinterpret_cast<LPSTR>(samples.data());
  hdr.dwBufferLength = DWORD(samples.size() * sizeof samples[0]);
  r = prepare(h, &hdr, sizeof hdr);
  if (!r) r = write(h, &hdr, sizeof hdr);
  for (int waited = 0; !r && !(__atomic_load_n(&hdr.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE) && waited < 500; ++waited)
    usleep(10000);
  std::printf("tone %s\n", r ? "failed" : (hdr.dwFlags & WHDR_DONE) ? "played" : "timed out");
  unprepare(h, &hdr, sizeof hdr);
  close(h);
  return r || !(hdr.dwFlags & WHDR_DONE);
}

// A dialog described by records (title, a label, a check box and two buttons), built into a
// template by the kernel, created by the window system and written as a picture.
int ShowDialog(const char* png) {
  auto build = Export<decltype(&QkCreateDialogTemplateEx)>(
      "_Z24QkCreateDialogTemplateExP7tQKLANGPK17_qkdlghdrcreateexPK18_qkdlgctrlcreateexPj");
  auto measure = Export<BOOL (*)(HQKLANG, const _qkdlghdrcreateex*, SIZE*)>(
      "_Z17QkGetDialogSizeExP7tQKLANGPK17_qkdlghdrcreateexP4SIZE");
  auto create = Export<decltype(&CreateDialogIndirectParamW)>("CreateDialogIndirectParamW");
  auto destroy = Export<decltype(&DestroyWindow)>("DestroyWindow");
  auto release = Export<decltype(&GlobalFree)>("GlobalFree");
  // The window system's picture calls for tests (not in the installed headers).
  auto snapshot = Export<HBITMAP (*)(HWND)>("QkUi_Snapshot");
  auto write = Export<BOOL (*)(HGDIOBJ, const char*)>("QkUi_WritePng");
  auto remove = Export<decltype(&DeleteObject)>("DeleteObject");
  if (!build || !measure || !create || !destroy || !release || !snapshot || !write || !remove) return 1;

  const _qkdlgctrlcreateex controls[] = {
      {0, 0, WS_CHILD | WS_VISIBLE, 7, 7, 180, 9, 100, (const void*)(ULONG_PTR)0x82,
       u"Render the selection to a new file:", nullptr, 0},
      {0, 0, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 7, 22, 180, 10, 101,
       (const void*)(ULONG_PTR)0x80, u"&Open it when done", nullptr, 0},
      {0, 0, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 84, 42, 50, 14, IDOK,
       (const void*)(ULONG_PTR)0x80, u"OK", nullptr, 0},
      {0, 0, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 140, 42, 50, 14, IDCANCEL, (const void*)(ULONG_PTR)0x80,
       u"Cancel", nullptr, 0}};
  _qkdlghdrcreateex header = {};
  header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_SETFONT | DS_MODALFRAME;
  header.count = 4;
  header.cx = 197;
  header.cy = 63;
  header.title = u"Render";
  DWORD size = 0;
  void* tmpl = build(nullptr, &header, controls, &size);
  if (!tmpl) return 1;
  SIZE pixels = {};
  measure(nullptr, &header, &pixels);
  std::printf("dialog template of %u bytes, client %d x %d pixels\n", size, (int)pixels.cx, (int)pixels.cy);
  HWND dlg = create(nullptr, static_cast<LPCDLGTEMPLATEW>(tmpl), nullptr, nullptr, 0);
  release(tmpl);
  if (!dlg) return 1;
  HBITMAP picture = snapshot(dlg);
  const bool written = picture && write(picture, png);
  std::printf("dialog picture %s %s\n", written ? "written to" : "failed for", png);
  if (picture) remove(picture);
  destroy(dlg);
  return written ? 0 : 1;
}

// ---- --play: WAV files through the mixer ----------------------------------------------------------

// One file's samples as stereo floats at the mix rate, its bus, gain and pan.
struct Track {
  std::vector<float> frames;  // interleaved left, right
  IQKMixerIn* bus = nullptr;
  double gain = 1.0, pan = 0.0;
};
std::vector<Track> g_tracks;
std::atomic<long long> g_rendered{0};

// The kernel's RIFF reader walks the file's chunks; only 16-bit PCM in one or two channels at the
// mix rate is taken.
bool LoadWav(const std::string& path, DWORD rate, Track* t) {
  auto init = Export<decltype(&mriff_Init)>("_Z10mriff_InitP7_tMRIFFPvjj");
  auto find = Export<decltype(&mriff_FindChunkHeaderInRIFF)>("_Z27mriff_FindChunkHeaderInRIFFP7_tMRIFFjPjS1_");
  auto read = Export<decltype(&mriff_ReadDataBounded)>("_Z21mriff_ReadDataBoundedP7_tMRIFFPvjj");
  if (!init || !find || !read) return false;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return false;
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) {
    std::fprintf(stderr, "%s: cannot read it\n", path.c_str());
    return false;
  }
  _tMRIFF m{};
  const DWORD n = DWORD(bytes.size());
  if (FAILED(init(&m, bytes.data(), n, n))) return false;
  const DWORD fmtId = 0x20746D66, dataId = 0x61746164;  // "fmt ", "data"
  DWORD size = 0;
  WAVEFORMATEX f{};
  if (FAILED(find(&m, fmtId, &size, nullptr)) || FAILED(read(&m, &f, sizeof f, size)) ||
      f.wFormatTag != WAVE_FORMAT_PCM || f.wBitsPerSample != 16 || f.nChannels < 1 || f.nChannels > 2 ||
      f.nSamplesPerSec != rate) {
    std::fprintf(stderr, "%s: not 16-bit PCM, one or two channels, %u Hz\n", path.c_str(), unsigned(rate));
    return false;
  }
  m.position = m.start;
  if (FAILED(find(&m, dataId, &size, nullptr))) {
    std::fprintf(stderr, "%s: no sample data\n", path.c_str());
    return false;
  }
  const size_t room = size_t(m.endOfData - m.position);
  const size_t count = std::min<size_t>(size, room) / (2 * f.nChannels);
  const auto* s = reinterpret_cast<const uint8_t*>(m.position);
  t->frames.resize(2 * count);
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < 2; ++c) {
      const uint8_t* at = s + 2 * (i * f.nChannels + (f.nChannels == 2 ? c : 0));
      t->frames[2 * i + c] = float(int16_t(at[0] | at[1] << 8)) / 32768.0f;
    }
  return true;
}

// The engine asks for each bus's audio (message 25): the file at the position, with its gain and
// a linear pan; past its end, nothing.
LONGLONG RenderTrack(_tmixercb* r, DWORD message, ULONGLONG, DWORD, void* buffer, DWORD frames, void* format,
                     DWORD) {
  if (message != 25 || r == nullptr) return message == 25 ? -2 : 0;  // the others pass the audio
  const auto* f = static_cast<const WAVEFORMATEX*>(format);
  if (f == nullptr || f->nChannels != 2 || f->wBitsPerSample != 32) return -2;
  for (const Track& t : g_tracks) {
    if (t.bus != r->pBus) continue;
    const long long have = static_cast<long long>(t.frames.size() / 2);
    const long long position = r->llPosition;
    if (position < 0 || position >= have) return -2;
    auto* out = static_cast<float*>(buffer);
    const float left = float(t.gain * std::min(1.0, 1.0 - t.pan)), right = float(t.gain * std::min(1.0, 1.0 + t.pan));
    for (DWORD i = 0; i < frames; ++i) {
      const long long k = position + i;
      out[2 * i] = k < have ? t.frames[2 * k] * left : 0.0f;
      out[2 * i + 1] = k < have ? t.frames[2 * k + 1] * right : 0.0f;
    }
    g_rendered += frames;
    return frames;
  }
  return -2;
}

// The host object the mixer is attached to (it takes the mixer's events, which this host ignores).
struct PlayHost final : IQKMixerHost {
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerHost)) return E_NOINTERFACE;
    *out = static_cast<IQKMixerHost*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(PostEvent)(const void*, ULONGLONG) override { return S_OK; }
  STDMETHOD(SetProperty)(REFGUID, LONGLONG, DWORD, const void*) override { return S_OK; }
};

// The transport's messages: every start and stop is agreed to (the stop at the end among them).
HRESULT AgreeToTransport(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

// Each argument: a file, optionally "@gain,pan" (pan -1 left ... 1 right). Only the kernel's plain
// functions (Transport_*, Mixer_*) and the interfaces they hand out are used: the transport with
// audio over the classic wave class, the mixer of that driver model, one bus per file routed
// through the master, and a play of the longest file's length that the transport ends itself.
int PlayFiles(int count, char** names) {
  auto init = Export<HRESULT (*)(QKTRANSPORTCALLBACK, ULONGLONG, DWORD, DWORD, HQKMETRIC, IQkProgress*)>(
      "_Z14Transport_InitPFiP12IQKTransportjPjmPliEmjjP10QKMETRIC__P11IQkProgress");
  auto cleanup = Export<HRESULT (*)()>("_Z17Transport_Cleanupv");
  auto getModel = Export<HRESULT (*)(DWORD, LPCWSTR, IMixerDriverModel**)>(
      "_Z20Mixer_GetDriverModeljPKDsPP17IMixerDriverModel");
  auto setActive = Export<HRESULT (*)(IQKMixer*)>("_Z15Mixer_SetActiveP8IQKMixer");
  auto internal = Export<HRESULT (*)(REFIID, void**)>("_Z32Transport_QueryInternalInterfaceRK4GUIDPPv");
  auto startRec = Export<HRESULT (*)(DWORD, LONGLONG, LONGLONG, LONGLONG, LONGLONG, LONG, LONG)>(
      "_Z18Transport_StartRecjllllii");
  auto status = Export<DWORD (*)()>("_Z19Transport_GetStatusv");
  auto sleep = Export<void (*)(DWORD)>("Sleep");
  if (!init || !cleanup || !getModel || !setActive || !internal || !startRec || !status || !sleep) return 1;
  const DWORD rate = 48000;
  if (FAILED(init(AgreeToTransport, 0, 0x30000000u, 0x2, nullptr, nullptr))) {
    std::fprintf(stderr, "the transport did not start\n");
    return 1;
  }
  IMixerDriverModel* model = nullptr;
  IQKMixer* mixer = nullptr;
  IQKTransport* transport = nullptr;
  int rc = FAILED(getModel(1, nullptr, &model)) || FAILED(model->CreateMixer(&mixer, 1, 2, 1)) ||
           FAILED(setActive(mixer)) || FAILED(internal(IID_IQKTransport, reinterpret_cast<void**>(&transport))) ||
           FAILED(transport->SetMixer(mixer));
  if (model) model->Release();
  if (transport) transport->Release();
  if (rc) std::fprintf(stderr, "no mixer over the wave outputs\n");
  long long longest = 0;
  g_tracks.resize(size_t(count));
  for (int i = 0; i < count && !rc; ++i) {
    std::string arg = names[i], path = arg;
    Track& t = g_tracks[size_t(i)];
    if (size_t at = arg.rfind('@'); at != std::string::npos) {
      path = arg.substr(0, at);
      std::sscanf(arg.c_str() + at + 1, "%lf,%lf", &t.gain, &t.pan);
      t.pan = std::clamp(t.pan, -1.0, 1.0);
    }
    if (!LoadWav(path, rate, &t)) rc = 1;
    if (!rc && FAILED(mixer->AddBus(0x80000000u, &t.bus))) rc = 1;  // routed to the master
    if (!rc) {
      t.bus->SetGain(t.gain, 0);
      t.bus->SetPannerState(float(t.pan), 0, 0, 0, 0, 0, 0);
      longest = std::max(longest, (long long)(t.frames.size() / 2));
    }
  }
  PlayHost host;
  _tmixerhost record{};
  record.wfxMix = {WAVE_FORMAT_IEEE_FLOAT, 2, rate, rate * 8, 8, 32, 0};
  record.wfxOutput = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  record.pfnHostCallback = RenderTrack;
  record.dwKeepAudioOpen = 1;  // the devices stay open between runs: a start plays at once
  record.rtBufferPeriod = 4 * 512 * 10000000LL / rate + 1;
  if (!rc && FAILED(mixer->AttachHost(&host, &record))) {
    std::fprintf(stderr, "the wave output did not open\n");
    rc = 1;
  }
  if (!rc) {
    mixer->SetProcessingEnabled(1);
    // Playback alone (no recording), from 0 for the longest file's length; the transport stops
    // at the end. The devices' clock may run faster than real time (QK_CLOCK).
    rc = FAILED(startRec(0x20000000u, 0, longest * 10000000 / rate, 0, 0, 0, 1));
    for (long long waited = 0; !rc && (status() & 0x2) && waited < longest * 1000 / rate + 5000; waited += 20)
      sleep(20);
    if (!rc && (status() & 0x2)) {
      std::fprintf(stderr, "the play did not end\n");
      rc = 1;
    }
    std::printf("played %d file(s) through the mixer: %lld frames rendered\n", count, g_rendered.load());
    mixer->DetachHost();
  }
  for (Track& t : g_tracks)
    if (t.bus) t.bus->Release();
  g_tracks.clear();
  cleanup();  // lets go of the active mixer and detaches it from the transport
  if (mixer) mixer->Release();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool tone = argc > 1 && std::strcmp(argv[1], "--tone") == 0;
  if (tone) {
    --argc;
    ++argv;
  }
  int play = 0;
  char** files = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--play") == 0) {
    files = argv + 2;
    for (play = 0; play < argc - 2 && std::strstr(files[play], ".wav"); ++play) {
    }
    argc -= 1 + play;
    argv += 1 + play;
  }
  const char* dialog = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--dialog") == 0) {
    dialog = argv[2];
    argc -= 2;
    argv += 2;
  }
  const char* path = argc > 1 ? argv[1] : QK_KERNEL_PATH;
  g_kernel = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!g_kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path);

  auto getVersion = Export<uint32_t (*)()>("_Z19QkKernel_GetVersionv");
  if (!getVersion) {
    dlclose(g_kernel);
    return 1;
  }
  // Major version in the top byte, minor in the next, the build in the low 16 bits.
  const uint32_t version = getVersion();
  std::printf("kernel version %u.%u (build %u)\n", version >> 24, (version >> 16) & 0xff, version & 0xffff);
  int rc = ShowFormat();
  rc |= play ? PlayFiles(play, files) : tone ? PlayTone() : dialog ? ShowDialog(dialog) : ShowList() | ShowQueue();

  if (dlclose(g_kernel) != 0) {
    std::fprintf(stderr, "unload failed: %s\n", dlerror());
    return 1;
  }
  std::printf("unloaded\n");
  return rc;
}
