// ALSA sequencer ports as MIDI devices ("alsa-seq:<client>:<port>").
//
// Each open handle is a sequencer client of its own with one port connected to the device's port:
// an output sends every message as events straight to it; an input has a thread that turns the
// events that arrive back into bytes for the port, stamped with the time they arrive.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "platform/core/qkplat_internal.h"
#include "platform/mm/mm_alsa.h"
#include "platform/mm/mm_midi.h"
#include "platform/sync/wintime.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// Carries MIDI between the layer's ports and ALSA sequencer ports. The table entry registered at
// the end checks a device's argument and makes its drivers, which both get their connected handle
// from one opening routine and close it themselves in Stop. Output runs on the caller's thread:
// bytes are encoded into events and sent at once. Input runs on a thread of its own that sleeps in
// poll, and an eventfd ends that sleep so that Stop can join the thread before it closes what the
// thread uses. A separate scan lists the existing ports as devices, with arguments in the form
// that the opening routine parses.
constexpr char kClientName[] = "qkplatform";

struct Address {
  int client = 0, port = 0;
};

// "client:port", both numbers.
bool ParseAddress(const std::string& s, Address* out) {
  size_t colon = s.find(':');
  auto number = [](const std::string& t, int max, int* v) {
    // The limit of three digits keeps stoi from overflowing, and the digit test refuses signs,
    // spaces and a second colon: "128:0" gives client 128 and port 0, while "1:2:3" fails because
    // "2:3" is not a number.
    if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoi(t);
    return *v <= max;
  };
  return colon != std::string::npos && number(s.substr(0, colon), 255, &out->client) &&
         number(s.substr(colon + 1), 255, &out->port);
}

// A sequencer client with one port, connected to the device's port.
snd_seq_t* OpenClient(const AlsaApi& a, bool input, const std::string& argument, int* port, std::string* error) {
  Address to;
  if (!ParseAddress(argument, &to)) {
    *error = "not a client:port";
    return nullptr;
  }
  snd_seq_t* seq = nullptr;
  // An input is opened non-blocking because its thread reads until nothing is left; a blocking
  // read there would hold the thread where the eventfd can't wake it.
  int r = a.snd_seq_open(&seq, "default", input ? SND_SEQ_OPEN_INPUT : SND_SEQ_OPEN_OUTPUT, input ? SND_SEQ_NONBLOCK : 0);
  if (r < 0) {
    *error = "the sequencer: " + std::string(a.snd_strerror(r));
    return nullptr;
  }
  a.snd_seq_set_client_name(seq, kClientName);
  // Capabilities say what other clients may do with our port: the device writes into an input's
  // port and reads from an output's.
  unsigned caps = input ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                        : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  *port = a.snd_seq_create_simple_port(seq, input ? "in" : "out", caps,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  // A negative port number is itself the error code, so a failed creation skips the connection and
  // shares its error path.
  r = *port < 0 ? *port
      : input   ? a.snd_seq_connect_from(seq, *port, to.client, to.port)
                : a.snd_seq_connect_to(seq, *port, to.client, to.port);
  if (r < 0) {
    *error = "port " + argument + ": " + a.snd_strerror(r);
    a.snd_seq_close(seq);
    return nullptr;
  }
  return seq;
}

class SeqOut final : public MidiOutDriver {
 public:
  SeqOut(const AlsaApi& a, snd_seq_t* seq, int port) : a_(a), seq_(seq), port_(port), coder_(a) {}
  ~SeqOut() override { Stop(); }

  // The time argument is ignored, as events leave immediately. After Stop the handle is null and
  // messages are dropped.
  void SendLocked(ULONGLONG, const uint8_t* data, size_t n) override {
    if (!seq_) return;
    for (const SeqCoder::Message& m : coder_.Encode(data, n)) {
      snd_seq_event_t ev = m.Event();
      snd_seq_ev_set_source(&ev, port_);
      // Addresses the event to the port's subscribers, which is the connection OpenClient made;
      // direct delivery then bypasses the sequencer's queues.
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      a_.snd_seq_event_output_direct(seq_, &ev);
    }
  }
  void Stop() override {
    if (seq_) a_.snd_seq_close(seq_);
    seq_ = nullptr;
  }

 private:
  const AlsaApi& a_;
  snd_seq_t* seq_;
  int port_;
  SeqCoder coder_;
};

class SeqIn final : public MidiInDriver {
 public:
  SeqIn(const AlsaApi& a, snd_seq_t* seq, MidiInPort& port) : a_(a), seq_(seq), port_(port), coder_(a) {}
  ~SeqIn() override { Stop(); }

  bool Start() override {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      // The eventfd stays open here; Stop, which the destructor also runs, closes it.
      return false;
    }
    return true;
  }
  // Can run twice, since each step leaves its member in a state that the next call skips.
  void Stop() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t w = write(wake_, &one, sizeof one);
      (void)w;
      // The join comes before both closes because Run polls the eventfd and reads from the
      // sequencer handle until it returns.
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    if (seq_) a_.snd_seq_close(seq_);
    seq_ = nullptr;
  }

 private:
  void Run() {
    int n = a_.snd_seq_poll_descriptors_count(seq_, POLLIN);
    // Slot 0 is the eventfd and the sequencer's descriptors follow; a count of zero or an error
    // leaves the eventfd alone.
    std::vector<pollfd> fds(size_t(std::max(n, 0)) + 1);
    fds[0] = {wake_, POLLIN, 0};
    a_.snd_seq_poll_descriptors(seq_, fds.data() + 1, unsigned(fds.size() - 1), POLLIN);
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      snd_seq_event_t* ev = nullptr;
      // Empties the input before polling again; the non-blocking handle returns an error once no
      // event is left, which ends the loop.
      while (a_.snd_seq_event_input(seq_, &ev) >= 0 && ev) {
        std::vector<uint8_t> bytes = coder_.Decode(*ev);
        // Events that decode to no bytes are not passed on.
        if (!bytes.empty()) port_.Receive(ClockNow(), bytes.data(), bytes.size());
        ev = nullptr;
      }
    }
  }

  const AlsaApi& a_;
  snd_seq_t* seq_;
  MidiInPort& port_;
  SeqCoder coder_;
  int wake_ = -1;
  std::thread thread_;
};

// Checks only the form of the address and that ALSA loads; whether the port exists shows when a
// handle is opened.
bool ConfigureSeq(MidiDeviceConfig& d, const std::string& argument, const std::string&, std::string* error) {
  Address address;
  if (!ParseAddress(argument, &address)) {
    *error = "needs a sequencer port (alsa-seq:<client>:<port>)";
    return false;
  }
  if (!Alsa(error)) return false;
  d.argument = argument;
  return true;
}

std::unique_ptr<MidiOutDriver> MakeSeqOut(MidiOutPort& port, std::string* error) {
  const AlsaApi* a = Alsa(error);
  if (!a) return nullptr;
  int own = 0;
  snd_seq_t* seq = OpenClient(*a, false, port.device->config.argument, &own, error);
  if (!seq) return nullptr;
  return std::make_unique<SeqOut>(*a, seq, own);
}

std::unique_ptr<MidiInDriver> MakeSeqIn(MidiInPort& port, std::string* error) {
  const AlsaApi* a = Alsa(error);
  if (!a) return nullptr;
  int own = 0;
  snd_seq_t* seq = OpenClient(*a, true, port.device->config.argument, &own, error);
  if (!seq) return nullptr;
  // The driver keeps a reference to the port, so the port must outlive it.
  return std::make_unique<SeqIn>(*a, seq, port);
}

}  // namespace

void RegisterSeqBackends() { RegisterMidiBackend("alsa-seq", {ConfigureSeq, MakeSeqOut, MakeSeqIn}); }

// The sequencer's ports (but the system's and our own) as MIDI devices, before those of `c`.
void AddSeqDevices(const AlsaApi& a, MmConfig* c) {
  snd_seq_t* seq = nullptr;
  // Without a sequencer the configuration stays as it was.
  if (a.snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return;
  std::vector<MidiDeviceConfig> outs, ins;
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  if (a.snd_seq_client_info_malloc(&client) >= 0 && a.snd_seq_port_info_malloc(&port) >= 0) {
    int self = a.snd_seq_client_id(seq);
    // The queries return the next number above the one set, so -1 starts before client 0, and
    // likewise below for each client's ports.
    a.snd_seq_client_info_set_client(client, -1);
    while (a.snd_seq_query_next_client(seq, client) >= 0) {
      int id = a.snd_seq_client_info_get_client(client);
      if (id == SND_SEQ_CLIENT_SYSTEM || id == self) continue;
      a.snd_seq_port_info_set_client(port, id);
      a.snd_seq_port_info_set_port(port, -1);
      while (a.snd_seq_query_next_port(seq, port) >= 0) {
        unsigned caps = a.snd_seq_port_info_get_capability(port);
        if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
        std::string address = std::to_string(id) + ":" + std::to_string(a.snd_seq_port_info_get_port(port));
        std::u16string name = Utf8ToUtf16(a.snd_seq_port_info_get_name(port)).substr(0, MAXPNAMELEN - 1);
        for (bool input : {false, true}) {
          unsigned need = input ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
          // Both bits are needed, as OpenClient connects by subscription. A port that offers both
          // directions becomes two devices, one in each list.
          if ((caps & need) != need) continue;
          MidiDeviceConfig d;
          d.input = input;
          d.name = name;
          d.backend = "alsa-seq";
          d.argument = address;
          if (!input) d.support = MIDICAPS_STREAM;
          (input ? ins : outs).push_back(d);
        }
      }
    }
  }
  if (client) a.snd_seq_client_info_free(client);
  if (port) a.snd_seq_port_info_free(port);
  a.snd_seq_close(seq);
  // Loopback inputs name their output by index.
  for (MidiDeviceConfig& d : c->midiIn)
    if (d.loopFrom >= 0) d.loopFrom += int(outs.size());
  // The new outputs go in front, so the old ones move up by their number, which the loop above has
  // already added: with 3 ports found, an input looped from output 0 now names output 3.
  c->midiOut.insert(c->midiOut.begin(), outs.begin(), outs.end());
  c->midiIn.insert(c->midiIn.begin(), ins.begin(), ins.end());
}

}  // namespace qkplat
