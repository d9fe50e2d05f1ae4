// The wave class's "Audio Hardware" settings and the driver property pages, run in the headless
// dialog manager with injected input.
#include <string>

#include "devices_fixture.h"
#include "engine/devices/qkwavesettings.h"
#include "platform/ui/uitest.h"

namespace {
using namespace devtest;

// A page site that counts its status changes.
struct CountingSite : IPropertyPageSite {
  // The site lives on the test's stack, so the count starts at 1 for the test itself and reaching
  // 0 deletes nothing. A count back at 1 at the end shows that the page let go of its references.
  ULONG refs = 1;
  int dirty = 0, other = 0;
  // The comma expression clears the caller's pointer first and then yields the error code.
  STDMETHODIMP QueryInterface(REFIID, void** out) override { return *out = nullptr, E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  // The flags are compared whole, so a dirty flag combined with another one counts as other.
  STDMETHODIMP OnStatusChange(DWORD flags) override {
    (flags == PROPPAGESTATUS_DIRTY ? dirty : other)++;
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
};

// The list box and combo box text messages both take the index and a buffer but no buffer length,
// so one helper serves both, and an item's text must stay under 128 characters.
std::string ItemText(HWND dlg, int id, UINT getText, WPARAM index) {
  WCHAR buf[128] = {};
  SendDlgItemMessageW(dlg, id, getText, index, reinterpret_cast<LPARAM>(buf));
  return Utf8(buf);
}
std::string ComboSelection(HWND dlg, int id) {
  // With no selection the message returns a negative value, which must be caught before the cast
  // to an unsigned index.
  const LRESULT sel = SendDlgItemMessageW(dlg, id, CB_GETCURSEL, 0, 0);
  return sel < 0 ? "" : ItemText(dlg, id, CB_GETLBTEXT, WPARAM(sel));
}
std::string Text(HWND dlg, int id) {
  WCHAR buf[64] = {};
  GetDlgItemTextW(dlg, id, buf, 64);
  return Utf8(buf);
}
// Focus comes first because keys go to the focused control. The key-up matters as well as the
// key-down, since a trackbar reports the end of a move on it, and the pump lets the page handle
// everything before the caller checks.
void Press(HWND control, UINT vk) {
  SetFocus(control);
  QkUi_Key(vk, TRUE);
  QkUi_Key(vk, FALSE);
  QkUi_PumpIdle();
}

class WaveSettings : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    QkUi_ResetState();
    ASSERT_EQ(QkMetric_Open(&settings_, u"Settings Test", 0x100, nullptr), S_OK);
  }
  // The host is null in tests that show no page. The window goes before the settings key closes
  // and before the base fixture tears down, the reverse of the set-up order.
  void TearDown() override {
    if (host_) DestroyWindow(host_);
    QkUi_PumpIdle();
    QkMetric_Close(settings_);
    QkUi_ResetState();
    DevicesTest::TearDown();
  }
  // A backslash in the section opens a further key level. Negative values are stored as their
  // 32-bit pattern, so -3 goes in as 0xFFFFFFFD. A failed assertion here leaves only this helper,
  // not the calling test.
  void Set(const std::u16string& section, int id, DWORD value) {
    HQKMETRIC h = nullptr;
    ASSERT_EQ(QkMetric_OpenSubKey(&h, settings_, (u"Audio Hardware\\" + section).c_str()), S_OK);
    QkSetMetric(h, id, value);
    QkMetric_Close(h);
  }
  // The value, or -1234 when it is not stored.
  LONG Get(const std::u16string& section, int id) {
    HQKMETRIC h = nullptr;
    if (QkMetric_OpenSubKey(&h, settings_, (u"Audio Hardware\\" + section).c_str()) != S_OK) return -1234;
    // The existence check tells a stored 0 from an absent value, and the cast restores the sign:
    // 0xFFFFFFF9 reads as -7.
    const LONG v = QkDoesMetricExist(h, id, REG_DWORD) == S_OK ? LONG(QkGetMetric(h, id)) : -1234;
    QkMetric_Close(h);
    return v;
  }
  CWaveAudioClass* Classic() {
    CWaveAudioClass* c = MakeClass(CreateWaveClassicDriverClass);
    // The key has to be attached before the devices are acquired, because acquiring is what loads
    // the settings. The caller checks for null and releases the class.
    if (c) c->SetSettingsKey(settings_);
    return c;
  }
  // The result code is dropped, so a property that the device leaves unwritten reads as 0.
  static DWORD Prop(IAudioOut* d, DWORD id) {
    DWORD v = 0;
    d->GetProperty(id, &v);
    return v;
  }
  static DWORD Prop(IAudioIn* d, DWORD id) {
    DWORD v = 0;
    d->GetProperty(id, &v);
    return v;
  }
  // A visible host window the size of a page, and the page activated in it.
  HWND Show(IPropertyPage* page, IUnknown* object, CountingSite* site) {
    EXPECT_EQ(page->SetPageSite(site), S_OK);
    EXPECT_EQ(page->SetObjects(1, &object), S_OK);
    PROPPAGEINFO info{};
    // The size is deliberately wrong, so the check below proves that the page fills it in.
    info.cb = 1000;
    EXPECT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.cb, sizeof(PROPPAGEINFO));
    title_ = info.pszTitle ? Utf8(info.pszTitle) : "";
    // The page allocates the title and the caller frees it, so it is copied into title_
    // beforehand.
    CoTaskMemFree(info.pszTitle);
    size_ = info.size;
    host_ = CreateWindowExW(0, u"#32770", u"", WS_POPUP | WS_VISIBLE, 0, 0, info.size.cx, info.size.cy, nullptr,
                            nullptr, nullptr, nullptr);
    const RECT r{0, 0, info.size.cx, info.size.cy};
    EXPECT_EQ(page->Activate(host_, &r, TRUE), S_OK);
    EXPECT_EQ(page->Show(SW_SHOW), S_OK);
    QkUi_PumpIdle();
    // The page's dialog is the host's child window. The result is null if activation made none,
    // which the callers assert against.
    return GetWindow(host_, GW_CHILD);
  }
  void ExpectGolden(const char* name) {
    // Show must have created the host first. The comparison is an expectation rather than an
    // assertion, so the bitmap is freed after a mismatch too.
    HBITMAP shot = QkUi_Snapshot(host_);
    char message[512] = {};
    EXPECT_TRUE(QkUi_CompareGolden(shot, (std::string(QK_TEST_DATA_DIR "/ui/") + name).c_str(), 16, 5, message,
                                   sizeof message))
        << message;
    DeleteObject(shot);
  }

  HQKMETRIC settings_ = nullptr;
  HWND host_ = nullptr;
  std::string title_;
  SIZE size_{};
};

constexpr char kTwoOutputsAndAnInput[] =
    "[waveout.0]\nname=Studio\n[waveout.1]\nname=Studio\n[wavein.0]\nname=Mic\n";

TEST_F(WaveSettings, LoadClampsAndFiltersTheStoredValues) {
  Configure(kTwoOutputsAndAnInput);
  const std::u16string cls = u"Classes\\Windows Classic Wave Driver";
  Set(cls, 500, 1);
  Set(cls, 501, 3);
  Set(cls, 503, 1);
  Set(u"Outputs\\Studio", 1004, 1);
  Set(u"Outputs\\Studio", 1005, 1);
  Set(u"Outputs\\Studio", 1006, DWORD(-3));
  Set(u"Inputs\\Mic", 1006, 5);
  CWaveAudioClass* c = Classic();
  ASSERT_NE(c, nullptr);
  // A size set beforehand shows that loading an absent value replaces the current one instead of
  // leaving it at 512.
  c->SetBufferFrames(512);
  ASSERT_EQ(c->AcquireDevices(), S_OK);
  EXPECT_EQ(c->BufferCount(), 2u);               // 1 loads as 2
  EXPECT_EQ(c->Priority(), 15);                  // 3 is not a priority
  EXPECT_EQ(c->BufferFrames(), 0xFFFFFFFFu);     // absent: derived from the period
  EXPECT_EQ(c->MultiPass(), 0u);                 // a stored 1 loads as 0
  ASSERT_EQ(c->Outputs().size(), 2u);
  for (IAudioOut* o : c->Outputs()) {  // same name, one section
    EXPECT_EQ(Prop(o, 23), 1u);
    EXPECT_EQ(Prop(o, 64), 1u);
    EXPECT_EQ(LONG(Prop(o, 65)), -3);
  }
  ASSERT_EQ(c->Inputs().size(), 1u);
  EXPECT_EQ(Prop(c->Inputs()[0], 65), 5u);
  EXPECT_EQ(Prop(c->Inputs()[0], 23), 0u);

  // The release writes the current values back.
  const DWORD bias = DWORD(-7);
  // Only the second output changes. Both outputs save to the one Studio section, the first with -3
  // and the second with -7, so the value read back reveals the order of writing.
  c->Outputs()[1]->SetProperty(65, &bias);
  ASSERT_EQ(c->ReleaseDevices(), S_OK);
  EXPECT_EQ(Get(cls, 500), 2);
  EXPECT_EQ(Get(cls, 501), 15);
  // The absent marker 0xFFFFFFFF is itself written, and it reads back as -1.
  EXPECT_EQ(Get(cls, 502), -1);
  EXPECT_EQ(Get(cls, 503), 0);
  EXPECT_EQ(Get(u"Outputs\\Studio", 1006), -7);  // the last device of the name writes last
  EXPECT_EQ(Get(u"Inputs\\Mic", 1006), 5);
  EXPECT_EQ(Get(u"Inputs\\Mic", 1005), -1234);   // record devices keep no pre-roll choice

  // The same class object loads again: 40 is cut to the upper limit of 16, while -15 and 256 are
  // valid and pass unchanged.
  Set(cls, 500, 40);
  Set(cls, 501, DWORD(-15));
  Set(cls, 502, 256);
  ASSERT_EQ(c->AcquireDevices(), S_OK);
  EXPECT_EQ(c->BufferCount(), 16u);
  EXPECT_EQ(c->Priority(), -15);
  EXPECT_EQ(c->BufferFrames(), 256u);
  ASSERT_EQ(c->ReleaseDevices(), S_OK);
  // Buffer sizes no device could hold (their byte counts would wrap) load as absent.
  for (DWORD frames : {0u, 0x40000000u, 0xFFFFFFFEu}) {
    // At 4 bytes a frame, 0x40000000 frames make 0x100000000 bytes, which is 0 in 32 bits.
    // 0xFFFFFFFE lies just below the absent marker, so it can match it only by being rejected.
    // Each release saves the marker, so every round stores its value anew.
    Set(cls, 502, frames);
    ASSERT_EQ(c->AcquireDevices(), S_OK);
    EXPECT_EQ(c->BufferFrames(), 0xFFFFFFFFu) << frames;
    ASSERT_EQ(c->ReleaseDevices(), S_OK);
  }
  c->Release();

  // The surround mapper keeps no such settings.
  CWaveAudioClass* s = MakeClass(CreateSurroundMapperClass);
  ASSERT_NE(s, nullptr);
  s->SetSettingsKey(settings_);
  EXPECT_EQ(s->LoadHardwareSettings(), S_OK);
  EXPECT_EQ(s->SaveHardwareSettings(), 0);
  s->Release();
}

TEST_F(WaveSettings, ANameWithABackslashStaysInItsOwnSection) {
  // The percent sign is escaped along with the backslash, so a name that already contains %5C
  // becomes %255C and cannot share a section with a name that has a real backslash.
  EXPECT_EQ(Utf8(WaveSettingsKeyName(u"Line 1\\2 %").c_str()), "Line 1%5C2 %25");
  EXPECT_EQ(Utf8(WaveSettingsKeyName(u"Studio").c_str()), "Studio");
  Configure("[waveout.0]\nname=Deck\\Out\n");
  Set(u"Outputs\\Deck\\Out", 1006, 9);  // what a plain join would have reached
  CWaveAudioClass* c = Classic();
  ASSERT_EQ(c->AcquireDevices(), S_OK);
  // Reading 0 and not 9 shows that the nested Deck, Out section was not loaded. After the release
  // the escaped section holds the 0 and the nested one still has its 9.
  EXPECT_EQ(Prop(c->Outputs()[0], 65), 0u);
  ASSERT_EQ(c->ReleaseDevices(), S_OK);
  EXPECT_EQ(Get(u"Outputs\\Deck%5COut", 1006), 0);
  EXPECT_EQ(Get(u"Outputs\\Deck\\Out", 1006), 9);
  c->Release();
}

TEST_F(WaveSettings, WavePageEditsTheClassAtOnceAndTheDevicesOnClose) {
  Configure("[waveout.0]\nname=Studio\n[wavein.0]\nname=Mic\n");
  CWaveAudioClass* c = Classic();
  ASSERT_EQ(c->AcquireDevices(), S_OK);
  // The pointer starts non-null to prove that a refused request clears it.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(c->CreatePropertyPage(IID_IAudioClass, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  IPropertyPage* page = nullptr;
  ASSERT_EQ(c->CreatePropertyPage(IID_IPropertyPage, reinterpret_cast<void**>(&page)), S_OK);
  // These calls come before the page has a site, an object or a window. The refused ones must
  // leave it fit for the normal sequence in Show.
  EXPECT_EQ(page->GetPageInfo(nullptr), E_POINTER);
  EXPECT_EQ(page->Activate(nullptr, nullptr, TRUE), E_POINTER);
  EXPECT_EQ(page->SetObjects(2, nullptr), E_UNEXPECTED);
  EXPECT_EQ(page->IsPageDirty(), S_FALSE);
  EXPECT_EQ(page->Help(nullptr), E_NOTIMPL);

  CountingSite site;
  HWND dlg = Show(page, static_cast<IAudioClass*>(c), &site);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(title_, "Wave MME Driver");
  EXPECT_GT(size_.cx, 300);
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdDeviceList, LB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(ItemText(dlg, kIdDeviceList, LB_GETTEXT, 0), "Output : Studio");
  EXPECT_EQ(ItemText(dlg, kIdDeviceList, LB_GETTEXT, 1), "Input : Mic");
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdBuffers, TBM_GETRANGEMIN, 0, 0), 2);
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdBuffers, TBM_GETRANGEMAX, 0, 0), 16);
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdBuffers, TBM_GETPOS, 0, 0), 4);
  EXPECT_EQ(Text(dlg, kIdBuffersValue), "4");
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdBias, TBM_GETRANGEMIN, 0, 0), -64);
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdBias, TBM_GETRANGEMAX, 0, 0), 64);
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdBufferSize, CB_GETCOUNT, 0, 0), 16);
  // Nothing is stored, so the size is absent and the first entry stands for it. Index 15 is the
  // last of the 16 entries.
  EXPECT_EQ(ComboSelection(dlg, kIdBufferSize), "MME");
  EXPECT_EQ(ItemText(dlg, kIdBufferSize, CB_GETLBTEXT, 15), "16384");
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdPriority, CB_GETCOUNT, 0, 0), 7);
  EXPECT_EQ(ComboSelection(dlg, kIdPriority), "Time Critical");
  EXPECT_EQ(ItemText(dlg, kIdPriority, CB_GETLBTEXT, 6), "Idle");
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, kIdMultiPass)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg, kIdKeepPreroll)));
  // The picture is taken before any input, since the key presses below change what the page shows.
  ExpectGolden("wave_page.png");

  // A priority change writes the class at once and marks the page dirty.
  Press(GetDlgItem(dlg, kIdPriority), VK_DOWN);
  EXPECT_EQ(ComboSelection(dlg, kIdPriority), "Highest");
  EXPECT_EQ(c->Priority(), 2);
  EXPECT_EQ(site.dirty, 1);
  // End selects Idle at index 6, and two steps up pass index 5 to reach Below Normal at index 4.
  Press(GetDlgItem(dlg, kIdPriority), VK_END);
  Press(GetDlgItem(dlg, kIdPriority), VK_UP);
  Press(GetDlgItem(dlg, kIdPriority), VK_UP);
  EXPECT_EQ(ComboSelection(dlg, kIdPriority), "Below Normal");
  EXPECT_EQ(c->Priority(), -1) << "an item data of -1 is a priority, not a failure";
  // The presses above raised the count as well, so it is put back to a known value for the checks
  // that follow.
  site.dirty = 1;

  // The bias stops at both ends and leaves the page clean.
  HWND bias = GetDlgItem(dlg, kIdBias);
  Press(bias, VK_HOME);
  // One step below -64 is refused. At the other end, Page Up from 64 gives 56, a page step of 8.
  Press(bias, VK_LEFT);
  EXPECT_EQ(SendMessageW(bias, TBM_GETPOS, 0, 0), -64);
  EXPECT_EQ(Text(dlg, kIdBiasValue), "-64");
  Press(bias, VK_END);
  Press(bias, VK_PRIOR);
  EXPECT_EQ(Text(dlg, kIdBiasValue), "56");
  EXPECT_EQ(Text(dlg, kIdBias), "56");
  EXPECT_EQ(site.dirty, 1);
  // The check box leaves the page clean too: the count of 5 expected below is the 1 from before
  // plus two messages for each of the two buffers key presses.
  Press(GetDlgItem(dlg, kIdInterpolate), VK_SPACE);
  EXPECT_EQ(IsDlgButtonChecked(dlg, kIdInterpolate), BST_CHECKED);

  // The buffers trackbar: page steps of 2, within 2..16, dirty each time.
  HWND buffers = GetDlgItem(dlg, kIdBuffers);
  Press(buffers, VK_NEXT);
  EXPECT_EQ(c->BufferCount(), 6u);
  EXPECT_EQ(Text(dlg, kIdBuffersValue), "6");
  Press(buffers, VK_END);
  EXPECT_EQ(c->BufferCount(), 16u);
  EXPECT_EQ(site.dirty, 5);  // each WM_HSCROLL of the buffers trackbar, the end of each move too

  // The record device: no pre-roll choice.
  Press(GetDlgItem(dlg, kIdDeviceList), VK_DOWN);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, kIdKeepPreroll)));
  EXPECT_EQ(Text(dlg, kIdBiasValue), "0");

  // The devices get their records when the page goes.
  EXPECT_EQ(Prop(c->Outputs()[0], 65), 0u);
  EXPECT_EQ(page->Deactivate(), S_OK);
  EXPECT_EQ(LONG(Prop(c->Outputs()[0], 65)), 56);
  EXPECT_EQ(Prop(c->Outputs()[0], 23), 1u);
  EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(page->Release(), 0u);
  EXPECT_EQ(site.refs, 1u);
  ASSERT_EQ(c->ReleaseDevices(), S_OK);
  c->Release();
}

TEST_F(WaveSettings, SurroundPageSwitchesTheSpeakerMaskAndTheOutputDevice) {
  Configure("[waveout.0]\nname=Studio 5.1\nchannels=6\n[waveout.1]\nname=Desk\n");
  CWaveAudioClass* c = MakeClass(CreateSurroundMapperClass);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Devices().size(), 1u);
  auto* device = static_cast<CWaveSurroundDevice*>(c->Devices()[0]);
  IPropertyPage* page = nullptr;
  // The page is requested as IUnknown but used as IPropertyPage without another query, so both
  // must be the same pointer.
  ASSERT_EQ(device->CreatePropertyPage(IID_IUnknown, reinterpret_cast<void**>(&page)), S_OK);
  // The page accepts the surround device, not its class. The refusal must not stop Show from
  // setting the right object afterwards.
  IUnknown* wrong = static_cast<IAudioClass*>(c);
  EXPECT_EQ(page->SetObjects(1, &wrong), E_NOINTERFACE);
  CountingSite site;
  HWND dlg = Show(page, static_cast<IAudioDevice*>(device), &site);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(title_, "Surround Mapper");
  // The list has one entry ahead of the two outputs, so an output's index is its device id plus 1:
  // Desk, id 1, sits at index 2.
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdMapThrough, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendDlgItemMessageW(dlg, kIdMapThrough, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(ItemText(dlg, kIdMapThrough, CB_GETLBTEXT, 2), "Desk");
  EXPECT_EQ(IsDlgButtonChecked(dlg, kIdSurroundMode), BST_CHECKED);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, kIdAllSpeakers)));
  ExpectGolden("surround_page.png");

  // Leaving surround mode enables the all-speakers box, already ticked, and the mask becomes
  // 0x80000000. Clearing that box gives 0, and returning to surround mode restores the device's
  // own channel mask and disables the box.
  ASSERT_TRUE(QkUi_ClickItem(dlg, kIdSurroundMode));
  QkUi_PumpIdle();
  EXPECT_EQ(IsDlgButtonChecked(dlg, kIdAllSpeakers), BST_CHECKED);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dlg, kIdAllSpeakers)));
  EXPECT_EQ(device->FormatChannelMask(), 0x80000000u);
  ASSERT_TRUE(QkUi_ClickItem(dlg, kIdAllSpeakers));
  QkUi_PumpIdle();
  EXPECT_EQ(device->FormatChannelMask(), 0u);
  ASSERT_TRUE(QkUi_ClickItem(dlg, kIdSurroundMode));
  QkUi_PumpIdle();
  EXPECT_EQ(device->FormatChannelMask(), device->GetChannelMask());
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, kIdAllSpeakers)));

  // One step down goes from index 0 to index 1, the first output, hence device id 0.
  Press(GetDlgItem(dlg, kIdMapThrough), VK_DOWN);
  EXPECT_EQ(device->GetDeviceId(), 0u);
  // Unlike the wave page's priority and buffer controls, these changes reach the device without
  // any status call to the site.
  EXPECT_EQ(site.dirty + site.other, 0);

  EXPECT_EQ(page->Deactivate(), S_OK);
  EXPECT_EQ(page->Release(), 0u);
  c->Release();
}

}  // namespace
