// The outside time-stretch kit as the kit adapters see it: a direct mode that takes input as it
// asks for it and hands out what it produced, and a pro mode that turns some input into exactly
// one block of output per call. Samples are 32-bit float, one buffer per channel; a kit that also
// takes and gives interleaved frames says so (Interleaved), and the adapters then hand it their
// interleaved frames as they are. Every call that answers a status answers 0 for success.
//
// The built-in kit runs on SoundTouch (qkstretchkit.cpp); it realises every factor it accepts (as
// a tempo, its reciprocal in single precision) and cannot correct formants (a formant factor other than 1 is refused). Tests put a
// scripted kit of their own in its place with SetStretchKit.
#pragma once
#include <cstdint>

namespace qk {

class StretchKitDirect {
 public:
  virtual ~StretchKitDirect() = default;
  // The kit may replace *factor with the factor it will use.
  virtual int SetStretch(float* factor, float pitch, int reserved) = 0;
  virtual void Reset() = 0;
  virtual int InputNeed() = 0;
  virtual void FeedInput(const float* const* channels, int frames) = 0;
  virtual int StepCount() = 0;
  virtual void RunStep() = 0;
  virtual int OutputAvailable() = 0;
  // Writes the frames OutputAvailable announced and answers how many it wrote.
  virtual int TakeOutput(float* const* channels) = 0;
  // Interleaved frames: FeedInput and TakeOutput (up to count frames) on frames of all channels.
  virtual bool Interleaved() const { return false; }
  virtual void FeedInterleaved(const float*, int) {}
  virtual int TakeInterleaved(float*, int) { return 0; }
};

class StretchKitPro {
 public:
  virtual ~StretchKitPro() = default;
  virtual int SetStretchPitch(float* factor, float pitch, int reserved) = 0;
  virtual int SetFormantFactor(float factor) = 0;
  virtual void Reset() = 0;
  // Input frames it wants for its next block.
  virtual int InputNeed() = 0;
  // Takes frames input frames and writes one block of output frames to each output channel.
  virtual void ProcessBlock(const float* const* input, int frames, float* const* output) = 0;
  // ProcessBlock on interleaved frames.
  virtual bool Interleaved() const { return false; }
  virtual void ProcessBlockInterleaved(const float*, int, float*) {}
};

struct StretchKit {
  int (*createDirect)(StretchKitDirect** kit, int channels, float sampleRate, int mode);
  void (*destroyDirect)(StretchKitDirect* kit);
  int (*createPro)(StretchKitPro** kit, int blockFrames, int channels, float sampleRate, int modeCode);
  void (*destroyPro)(StretchKitPro** kit);
  bool correctsFormants;  // the pro mode honours a formant factor
};

// The kit in use: the built-in one unless a test set another.
const StretchKit* ActiveStretchKit();
// Puts kit in place (null: the built-in kit again); answers the one it replaced. Workers made
// before keep the kit they were made with.
const StretchKit* SetStretchKit(const StretchKit* kit);
// The built-in kit.
const StretchKit* BuiltinStretchKit();
// Clears the pro adapters' record that the first pro creation of the process has finished, so
// that the next creations take turns again (tests).
void RestartStretchKitCreationTurns();
// Pro blocks of the built-in kit that had to be completed with silence (the tests' check that a
// running stream never is).
long BuiltinKitShortBlocks();

}  // namespace qk
