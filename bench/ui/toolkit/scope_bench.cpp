// The scope display: blocks of stereo frames per second in each display, exact math against the
// fast approximations (style 0x0100), with persistence on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ui/toolkit/qkscope.h"

namespace {

void ScopeBlocks(benchmark::State& state) {
  const DWORD style = (DWORD)state.range(0);
  std::vector<BYTE> record((size_t)ScopeInst_GetSize());
  auto* scope = reinterpret_cast<tQKSCOPE*>(record.data());
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = u"QkScopeBenchHost";
  RegisterClassW(&wc);
  HWND host = CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr, wc.hInstance,
                              nullptr);
  ScopeInst_Init(scope, style, nullptr, host, 1);
  const RECT rect = {0, 0, 256, 256};
  ScopeInst_Move(scope, &rect);
  const float fade = 0.81f;
  ScopeInst_SetFade(scope, &fade);
  // 1024 stereo frames of two detuned sines, as one block of audio.
  std::vector<float> frames(2048);
  for (int i = 0; i < 1024; ++i) {
    frames[2 * i] = 0.8f * std::sin(i * 0.031f);
    frames[2 * i + 1] = 0.7f * std::sin(i * 0.029f + 0.5f);
  }
  const tQKSCOPEDATA block = {frames.data(), 1024, 0, 1, 2};
  for (auto _ : state) benchmark::DoNotOptimize(ScopeInst_SetPos(scope, &block));
  state.SetItemsProcessed(state.iterations());
  ScopeInst_Deinit(scope);
  DestroyWindow(host);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace

// Arguments: the style (X-Y, rotated, phase, polar), exact and fast.
BENCHMARK(ScopeBlocks)
    ->ArgName("style")
    ->Arg(0x0000)
    ->Arg(0x0100)
    ->Arg(0x0001)
    ->Arg(0x0101)
    ->Arg(0x0004)
    ->Arg(0x0104)
    ->Arg(0x0008)
    ->Arg(0x0108);
