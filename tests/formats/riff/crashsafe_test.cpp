// Every writer that changes an existing file, killed at each of its steps, leaves exactly the old
// file or exactly the new one (byte for byte), which libsndfile and ffprobe read with the old
// audio; what a killed writer left beside the file goes at the next write.
#include <signal.h>

#include <map>

#include "child.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkmetawrite.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/qkwavehdr.h"
#include "formats/riff/riffio.h"
#include "meta_fixture.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// The writers under test.
enum Op {
  kIxmlInPlace,     // RIFF: a shorter iXML over the old one
  kIxmlAppended,    // RIFF: a longer iXML after the audio, the old one turned filler
  kIxmlBeforeAudio, // Wave64: an iXML in front of the audio, which moves
  kDeleteRiff,      // RIFF: the bext chunk in front of the audio goes
  kDeleteW64,       // Wave64: the iXML chunk in front of the audio goes
  kFixTrashed,      // RIFF: sizes of an unfinished recording set
  kFixTrashedW64,   // Wave64: the same, with an iXML chunk in front of the audio
  kMetaCues,        // RIFF: cues, a region and a label appended after the audio
  kOps
};

Bytes CrashText(size_t n, char fill) {
  Bytes b;
  PutText(b, "<BWFXML><NOTE>");
  while (b.size() + 17 < n) b.push_back(uint8_t(fill));
  PutText(b, "</NOTE></BWFXML>");
  return b;
}

HRESULT RunOp(HANDLE h, Op op) {
  switch (op) {
    case kIxmlInPlace:
    case kIxmlAppended: {
      Bytes t = CrashText(op == kIxmlInPlace ? 300 : 900, 'n');
      DWORD added = 0;
      return bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, t.data(), DWORD(t.size()), &added);
    }
    case kIxmlBeforeAudio: {
      Bytes t = CrashText(900, 'n');
      LONGLONG added = 0;
      return bwfriff64_UpdateStreamChunk(BWF_CHUNK_IXML, h, t.data(), LONGLONG(t.size()), &added);
    }
    case kDeleteRiff: {
      DWORD removed = 0;
      return riff_DeleteChunk(h, QkRiffId("bext"), &removed, 0);
    }
    case kDeleteW64: {
      ULONGLONG removed = 0;
      return riff64_DeleteChunk(h, &QK_W64_IXML, &removed);
    }
    case kFixTrashed: return QkFixTrashedWav(h, static_cast<const WAVEFORMATEX*>(nullptr), 0x10000);
    case kFixTrashedW64: return QkFixTrashedW64(h, static_cast<const WAVEFORMATEX*>(nullptr), 0x10000);
    case kMetaCues: {
      IStream* s = meta_test::StreamOver(meta_test::StreamBytes(
          QKMETATYPE_CUES, {meta_test::CueItem(1, 100, -1, u"take"), meta_test::CueItem(2, 2000, 3000),
                            meta_test::CueItem(3, 5000000000ll, -1)}));
      const HRESULT hr = qk::meta::WriteStream(h, qk::meta::Form::Riff, QKFIO_META_CUES, s);
      s->Release();
      return hr;
    }
    default: return E_FAIL;
  }
}

bool IsRepairOp(Op op) { return op == kFixTrashed || op == kFixTrashedW64; }

int g_dieAt = -1;
int g_steps = 0;
BOOL CrashHook(int step) {
  ++g_steps;
  if (step == g_dieAt) _exit(99);
  return TRUE;
}

QK_TEST_CHILD(riff_write_killed) {
  // argv: path (system syntax), op, the step at which the process ends without a word
  if (argc < 3) return 2;
  const std::u16string path = qktest::Utf8ToUtf16(argv[0]);
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  g_dieAt = std::atoi(argv[2]);
  qk::riffio::SetWriteHook(CrashHook);
  qk::riffio::SetCopyBlock(4096);
  const HRESULT hr = RunOp(h, Op(std::atoi(argv[1])));
  CloseHandle(h);
  return SUCCEEDED(hr) ? 0 : 1;
}

class KilledWriters : public RiffTest {
 protected:
  void TearDown() override {
    qk::riffio::SetWriteHook(nullptr);
    qk::riffio::SetCopyBlock(0);
    RiffTest::TearDown();
  }
  // A 48 kHz 16-bit stereo file of noise, made by libsndfile.
  Bytes Sound(bool w64, bool bext) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = (w64 ? SF_FORMAT_W64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(Native("made").c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    if (bext) {
      SF_BROADCAST_INFO b{};
      std::strcpy(b.description, "to be removed");
      EXPECT_EQ(sf_command(f, SFC_SET_BROADCAST_INFO, &b, sizeof b), SF_TRUE);
    }
    std::vector<short> frames(2 * 6001);
    uint32_t x = 777;
    for (short& s : frames) s = short((x = x * 1103515245u + 12345u) >> 16);
    sf_write_short(f, frames.data(), sf_count_t(frames.size()));
    sf_close(f);
    return Read("made");
  }
  // Puts a chunk right after the file header and fixes the form's size.
  static Bytes WithFront(Bytes f, const Bytes& chunk) {
    const bool w64 = std::memcmp(f.data(), "riff", 4) == 0;
    f.insert(f.begin() + (w64 ? 40 : 12), chunk.begin(), chunk.end());
    if (w64)
      for (int i = 0; i < 8; ++i) f[16 + i] = uint8_t(uint64_t(f.size()) >> (8 * i));
    else
      for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(uint32_t(f.size() - 8) >> (8 * i));
    return f;
  }
  static Bytes W64Ixml(const Bytes& text) {
    Bytes c(reinterpret_cast<const uint8_t*>(&QK_W64_IXML), reinterpret_cast<const uint8_t*>(&QK_W64_IXML) + 16);
    Put64(c, 24 + text.size());
    c.insert(c.end(), text.begin(), text.end());
    c.resize((c.size() + 7) & ~size_t(7), 0);
    return c;
  }
  Bytes Original(Op op) {
    switch (op) {
      case kIxmlInPlace:
      case kIxmlAppended: return WithFront(Sound(false, false), Chunk("iXML", CrashText(400, 'o')));
      case kIxmlBeforeAudio: return Sound(true, false);
      case kDeleteRiff: return Sound(false, true);
      case kMetaCues: return Sound(false, false);
      case kDeleteW64: return WithFront(Sound(true, false), W64Ixml(CrashText(400, 'o')));
      case kFixTrashed: {
        // What a recorder leaves when it stops early: both sizes still 0.
        Bytes f = Sound(false, true);
        for (int i = 4; i < 8; ++i) f[size_t(i)] = 0;
        size_t data = 12;
        while (std::memcmp(&f[data], "data", 4) != 0) data += 8 + Get32(f, data + 4);
        for (size_t i = data + 4; i < data + 8; ++i) f[i] = 0;
        return f;
      }
      case kFixTrashedW64: {
        Bytes f = WithFront(Sound(true, false), W64Ixml(CrashText(400, 'o')));
        for (int i = 16; i < 24; ++i) f[size_t(i)] = 0;
        size_t data = 40;
        while (std::memcmp(&f[data], &QK_W64_DATA, 16) != 0) data += (Get64(f, data + 16) + 7) & ~uint64_t(7);
        for (size_t i = data + 16; i < data + 24; ++i) f[i] = 0;
        return f;
      }
      default: return {};
    }
  }
  // Runs the writer here, counting its steps: the file it makes.
  Bytes Finished(Op op, const Bytes& original, int* steps) {
    Write("finished", original);
    HANDLE h = Open("finished");
    g_steps = 0;
    g_dieAt = -1;
    qk::riffio::SetCopyBlock(4096);
    qk::riffio::SetWriteHook(CrashHook);
    EXPECT_EQ(RunOp(h, op), S_OK);
    qk::riffio::SetWriteHook(nullptr);
    Close(h);
    *steps = g_steps;
    return Read("finished");
  }
  // What ffprobe finds: the stream's sample count, or the error. Its answer depends on the bytes
  // alone (the names have no extension), so a content it has read before is not read again: the
  // killed writers leave one of two contents, and a run of the tool was most of the test's time.
  std::string Probe(const std::string& name) {
    Bytes content = Read(name);
    auto known = probed_.find(content);
    if (known != probed_.end()) return known->second;
    std::string out;
    Tool("ffprobe -v error -count_packets -show_entries stream=duration_ts,channels,sample_rate -of csv=p=0 '" +
             name + "'",
         &out);
    probed_.emplace(std::move(content), out);
    return out;
  }
  std::map<Bytes, std::string> probed_;
  bool Leftovers(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(name + ".~qk", 0) == 0) return true;
    return false;
  }
};

TEST_F(KilledWriters, LeaveTheOldFileOrTheNewOne) {
  const bool ffprobe = HaveTool("ffprobe");
  for (int o = 0; o < kOps; ++o) {
    const Op op = Op(o);
    SCOPED_TRACE("op " + std::to_string(o));
    const Bytes original = Original(op);
    ASSERT_FALSE(original.empty());
    int steps = 0;
    const Bytes finished = Finished(op, original, &steps);
    ASSERT_NE(finished, original);
    ASSERT_GE(steps, 3);
    Write("old", original);
    const SoundFile sound = ReadSound(Native(IsRepairOp(op) ? "finished" : "old"));
    ASSERT_TRUE(sound.opened);
    ASSERT_GT(sound.info.frames, 6000);
    const std::string probed = ffprobe ? Probe(IsRepairOp(op) ? "finished" : "old") : "";
    if (ffprobe) {
      EXPECT_EQ(Probe("finished"), probed);
    }

    // One child per step, all at once: each ends at its step, the last one finishes. The children
    // are copies of this process (the test starts no thread).
    std::vector<int> children;
    for (int step = 0; step <= steps; ++step) {
      const std::string name = "k" + std::to_string(step);
      Write(name, original);
      children.push_back(QkForkChild("riff_write_killed", {qktest::Utf16ToUtf8(Path(name)),
                                                           std::to_string(o), std::to_string(step)}));
    }
    int killed = 0;
    for (int step = 0; step <= steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string name = "k" + std::to_string(step);
      const int rc = QkWaitChild(children[size_t(step)]);
      EXPECT_EQ(rc, step < steps ? 99 : 0);
      killed += rc == 99;
      const Bytes now = Read(name);
      EXPECT_TRUE(now == original || now == finished);
      // The unfinished recording itself reads as libsndfile takes such files; the other files
      // read with the same audio throughout.
      if (!IsRepairOp(op) || now == finished) {
        const SoundFile read = ReadSound(Native(name));
        ASSERT_TRUE(read.opened);
        EXPECT_EQ(read.info.frames, sound.info.frames);
        EXPECT_TRUE(read.samples == sound.samples);
        if (ffprobe && step % 4 == 0) {
          EXPECT_EQ(Probe(name), probed);
        }
      }
      // The next write removes what a killed one left.
      if (rc == 99 && step == steps / 2) {
        EXPECT_TRUE(Leftovers(name));
        HANDLE h = Open(name);
        EXPECT_EQ(RunOp(h, op), S_OK);
        Close(h);
        EXPECT_TRUE(Read(name) == finished);
        EXPECT_FALSE(Leftovers(name));
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(killed, steps);
  }
}

// A write that fails at any step leaves the file as it was, and the handle usable.
TEST_F(KilledWriters, FailedStepsLeaveTheFileAsItWas) {
  static int failAt;
  for (int o = 0; o < kOps; ++o) {
    const Op op = Op(o);
    SCOPED_TRACE("op " + std::to_string(o));
    const Bytes original = Original(op);
    int steps = 0;
    const Bytes finished = Finished(op, original, &steps);
    for (failAt = 0; failAt < steps; ++failAt) {
      SCOPED_TRACE("step " + std::to_string(failAt));
      Write("f", original);
      HANDLE h = Open("f");
      qk::riffio::SetWriteHook([](int step) { return step == failAt ? FALSE : TRUE; });
      EXPECT_EQ(RunOp(h, op), QK_E_FILEWRITE);
      qk::riffio::SetWriteHook(nullptr);
      EXPECT_TRUE(Read("f") == original);
      EXPECT_FALSE(Leftovers("f"));
      // The same handle then makes the change.
      EXPECT_EQ(RunOp(h, op), S_OK);
      Close(h);
      EXPECT_TRUE(Read("f") == finished);
    }
  }
}

// A file that cannot be replaced whole (opened for reading only) is refused, not changed.
TEST_F(KilledWriters, ReadOnlyHandlesAreRefused) {
  const Bytes original = Original(kIxmlAppended);
  Write("r", original);
  HANDLE h = Open("r", GENERIC_READ);
  EXPECT_EQ(RunOp(h, kIxmlAppended), QK_E_FILEWRITE);
  Close(h);
  EXPECT_TRUE(Read("r") == original);
}

}  // namespace
