#include "engine/mixer/qkmixerloop.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {
// The client's functions. The flag and pointers are atomics: callers on the device and worker
// threads read them with no lock. A caller counts itself in before it reads the flag again, and
// the installer clears the flag before it reads the count (both sequentially consistent), so the
// installer either sees the caller or the caller sees the cleared flag.
std::atomic<int> g_custom{0};
std::atomic<LoopBoundProc> g_bound{nullptr};
std::atomic<LoopAdjustProc> g_adjust{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<LONG> g_inUse{0};
std::mutex g_installing;  // one installer at a time

typedef __int128 Wide;
constexpr Wide kMax = INT64_MAX;

// The wrap on one form's start and length.
LONG Wrap(LONGLONG S, LONGLONG L, DWORD enabled, LONGLONG A, LONGLONG& P, int reverse) {
  if (!enabled) return 1;
  Wide end = static_cast<Wide>(S) + L;
  if (reverse ? A < S : A > end) return 1;
  if (L <= 0 || end > kMax) return 1;  // no length, or an end no position can reach
  if (!reverse) {
    if (P < end) return 1;
    P = static_cast<LONGLONG>(S + (static_cast<Wide>(P) - S) % L);
  } else {
    if (P > S) return 1;
    P = static_cast<LONGLONG>(end + (static_cast<Wide>(P) - end) % L);
  }
  return 0;
}

LONG Bound(LONGLONG S, LONGLONG L, DWORD enabled, LONGLONG A, LONGLONG P, LONGLONG& C, int reverse) {
  if (!enabled) return 1;
  Wide end = static_cast<Wide>(S) + L;
  if (reverse ? A < S : A > end) return 1;
  if (L <= 0) return 1;
  if (P < S || P > end) return 1;
  Wide limit = reverse ? static_cast<Wide>(P) - S : end - P;
  if (C <= limit) return 1;
  C = static_cast<LONGLONG>(limit);
  return 0;
}

// The client bracket: true when a client function ran (its result in *result).
template <class Call>
bool ClientCall(Call call, LONG* result) {
  if (g_custom.load(std::memory_order_acquire) == 0) return false;
  g_inUse.fetch_add(1, std::memory_order_seq_cst);
  bool called = false;
  if (g_custom.load(std::memory_order_seq_cst) != 0) called = call(result);
  g_inUse.fetch_sub(1, std::memory_order_release);
  return called;
}
}  // namespace

LONG QKMixer_SetLoopFunctions(LoopBoundProc bound, LoopAdjustProc adjust, void* context) {
  std::lock_guard<std::mutex> hold(g_installing);
  // New callers stay on the built-in rules from here; wait for those inside a client function.
  g_custom.store(0, std::memory_order_seq_cst);
  while (g_inUse.load(std::memory_order_seq_cst) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_adjust.store(adjust, std::memory_order_relaxed);
  g_context.store(context, std::memory_order_relaxed);
  g_bound.store(bound, std::memory_order_relaxed);
  bool any = bound != nullptr || adjust != nullptr || context != nullptr;
  g_custom.store(any ? 1 : 0, std::memory_order_seq_cst);
  return 0;
}

int QKMixer_UsesCustomLoopFunctions() { return g_custom.load(std::memory_order_acquire); }

LONG QKMixer_ctAdjustforLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG& position, int reverse) {
  return Wrap(loop.llStartFrames, loop.llLengthFrames, loop.bEnabled, anchor, position, reverse);
}

LONG QKMixer_ntAdjustforLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG& position, int reverse) {
  return Wrap(loop.rtStart, loop.rtLength, loop.bEnabled, anchor, position, reverse);
}

LONG QKMixer_ntBoundbyLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG position, LONGLONG& count, int reverse) {
  return Bound(loop.rtStart, loop.rtLength, loop.bEnabled, anchor, position, count, reverse);
}

LONG QKMixer_AdjustforLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG& position, int reverse) {
  LONG result = 1;
  bool called = ClientCall(
      [&](LONG* r) {
        LoopAdjustProc f = g_adjust.load(std::memory_order_relaxed);
        if (f == nullptr) return false;
        *r = f(g_context.load(std::memory_order_relaxed), loop, anchor, position, reverse);
        return true;
      },
      &result);
  return called ? result : QKMixer_ctAdjustforLoop(loop, anchor, position, reverse);
}

LONG QKMixer_BoundbyLoop(_tag_looppoint& loop, LONGLONG anchor, LONGLONG position, LONGLONG& count, int reverse) {
  LONG result = 1;
  bool called = ClientCall(
      [&](LONG* r) {
        LoopBoundProc f = g_bound.load(std::memory_order_relaxed);
        if (f == nullptr) return false;
        *r = f(g_context.load(std::memory_order_relaxed), loop, anchor, position, count, reverse);
        return true;
      },
      &result);
  return called ? result : Bound(loop.llStartFrames, loop.llLengthFrames, loop.bEnabled, anchor, position, count,
                                 reverse);
}
