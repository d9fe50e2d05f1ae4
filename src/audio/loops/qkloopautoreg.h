// Automatic fade segments of a loop clip: the clip is cut into fade segments from its own audio.
//  - Version 1 finds note onsets with a resonator over 25 ms windows (the candidates), merges them
//    with a beat grid into region boundaries and cuts one segment per region.
//  - Version 2 finds transients with a wavelet analysis, turns the strongest into anchor markers,
//    quantises them to a musical grid, fills the gaps with grid markers at zero crossings and cuts
//    one segment per marker, each with the warp offset of its marker. A clip analysed only by
//    version 1 is converted to version-2 data first.
// The analysis lists stay in the clip record between runs (tQKLOOP::stretch and ::stretch2).
#pragma once
#include "audio/loops/qkloop.h"
#include "base/qkresult.h"

// Flags of autoreg_CreateFadeSegments2.
#define QKAUTOREG_ALSO_RETICK 0x0001u   // also QKAUTOREG_RETICK
#define QKAUTOREG_GRID 0x0004u          // regenerate the grid markers
#define QKAUTOREG_RETICK 0x0008u        // recompute every marker's ticks, quantise to grid A
#define QKAUTOREG_ALSO_REBUILD 0x0010u  // also QKAUTOREG_REBUILD
#define QKAUTOREG_REBUILD 0x1000u       // rebuild the marker list from the transients
#define QKAUTOREG_REDETECT 0x2000u      // detect the transients again (also QKAUTOREG_REBUILD)

// Version 1: rebuildAll nonzero drops every boundary, zero only the automatic ones. The progress
// callback may answer QK_E_CANCELLED to end the onset detection (the cut goes on).
QK_API HRESULT autoreg_CreateFadeSegments(tQKLOOP* loop, DWORD rebuildAll, QkLoopProgressFn progress,
                                          void* context);
// Version 2 with QKAUTOREG_* flags.
QK_API HRESULT autoreg_CreateFadeSegments2(tQKLOOP* loop, DWORD flags, QkLoopProgressFn progress, void* context);

namespace qk::loops {

// Onset threshold of a version-1 sensitivity (0..100; 0 is "off", the grid only).
float SensitivityThreshold(INT sensitivity);
// Number of grid divisions of a clip of `beats` beats: version 1 (g 0..6) and version 2 (g 0..11).
double GridDivisions1(INT beats, INT g);
double GridDivisions2(INT beats, INT g);
constexpr float kThresholdOff = 100000.0f;

// The detectors. Both read the clip's samples safely whatever its record says: a clip without
// data, with a sample width other than 8, 16 or 32 bits or with frames narrower than its samples
// reads as silence.
HRESULT DetectOnsets(tQKLOOP* loop, INT start, INT count, QkLoopProgressFn progress, void* context);
HRESULT DetectTransients(tQKLOOP* loop, INT start, INT count, QkLoopProgressFn progress, void* context);
// The version-1 boundary pass and cut (threshold and grid step from the clip's settings).
HRESULT PlaceBoundaries(tQKLOOP* loop, float threshold, INT gridStep);
// The version-2 marker step, its segment cut, and the conversion of version-1 data.
HRESULT PlaceMarkers(tQKLOOP* loop, DWORD flags, double divisionsA, double divisionsB, float fraction,
                     bool converting);
HRESULT CutAtMarkers(tQKLOOP* loop);
HRESULT ConvertToVersion2(tQKLOOP* loop);

// First level of the wavelet analysis of one channel over frames [start, start + count) taken
// circularly: (count + 1) / 2 low-band and detail-band values.
void WaveletFirstLevel(const tQKLOOP* loop, INT channel, INT start, INT count, float* low, float* detail);

// ---- shared by the analysis files -------------------------------------------------------------
// Sample access of a clip: frames readable only when the data and its format agree.
struct ClipSamples {
  const BYTE* data = nullptr;
  INT frames = 0;    // frames that may be read (0: none)
  INT channels = 0;  // samples per frame
  INT bits = 0;      // 8, 16 or 32 (float)
  DWORD stride = 0;  // bytes per frame
  explicit ClipSamples(const tQKLOOP* loop);
  // A sample on the 16-bit scale: floats times 32768, 8-bit samples times 256; frame taken
  // modulo the readable frames.
  double Scaled(LONGLONG frame, INT channel) const;
  // The sample as stored (floats unscaled, integers as they are, 8-bit times 256).
  double Raw(LONGLONG frame, INT channel) const;
};

// The walk of the version-1 candidates over the beat grid, shared by the boundary pass and the
// conversion to version 2, which differ in what a grid point and a taken candidate become.
struct GridWalkSink {
  bool stopOnFailure = false;  // a failed add ends the whole walk (else only its current run)
  virtual HRESULT Start() = 0;
  virtual HRESULT Grid(LONGLONG frame) = 0;
  virtual HRESULT Candidate(LONGLONG frame, float strength) = 0;
};
HRESULT WalkGrid(const tQKLOOP* loop, float threshold, INT gridStep, GridWalkSink& sink);

// Appends a fade segment to the clip's list (its index is the list's count).
HRESULT AddSegment(tQKLOOP* loop, LONGLONG start, LONGLONG length, LONGLONG offset, LONGLONG sourceStart);

template <class T>
inline T* Item(const tQKLIST* list, INT i) {
  return reinterpret_cast<T*>(list->items + SIZE_T(i) * list->itemSize);
}
HRESULT CreateAnalysisList(tQKLIST** list, SIZE_T itemSize);
// A double made an integer by truncation, saturated (NaN gives 0).
LONGLONG TruncToI64(double v);
inline INT SatInt(double v) {
  return v != v ? 0 : v >= 2147483647.0 ? 0x7FFFFFFF : v <= -2147483648.0 ? INT(0x80000000) : INT(v);
}
// Floor of a merge distance: two items never share a frame even at very low rates.
inline INT MergeDistance(DWORD rate) { return INT(rate * 0.0045) > 0 ? INT(rate * 0.0045) : 1; }

}  // namespace qk::loops
