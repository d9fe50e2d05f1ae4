// The plug-in scan: the result area, the pin classes of registered filters, the three scan steps,
// the child's command line, and the scan in a child process (the kernel library on the module
// runner, and the tests' own children that hang or crash).
#include <fstream>

#include "base/qkmsgbox.h"
#include "plugin_fixture.h"

namespace {

using fxtest::Braced;
using fxtest::Id;
using fxtest::RecordingProgress;

std::u16string UniqueName(const char* what) {
  static int n = 0;
  return qktest::Utf8ToUtf16(std::string("QkTest") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n));
}

// A result area of the test's own, closed and freed at the end.
struct Area {
  tQKGROVELMAP* map = qkgrovel::AllocMap(UniqueName("Area").c_str());
  Area() { EXPECT_TRUE(qkgrovel::OpenMap(map, true)); }
  ~Area() { qkgrovel::FreeMap(map); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (DWORD i = 0; i < qkgrovel::Count(map); ++i) out.push_back(qktest::Utf16ToUtf8(qkgrovel::Record(map, i)->name));
    return out;
  }
};

class PlugInScanTest : public fxtest::RegistryComTest {
 protected:
  void TearDown() override {
    qkgrovel::SetChildOptions(nullptr);
    RegistryComTest::TearDown();
  }
  RecordingProgress progress_;
};

TEST(PlugInScanArea, AppendKeepsOrderLinksAndCapacity) {
  Area a;
  tQKPLUGIN r{};
  r.pinClass = 4;
  for (DWORD i = 0; i < QKGROVEL_MAXRECORDS + 6; ++i) {
    r.clsid.Data1 = i;
    ASSERT_TRUE(qkgrovel::Append(a.map, &r));
  }
  EXPECT_EQ(qkgrovel::Count(a.map), QKGROVEL_MAXRECORDS);
  const UINT64 first = qkgrovel::Record(a.map, 0)->next, last = qkgrovel::Record(a.map, QKGROVEL_MAXRECORDS - 1)->next;
  EXPECT_EQ(first, UINT64(reinterpret_cast<UINT_PTR>(qkgrovel::Record(a.map, 1))));
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(qkgrovel::Record(a.map, QKGROVEL_MAXRECORDS), nullptr);
  CLSID id{};
  id.Data1 = 700;
  EXPECT_EQ(qkgrovel::Find(a.map, id), qkgrovel::Record(a.map, 700));
  // A count written by someone else above the capacity counts as the capacity.
  const DWORD huge = 0x7FFFFFFF;
  std::memcpy(a.map->view, &huge, 4);
  EXPECT_EQ(qkgrovel::Count(a.map), QKGROVEL_MAXRECORDS);

  // The area is shared by name; a fresh open of a name that exists is refused.
  tQKGROVELMAP* second = qkgrovel::AllocMap(a.map->name);
  EXPECT_FALSE(qkgrovel::OpenMap(second, true));
  EXPECT_TRUE(qkgrovel::OpenMap(second));
  EXPECT_EQ(second->size, 0u);
  EXPECT_EQ(qkgrovel::Count(second), QKGROVEL_MAXRECORDS);
  qkgrovel::FreeMap(second);
}

TEST_F(PlugInScanTest, PinClassOfRegisteredPins) {
  struct Case {
    const char* what;
    std::vector<fxtest::PinSpec> pins;
    DWORD pinClass;
  };
  const GUID A = MEDIATYPE_Audio, V = MEDIATYPE_Video;
  const Case cases[] = {
      {"audio in and out", {{u"i", FALSE, {A}}, {u"o", TRUE, {A}}}, 4},
      {"audio in only", {{u"i", FALSE, {A}}}, 2},
      {"audio out only", {{u"o", TRUE, {A}}}, 1},
      {"audio in/out + video in", {{u"i", FALSE, {A}}, {u"o", TRUE, {A}}, {u"v", FALSE, {V}}}, 2},
      {"audio in/out + video out", {{u"i", FALSE, {A}}, {u"o", TRUE, {A}}, {u"v", TRUE, {V}}}, 1},
      {"audio + video both ways", {{u"i", FALSE, {A}}, {u"v", FALSE, {V}}, {u"w", TRUE, {V}}}, 3},
      {"a pin of audio and video", {{u"i", FALSE, {V, A}}, {u"o", TRUE, {A}}}, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    const CLSID id = Id("55555555-0000-4000-8000-0000000000" + std::to_string(10 + n++));
    fxtest::RegisterFilter(id, u"F", 0x100000, c.pins);
    HKEY cls = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Braced(id)).c_str(), 0, KEY_READ, &cls), ERROR_SUCCESS);
    DWORD pinClass = 99;
    EXPECT_EQ(qkgrovel::PinClass(cls, &pinClass), S_OK) << c.what;
    EXPECT_EQ(pinClass, c.pinClass) << c.what;
    RegCloseKey(cls);
  }
  // Without pins, or with a pin whose direction is not a DWORD, nothing counts.
  const CLSID bare = Id("55555555-0000-4000-8000-000000000099");
  HKEY cls = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Braced(bare) + u"\\Pins\\In").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &cls, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(cls, u"Direction", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"0"), 4);
  RegCloseKey(cls);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Braced(bare)).c_str(), 0, KEY_READ, &cls), ERROR_SUCCESS);
  DWORD pinClass = 99;
  EXPECT_EQ(qkgrovel::PinClass(cls, &pinClass), E_FAIL);
  EXPECT_EQ(pinClass, 0u);
  RegCloseKey(cls);
}

TEST_F(PlugInScanTest, StepsTakeEachPlugInOnceAndExcludedOnesQuietly) {
  // The mapper finds filters of merit 0x200000 and above, the registry step every filter with
  // class 4 whose name fits; a long name is cut by the mapper step and skipped by the other.
  const std::u16string longName(70, u'L');
  fxtest::RegisterEffect(Id("66666666-0000-4000-8000-000000000001"), u"Both", MERIT_NORMAL);
  fxtest::RegisterEffect(Id("66666666-0000-4000-8000-000000000002"), u"Registry only");
  fxtest::RegisterEffect(Id("66666666-0000-4000-8000-000000000003"), longName, MERIT_NORMAL);
  fxtest::RegisterEffect(Id("66666666-0000-4000-8000-000000000004"), longName + u"x");
  fxtest::RegisterEffect(Id("6A08CF80-0E18-11CF-A24D-0020AFD79767"), u"ACM Wrapper");
  Area a;
  qkgrovel::Reporter to;
  to.progress = &progress_;
  EXPECT_EQ(qkgrovel::FilterMapperStep(a.map, to), S_OK);
  EXPECT_EQ(qkgrovel::RegistryStep(a.map, to), S_OK);
  std::vector<std::string> names = a.Names();
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"ACM Wrapper", "Both", std::string(63, 'L'), "Registry only"}));
  const CLSID acm = Id("6A08CF80-0E18-11CF-A24D-0020AFD79767");
  ASSERT_NE(qkgrovel::Find(a.map, acm), nullptr);
  EXPECT_EQ(qkgrovel::Find(a.map, acm)->flags, 0x81200003u);
  EXPECT_EQ(qkgrovel::Find(a.map, Id("66666666-0000-4000-8000-000000000001"))->flags, 0x00200003u);
  EXPECT_EQ(std::count(progress_.texts.begin(), progress_.texts.end(), "Adding Both"), 1);
  EXPECT_EQ(std::count(progress_.texts.begin(), progress_.texts.end(), "Adding ACM Wrapper"), 0);

  // Found again: only the stale bit goes.
  tQKGROVELRECORD* both = qkgrovel::Find(a.map, Id("66666666-0000-4000-8000-000000000001"));
  ASSERT_NE(both, nullptr);
  both->flags |= QKPLUGIN_STALE | QKPLUGIN_AUTOMATION;
  qkgrovel::TakePlugIn(a.map, both->clsid, u"Renamed", to);
  EXPECT_EQ(both->flags, 0x00200007u);
  EXPECT_EQ(qktest::Utf16ToUtf8(both->name), "Both");

  // A cancelling progress object ends a step with its answer.
  progress_.cancelAnswer = QK_E_CANCELLED;
  EXPECT_EQ(qkgrovel::RegistryStep(a.map, to), QK_E_CANCELLED);
  EXPECT_EQ(qkgrovel::InProcessScan(a.map, 0, &progress_, nullptr), QK_E_CANCELLED);
}

TEST_F(PlugInScanTest, SoftSynthMarkingAndTheInterfaceProbe) {
  // The test plug-in answers both media-parameter interfaces for class ids whose Data2 has 0x400.
  const CLSID own = Id("77777777-0400-4000-8000-000000000001");
  const CLSID synth = Id("77777777-0000-4000-8000-000000000002");
  const CLSID other = Id("77777777-0400-4000-8000-000000000003");
  Register(own);
  Register(other);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"MfxSoftSynths\\" + Braced(synth)).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  Area a;
  qkgrovel::Reporter to;
  qkgrovel::TakePlugIn(a.map, own, u"Tarvo Echo", to);
  qkgrovel::TakePlugIn(a.map, synth, u"Synth", to);
  qkgrovel::TakePlugIn(a.map, other, u"Other Echo", to);  // not the maker's: never probed

  // 0xD0: the soft synths are marked and no plug-in is probed.
  EXPECT_EQ(qkgrovel::SoftSynthStep(a.map, 0xD0, to), S_OK);
  ASSERT_NE(qkgrovel::Find(a.map, synth), nullptr);
  ASSERT_NE(qkgrovel::Find(a.map, own), nullptr);
  ASSERT_NE(qkgrovel::Find(a.map, other), nullptr);
  EXPECT_EQ(qkgrovel::Find(a.map, synth)->flags, 0xC0600013u);
  EXPECT_EQ(qkgrovel::Find(a.map, own)->flags, 0x00200003u);

  // 0: the maker's plug-in is created and asked; the soft synth is never probed.
  EXPECT_EQ(qkgrovel::SoftSynthStep(a.map, 0, to), S_OK);
  EXPECT_EQ(qkgrovel::Find(a.map, own)->flags, 0x00000043u);
  EXPECT_EQ(qkgrovel::Find(a.map, synth)->flags, 0xC0600013u);
  EXPECT_EQ(qkgrovel::Find(a.map, other)->flags, 0x00200003u);
}

std::vector<std::u16string>* g_boxes = nullptr;
int RecordBox(DWORD, HWND, LPCWSTR text, LPCWSTR, UINT) {
  if (g_boxes) g_boxes->push_back(text ? text : u"");
  return IDOK;
}

TEST_F(PlugInScanTest, PlugInThatThrowsWhileProbedIsReportedAndSkippedLater) {
  const CLSID thrower = Id("77777777-0400-4000-8000-0000000000EE");
  HKEY k = nullptr;
  const std::u16string library = qktest::FromNativePath(QK_GROVELCHILD_PATH);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Braced(thrower) + u"\\InprocServer32").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                 DWORD((library.size() + 1) * 2));
  RegCloseKey(k);
  const CLSID own = Id("77777777-0400-4000-8000-000000000001");
  Register(own);
  std::vector<std::u16string> boxes;
  g_boxes = &boxes;
  QkMsgBoxSetAppData(nullptr, nullptr, u"Host");  // this thread shows the boxes
  ASSERT_TRUE(QkMsgBoxSetHook(RecordBox, 0));
  Area a;
  qkgrovel::Reporter to;
  qkgrovel::TakePlugIn(a.map, thrower, u"Tarvo Thrower", to);
  qkgrovel::TakePlugIn(a.map, own, u"Tarvo Echo", to);
  EXPECT_EQ(qkgrovel::SoftSynthStep(a.map, 0x20, to), S_OK);
  QkMsgBoxSetHook(nullptr, 0);
  g_boxes = nullptr;
  // The thrower keeps both bits, so that a later run skips it; the next record is still probed.
  EXPECT_EQ(qkgrovel::Find(a.map, thrower)->flags, 0x00600003u);
  EXPECT_EQ(qkgrovel::Find(a.map, own)->flags, 0x00000043u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(qktest::Utf16ToUtf8(boxes[0]).find("Tarvo Thrower"), std::string::npos) << qktest::Utf16ToUtf8(boxes[0]);
  EXPECT_EQ(qkgrovel::SoftSynthStep(a.map, 0x20, to), S_OK);
  EXPECT_EQ(qkgrovel::Find(a.map, thrower)->flags, 0x00600003u);
}

TEST(PlugInScanChild, CommandLineTail) {
  struct Case {
    const char16_t* tail;
    bool ok;
    DWORD flags;
    UINT_PTR handle;
  };
  const Case cases[] = {
      {u"208;Ev;Map;0x1f4", true, 208, 0x1F4},
      {u"0;E;M;0x0", true, 0, 0},
      {u"4294967295;E;M;0xFFFFFFFFFFFFFFFF", true, 0xFFFFFFFFu, UINT_PTR(~0ull)},
      {u"4294967296;E;M;0x1", false, 0, 0},  // flags beyond 32 bits
      {u"1;E;M;0x", false, 0, 0},
      {u"1;E;M;12", false, 0, 0},           // no 0x
      {u"1;E;M;0x1;extra", false, 0, 0},
      {u"1;;M;0x1", false, 0, 0},
      {u"-1073741616;E;M;0x1", true, 0xC00000D0u, 1},  // %d of flags with the top bit
      {u"-2147483649;E;M;0x1", false, 0, 0},
      {u"-;E;M;0x1", false, 0, 0},
      {u"1;E;M", false, 0, 0},
      {u"", false, 0, 0},
  };
  for (const Case& c : cases) {
    DWORD flags = 0;
    WCHAR event[64], mapping[64];
    UINT_PTR handle = 0;
    EXPECT_EQ(qkgrovel::ParseChildTail(c.tail, &flags, event, mapping, &handle) != FALSE, c.ok)
        << qktest::Utf16ToUtf8(c.tail);
    if (!c.ok) continue;
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(handle, c.handle);
  }
  const std::u16string longName(64, u'n');
  DWORD flags;
  WCHAR event[64], mapping[64];
  UINT_PTR handle;
  EXPECT_FALSE(qkgrovel::ParseChildTail((u"1;" + longName + u";M;0x1").c_str(), &flags, event, mapping, &handle));
}

TEST(PlugInScanChild, OutsideRecordsEndInsideThemselves) {
  tQKGROVELMSG msg;
  std::memset(&msg, 0x41, sizeof msg);
  qkgrovel::SanitizeMessage(&msg);
  EXPECT_EQ(msg.kind, 3u & 0x41414141u);
  EXPECT_EQ(std::char_traits<char16_t>::length(msg.text), 259u);
  tQKPLUGIN r;
  std::memset(&r, 0x42, sizeof r);
  qkgrovel::SanitizeRecord(&r);
  EXPECT_EQ(r.next, nullptr);
  EXPECT_EQ(std::char_traits<char16_t>::length(r.name), 63u);
  EXPECT_EQ(std::char_traits<char16_t>::length(r.vstText), 63u);
}

TEST_F(PlugInScanTest, ChildWithZeroHandleDoesNothing) {
  const std::u16string eventName = UniqueName("Event"), mapName = UniqueName("Map");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(ev, nullptr);
  std::string tail = "0;" + qktest::Utf16ToUtf8(eventName) + ";" + qktest::Utf16ToUtf8(mapName) + ";0x0";
  QuenloDxGrovel(nullptr, nullptr, tail.data(), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapName.c_str()), nullptr);
  CloseHandle(ev);
}

TEST_F(PlugInScanTest, ChildOnTheKernelReportsOverThePipe) {
  fxtest::RegisterEffect(Id("88888888-0000-4000-8000-000000000001"), u"Echo");
  fxtest::RegisterEffect(Id("88888888-0000-4000-8000-000000000002"), u"Reverb", MERIT_NORMAL);
  fxtest::RegisterFilter(Id("88888888-0000-4000-8000-000000000003"), u"Meter", 0x100000,
                         {{u"In", FALSE, {MEDIATYPE_Audio}}});
  const std::u16string kernel = qktest::FromNativePath(QK_KERNEL_PATH);
  qkgrovel::ChildOptions options;
  options.module = kernel.c_str();
  qkgrovel::SetChildOptions(&options);
  Area a;
  const HRESULT hr = QkPlugIn_RunGrovelProcess(a.map, 0x800000D0, &progress_, nullptr);  // printed negative
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
  std::vector<std::string> names = a.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Echo", "Reverb"}));
  EXPECT_NE(std::find(progress_.texts.begin(), progress_.texts.end(), "Adding Echo"), progress_.texts.end());
  EXPECT_NE(std::find(progress_.texts.begin(), progress_.texts.end(), "Adding Reverb"), progress_.texts.end());
}

TEST_F(PlugInScanTest, SilentChildIsEndedAfterTheSilenceLimit) {
  // One that never starts, and one that starts and then says nothing: several short waits add up.
  const std::u16string module = qktest::FromNativePath(QK_GROVELCHILD_PATH);
  // The one that must start has the whole start-up wait (a start takes long on a busy machine;
  // the wait ends when it has started).
  for (const char* entry : {"QkTestGrovelSilent", "QkTestGrovelHang"}) {
    qkgrovel::ChildOptions options;
    options.module = module.c_str();
    options.entry = entry;
    if (std::string(entry) == "QkTestGrovelSilent") options.startMs = 300;
    options.silenceMs = 1000;
    options.sliceMs = 20;
    qkgrovel::SetChildOptions(&options);
    Area a;
    EXPECT_EQ(QkPlugIn_RunGrovelProcess(a.map, 0, &progress_, nullptr), E_UNEXPECTED) << entry;
    // Slices on a busy machine may last longer than asked; the silence is their sum either way.
    EXPECT_GE(progress_.cancelQueries, std::string(entry) == "QkTestGrovelHang" ? 3 : 0) << entry;
  }
}

TEST_F(PlugInScanTest, CrashingChildIsStartedAgainABoundedNumberOfTimes) {
  const std::string starts = dir_ + "/starts.txt";
  setenv("QKTEST_GROVEL_STARTS", starts.c_str(), 1);
  const std::u16string module = qktest::FromNativePath(QK_GROVELCHILD_PATH);
  qkgrovel::ChildOptions options;
  options.module = module.c_str();
  options.entry = "QkTestGrovelCrash";
  options.silenceMs = 5000;
  options.sliceMs = 100;
  options.maxRestarts = 2;
  qkgrovel::SetChildOptions(&options);
  Area a;
  EXPECT_EQ(QkPlugIn_RunGrovelProcess(a.map, 0, &progress_, nullptr), E_UNEXPECTED);
  unsetenv("QKTEST_GROVEL_STARTS");
  std::ifstream in(starts);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(std::count(progress_.texts.begin(), progress_.texts.end(), "Querying Crasher"), 3);
}

}  // namespace
