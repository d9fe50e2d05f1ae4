// Text services against the C library's peers on the same input: printf (snprintf), code-page
// conversion (iconv), and the collating comparison.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <string>

#include "platform/qkwin.h"

namespace {

// Times formatting, code-page conversion and text comparison calls, the first two beside C library
// calls on the same input. Inputs are built before the timed loop and output buffers are reused,
// so an iteration is one conversion or comparison, and DoNotOptimize keeps its result from being
// discarded. The sample builders repeat a mixed phrase, so the converters meet ASCII runs and
// non-ASCII characters in turn.
void BM_Printf_Ours(benchmark::State& state) {
  char16_t buf[256];
  for (auto _ : state) {
    int n = _snwprintf(buf, 256, u"%s: %d items, %.3f dB, 0x%08X", u"Track", 1234, -12.345, 0xBEEFu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Printf_Ours);

void BM_Printf_CLibrary(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    int n = std::snprintf(buf, 256, "%s: %d items, %.3f dB, 0x%08X", "Track", 1234, -12.345, 0xBEEFu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Printf_CLibrary);

// Whole phrases of 45 bytes are appended until 4096 is reached, so 92 of them give 4140 bytes and
// no multi-byte sequence is cut at the end. The literal is split before "e" because that letter
// would otherwise extend the hex escape.
std::string SampleUtf8() {
  std::string s;
  while (s.size() < 4096) s += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, \xE6\x97\xA5\xE6\x9C\xAC, plain ASCII text. ";
  return s;
}

void BM_Utf8ToUtf16_Ours(benchmark::State& state) {
  std::string in = SampleUtf8();
  // One unit per input byte is enough room: UTF-8 spends one to three bytes on one unit and four
  // bytes on a pair.
  std::u16string out(in.size(), u'\0');
  for (auto _ : state) {
    int n = MultiByteToWideChar(CP_UTF8, 0, in.data(), (int)in.size(), out.data(), (int)out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Utf8ToUtf16_Ours);

// Takes the input by value because iconv wants a non-const pointer to it.
void IconvRun(benchmark::State& state, const char* to, const char* from, std::string in) {
  iconv_t cd = iconv_open(to, from);
  // Two bytes per input byte hold the UTF-16 result, as none of the inputs yields more than one
  // unit per byte; 16 bytes are spare.
  std::string out(in.size() * 2 + 16, '\0');
  for (auto _ : state) {
    // iconv moves the pointers and lowers the counts as it goes, so they are set afresh for each
    // pass.
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    // A call without buffers puts the descriptor back into its initial state, so no pass inherits
    // anything from the one before.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(r);
  }
  iconv_close(cd);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) { IconvRun(state, "UTF-16LE", "UTF-8", SampleUtf8()); }
BENCHMARK(BM_Utf8ToUtf16_Iconv);

// The phrase is 40 bytes long, so 103 copies give 4120 bytes. Byte 0x80 is the euro sign in
// CP1252, U+20AC, which widening the byte alone would not produce.
std::string SampleAnsi() {
  std::string s;
  while (s.size() < 4096) s += "Gr\xFC\xDF" "e aus K\xF6ln \x80 100, plain ASCII text. ";
  return s;
}

// Does the same job as the CP1252 run below only while CP_ACP stands for that code page.
void BM_AnsiToUtf16_Ours(benchmark::State& state) {
  std::string in = SampleAnsi();
  std::u16string out(in.size(), u'\0');
  for (auto _ : state) {
    int n = MultiByteToWideChar(CP_ACP, 0, in.data(), (int)in.size(), out.data(), (int)out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_AnsiToUtf16_Ours);

void BM_AnsiToUtf16_Iconv(benchmark::State& state) { IconvRun(state, "UTF-16LE", "CP1252", SampleAnsi()); }
BENCHMARK(BM_AnsiToUtf16_Iconv);

void BM_Utf16ToAnsi_Ours(benchmark::State& state) {
  std::string ansi = SampleAnsi();
  std::u16string in(ansi.size(), u'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), (int)ansi.size(), in.data(), (int)in.size());
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    int n = WideCharToMultiByte(CP_ACP, 0, in.data(), (int)in.size(), out.data(), (int)out.size(), nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  // Counts UTF-16 units, whose number was set equal to that of the ANSI bytes.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Utf16ToAnsi_Ours);

// Each 15-byte phrase mixes three double-byte characters with single bytes and yields 12 units, so
// the output buffer is larger than the result.
void BM_Dbcs932ToUtf16_Ours(benchmark::State& state) {
  std::string in;
  while (in.size() < 4096) in += "\x93\xFA\x96\x7B\x8C\xEA text \xB6\xC5 ";
  std::u16string out(in.size(), u'\0');
  for (auto _ : state) {
    int n = MultiByteToWideChar(932, 0, in.data(), (int)in.size(), out.data(), (int)out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Dbcs932ToUtf16_Ours);

void BM_Dbcs932ToUtf16_Iconv(benchmark::State& state) {
  std::string in;
  while (in.size() < 4096) in += "\x93\xFA\x96\x7B\x8C\xEA text \xB6\xC5 ";
  IconvRun(state, "UTF-16LE", "CP932", in);
}
BENCHMARK(BM_Dbcs932ToUtf16_Iconv);

void BM_lstrcmpiW(benchmark::State& state) {
  for (auto _ : state) {
    // The strings agree without case for 19 characters and then one ends, so the comparison has to
    // go through the whole shorter string.
    int r = lstrcmpiW(u"SMPTE.Label.NonDrop.Full", u"smpte.label.nondrop");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_lstrcmpiW);

void BM_wcsicmp(benchmark::State& state) {
  for (auto _ : state) {
    int r = _wcsicmp(u"SMPTE.Label.NonDrop.Full", u"smpte.label.nondrop");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_wcsicmp);

void BM_GetNumberFormatW(benchmark::State& state) {
  char16_t buf[64];
  for (auto _ : state) {
    int n = GetNumberFormatW(1033, 0, u"-1234567.891", nullptr, buf, 64);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GetNumberFormatW);

}  // namespace
