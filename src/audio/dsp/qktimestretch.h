// Pull-model converter stages and the time-stretch workers.
//
// A chain of CQkDataConverterWorker stages is driven from its last stage: Process asks a stage
// for frames at an output position; the stage pulls the input it needs from its upstream stage,
// converts, and points its output record at the instance buffer that now holds its frames. The
// time-stretch workers change the duration (one engine also the pitch) of the audio:
// - the classic engine (CQkClassicTimeStretchWorker): overlap-add of fixed-length segments, each
//   cut out of a window of input where it best continues the output already built;
// - two adapters to the outside time-stretch kit (qkstretchkit.h): its direct mode and its pro
//   mode (256-frame blocks, pitch factor, formant factor where the kit can correct formants).
//
// Refusals (never a crash): Process refuses a null instance, an instance without buffers, or one
// that leaves no free buffer for the stage (E_UNEXPECTED, before anything is pulled upstream), a
// request above the instance's buffer size when the host gave one (E_INVALIDARG), and a worker
// whose Init failed or never ran (E_UNEXPECTED). Init refuses formats, rates, channel counts,
// stretch factors and modes it cannot work with (E_FAIL for a sample format the classic engine
// has no routines for, E_INVALIDARG otherwise).
#pragma once
#include <cstdint>

#include "audio/dsp/qkdynbuffer.h"
#include "base/qkapi.h"
#include "platform/qkwin.h"

namespace qk {
struct StretchKit;
class StretchKitDirect;
class StretchKitPro;
}  // namespace qk

enum QKENGAUDIO_TIMESTRETCHTYPEENUM : int32_t {
  QKENGAUDIO_TIMESTRETCH_CLASSIC = 0,
  QKENGAUDIO_TIMESTRETCH_KITDIRECT = 1,
  QKENGAUDIO_TIMESTRETCH_KITPRO = 2,
};

enum QKENGAUDIO_FORMANTCORRECTIONENUM : int32_t {
  QKENGAUDIO_FORMANTCORRECTION_NONE = 0,
  QKENGAUDIO_FORMANTCORRECTION_RESERVED = 1,
  QKENGAUDIO_FORMANTCORRECTION_FACTOR = 2,
  QKENGAUDIO_FORMANTCORRECTION_FULL = 3,
};

#define QKTIMESTRETCH_CLASSIC_MODES 19
#define QKTIMESTRETCH_MAX_CHANNELS 32
#define QKTIMESTRETCH_MAX_RATE 768000
#define QKTIMESTRETCH_KIT_BLOCK 256

// What a stage's Process hands back: the instance buffer holding its output frames (interleaved,
// in the stage's format) and that buffer's index (negative for none).
struct tQKCONVERTEROUTPUT {
  void* buffer;
  int32_t slot;
  int32_t reserved;
};

// Float buffers of one length each (the kit adapters' deinterleaved scratch); the memory comes
// from the global heap, one block per buffer. The array never shrinks.
class QK_API CQkBufferArray {
 public:
  CQkBufferArray();
  virtual ~CQkBufferArray();
  // Makes room for count buffers of length floats (see the .cpp for the growth rules).
  HRESULT Resize(uint32_t length, uint32_t count);
  void Free();

  float** buffers;
  uint32_t count;
  uint32_t length;

  CQkBufferArray(const CQkBufferArray&) = delete;
  CQkBufferArray& operator=(const CQkBufferArray&) = delete;
};

// The host's record of one chain run: its output buffers, which of them are taken (set by the
// host, read by the stages) and the scratch arrays of QkEngAudio_AllocateInstanceData.
class CQkDataConverterInstance {
 public:
  int32_t bufferCount;
  void** buffers;
  uint32_t* inUse;
  CQkBufferArray* inputScratch;
  CQkBufferArray* outputScratch;
  // Bytes each output buffer holds; 0 when the host does not say (requests are then not checked).
  uint32_t bufferBytes;
};

class QK_API CQkDataConverterWorker {
 public:
  CQkDataConverterWorker();
  virtual ~CQkDataConverterWorker();
  // Bytes the largest buffer of the chain up to this stage needs for frames output frames.
  virtual int32_t GetInputSize(CQkDataConverterInstance* instance, int32_t frames) = 0;
  // Up to frames output frames from position on; context1 and context2 go upstream unchanged.
  virtual HRESULT Process(CQkDataConverterInstance* instance, int64_t position, uint32_t context1, int32_t frames,
                          uint32_t context2, uint32_t* produced, tQKCONVERTEROUTPUT** record) = 0;

  tQKCONVERTEROUTPUT output;
  CQkDataConverterWorker* upstream;  // set by the chain's owner, never released by the stage

 protected:
  // The output buffer for this call (after the upstream call): one other than the upstream's,
  // starting after it, or the first free one; -1 when there is none. The record is set.
  int32_t ChooseOutputBuffer(CQkDataConverterInstance* instance, const tQKCONVERTEROUTPUT* upstreamRecord);
  // S_OK when the instance can take frames frames of frameBytes bytes and leaves a buffer free for
  // this stage (and one more for the upstream when it will be called).
  static HRESULT CheckInstance(const CQkDataConverterInstance* instance, int32_t frames, uint32_t frameBytes,
                               bool callsUpstream);
};

class QK_API CQkTimeStretchWorker : public CQkDataConverterWorker {
 public:
  CQkTimeStretchWorker();
  ~CQkTimeStretchWorker() override;
  // format: tag, channels, rate and bits are read (block align and bytes per second recomputed);
  // stretch = output duration / input duration.
  virtual HRESULT Init(const WAVEFORMATEX* format, double stretch, double pitch, double formantPitch,
                       int32_t formantCorrection, int32_t mode, float searchFraction) = 0;

 protected:
  // Keeps the format with block align and bytes per second recomputed; positions back to 0.
  void KeepWaveFormat(const WAVEFORMATEX* format, double stretch);
  // Pulls frames input frames from the upstream at the upstream position (which advances by what
  // it delivered, never more than asked); *delivered and *source describe them.
  HRESULT PullUpstream(CQkDataConverterInstance* instance, uint32_t context1, int32_t frames, uint32_t context2,
                       int32_t* delivered, const void** source, tQKCONVERTEROUTPUT** record);

  WAVEFORMATEX m_format;
  double m_stretch;
  int64_t m_lastOutput;
  int64_t m_upstreamPos;
};

// The library's own overlap-add engine (19 quality modes, see the .cpp).
class QK_API CQkClassicTimeStretchWorker : public CQkTimeStretchWorker {
 public:
  CQkClassicTimeStretchWorker();
  ~CQkClassicTimeStretchWorker() override;
  HRESULT Init(const WAVEFORMATEX* format, double stretch, double pitch, double formantPitch,
               int32_t formantCorrection, int32_t mode, float searchFraction) override;
  int32_t GetInputSize(CQkDataConverterInstance* instance, int32_t frames) override;
  HRESULT Process(CQkDataConverterInstance* instance, int64_t position, uint32_t context1, int32_t frames,
                  uint32_t context2, uint32_t* produced, tQKCONVERTEROUTPUT** record) override;

  // Derived values of the mode at the format's rate (for the host's display and the tests).
  int32_t WindowFrames() const { return m_L; }
  int32_t SegmentFrames() const { return m_S; }
  int32_t CrossfadeFrames() const { return m_F; }
  int32_t SearchFrames() const { return m_N; }
  int32_t SearchStep() const { return m_k; }
  float Acceptance() const { return m_A; }
  int32_t Hop() const { return m_h; }

 private:
  struct Engine;
  HRESULT Reset();
  void FreeBuffers();
  int32_t NextHop(uint32_t segmentsDone, int64_t advanced) const;
  int32_t InputFor(int32_t frames) const;

  int32_t m_mode = 0;
  float m_search = 0;
  bool m_ready = false;   // Init succeeded
  bool m_double = false;  // works in double precision
  int32_t m_kind = 0;     // sample routine: 1 u8, 2 s16, 3 s32, 4 f32, 5 f64
  int32_t m_L = 0, m_S = 0, m_F = 0, m_N = 0, m_k = 1;
  float m_A = 0;
  // window, output buffer, window function in the working precision (float or double)
  void* m_window = nullptr;
  void* m_out = nullptr;
  void* m_wfunc = nullptr;
  bool m_emitting = false;
  int32_t m_fill = 0;
  int32_t m_segLength = 0;
  int32_t m_segPos = 0;
  int32_t m_h = 1;
  double m_H = 1;
  uint32_t m_segments = 0;
  int64_t m_advanced = 0;
  bool m_firstSegment = true;
  bool m_hasRun = false;
  int32_t m_runState = 0;
  bool m_draining = false;  // the upstream ran dry: the window is completed with silence
  int64_t m_taken = 0;      // input frames taken since the last reset
  int64_t m_made = 0;       // output frames produced since the last reset
};

// The kit's direct mode.
class QK_API CQkElastiqueDirectTimeStretchWorker : public CQkTimeStretchWorker {
 public:
  CQkElastiqueDirectTimeStretchWorker();
  ~CQkElastiqueDirectTimeStretchWorker() override;
  HRESULT Init(const WAVEFORMATEX* format, double stretch, double pitch, double formantPitch,
               int32_t formantCorrection, int32_t mode, float searchFraction) override;
  int32_t GetInputSize(CQkDataConverterInstance* instance, int32_t frames) override;
  HRESULT Process(CQkDataConverterInstance* instance, int64_t position, uint32_t context1, int32_t frames,
                  uint32_t context2, uint32_t* produced, tQKCONVERTEROUTPUT** record) override;

 private:
  void Release();
  const qk::StretchKit* m_kitFns = nullptr;
  qk::StretchKitDirect* m_kit = nullptr;
  float m_search = 0;
  QKDynamicBufferInterface* m_surplus = nullptr;
  // The stream since the last jump: input frames fed, output frames made, whether the upstream has
  // ended (delivered fewer frames than asked), and then the frames the stream makes in all.
  float m_kitFactor = 1;
  int64_t m_fed = 0;
  int64_t m_madeAll = 0;
  bool m_ended = false;
  int64_t m_endFrames = 0;
};

// The kit's pro mode: 256-frame blocks, pitch and formant factors, and alternation between the two
// factors the kit can realise on either side of the requested stretch.
class QK_API CQkElastiqueProTimeStretchWorker : public CQkTimeStretchWorker {
 public:
  CQkElastiqueProTimeStretchWorker();
  ~CQkElastiqueProTimeStretchWorker() override;
  HRESULT Init(const WAVEFORMATEX* format, double stretch, double pitch, double formantPitch,
               int32_t formantCorrection, int32_t mode, float searchFraction) override;
  int32_t GetInputSize(CQkDataConverterInstance* instance, int32_t frames) override;
  HRESULT Process(CQkDataConverterInstance* instance, int64_t position, uint32_t context1, int32_t frames,
                  uint32_t context2, uint32_t* produced, tQKCONVERTEROUTPUT** record) override;

  float LargerFactor() const { return m_larger; }
  float SmallerFactor() const { return m_smaller; }
  double FactorError() const { return m_error; }

 private:
  void Release();
  const qk::StretchKit* m_kitFns = nullptr;
  qk::StretchKitPro* m_kit = nullptr;
  float m_larger = 0;
  float m_smaller = 0;
  double m_pitch = 1;
  double m_formantPitch = 1;
  int32_t m_formantCorrection = 0;
  double m_error = 0;
  float m_search = 0;
  QKDynamicBufferInterface* m_surplus = nullptr;
  bool m_ended = false;  // the upstream delivered fewer frames than asked since the last jump
};

// A worker of the engine for type (1 kit direct, 2 kit pro, any other value classic), or null when
// memory is short; Init comes next, the caller deletes it.
QK_API CQkTimeStretchWorker* QkTimeStretch_CreateTimeStretchWorker(int32_t type);
// Formant correction the engine offers (0 where the kit in use cannot correct formants).
QK_API QKENGAUDIO_FORMANTCORRECTIONENUM QkTimeStretch_SupportsFormantCorrection(int32_t type, int32_t mode);
QK_API BOOL QkTimeStretch_SupportsPitch(int32_t type, int32_t mode);
QK_API void QkTimeStretch_ForceRefs();

// The instance's two scratch arrays (2 buffers of 65536 floats each).
QK_API HRESULT QkEngAudio_AllocateInstanceData(CQkDataConverterInstance* instance);
QK_API void QkEngAudio_FreeInstanceData(CQkDataConverterInstance* instance);
QK_API HRESULT QkEngAudio_OnCreate();
QK_API void QkEngAudio_OnDestroy();
QK_API void QkEngAudio_ForceRefs();
