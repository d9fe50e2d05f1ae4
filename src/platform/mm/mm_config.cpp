// The multimedia device configuration (see mm_config.h, and winmm.h for the keys).
#include "platform/mm/mm_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winfile_internal.h"
#include "platform/registry/winprofile.h"

namespace qkplat QKPLAT_EXPORT {

// These calls add the built-in kinds to the backend tables. FindWaveBackend and FindMidiBackend
// make them on their first lookup, so no kind depends on the order in which static objects are
// constructed.
void RegisterVirtualBackends();      // mm_virtual.cpp
void RegisterVirtualMidiBackends();  // mm_midivirtual.cpp
void RegisterAlsaBackends();         // mm_alsa_pcm.cpp
void RegisterSeqBackends();          // mm_alsa_seq.cpp

namespace {

// Upper bound of one rate in a "rates" list, in either end of a range.
constexpr DWORD kMaxRate = 10000000;
// ProfileList doubles its buffer from 4096 characters, and twelve doublings reach exactly this
// size, which is the last one tried.
constexpr size_t kMaxList = 16 << 20;  // characters of a section list read from the file

// Guards both backend tables. It is allocated once and never freed, like the tables, so a lookup
// made while the process exits still finds it alive.
std::mutex& BackendMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// A std::map keeps its nodes in place when others are added, which lets FindWaveBackend return a
// pointer into it after the lock is released.
std::map<std::string, WaveBackend>& Backends() {
  static auto* b = new std::map<std::string, WaveBackend>;
  return *b;
}
std::map<std::string, MidiBackend>& MidiBackends() {
  static auto* b = new std::map<std::string, MidiBackend>;
  return *b;
}

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Strips spaces and tabs at both ends; a string of nothing else becomes empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Keeps empty items: "a,,b" gives three items and an empty string gives one empty item. The result
// therefore has at least one element, which lets the "fail" keys read parts[0] unchecked, and a
// stray comma is refused by the caller's check of the item.
std::vector<std::string> SplitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(Trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// A number in decimal or 0x hexadecimal, at most `max`.
bool Number(const std::string& s, uint64_t max, uint64_t* out) {
  // More than two characters are required, so a bare "0x" is read as decimal and fails at the x.
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t i = hex ? 2 : 0;
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    uint64_t base = hex ? 16 : 10;
    // Tests before multiplying, so v never exceeds max or wraps. With max 65535, "65536" arrives
    // here with v 6553 and d 6: (65535 - 6) / 10 is 6552, so it is refused, while the last digit
    // of "65535" gives 6553 and passes. The test of d comes first because max - d would wrap below
    // zero.
    if (d > max || v > (max - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Number within min..max, stored as T. The caller must pass a max that fits T, since the cast does
// not check; on failure *out keeps its old value.
template <typename T>
bool Bounded(const std::string& s, uint64_t min, uint64_t max, T* out) {
  uint64_t v;
  if (!Number(s, max, &v) || v < min) return false;
  *out = T(v);
  return true;
}

// Accepts exactly "0" or "1"; words such as "yes" are refused and leave *out alone.
bool Flag(const std::string& s, bool* out) {
  if (s != "0" && s != "1") return false;
  *out = s == "1";
  return true;
}

// Reads a double-null list of the profile functions into its items.
std::vector<std::u16string> ProfileList(const std::function<DWORD(LPWSTR, DWORD)>& read, bool* tooLarge) {
  // The size is not known in advance, so the list is read again into a buffer twice as large until
  // it fits.
  std::vector<char16_t> buf(4096);
  DWORD n;
  for (;;) {
    n = read(buf.data(), DWORD(buf.size()));
    // A profile function that runs out of room returns the buffer size less 2, so only a smaller
    // count proves that the list is whole. A list that fills the buffer exactly is just read once
    // more.
    if (n + 2 < buf.size()) break;
    if (buf.size() >= kMaxList) {
      *tooLarge = true;
      return {};
    }
    buf.resize(buf.size() * 2);
  }
  std::vector<std::u16string> items;
  // Each item ends at its own null, and the step skips it: "a", null, "bc", null has n = 5, and i
  // goes 0, 2, 5.
  for (size_t i = 0; i < n;) {
    std::u16string item(&buf[i]);
    i += item.size() + 1;
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// Reads the keys of a section in order, each through `set`; false with the reason.
bool ReadKeys(const std::u16string& file, const std::u16string& section, const std::string& label, std::string* error,
              const std::function<bool(const std::string& key, const std::string& value, std::string* why)>& set) {
  // Stops at the first key that `set` refuses. Keys already applied stay applied, so the callers
  // fill a local device and drop it on failure.
  bool tooLarge = false;
  std::vector<std::u16string> entries = ProfileList(
      [&](LPWSTR buf, DWORD n) { return GetPrivateProfileSectionW(section.c_str(), buf, n, file.c_str()); }, &tooLarge);
  if (tooLarge) {
    *error = label + ": too large";
    return false;
  }
  for (const std::u16string& entry : entries) {
    std::string line = Utf16ToUtf8(entry);
    size_t eq = line.find('=');
    // Without an '=' the whole line is the key, because substr takes npos as "to the end", and the
    // value is empty. Keys are lowered here, which is why the setters compare with lower-case
    // names only.
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    std::string why;
    if (!set(key, value, &why)) {
      *error = label + " " + key + ": " + why;
      return false;
    }
  }
  return true;
}

// One key of a device; false with the reason.
bool SetKey(WaveDeviceConfig& d, const std::string& key, const std::string& v, std::string* backend, std::string* why) {
  // Most keys below use one pattern: when the parse fails, the comma expression stores the reason
  // and yields false, so the return value and *why are set together.
  uint64_t n;
  if (key == "name") {
    std::u16string name = Utf8ToUtf16(v);
    // MAXPNAMELEN is 32 and counts the terminating null, so 31 UTF-16 units fit. The length is
    // measured after conversion, since UTF-8 bytes would count an accented letter twice.
    if (name.size() >= MAXPNAMELEN) {
      *why = "longer than 31 characters";
      return false;
    }
    d.name = name;
    return true;
  }
  if (key == "mid") return Bounded(v, 0, 0xFFFF, &d.mid) || (*why = "not a number 0..0xFFFF", false);
  if (key == "pid") return Bounded(v, 0, 0xFFFF, &d.pid) || (*why = "not a number 0..0xFFFF", false);
  if (key == "version") return Bounded(v, 0, 0xFFFFFFFF, &d.version) || (*why = "not a 32-bit number", false);
  if (key == "channels") return Bounded(v, 1, 0xFFFF, &d.channels) || (*why = "not a number 1..65535", false);
  if (key == "formats") return Bounded(v, 0, 0xFFFFFFFF, &d.formats) || (*why = "not a 32-bit number", false);
  if (key == "support") return Bounded(v, 0, 0xFFFFFFFF, &d.support) || (*why = "not a 32-bit number", false);
  if (key == "float") return Flag(v, &d.rule.floats) || (*why = "not 0 or 1", false);
  if (key == "extensible") return Flag(v, &d.rule.extensible) || (*why = "not 0 or 1", false);
  if (key == "exclusive") return Flag(v, &d.exclusive) || (*why = "not 0 or 1", false);
  if (key == "pad") return Flag(v, &d.pad) || (*why = "not 0 or 1", false);
  if (key == "quantum") return Bounded(v, 1, 1000, &d.quantumMs) || (*why = "not a number of ms 1..1000", false);
  if (key == "start") return Bounded(v, 0, uint64_t(1) << 62, &d.startBytes) || (*why = "not a byte count", false);
  if (key == "skew") {
    bool negative = !v.empty() && v[0] == '-';
    // Number knows no signs, so one leading '+' or '-' is cut off first. "-250" parses as 250 and
    // becomes -250 below; "-" alone leaves an empty string, which is refused. The limit of 500000
    // keeps the cast to int32_t exact.
    if (!Number(v.substr(negative || (!v.empty() && v[0] == '+') ? 1 : 0), 500000, &n)) {
      *why = "not a number of ppm -500000..500000";
      return false;
    }
    d.skewPpm = negative ? -int32_t(n) : int32_t(n);
    return true;
  }
  if (key == "bits") {
    // The list replaces the default mask instead of adding to it.
    d.rule.bits = 0;
    for (const std::string& item : SplitList(v, ',')) {
      if (item == "8" || item == "16" || item == "24" || item == "32") {
        // The bit number is the container size in bytes less one: "16,24" sets bit 1 and bit 2,
        // giving 6. FormatRule::Accepts uses the same formula.
        d.rule.bits |= 1u << (std::stoi(item) / 8 - 1);
      } else {
        *why = "a list of 8, 16, 24, 32";
        return false;
      }
    }
    return true;
  }
  if (key == "rates") {
    d.rule.rates.clear();
    for (const std::string& item : SplitList(v, ',')) {
      size_t dash = item.find('-');
      DWORD lo, hi;
      // A single rate is a range of one: "44100" has no dash, so both ends read the whole item and
      // give 44100-44100, while "8000-48000" gives 8000 and 48000. A reversed range is refused,
      // because no rate could match it.
      if (!Bounded(Trim(item.substr(0, dash)), 1, kMaxRate, &lo) ||
          !Bounded(dash == std::string::npos ? item : Trim(item.substr(dash + 1)), 1, kMaxRate, &hi) || lo > hi) {
        *why = "a list of rates and ranges of 1..10000000";
        return false;
      }
      d.rule.rates.emplace_back(lo, hi);
    }
    return true;
  }
  if (key == "position") {
    // The units keep the order in which the file lists them. Zero can mark an unknown word because
    // none of the three TIME_ constants is zero.
    d.units.clear();
    for (const std::string& item : SplitList(Lower(v), ',')) {
      UINT unit = item == "bytes" ? TIME_BYTES : item == "samples" ? TIME_SAMPLES : item == "ms" ? TIME_MS : 0;
      if (!unit) {
        *why = "a list of bytes, samples, ms";
        return false;
      }
      d.units.push_back(unit);
    }
    return true;
  }
  if (key == "fail") {
    std::vector<std::string> parts = SplitList(v, ':');
    // "3:4" sets failCount 3 and failCode 4; "3" alone leaves failCode as it was, MMSYSERR_ERROR
    // by default. Code 0 is refused because it is MMSYSERR_NOERROR, which reports success.
    if (parts.size() > 2 || !Bounded(parts[0], 0, 0xFFFFFFFF, &d.failCount) ||
        (parts.size() == 2 && !Bounded(parts[1], 1, 0xFFFFFFFF, &d.failCode))) {
      *why = "N or N:code (code not 0)";
      return false;
    }
    return true;
  }
  if (key == "resetpause") {
    std::string l = Lower(v);
    if (l != "keep" && l != "clear") {
      *why = "keep or clear";
      return false;
    }
    d.resetKeepsPause = l == "keep";
    return true;
  }
  // Only noted here. The backend is looked up and configured once the whole section is read, so
  // the key may stand anywhere among the others.
  if (key == "backend") {
    *backend = v;
    return true;
  }
  *why = "unknown key";
  return false;
}

// One device section; false with the reason.
bool ReadDevice(const std::u16string& file, const std::u16string& section, const std::string& label, bool input,
                UINT number, const std::string& folder, WaveDeviceConfig* out, std::string* error) {
  // Built in a local and moved to *out at the very end, so a failed section leaves *out untouched.
  // The name and backend set here are defaults that the keys may replace.
  WaveDeviceConfig d;
  d.input = input;
  d.name = Utf8ToUtf16((input ? "Virtual Input " : "Virtual Output ") + std::to_string(number));
  d.backend = input ? "silence" : "null";
  std::string backend = d.backend;
  if (!ReadKeys(file, section, label, error, [&](const std::string& key, const std::string& value, std::string* why) {
        return SetKey(d, key, value, &backend, why);
      }))
    return false;
  // Splits at the first colon only, so an argument may contain more of them: "WAV:C:\a.wav" gives
  // the kind "wav" and the argument "C:\a.wav". The kind is lowered, the argument keeps its case.
  size_t colon = backend.find(':');
  d.backend = Lower(backend.substr(0, colon));
  std::string argument = colon == std::string::npos ? std::string() : backend.substr(colon + 1);
  const WaveBackend* b = FindWaveBackend(d.backend);
  if (!b) {
    *error = label + " backend: unknown kind \"" + d.backend + "\"";
    return false;
  }
  // The argument also lives in its own string, so configure can replace d.argument, with a host
  // path for example, while it still reads the text it was given.
  d.argument = argument;
  std::string why;
  // Every wave kind must supply configure, since calling an empty std::function throws
  // std::bad_function_call.
  if (!b->configure(d, argument, folder, &why)) {
    *error = label + " backend: " + why;
    return false;
  }
  // These steps must follow configure, which may change the channels or the rule to suit its
  // source. StandardFormats then sees the final rule, including maxChannels.
  d.rule.maxChannels = d.channels;
  if (d.units.empty()) d.units = {TIME_BYTES};
  // Zero stands for "not given", so "formats=0" in the file also gets the computed mask.
  if (!d.formats) d.formats = StandardFormats(d.rule);
  *out = std::move(d);
  return true;
}


// One key of a MIDI device; false with the reason.
bool SetMidiKey(MidiDeviceConfig& d, const std::string& key, const std::string& v, std::string* backend,
                std::string* why) {
  if (key == "name") {
    std::u16string name = Utf8ToUtf16(v);
    if (name.size() >= MAXPNAMELEN) {
      *why = "longer than 31 characters";
      return false;
    }
    d.name = name;
    return true;
  }
  if (key == "mid") return Bounded(v, 0, 0xFFFF, &d.mid) || (*why = "not a number 0..0xFFFF", false);
  if (key == "pid") return Bounded(v, 0, 0xFFFF, &d.pid) || (*why = "not a number 0..0xFFFF", false);
  if (key == "version") return Bounded(v, 0, 0xFFFFFFFF, &d.version) || (*why = "not a 32-bit number", false);
  if (key == "support") return Bounded(v, 0, 0xFFFFFFFF, &d.support) || (*why = "not a 32-bit number", false);
  // Keys that describe a synthesizer or port of an output. In an input's section they fall through
  // to "unknown key" instead of being silently ignored.
  if (!d.input) {
    if (key == "technology") return Bounded(v, 1, 7, &d.technology) || (*why = "not a number 1..7", false);
    if (key == "voices") return Bounded(v, 0, 0xFFFF, &d.voices) || (*why = "not a number 0..0xFFFF", false);
    if (key == "notes") return Bounded(v, 0, 0xFFFF, &d.notes) || (*why = "not a number 0..0xFFFF", false);
    if (key == "channelmask") return Bounded(v, 0, 0xFFFF, &d.channelMask) || (*why = "not a number 0..0xFFFF", false);
  }
  if (key == "fail") {
    std::vector<std::string> parts = SplitList(v, ':');
    if (parts.size() > 2 || !Bounded(parts[0], 0, 0xFFFFFFFF, &d.failCount) ||
        (parts.size() == 2 && !Bounded(parts[1], 1, 0xFFFFFFFF, &d.failCode))) {
      *why = "N or N:code (code not 0)";
      return false;
    }
    return true;
  }
  if (key == "backend") {
    *backend = v;
    return true;
  }
  *why = "unknown key";
  return false;
}

// One MIDI device section; false with the reason.
bool ReadMidiDevice(const std::u16string& file, const std::u16string& section, const std::string& label, bool input,
                    UINT number, const std::string& folder, MidiDeviceConfig* out, std::string* error) {
  MidiDeviceConfig d;
  d.input = input;
  d.name = Utf8ToUtf16((input ? "MIDI Input " : "MIDI Output ") + std::to_string(number));
  // Set before the keys are read, so that a "support" key replaces it.
  if (!input) d.support = MIDICAPS_STREAM;
  std::string backend = d.backend;
  if (!ReadKeys(file, section, label, error, [&](const std::string& key, const std::string& value, std::string* why) {
        return SetMidiKey(d, key, value, &backend, why);
      }))
    return false;
  size_t colon = backend.find(':');
  d.backend = Lower(backend.substr(0, colon));
  d.argument = colon == std::string::npos ? std::string() : backend.substr(colon + 1);
  const MidiBackend* b = FindMidiBackend(d.backend);
  // A kind serves a direction only if it can make a driver for it. Testing here rejects a kind
  // without createIn in an input's section while the file is read, not later when the device is
  // opened.
  if (!b || !(input ? bool(b->createIn) : bool(b->createOut))) {
    *error = label + " backend: unknown kind \"" + d.backend + "\" for " + (input ? "an input" : "an output");
    return false;
  }
  std::string why;
  // Unlike a wave kind, a MIDI kind may leave configure empty when it has nothing to check.
  if (b->configure && !b->configure(d, d.argument, folder, &why)) {
    *error = label + " backend: " + why;
    return false;
  }
  *out = std::move(d);
  return true;
}

}  // namespace

// Tries twenty formats against the rule, so the mask takes exact formats, rates, widths and
// channels into account exactly as Accepts does.
DWORD StandardFormats(const FormatRule& rule) {
  static const DWORD kRates[] = {11025, 22050, 44100, 48000, 96000};
  // The loop order is the bit order of dwFormats: rate, then 8 or 16 bits, then mono or stereo.
  // 44100 Hz, 16 bits, stereo is number 2 * 4 + 2 + 1 = 11, so its bit is 0x800, WAVE_FORMAT_4S16.
  // Reordering the loops or the rates would mislabel formats.
  DWORD mask = 0, bit = 1;
  for (DWORD rate : kRates)
    for (WORD bits : {8, 16})
      for (WORD channels : {1, 2}) {
        SampleFormat f;
        f.channels = channels;
        f.rate = rate;
        f.bits = f.validBits = bits;
        if (rule.Accepts(f)) mask |= bit;
        // Shifts for refused formats too, or the later ones would land on the wrong bits.
        bit <<= 1;
      }
  return mask;
}

bool FormatRule::Accepts(const SampleFormat& f) const {
  // An exact rule compares with its one format and ignores all the other fields.
  if (exact) return f.SameSamples(only);
  if (f.channels < 1 || f.channels > maxChannels) return false;
  if (f.extensible && !extensible) return false;
  // Floating-point formats depend on `floats` alone; the `bits` mask applies to PCM containers
  // only.
  if (f.isFloat ? !floats : !(bits & (1u << (f.bits / 8 - 1)))) return false;
  // Both ends of a range count, and an empty list accepts no rate.
  for (const auto& r : rates)
    if (f.rate >= r.first && f.rate <= r.second) return true;
  return false;
}

// Fills in directly what reading a file would work out, as no backend's configure runs here.
MmConfig DefaultMmConfig() {
  MmConfig c;
  WaveDeviceConfig out;
  out.name = u"Null Output";
  out.formats = StandardFormats(out.rule);
  c.waveOut.push_back(out);
  WaveDeviceConfig in;
  in.input = true;
  in.name = u"Silent Input";
  in.backend = "silence";
  // Both devices keep the default rule, so the mask computed for the output holds for the input as
  // well.
  in.formats = out.formats;
  c.waveIn.push_back(in);
  MidiDeviceConfig mo;
  mo.name = u"MIDI Loopback Out";
  mo.support = MIDICAPS_STREAM;
  c.midiOut.push_back(mo);
  MidiDeviceConfig mi;
  mi.input = true;
  mi.name = u"MIDI Loopback In";
  mi.backend = "loopback";
  mi.argument = "0";
  // Already an index into midiOut, not a section number; only ReadMmConfig has numbers to
  // translate.
  mi.loopFrom = 0;
  c.midiIn.push_back(mi);
  return c;
}

// All or nothing: *config is assigned only after every section and loopback has been resolved, so
// on failure the caller's table is unchanged.
bool ReadMmConfig(const std::string& nativePath, MmConfig* config, std::string* error) {
  std::string path = nativePath;
  if (path.empty()) {
    *error = "no file named";
    return false;
  }
  // The path is made absolute because the Windows profile functions look up a bare file name in
  // the Windows folder, and because the folder below is cut at a slash.
  if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      *error = path + ": the current folder is unknown";
      return false;
    }
    path = std::string(cwd) + "/" + path;
  }
  // The profile functions cannot tell a missing file from an empty one, so the file is probed
  // first. O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) close(fd);
  if (!regular) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string folder = path.substr(0, path.rfind('/'));
  // A file directly under the root, such as "/mm.ini", leaves nothing before its last slash.
  if (folder.empty()) folder = "/";
  std::u16string file = Utf8ToUtf16(path);
  bool tooLarge = false;
  std::vector<std::u16string> sections = ProfileList(
      [&](LPWSTR buf, DWORD n) { return GetPrivateProfileSectionNamesW(buf, n, file.c_str()); }, &tooLarge);
  if (tooLarge) {
    *error = path + ": too large";
    return false;
  }
  // Keyed by section number, so devices come out in numeric order whatever their order in the
  // file. Gaps close up: waveout.2 and waveout.5 become indexes 0 and 1.
  std::map<UINT, WaveDeviceConfig> outs, ins;
  std::map<UINT, MidiDeviceConfig> midiOuts, midiIns;
  std::map<UINT, std::string> loopLabels;
  for (const std::u16string& s : sections) {
    std::string name = Lower(Utf16ToUtf8(s));
    std::string label = "[" + Utf16ToUtf8(s) + "]";
    // The order matters: the code below takes kinds 0 and 1 as wave, 2 and 3 as MIDI, and the odd
    // ones as inputs.
    static const char* const kKinds[] = {"waveout.", "wavein.", "midiout.", "midiin."};
    int kind = -1;
    for (int k = 0; k < 4; ++k)
      if (name.rfind(kKinds[k], 0) == 0) kind = k;
    std::string digits = kind < 0 ? std::string() : name.substr(strlen(kKinds[kind]));
    UINT number = 0;
    // The digit test keeps out "0x1", which Bounded would read as hexadecimal.
    if (kind < 0 || digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos ||
        !Bounded(digits, 0, 9999, &number)) {
      *error = label + ": unknown section (waveout.N, wavein.N, midiout.N or midiin.N, N 0..9999)";
      return false;
    }
    bool input = kind == 1 || kind == 3;
    // Compares numbers, not text, so [waveout.7] and [waveout.007] are the same device and the
    // second is refused.
    bool taken = kind < 2 ? (input ? ins : outs).count(number) : (input ? midiIns : midiOuts).count(number);
    if (taken) {
      *error = label + ": a second section of that device";
      return false;
    }
    if (kind < 2) {
      WaveDeviceConfig d;
      if (!ReadDevice(file, s, label, input, number, folder, &d, error)) return false;
      (input ? ins : outs).emplace(number, std::move(d));
    } else {
      MidiDeviceConfig d;
      if (!ReadMidiDevice(file, s, label, input, number, folder, &d, error)) return false;
      // Kept for the error message below, since the device itself does not carry its section name.
      if (d.loopFrom >= 0) loopLabels[number] = label;
      (input ? midiIns : midiOuts).emplace(number, std::move(d));
    }
  }
  MmConfig c;
  for (auto& [n, d] : outs) c.waveOut.push_back(std::move(d));
  for (auto& [n, d] : ins) c.waveIn.push_back(std::move(d));
  for (auto& [n, d] : midiOuts) c.midiOut.push_back(std::move(d));
  // Inputs come last, once every output is known, so a loopback may name an output that stands
  // later in the file.
  for (auto& [n, d] : midiIns) {
    // loopback:N names the section number of an output: it becomes that output's index.
    if (d.loopFrom >= 0) {
      // The devices in midiOuts have been moved out by now, but the keys remain, and they are all
      // this needs. With sections midiout.2 and midiout.7, loopback:7 becomes index 1.
      auto it = midiOuts.find(UINT(d.loopFrom));
      if (it == midiOuts.end()) {
        *error = loopLabels[n] + " backend: no section [midiout." + std::to_string(d.loopFrom) + "]";
        return false;
      }
      d.loopFrom = int(std::distance(midiOuts.begin(), it));
    }
    c.midiIn.push_back(std::move(d));
  }
  *config = std::move(c);
  return true;
}

bool ConfigFilePath(const std::string& kind, const std::string& argument, const std::string& folder,
                    std::string* native, std::string* error) {
  if (argument.empty()) {
    *error = "needs a file (" + kind + ":<path>)";
    return false;
  }
  std::u16string path = Utf8ToUtf16(argument);
  // A leading slash or backslash, or a colon as the second character (a drive letter), marks a
  // path that is not joined to the folder.
  bool absolute = path[0] == u'/' || path[0] == u'\\' || (path.size() >= 2 && path[1] == u':');
  if (!absolute) path = Utf8ToUtf16(folder) + u"/" + path;
  DWORD code = 0;
  if (!MapFilePath(path.c_str(), native, &code)) {
    *error = "not a usable path";
    return false;
  }
  return true;
}

// A kind registered again replaces its entry in place, so pointers that FindWaveBackend gave out
// earlier then see the new backend. Kinds are matched exactly and the readers look them up in
// lower case, so register them that way.
void RegisterWaveBackend(const std::string& kind, WaveBackend backend) {
  std::lock_guard<std::mutex> lock(BackendMutex());
  Backends()[kind] = std::move(backend);
}

void RegisterMidiBackend(const std::string& kind, MidiBackend backend) {
  std::lock_guard<std::mutex> lock(BackendMutex());
  MidiBackends()[kind] = std::move(backend);
}

const MidiBackend* FindMidiBackend(const std::string& kind) {
  static std::once_flag builtins;
  // Must run before the lock is taken: registering goes through RegisterMidiBackend, which locks
  // the same non-recursive mutex. call_once also makes other threads wait until the built-in kinds
  // are in the table.
  std::call_once(builtins, [] {
    RegisterVirtualMidiBackends();
    RegisterSeqBackends();
  });
  std::lock_guard<std::mutex> lock(BackendMutex());
  auto it = MidiBackends().find(kind);
  return it == MidiBackends().end() ? nullptr : &it->second;  // entries are never removed
}

const WaveBackend* FindWaveBackend(const std::string& kind) {
  static std::once_flag builtins;
  // Before the lock for the same reason as in FindMidiBackend. The two tables fill separately, so
  // looking up a wave kind does not register the MIDI ones.
  std::call_once(builtins, [] {
    RegisterVirtualBackends();
    RegisterAlsaBackends();
  });
  std::lock_guard<std::mutex> lock(BackendMutex());
  auto it = Backends().find(kind);
  return it == Backends().end() ? nullptr : &it->second;  // entries are never removed
}

}  // namespace qkplat
