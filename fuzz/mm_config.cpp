// The multimedia device configuration on any INI text: it is read or refused with a reason, and a
// table that is read keeps the limits the devices rely on (wave and MIDI).
#include <cstdlib>

#include "fuzz_input.h"
#include "platform/mm/mm_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qkfuzz::TempDir() + "/mm.ini";
  if (!qkfuzz::WriteFile(path, data, size)) abort();
  qkplat::MmConfig config;
  std::string error;
  if (!qkplat::ReadMmConfig(path, &config, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  for (const auto* list : {&config.waveOut, &config.waveIn})
    for (const qkplat::WaveDeviceConfig& d : *list) {
      if (d.name.size() > 31 || d.channels < 1 || d.units.empty() || d.quantumMs < 1 || d.quantumMs > 1000 ||
          d.skewPpm < -500000 || d.skewPpm > 500000 || !qkplat::FindWaveBackend(d.backend) ||
          d.rule.maxChannels != d.channels)
        abort();
    }
  for (const auto* list : {&config.midiOut, &config.midiIn})
    for (const qkplat::MidiDeviceConfig& d : *list) {
      if (d.name.size() > 31 || !qkplat::FindMidiBackend(d.backend) || d.loopFrom < -1 ||
          d.loopFrom >= int(config.midiOut.size()) || (d.loopFrom >= 0) != (d.input && d.backend == "loopback"))
        abort();
    }
  return 0;
}
