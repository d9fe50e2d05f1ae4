// A file-format plug-in for the file I/O tests: a library exporting "DllGetClassObject" with one
// reader class and one renderer class that belong together, for a small test format:
//   "QKTF", u32 sample rate, u16 channels, u16 bits per sample (8 or 16), then PCM frames.
// The reader takes files with that head, and PCM WAVE files (or, by path alone, names ending in
// ".qktf"), opens them with one audio stream and reads samples through memory tokens of this
// process. Every opened file has the same metadata: one cue (QKTF_CUELABEL at QKTF_CUEFRAME, also
// through the stream enumerator), broadcast-wave items (present, version 1, QKTF_BWFDESCRIPTION,
// originator "QK Test") and a project link (path QKTF_LINKPATH, command "edit", version
// 0x01000100). The renderer writes the same format: CreateRenderFile (path, rate, channels, bits),
// then on the file Op17 (first frame, count) appends frames of the ramp (sample i of the file is
// i; the first frame must follow the last), Op4 answers the frames written so far as its result,
// and Op5 writes the file. It offers one preset (QKTF_PRESETNAME, Id 1), makes templates as copies
// whose Id is 100 + the kind, and counts a template valid when it owns it. Some open slots (the
// renderer's Op12, the read file's Op4, the metadata's Op6) answer QkTestFio_Echo of their
// arguments. Counters and switches for tests are exported in C.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfioplugin.h"

// {6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A001}
QK_GUID(CLSID_QkTestFioReader, 0x6A1D0C55, 0x3E2B, 0x4E61, 0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA0, 0x01);
// {6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A002}
QK_GUID(CLSID_QkTestFioRenderer, 0x6A1D0C55, 0x3E2B, 0x4E61, 0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA0, 0x02);
// The second build of the plug-in (QkTestFio2.dll, QKTF_VARIANT 1) offers its classes under these.
QK_GUID(CLSID_QkTestFio2Reader, 0x6A1D0C55, 0x3E2B, 0x4E61, 0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA0, 0x11);
QK_GUID(CLSID_QkTestFio2Renderer, 0x6A1D0C55, 0x3E2B, 0x4E61, 0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA0, 0x12);
#ifndef QKTF_VARIANT
#define QKTF_VARIANT 0
#endif

#define QKTF_HEADBYTES 12u
#define QKTF_EXTENSIONS u"qktf;qkt1"
#define QKTF_NAME u"Test Format"
#define QKTF_PLUGIN u"QK Test File Plug-In"

#define QKTF_CUELABEL u"Cue A"
#define QKTF_CUEFRAME 100
#define QKTF_BWFDESCRIPTION u"Recorded in the surrogate"
#define QKTF_LINKPATH u"C:\\projects\\take.qkp"
#define QKTF_PRESETNAME u"QKTF Preset"

// What the echoing open slots answer for their arguments: a success code that depends on each.
inline HRESULT QkTestFio_Echo(std::initializer_list<ULONGLONG> values) {
  ULONGLONG h = 0;
  for (ULONGLONG v : values) h = h * 31 + v;
  return HRESULT(h & 0x7FFF);
}

// Switches (QkTestFio_SetBehaviour).
#define QKTF_NOT_INITIALISED 0x1u  // IdentifyFileHeader answers QK_E_PLUGINNOTINITIALIZED
#define QKTF_STATUS_FAILS 0x2u     // GetPluginStatus gives a negative status and a message

// The bytes of a test-format file of `frames` frames of a ramp.
inline std::string QkTestFio_MakeFile(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t frames) {
  std::string f = "QKTF";
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f += char((v >> (8 * i)) & 0xFF);
  };
  put(rate, 4);
  put(channels, 2);
  put(bits, 2);
  for (uint32_t i = 0; i < frames * channels; ++i) put(i, bits / 8);
  return f;
}

extern "C" {
typedef LONG (*QkTestFio_LiveObjectsFn)(void);
typedef void (*QkTestFio_SetBehaviourFn)(DWORD flags);
typedef DWORD (*QkTestFio_LastFactoryThreadFn)(void);
}
