// The music object of the class table and its event buffers: creation as the mixer and its record
// ports make them, packed events read back field by field, a full buffer, reading, bad arguments.
#include <cstring>

#include "platform/com/com_helpers.h"

using namespace qktest;

namespace {

// Checks a DirectMusic event buffer through its COM interface: the bytes that packing writes, the
// events that reading gives back, and the errors for bad input. The fixture creates the music
// object, and Make asks it for a buffer that the test then owns and releases. Events lie back to
// back as a 20-byte header, the data, and padding to a multiple of 8. GetNextEvent walks them with
// a read position kept in the buffer, which ResetReadPtr moves back to the first event.
class MusicBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.hr));
    ASSERT_EQ(CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                               qk_iid<IDirectMusic>(), reinterpret_cast<void**>(&music_)),
              S_OK);
    ASSERT_EQ(music_->SetDirectSound(nullptr, nullptr), S_OK);
  }
  // Runs even when SetUp stopped early, so music_ may still be null. A count of 0 shows that the
  // test left no reference to the music object behind; com_ is a member and is destroyed after
  // this.
  void TearDown() override {
    if (music_) {
      EXPECT_EQ(music_->Release(), 0u);
    }
  }
  // The caller owns the returned buffer. ASSERT_EQ cannot be used in a function that returns a
  // value, so a failed creation is recorded here and the caller checks for null.
  IDirectMusicBuffer* Make(DWORD size, const GUID& format = KSDATAFORMAT_SUBTYPE_DIRECTMUSIC) {
    DMUS_BUFFERDESC desc{sizeof desc, 0, format, size};
    IDirectMusicBuffer* b = nullptr;
    EXPECT_EQ(music_->CreateMusicBuffer(&desc, &b, nullptr), S_OK);
    return b;
  }

  ComScope com_;
  IDirectMusic* music_ = nullptr;
};

// Copies the bytes out instead of casting the pointer, so a field can be read whatever the
// alignment of its address.
template <class T>
T At(const BYTE* p, size_t offset) {
  T v;
  memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

TEST_F(MusicBuffers, PackedEventsReadBackFieldByField) {
  IDirectMusicBuffer* b = Make(16384);
  ASSERT_NE(b, nullptr);
  DWORD n = 0;
  ASSERT_EQ(b->GetMaxBytes(&n), S_OK);
  EXPECT_EQ(n, 16384u);
  GUID format{};
  ASSERT_EQ(b->GetBufferFormat(&format), S_OK);
  EXPECT_EQ(format, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
  ASSERT_EQ(b->SetStartTime(10000000), S_OK);
  const BYTE sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  // The message is packed with the status in the low byte: 0x00403C90 becomes 90 3C 40. The status
  // decides the length, so 0xC1 stores two bytes and 0xF8 one.
  ASSERT_EQ(b->PackStructured(10000000, 0, 0x00403C90), S_OK);
  ASSERT_EQ(b->PackStructured(10050000, 1, 0x000005C1), S_OK);
  ASSERT_EQ(b->PackUnstructured(10070000, 2, sizeof sysex, const_cast<BYTE*>(sysex)), S_OK);
  // This event is earlier than the start time, so its stored delta is negative: 9990000 - 10000000
  // = -10000.
  ASSERT_EQ(b->PackStructured(9990000, 0, 0x000000F8), S_OK);
  struct Want {
    size_t offset;
    DWORD cb, group;
    LONGLONG delta;
    DWORD flags;
    std::vector<BYTE> data;
  };
  // Each offset is the previous one plus 20 header bytes and the data, rounded up to 8: 23 gives
  // 24, 22 gives 24, 26 gives 32 and 21 gives 24. The starts are therefore 0, 24, 48 and 80, and
  // the end is 104.
  const Want want[] = {
      {0, 3, 0, 0, DMUS_EVENT_STRUCTURED, {0x90, 0x3C, 0x40}},
      {24, 2, 1, 50000, DMUS_EVENT_STRUCTURED, {0xC1, 0x05}},
      {48, 6, 2, 70000, 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
      {80, 1, 0, -10000, DMUS_EVENT_STRUCTURED, {0xF8}},
  };
  ASSERT_EQ(b->GetUsedBytes(&n), S_OK);
  EXPECT_EQ(n, 104u);
  BYTE* raw = nullptr;
  ASSERT_EQ(b->GetRawBufferPtr(&raw), S_OK);
  for (const Want& w : want) {
    EXPECT_EQ(At<DWORD>(raw, w.offset), w.cb) << w.offset;
    EXPECT_EQ(At<DWORD>(raw, w.offset + 4), w.group) << w.offset;
    EXPECT_EQ(At<LONGLONG>(raw, w.offset + 8), w.delta) << w.offset;
    EXPECT_EQ(At<DWORD>(raw, w.offset + 16), w.flags) << w.offset;
    EXPECT_EQ(std::vector<BYTE>(raw + w.offset + 20, raw + w.offset + 20 + w.cb), w.data) << w.offset;
  }
  // Read through the buffer's own calls.
  for (const Want& w : want) {
    REFERENCE_TIME rt = 0;
    DWORD group = 99, length = 0;
    BYTE* data = nullptr;
    // Events come back in the order they were packed, not by time: the one with delta -10000 is
    // read last.
    ASSERT_EQ(b->GetNextEvent(&rt, &group, &length, &data), S_OK);
    EXPECT_EQ(rt, 10000000 + w.delta);
    EXPECT_EQ(group, w.group);
    EXPECT_EQ(length, w.cb);
    // The data pointer leads into the buffer itself, just past the event's header.
    EXPECT_EQ(data, raw + w.offset + 20);
  }
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), S_FALSE);
  REFERENCE_TIME total = 0;
  ASSERT_EQ(b->TotalTime(&total), S_OK);
  // The span runs from the earliest to the latest event, wherever they lie in the buffer: 70000 -
  // (-10000) = 80000.
  EXPECT_EQ(total, 80000);
  ASSERT_EQ(b->ResetReadPtr(), S_OK);
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), S_OK);
  // Flush empties it; the start time stays.
  ASSERT_EQ(b->Flush(), S_OK);
  ASSERT_EQ(b->GetUsedBytes(&n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), S_FALSE);
  REFERENCE_TIME start = 0;
  ASSERT_EQ(b->GetStartTime(&start), S_OK);
  EXPECT_EQ(start, 10000000);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(MusicBuffers, AFullBufferRefusesTheEventThatDoesNotFit) {
  IDirectMusicBuffer* b = Make(100);
  ASSERT_NE(b, nullptr);
  // Three data bytes take 24 bytes with header and padding, so four events fill 96 of the 100.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b->PackStructured(i, 0, 0x403C90), S_OK);
  BYTE data[8] = {0xF0, 1, 2, 3, 4, 5, 6, 0xF7};
  EXPECT_EQ(b->PackUnstructured(5, 0, 8, data), E_OUTOFMEMORY);  // 32 bytes, 4 left
  EXPECT_EQ(b->PackStructured(5, 0, 0x403C90), E_OUTOFMEMORY);
  DWORD n = 0;
  ASSERT_EQ(b->GetUsedBytes(&n), S_OK);
  EXPECT_EQ(n, 96u);
  // Bytes set by the client are read only as whole events.
  EXPECT_EQ(b->SetUsedBytes(101), DMUS_E_BUFFER_FULL);
  BYTE* raw = nullptr;
  ASSERT_EQ(b->GetRawBufferPtr(&raw), S_OK);
  // Overwrites the length of the second event. Adding the 20-byte header to 0xFFFFFFF0 wraps to 4
  // in 32 bits, so a bounds check done on such a sum would let the event through.
  DWORD huge = 0xFFFFFFF0u;
  memcpy(raw + 24, &huge, 4);
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), E_FAIL);
  // 30 bytes hold the first event of 24 and 6 bytes of the next, too few for a header.
  ASSERT_EQ(b->SetUsedBytes(30), S_OK);
  ASSERT_EQ(b->ResetReadPtr(), S_OK);
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(b->GetNextEvent(nullptr, nullptr, nullptr, nullptr), E_FAIL);
  REFERENCE_TIME total = -1;
  EXPECT_EQ(b->TotalTime(&total), S_OK);
  // The cut-off event does not make TotalTime fail; the one whole event left spans no time. The -1
  // set before shows that the result is written.
  EXPECT_EQ(total, 0);
  // Bad arguments.
  EXPECT_EQ(b->PackStructured(0, 0, 0x40), E_INVALIDARG);    // a data byte
  EXPECT_EQ(b->PackStructured(0, 0, 0xF0), E_INVALIDARG);    // no short message
  EXPECT_EQ(b->PackUnstructured(0, 0, 0, data), E_INVALIDARG);
  EXPECT_EQ(b->PackUnstructured(0, 0, 4, nullptr), E_POINTER);
  EXPECT_EQ(b->GetUsedBytes(nullptr), E_POINTER);
  EXPECT_EQ(b->TotalTime(nullptr), E_POINTER);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(MusicBuffers, DescriptionsAreChecked) {
  IDirectMusicBuffer* b = Make(64, GUID{});  // GUID_NULL: the default format
  ASSERT_NE(b, nullptr);
  b->Release();
  struct Case {
    DMUS_BUFFERDESC desc;
    HRESULT hr;
  };
  // The right size of the description is 28: two DWORDs, a 16-byte GUID and one more DWORD. The
  // last case asks for 23 bytes, one less than the smallest event takes (20 + 1, rounded up to
  // 24).
  const Case cases[] = {
      {{20, 0, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 64}, E_INVALIDARG},
      {{28, 0, IID_IUnknown, 64}, E_INVALIDARG},
      {{28, 0, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 0}, E_INVALIDARG},
      {{28, 0, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 23}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    DMUS_BUFFERDESC d = c.desc;
    // A non-null start value proves that a failed creation clears the output pointer.
    b = reinterpret_cast<IDirectMusicBuffer*>(1);
    EXPECT_EQ(music_->CreateMusicBuffer(&d, &b, nullptr), c.hr) << d.dwSize << " " << d.cbBuffer;
    EXPECT_EQ(b, nullptr);
  }
  DMUS_BUFFERDESC d{sizeof d, 0, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 64};
  EXPECT_EQ(music_->CreateMusicBuffer(nullptr, &b, nullptr), E_POINTER);
  EXPECT_EQ(music_->CreateMusicBuffer(&d, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(music_->CreateMusicBuffer(&d, &b, music_), CLASS_E_NOAGGREGATION);
  // No ports or clocks here.
  EXPECT_EQ(music_->CreatePort(CLSID_NULL, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(music_->GetDefaultPort(nullptr), E_NOTIMPL);
  EXPECT_EQ(music_->Activate(TRUE), S_OK);
  IDirectMusicBuffer* wrong = nullptr;
  EXPECT_EQ(music_->QueryInterface(qk_iid<IDirectMusicBuffer>(), reinterpret_cast<void**>(&wrong)), E_NOINTERFACE);
}
