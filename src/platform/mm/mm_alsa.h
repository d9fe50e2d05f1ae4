// The ALSA backends of the multimedia devices: PCMs as wave devices ("alsa:<pcm>"), sequencer ports
// as MIDI devices ("alsa-seq:<client>:<port>").
//
// The library (libasound.so.2) is loaded at run time, the first time a device table is made or an
// ALSA device is configured, and is never unloaded; its calls are reached through one table of
// function pointers. Without the library every ALSA device is refused, and the default table holds
// only the virtual devices.
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

#include "platform/mm/mm_config.h"

namespace qkplat QKPLAT_EXPORT {

// The calls of the library that we use.
#define QK_ALSA_CALLS(X)                                                                             \
  X(snd_strerror) X(snd_lib_error_set_handler)                                                      \
  X(snd_pcm_open) X(snd_pcm_close) X(snd_pcm_hw_params_malloc) X(snd_pcm_hw_params_free)           \
  X(snd_pcm_hw_params_any) X(snd_pcm_hw_params_set_access) X(snd_pcm_hw_params_set_format)          \
  X(snd_pcm_hw_params_set_channels) X(snd_pcm_hw_params_set_rate) X(snd_pcm_hw_params_test_format)  \
  X(snd_pcm_hw_params_test_channels) X(snd_pcm_hw_params_test_rate)                                 \
  X(snd_pcm_hw_params_get_channels_max) X(snd_pcm_hw_params_set_period_time_near)                   \
  X(snd_pcm_hw_params_set_buffer_time_near) X(snd_pcm_hw_params_get_period_size)                    \
  X(snd_pcm_hw_params_get_buffer_size) X(snd_pcm_hw_params_can_pause) X(snd_pcm_hw_params)          \
  X(snd_pcm_sw_params_malloc) X(snd_pcm_sw_params_free) X(snd_pcm_sw_params_current)                \
  X(snd_pcm_sw_params_set_start_threshold) X(snd_pcm_sw_params_set_avail_min) X(snd_pcm_sw_params)  \
  X(snd_pcm_prepare) X(snd_pcm_start) X(snd_pcm_drop) X(snd_pcm_pause) X(snd_pcm_writei)            \
  X(snd_pcm_readi) X(snd_pcm_delay) X(snd_pcm_avail_update) X(snd_pcm_wait) X(snd_pcm_recover)      \
  X(snd_pcm_state)                                                                                  \
  X(snd_card_next) X(snd_ctl_open) X(snd_ctl_close) X(snd_ctl_card_info_malloc)                     \
  X(snd_ctl_card_info_free) X(snd_ctl_card_info) X(snd_ctl_card_info_get_id)                        \
  X(snd_ctl_card_info_get_name) X(snd_ctl_pcm_next_device) X(snd_ctl_pcm_info)                      \
  X(snd_pcm_info_malloc) X(snd_pcm_info_free) X(snd_pcm_info_set_device)                            \
  X(snd_pcm_info_set_subdevice) X(snd_pcm_info_set_stream) X(snd_pcm_info_get_name)                 \
  X(snd_seq_open) X(snd_seq_close) X(snd_seq_set_client_name) X(snd_seq_client_id)                  \
  X(snd_seq_create_simple_port) X(snd_seq_connect_to) X(snd_seq_connect_from)                       \
  X(snd_seq_event_output_direct) X(snd_seq_event_input) X(snd_seq_event_input_pending)              \
  X(snd_seq_poll_descriptors_count) X(snd_seq_poll_descriptors) X(snd_seq_nonblock)                 \
  X(snd_seq_client_info_malloc) X(snd_seq_client_info_free) X(snd_seq_client_info_set_client)       \
  X(snd_seq_client_info_get_client) X(snd_seq_query_next_client) X(snd_seq_port_info_malloc)        \
  X(snd_seq_port_info_free) X(snd_seq_port_info_set_client) X(snd_seq_port_info_set_port)           \
  X(snd_seq_port_info_get_client) X(snd_seq_port_info_get_port) X(snd_seq_port_info_get_name)       \
  X(snd_seq_port_info_get_capability) X(snd_seq_port_info_get_type) X(snd_seq_query_next_port)      \
  X(snd_seq_get_any_port_info)                                                                      \
  X(snd_midi_event_new) X(snd_midi_event_free) X(snd_midi_event_encode) X(snd_midi_event_decode)    \
  X(snd_midi_event_reset_encode) X(snd_midi_event_reset_decode) X(snd_midi_event_no_status)

struct AlsaApi {
#define QK_ALSA_MEMBER(name) decltype(&::name) name = nullptr;
  QK_ALSA_CALLS(QK_ALSA_MEMBER)
#undef QK_ALSA_MEMBER
};

// The library's calls, loaded on first use; null (with the reason in *why when given) when the
// library or one of its calls is missing.
const AlsaApi* Alsa(std::string* why = nullptr);
// For tests: makes Alsa() fail as if the library were missing (true), or load it again (false).
void SetAlsaUnavailable(bool unavailable);

// The ALSA sample format of a wave format, or SND_PCM_FORMAT_UNKNOWN for one we do not map:
// PCM 8 (unsigned), 16, 24 (packed in 3 bytes) and 32 bits, extensible formats of those containers
// (valid bits stand left-justified, as ALSA's formats of the same container), and 32-bit float.
snd_pcm_format_t AlsaFormat(const SampleFormat& f);

// The devices that ALSA offers, first in the default table: the "default" PCM when it opens, then
// each PCM device of the cards (wave outputs and inputs), then the sequencer's ports (MIDI outputs
// and inputs), each before the virtual devices of `c`. Only when the clock is real; logs why when
// none is found.
void AddAlsaDevices(MmConfig* c);

// Turns MIDI bytes into sequencer events and back. Messages are coded with their own status
// (running status is accepted on input and not produced on output); system-exclusive data goes in
// pieces of at most kSysexPiece bytes, each an event of its own.
class SeqCoder {
 public:
  static constexpr size_t kSysexPiece = 256;
  explicit SeqCoder(const AlsaApi& a);
  ~SeqCoder();
  SeqCoder(const SeqCoder&) = delete;
  SeqCoder& operator=(const SeqCoder&) = delete;
  bool ok() const { return enc_ && dec_; }

  // An event with its own copy of the data of a system-exclusive piece.
  struct Message {
    snd_seq_event_t ev;
    std::vector<uint8_t> sysex;
    // The event, pointing at `sysex` when it has data.
    snd_seq_event_t Event() const;
  };
  // The events that the bytes complete (a message cut at the end is kept for the next call).
  std::vector<Message> Encode(const uint8_t* data, size_t n);
  // The bytes of one event (none for an event that carries no MIDI message).
  std::vector<uint8_t> Decode(const snd_seq_event_t& ev);
  void Reset();

 private:
  const AlsaApi& a_;
  snd_midi_event_t* enc_ = nullptr;
  snd_midi_event_t* dec_ = nullptr;
};

}  // namespace qkplat
