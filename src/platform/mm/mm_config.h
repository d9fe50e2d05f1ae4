// The multimedia device configuration: the table of wave devices (later MIDI devices) that the
// multimedia calls see, read from an INI file (keys in winmm.h) or the default.
//
// Backends: a device's backend is "kind" or "kind:argument". The kinds null, silence, sine and
// wav are virtual devices clocked by the engine (mm_virtual.cpp); further kinds (a real audio
// system) register themselves with RegisterWaveBackend before the table is made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mm/mm_wavfile.h"
#include "platform/mm/winmm.h"

namespace qkplat QKPLAT_EXPORT {

// Which formats a device accepts.
struct FormatRule {
  uint32_t bits = 0xF;  // PCM containers: bit 0 8-bit, bit 1 16-bit, bit 2 24-bit, bit 3 32-bit
  bool floats = true;
  bool extensible = true;
  std::vector<std::pair<DWORD, DWORD>> rates{{1000, 384000}};
  WORD maxChannels = 2;
  bool exact = false;  // only `only` (a source's format), in either record form
  SampleFormat only;

  bool Accepts(const SampleFormat& f) const;
};

// The standard formats (11.025, 22.05, 44.1, 48 and 96 kHz; 8 and 16 bits; mono and stereo) that a
// rule accepts, as dwFormats bits.
DWORD StandardFormats(const FormatRule& rule);

struct WaveDeviceConfig {
  bool input = false;
  std::u16string name;
  WORD mid = 0, pid = 0;
  DWORD version = 0x100;
  WORD channels = 2;
  DWORD formats = 0;
  DWORD support = WAVECAPS_SAMPLEACCURATE;
  FormatRule rule;
  std::string backend = "null";  // the kind
  std::string argument;          // after "kind:" (wav: the host path)
  std::vector<UINT> units{TIME_BYTES, TIME_SAMPLES, TIME_MS};
  UINT quantumMs = 1;
  int32_t skewPpm = 0;
  bool exclusive = true;
  uint64_t startBytes = 0;
  UINT failCount = 0;
  MMRESULT failCode = MMSYSERR_ERROR;
  bool pad = false;
  bool resetKeepsPause = true;
};

// A MIDI device of the table ([midiout.N], [midiin.N]).
struct MidiDeviceConfig {
  bool input = false;
  std::u16string name;
  WORD mid = 0, pid = 0;
  DWORD version = 0x100;
  WORD technology = 1;  // MOD_MIDIPORT
  WORD voices = 0, notes = 0;
  WORD channelMask = 0xFFFF;
  DWORD support = 0;             // outputs: MIDICAPS_STREAM by default
  std::string backend = "null";  // the kind
  std::string argument;          // after "kind:" (log:, smf: the host path)
  int loopFrom = -1;             // an input fed by the output of that index (loopback:N)
  UINT failCount = 0;
  MMRESULT failCode = MMSYSERR_ERROR;
};

struct MmConfig {
  std::vector<WaveDeviceConfig> waveOut, waveIn;
  std::vector<MidiDeviceConfig> midiOut, midiIn;
};

// One null output and one silent input; one MIDI output looped back into one MIDI input.
MmConfig DefaultMmConfig();
// Reads the INI file at the host path `nativePath`; relative wav: paths are taken from its folder.
// False with a reason ("[section] key: why") for a file that cannot be read or any error in it.
bool ReadMmConfig(const std::string& nativePath, MmConfig* config, std::string* error);

// The host path of a backend's file argument ("kind:<path>"): a system path, a relative one from
// the configuration's folder. False with a reason.
bool ConfigFilePath(const std::string& kind, const std::string& argument, const std::string& folder,
                    std::string* native, std::string* error);

// ---- backends ---------------------------------------------------------------------------------
struct WaveStream;
// The part of an open device that moves its data (see mm_wave.h).
class WaveDriver;

struct WaveBackend {
  // Checks the argument of "kind:argument" and completes the device (a source's format);
  // `folder` is the host folder that relative paths start from. False with a reason.
  std::function<bool(WaveDeviceConfig& device, const std::string& argument, const std::string& folder,
                     std::string* error)>
      configure;
  // Makes the driver of an open handle; null with a reason when it cannot start.
  std::function<std::unique_ptr<WaveDriver>(WaveStream& stream, std::string* error)> create;
  // Optional: whether the device takes a format that its rule accepts (a real device may refuse
  // some); a refused format gives WAVERR_BADFORMAT.
  std::function<bool(const WaveDeviceConfig& device, const SampleFormat& format)> accepts;
};
void RegisterWaveBackend(const std::string& kind, WaveBackend backend);
// The backend of a kind, or null.
const WaveBackend* FindWaveBackend(const std::string& kind);

// MIDI backends: the kinds null (an output that plays into nothing, an input that receives
// nothing but its loopback), loopback:N (inputs), log:<path> (outputs) and smf:<path> (inputs) are
// virtual (mm_midivirtual.cpp); further kinds (a real MIDI system) register with
// RegisterMidiBackend before the table is made.
class MidiOutPort;
class MidiInPort;
class MidiOutDriver;
class MidiInDriver;
struct MidiBackend {
  // Checks the argument and completes the device; false with a reason.
  std::function<bool(MidiDeviceConfig& device, const std::string& argument, const std::string& folder,
                     std::string* error)>
      configure;
  // Make the driver of an open output or input; null with a reason when it cannot start. A kind
  // that has no outputs (inputs) leaves that member empty: its sections are refused.
  std::function<std::unique_ptr<MidiOutDriver>(MidiOutPort& port, std::string* error)> createOut;
  std::function<std::unique_ptr<MidiInDriver>(MidiInPort& port, std::string* error)> createIn;
};
void RegisterMidiBackend(const std::string& kind, MidiBackend backend);
const MidiBackend* FindMidiBackend(const std::string& kind);

}  // namespace qkplat
