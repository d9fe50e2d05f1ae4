// Loading the ALSA library at run time, the format table and the MIDI byte coder.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/mm/mm_alsa.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// Opens the ALSA library on first request and fills a table with the address of each call, so the
// program starts without it. Both outcomes of that attempt are kept, and later requests get the
// same table or the same reason for failure. The rest maps wave formats to ALSA's and converts
// between MIDI bytes and sequencer events. The coder works through a table passed to it, so a
// caller needs a successful load first.
constexpr char kLibrary[] = "libasound.so.2";

// The library's own error reports (a missing card, a refused open) would go to stderr: the
// backends report what fails themselves.
void QuietErrors(const char*, int, const char*, int, const char*, ...) {}

// ok and why mean something only once tried is set. The mutex covers loading; afterwards api isn't
// written again, so callers use the returned pointer without the lock.
struct Loaded {
  std::mutex mu;
  bool tried = false;
  bool ok = false;
  std::string why;
  AlsaApi api;
};

Loaded& L() {
  static auto* l = new Loaded;  // never destroyed, the library never unloaded: threads may use it late
  return *l;
}

std::atomic<bool> g_unavailable{false};

}  // namespace

const AlsaApi* Alsa(std::string* why) {
  if (g_unavailable) {
    if (why) *why = std::string(kLibrary) + " is not available";
    return nullptr;
  }
  Loaded& l = L();
  std::lock_guard<std::mutex> lock(l.mu);
  if (!l.tried) {
    // Set before the attempt, so a failed load isn't repeated on later calls.
    l.tried = true;
    // RTLD_NOW makes unresolved symbols fail here rather than at some later call, and RTLD_LOCAL
    // keeps the library's names out of the lookup for other libraries.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      l.why = e ? e : (std::string(kLibrary) + " cannot be loaded");
    } else {
      // Starts as true and is cleared by the first missing call; the lookups after it are skipped,
      // so why names that first one.
      l.ok = true;
#define QK_ALSA_LOAD(name)                                                        \
  if (l.ok) {                                                                     \
    l.api.name = reinterpret_cast<decltype(l.api.name)>(dlsym(lib, #name));      \
    if (!l.api.name) {                                                            \
      l.ok = false;                                                               \
      l.why = std::string(kLibrary) + " has no " #name;                           \
    }                                                                             \
  }
      QK_ALSA_CALLS(QK_ALSA_LOAD)
#undef QK_ALSA_LOAD
      if (l.ok) l.api.snd_lib_error_set_handler(QuietErrors);
    }
  }
  if (!l.ok && why) *why = l.why;
  return l.ok ? &l.api : nullptr;
}

// Only hides the table: after switching back to false, Alsa() gives the earlier outcome without a
// second dlopen, or makes the first attempt if there was none.
void SetAlsaUnavailable(bool unavailable) { g_unavailable = unavailable; }

snd_pcm_format_t AlsaFormat(const SampleFormat& f) {
  // Float is tested first because 32-bit float and 32-bit integer samples have the same width.
  if (f.isFloat) return f.bits == 32 ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_UNKNOWN;
  switch (f.bits) {
    case 8:
      return SND_PCM_FORMAT_U8;
    case 16:
      return SND_PCM_FORMAT_S16_LE;
    case 24:
      // The three-byte format; S24_LE would take four bytes for each sample.
      return SND_PCM_FORMAT_S24_3LE;
    case 32:
      return SND_PCM_FORMAT_S32_LE;
    default:
      return SND_PCM_FORMAT_UNKNOWN;
  }
}

// ---- MIDI bytes and sequencer events ------------------------------------------------------------

SeqCoder::SeqCoder(const AlsaApi& a) : a_(a) {
  if (a_.snd_midi_event_new(kSysexPiece, &enc_) < 0) enc_ = nullptr;
  if (a_.snd_midi_event_new(kSysexPiece + 16, &dec_) < 0) dec_ = nullptr;
  // Turns off running status, so each decoded message starts with its own status byte.
  if (dec_) a_.snd_midi_event_no_status(dec_, 1);
}

SeqCoder::~SeqCoder() {
  if (enc_) a_.snd_midi_event_free(enc_);
  if (dec_) a_.snd_midi_event_free(dec_);
}

// Forgets a half-received message, so that bytes from before the reset don't join those after it.
void SeqCoder::Reset() {
  if (enc_) a_.snd_midi_event_reset_encode(enc_);
  if (dec_) a_.snd_midi_event_reset_decode(dec_);
}

snd_seq_event_t SeqCoder::Message::Event() const {
  snd_seq_event_t e = ev;
  if (ev.type == SND_SEQ_EVENT_SYSEX) {
    e.flags = (e.flags & ~SND_SEQ_EVENT_LENGTH_MASK) | SND_SEQ_EVENT_LENGTH_VARIABLE;
    e.data.ext.len = unsigned(sysex.size());
    // The event borrows this message's data, so it's valid only while the message lives and sysex
    // is unchanged.
    e.data.ext.ptr = const_cast<uint8_t*>(sysex.data());
  }
  return e;
}

std::vector<SeqCoder::Message> SeqCoder::Encode(const uint8_t* data, size_t n) {
  std::vector<Message> out;
  if (!enc_) return out;
  while (n) {
    snd_seq_event_t ev;
    memset(&ev, 0, sizeof ev);
    // Takes bytes until one event is complete or the input ends. For 90 3C 40 it uses three bytes
    // and gives a note-on; for 90 3C alone it uses two and gives type NONE, and enc_ keeps them
    // for the next call.
    long used = a_.snd_midi_event_encode(enc_, data, long(std::min<size_t>(n, 1u << 30)), &ev);
    if (used <= 0) {
      a_.snd_midi_event_reset_encode(enc_);
      // An error ends the call: the rest of the input is dropped, and the events completed so far
      // are returned.
      if (used < 0) break;
      used = 1;  // no progress: skip the byte
    }
    if (ev.type != SND_SEQ_EVENT_NONE) {
      Message m{ev, {}};
      // The next encode reuses that buffer, so the data is copied now. A message of 600 bytes
      // arrives as pieces of 256, 256 and 88.
      if (ev.type == SND_SEQ_EVENT_SYSEX && ev.data.ext.ptr)  // points into the coder's buffer
        m.sysex.assign(static_cast<const uint8_t*>(ev.data.ext.ptr),
                       static_cast<const uint8_t*>(ev.data.ext.ptr) + ev.data.ext.len);
      out.push_back(std::move(m));
    }
    data += used;
    n -= size_t(used);
  }
  return out;
}

std::vector<uint8_t> SeqCoder::Decode(const snd_seq_event_t& ev) {
  std::vector<uint8_t> out;
  if (!dec_) return out;
  if (ev.type == SND_SEQ_EVENT_SYSEX) {
    // Pieces of any length pass as they are.
    if ((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE && ev.data.ext.ptr)
      out.assign(static_cast<const uint8_t*>(ev.data.ext.ptr),
                 static_cast<const uint8_t*>(ev.data.ext.ptr) + ev.data.ext.len);
    return out;
  }
  // System-exclusive data returned above, so this small buffer only has to hold short messages.
  unsigned char buf[16];
  long n = a_.snd_midi_event_decode(dec_, buf, sizeof buf, &ev);
  // An event without a MIDI form makes the decoder return an error, which becomes an empty result.
  if (n > 0) out.assign(buf, buf + n);
  return out;
}

}  // namespace qkplat
