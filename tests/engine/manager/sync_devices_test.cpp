// The sync objects' devices named in settings records: found by name in the transport's MIDI
// class registry when the record carries no device.
#include "engine/transport/qkmtcout.h"
#include "engine/transport/qksmptein.h"
#include "base/qkmetric.h"
#include "manager_fixture.h"

namespace {

// Brings up a transport with one MIDI output and one MIDI input, whose names the settings records
// below refer to. The ports are configured before Transport_Init runs.
class SyncDevicesTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    Configure("[waveout.0]\nname=Out A\nbackend=null\n[midiout.0]\nname=Sync Out\nbackend=log:" + Path("mtc.mid") +
              "\n[midiin.0]\nname=Sync In\nbackend=loopback:0\n");
    // Audio, with the MME MIDI class.
    ASSERT_EQ(Transport_Init(nullptr, 0, 0x30000000u, 0x2 | 0x2000, nullptr, nullptr), S_OK);
  }
};

TEST_F(SyncDevicesTest, OutputAndInputFoundByName) {
  // Zeroing the record also ends the name, since the copy brings no terminator with it.
  MTCOutputSettings out{};
  const std::u16string name = u"Sync Out";
  std::copy(name.begin(), name.end(), out.name);
  out.format = 1;
  out.freeRun = 1;
  out.timerPeriod = 4;
  out.timerResolution = 2;
  ASSERT_EQ(Transport_SetMetric(32, &out), S_OK);
  EXPECT_EQ(Transport_CanGenerateSync(1), S_OK);
  EXPECT_EQ(Transport_GenerateSync(1, 1), S_OK);
  EXPECT_EQ(Transport_GenerateSync(0, 1), S_OK);
  const std::u16string missing = u"No Such Port";
  // Clearing the whole array first keeps any tail of the former name out of the new one.
  std::fill(std::begin(out.name), std::end(out.name), 0);
  std::copy(missing.begin(), missing.end(), out.name);
  // An unknown name is no error here; it shows only when the transport is asked whether it can
  // generate.
  ASSERT_EQ(Transport_SetMetric(32, &out), S_OK);
  EXPECT_EQ(Transport_CanGenerateSync(1), (HRESULT)0x0004E005);

  SMPTEInputSettings in{};
  const std::u16string inName = u"Sync In";
  std::copy(inName.begin(), inName.end(), in.name);
  in.format = 3;
  ASSERT_EQ(Transport_SetMetric(16, &in), S_OK);
  // The device comes back with a reference, which is released at the end of the test.
  SMPTEInputSettings back{};
  ASSERT_EQ(Transport_GetMetric(16, &back), S_OK);
  ASSERT_NE(back.device, nullptr);
  EXPECT_EQ(std::u16string(back.name), inName);
  EXPECT_EQ(back.format, 3u);
  // The record passed in left this field zero, yet one second is read back.
  EXPECT_EQ(back.lockAhead.seconds, 1u);
  back.device->Release();
}

// The output's settings values written and read back, the device by its name.
TEST_F(SyncDevicesTest, OutputSettingsValuesRoundTrip) {
  IQKTransport* t = nullptr;
  ASSERT_EQ(Transport_QueryInternalInterface(IID_IQKTransport, reinterpret_cast<void**>(&t)), S_OK);
  IUnknown* registry = nullptr;
  // The registry is handed to LoadMTCSettings, which looks up the stored device name in it.
  ASSERT_EQ(t->QueryInternalInterface(IID_IMIDIClasses, reinterpret_cast<void**>(&registry)), S_OK);
  HQKMETRIC settings = nullptr;
  ASSERT_EQ(QkMetric_Open(&settings, u"Sync Test", 0x10000, u"Kernel"), S_OK);
  {
    // The inner scope destroys the three outputs before the settings are closed and the registry
    // and transport are released.
    CMTCOutput a(t);
    MTCOutputSettings s{};
    const std::u16string name = u"Sync Out";
    std::copy(name.begin(), name.end(), s.name);
    s.format = 3;
    // The fields differ from zero, so an offset that was not stored cannot pass for one that was.
    s.offset = _smpteval{3, 1, 2, 3, 4, 0};
    s.sendFullFrames = 1;
    s.fullFrameOnLocate = 1;
    s.timerPeriod = 5;
    s.timerResolution = 3;
    ASSERT_EQ(a.WriteSettings(&s), S_OK);
    ASSERT_EQ(a.SaveMTCSettings(settings), S_OK);
    CMTCOutput b(t);
    // A new output has no device, so the later success can only come from the load.
    EXPECT_FALSE(b.CanGenerate());
    ASSERT_EQ(b.LoadMTCSettings(registry, settings), S_OK);
    EXPECT_TRUE(b.CanGenerate());
    EXPECT_EQ(b.Format(), 3u);
    EXPECT_EQ(b.Offset(), a.Offset());
    // Without the device the stored name finds nothing and nothing is taken.
    CMTCOutput c(t);
    // Loading answers S_OK even without a registry, so only CanGenerate tells that no device was
    // taken.
    ASSERT_EQ(c.LoadMTCSettings(nullptr, settings), S_OK);
    EXPECT_FALSE(c.CanGenerate());
  }
  QkMetric_Close(settings);
  registry->Release();
  t->Release();
}

}  // namespace
