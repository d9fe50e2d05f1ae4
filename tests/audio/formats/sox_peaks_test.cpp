// Peaks and reversal against sox: the peak of a synthesised file equals the largest amplitude that
// sox's statistics report, and reversal gives sox's reversed payload.
#include <cmath>
#include <cstdlib>

#include "audio/formats/qkpeaks.h"
#include "sox_support.h"

namespace {

using qktest::Wav;

class SoxPeaks : public qktest::SoxFixture {
 protected:
  // One amplitude line of "sox <file> -n stat" ("Maximum amplitude:  0.500031").
  double StatValue(const std::string& stat, const std::string& name) {
    // The number starts just after the colon, name.size() + 1 past the match, and strtod skips the
    // spaces that pad it.
    const size_t at = stat.find(name + ":");
    EXPECT_NE(at, std::string::npos) << stat;
    return at == std::string::npos ? NAN : std::strtod(stat.c_str() + at + name.size() + 1, nullptr);
  }
};

}  // namespace

TEST_F(SoxPeaks, PeakEqualsTheLargestAmplitudeOfStat) {
  const struct {
    const char* format;
    QKSAMPLETYPE type;
  } cases[] = {
      {"-c 2 -b 16", QKSAMPLETYPE_S16},
      {"-c 1 -b 24", QKSAMPLETYPE_S24},
      {"-c 2 -b 8 -e unsigned-integer", QKSAMPLETYPE_U8},
      {"-c 3 -b 32 -e floating-point", QKSAMPLETYPE_F32},
      {"-c 2 -b 32 -e signed-integer", QKSAMPLETYPE_S32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // 0.25 s at 44100 Hz is 11025 frames, and 441 Hz gives a period of exactly 100 frames; vol 0.5
    // puts the peak near 0.5, well below clipping.
    RunSox(std::string("-n -r 44100 ") + c.format + " in.wav synth 0.25 sine 441 vol 0.5");
    const Wav in = Load("in.wav");
    ASSERT_EQ(in.Type(), c.type);
    const WAVEFORMATEXTENSIBLE f = in.Record();
    const DWORD frames = DWORD(in.data.size() / f.Format.nBlockAlign);
    // FindPeaks is passed no array length, so the vector needs an element for each channel of the
    // format.
    std::vector<tQKAUDIO_FINDPEAK> peaks(f.Format.nChannels);
    ASSERT_EQ(QkAudio_FindPeaks(&f.Format, 3, in.data.data(), frames, peaks.data()), S_OK);
    float peak = 0;
    for (const tQKAUDIO_FINDPEAK& p : peaks) {
      EXPECT_EQ(p.clipped, 0);
      EXPECT_GE(p.position, 0);
      // sox gives one figure for the whole file, so the channels' peaks are merged before
      // comparing.
      peak = std::max(peak, p.peak);
    }
    const std::string stat = SoxOutput("in.wav -n stat");
    // The minimum is negative; with its sign turned, a trough of -0.5 counts as an amplitude of
    // 0.5.
    const double largest =
        std::max(StatValue(stat, "Maximum amplitude"), -StatValue(stat, "Minimum amplitude"));
    // Without this bound a silent file would pass, since both sides would be 0.
    EXPECT_GT(peak, 0.49f);
    EXPECT_NEAR(peak, largest, 5.01e-7);  // stat prints six decimals
  }
}

TEST_F(SoxPeaks, ReverseGivesTheReversedPayload) {
  const struct {
    const char* in;
    const char* out;  // the format of sox's reversed file
  } cases[] = {
      {"-c 2 -b 16", "-b 16"},
      {"-c 3 -b 24", "-b 24"},
      {"-c 2 -b 16", "-e floating-point -b 32"},  // reversed and converted
      {"-c 1 -b 32 -e floating-point", "-e floating-point -b 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    RunSox(std::string("-n -r 22050 ") + c.in + " in.wav synth 0.3 sine 300 sine 500 vol 0.5");
    // -D turns off dither, whose random low bits would spoil the comparison of bytes.
    RunSox(std::string("-D in.wav ") + c.out + " out.wav reverse");
    const Wav in = Load("in.wav"), out = Load("out.wav");
    const WAVEFORMATEXTENSIBLE sf = in.Record(), df = out.Record();
    const DWORD frames = DWORD(in.data.size() / sf.Format.nBlockAlign);
    // Checked before the call: the buffer below takes its size from sox's payload, while the
    // reversal produces frames times the destination's block align.
    ASSERT_EQ(out.data.size(), size_t(frames) * df.Format.nBlockAlign);
    std::vector<uint8_t> ours;
    // Equal types have equal frame sizes, so one buffer can be source and destination. Otherwise
    // the sizes differ, as 4 bytes becoming 8 for stereo 16-bit to float, and a second buffer is
    // needed.
    if (in.Type() == out.Type()) {
      ours = in.data;  // in place
      ASSERT_EQ(QkAudio_Reverse(&df.Format, ours.data(), &sf.Format, ours.data(), frames, 1.0f), S_OK);
    } else {
      ours.assign(out.data.size(), 0);
      ASSERT_EQ(QkAudio_Reverse(&df.Format, ours.data(), &sf.Format, in.data.data(), frames, 1.0f), S_OK);
    }
    EXPECT_TRUE(ours == out.data);
  }
}
