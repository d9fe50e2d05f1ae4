// The system objects of the COM kit: the filter mapper, the system device enumerator, the
// component categories manager and the imaging factory, each over a registry of its own.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/com/com_helpers.h"
#include "platform/registry/reg_tempdir.h"

using namespace qktest;

namespace {

// Runs the system COM objects against registry keys, device lists and files that the tests set up
// themselves. The ids below stand for made-up filters, classes and categories, and differ only in
// their last byte. The helpers before the tests register a filter or drain an enumerator into a
// vector, releasing what they fetch, so that tests can compare plain lists. Many checks look at
// both sides: a call writes keys that are read back directly, or keys written by hand must show up
// through the interface.
QK_GUID(CLSID_FakeEcho, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x01);
QK_GUID(CLSID_FakeMeter, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x02);
QK_GUID(CLSID_FakeVideoFx, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x03);
QK_GUID(CLSID_FakeWipe, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x04);
QK_GUID(CLSID_FakeBlur, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x05);
QK_GUID(CLSID_FakeNeedy, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x06);
QK_GUID(CLSID_FakeOther, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x07);
QK_GUID(CATID_FakeRequired, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x10);
QK_GUID(CATID_FakeOther, 0x4B1E7A10, 0x2C3D, 0x4E5F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0x11);

// The base class prepares the registry and folder before COM is checked, and its TearDown comes
// last, after the video input settings have been reset.
class ComSystemObjects : public RegistryFolderTest {
 protected:
  void SetUp() override {
    RegistryFolderTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(com_.hr));
  }
  void TearDown() override {
    // The name list and the device folder are set through global calls, not on an object of the
    // test, so they are reset here lest they carry over into the next test of the process.
    QkPlat_SetVideoInputNames(nullptr, 0);
    QkPlat_SetVideoDeviceFolder(nullptr);
    RegistryFolderTest::TearDown();
  }
  // The default value of a key of HKEY_CLASSES_ROOT; nullopt without the key.
  static bool ClassesValue(const std::u16string& key, const char16_t* name, std::u16string& text, DWORD& type) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != (LONG)ERROR_SUCCESS) return false;
    WCHAR buf[260] = {};
    DWORD bytes = sizeof buf;
    LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
    RegCloseKey(k);
    text = buf;
    return rc == (LONG)ERROR_SUCCESS;
  }
  static bool ClassesKeyExists(const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != (LONG)ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // Constructed with the fixture, before SetUp, and destroyed after TearDown, so COM objects
  // released inside a test body go while this is still alive.
  ComScope com_{COINIT_MULTITHREADED};
};

// ---- filter mapper ------------------------------------------------------------------------------------
void RegisterFake(IFilterMapper* m, const CLSID& id, const char16_t* name, const GUID& inType, const GUID& outType) {
  ASSERT_EQ(m->RegisterFilter(id, name, MERIT_NORMAL), S_OK);
  ASSERT_EQ(m->RegisterPin(id, u"In", FALSE, FALSE, FALSE, FALSE, CLSID_NULL, nullptr), S_OK);
  ASSERT_EQ(m->RegisterPinType(id, u"In", inType, GUID_NULL), S_OK);
  if (outType != GUID_NULL) {
    ASSERT_EQ(m->RegisterPin(id, u"Out", FALSE, TRUE, FALSE, FALSE, CLSID_NULL, u"In"), S_OK);
    ASSERT_EQ(m->RegisterPinType(id, u"Out", outType, GUID_NULL), S_OK);
  }
}

// The filters an audio in-and-out query finds, as the plug-in scan asks: every record freed with
// one CoTaskMemFree.
std::vector<std::pair<CLSID, std::u16string>> AudioEffects(IFilterMapper* m) {
  std::vector<std::pair<CLSID, std::u16string>> found;
  IEnumRegFilters* en = nullptr;
  // Asks for an input pin and an output pin that both take audio. GUID_NULL as the subtype leaves
  // the subtype open, and the FALSE between the two halves does not ask for a rendered input.
  EXPECT_EQ(m->EnumMatchingFilters(&en, MERIT_DO_NOT_USE, TRUE, MEDIATYPE_Audio, GUID_NULL, FALSE, TRUE,
                                   MEDIATYPE_Audio, GUID_NULL),
            S_OK);
  if (!en) return found;
  REGFILTER* rf = nullptr;
  ULONG fetched = 0;
  while (en->Next(1, &rf, &fetched) == S_OK) {
    EXPECT_EQ(fetched, 1u);
    // The name is copied into a string before the record is freed, since the record's single block
    // holds the name too.
    found.emplace_back(rf->Clsid, rf->Name);
    CoTaskMemFree(rf);
  }
  // The call that ends the loop must also set the count to 0, not leave the 1 of the call before
  // it.
  EXPECT_EQ(fetched, 0u);
  en->Release();
  return found;
}

TEST_F(ComSystemObjects, FilterMapperFindsOnlyTheAudioEffect) {
  IFilterMapper* m = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER |
                                                              CLSCTX_REMOTE_SERVER,
                             IID_IFilterMapper, (void**)&m),
            S_OK);
  // Each of the other two misses one condition of the query: the meter has no output pin, and the
  // video effect has pins of another major type.
  RegisterFake(m, CLSID_FakeEcho, u"Fake Echo", MEDIATYPE_Audio, MEDIATYPE_Audio);
  RegisterFake(m, CLSID_FakeMeter, u"Fake Meter", MEDIATYPE_Audio, GUID_NULL);
  RegisterFake(m, CLSID_FakeVideoFx, u"Fake Video Fx", MEDIATYPE_Video, MEDIATYPE_Video);

  auto found = AudioEffects(m);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, CLSID_FakeEcho);
  EXPECT_EQ(found[0].second, u"Fake Echo");

  // The keys are those a reader of the registry expects.
  const std::u16string echo = GuidText(CLSID_FakeEcho);
  std::u16string text;
  DWORD type = 0;
  ASSERT_TRUE(ClassesValue(u"Filter\\" + echo, nullptr, text, type));
  EXPECT_EQ(text, u"Fake Echo");
  // Only the type of Direction is compared here, because ClassesValue returns text and the value
  // is a number.
  ASSERT_TRUE(ClassesValue(u"CLSID\\" + echo + u"\\Pins\\Out", u"Direction", text, type));
  EXPECT_EQ(type, REG_DWORD);
  // The two key names under Types are the major type and the subtype given to RegisterPinType,
  // here MEDIATYPE_Audio and GUID_NULL.
  EXPECT_TRUE(ClassesKeyExists(u"CLSID\\" + echo +
                               u"\\Pins\\In\\Types\\{73647561-0000-0010-8000-00AA00389B71}\\"
                               u"{00000000-0000-0000-0000-000000000000}"));

  // Merit below the query's, a rendered input asked for, or a subtype that differs: no match.
  ASSERT_EQ(m->RegisterFilter(CLSID_FakeEcho, u"Fake Echo", MERIT_DO_NOT_USE - 1), S_OK);
  EXPECT_TRUE(AudioEffects(m).empty());
  ASSERT_EQ(m->RegisterFilter(CLSID_FakeEcho, u"Fake Echo", MERIT_NORMAL), S_OK);
  IEnumRegFilters* en = nullptr;
  // RegisterFake registers its pins as not rendered, so asking for a rendered audio input finds
  // nothing, even with merit 0 and no output condition.
  ASSERT_EQ(m->EnumMatchingFilters(&en, 0, TRUE, MEDIATYPE_Audio, GUID_NULL, TRUE, FALSE, GUID_NULL, GUID_NULL),
            S_OK);
  REGFILTER* rf = nullptr;
  EXPECT_EQ(en->Next(1, &rf, nullptr), S_FALSE);
  en->Release();
  ASSERT_EQ(m->EnumMatchingFilters(&en, 0, FALSE, GUID_NULL, GUID_NULL, FALSE, TRUE, MEDIATYPE_Audio,
                                   MEDIASUBTYPE_PCM),
            S_OK);
  EXPECT_EQ(en->Next(1, &rf, nullptr), S_OK);  // a registered GUID_NULL subtype takes any subtype
  CoTaskMemFree(rf);
  en->Release();

  // No query at all lists all three; enumerator rules.
  ASSERT_EQ(m->EnumMatchingFilters(&en, 0, FALSE, GUID_NULL, GUID_NULL, FALSE, FALSE, GUID_NULL, GUID_NULL), S_OK);
  REGFILTER* rfs[4] = {};
  ULONG fetched = 9;
  // The count may be left out when one record is asked for, but not for two. The refused call must
  // not move the position, since the next call still gets all three records.
  EXPECT_EQ(en->Next(2, rfs, nullptr), E_POINTER);
  // Four are asked for and three exist, so the result is S_FALSE, yet the three records are valid
  // and have to be freed.
  EXPECT_EQ(en->Next(4, rfs, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(rfs[i]);
  EXPECT_EQ(en->Reset(), S_OK);
  // Skipping two of three leaves one, so a second skip of two runs past the end and says S_FALSE.
  EXPECT_EQ(en->Skip(2), S_OK);
  EXPECT_EQ(en->Skip(2), S_FALSE);
  // The pointer starts as 1 so that the check for null proves Clone clears it even though it is
  // not implemented.
  IEnumRegFilters* clone = reinterpret_cast<IEnumRegFilters*>(1);
  EXPECT_EQ(en->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
  en->Release();

  // Unregistering takes the filter and its pins away.
  ASSERT_EQ(m->UnregisterFilter(CLSID_FakeEcho), S_OK);
  EXPECT_FALSE(ClassesKeyExists(u"Filter\\" + echo));
  EXPECT_FALSE(ClassesKeyExists(u"CLSID\\" + echo + u"\\Pins"));
  EXPECT_TRUE(AudioEffects(m).empty());
  // Pin types can be added only to a pin that exists; here neither the filter nor a pin of that
  // name is registered.
  EXPECT_EQ(m->RegisterPinType(CLSID_FakeEcho, u"Gone", MEDIATYPE_Audio, GUID_NULL), VFW_E_NOT_FOUND);
  EXPECT_EQ(m->RegisterFilter(CLSID_FakeEcho, nullptr, 0), E_POINTER);
  EXPECT_EQ(m->EnumMatchingFilters(nullptr, 0, FALSE, GUID_NULL, GUID_NULL, FALSE, FALSE, GUID_NULL, GUID_NULL),
            E_POINTER);
  m->Release();
}

// Writes to HKEY_CURRENT_USER by hand and then asks the mapper, which has to look at the user's
// classes as well. No merit is written, and the filter must still pass a query at
// MERIT_DO_NOT_USE.
TEST_F(ComSystemObjects, FilterMapperReadsRegistrationsOfEveryClassesRoot) {
  // A filter that an installer wrote into the user's classes, with a pin direction of the wrong
  // type next to a good one.
  const std::u16string id = GuidText(CLSID_FakeBlur);
  const std::u16string base = u"Software\\Classes\\CLSID\\" + id + u"\\Pins\\";
  // Creates the key with any missing parents, or opens it if it is there. The caller closes the
  // handle.
  auto key = [](const std::u16string& path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              (LONG)ERROR_SUCCESS);
    return k;
  };
  HKEY f = key(u"Software\\Classes\\Filter\\" + id);
  // The size is in bytes and counts the terminator: 9 characters and a null at 2 bytes make 20.
  RegSetValueExW(f, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Fake Blur"), 20);
  RegCloseKey(f);
  const char16_t* const types =
      u"\\Types\\{73647561-0000-0010-8000-00AA00389B71}\\{00000000-0000-0000-0000-000000000000}";
  for (const char16_t* pin : {u"In", u"Out", u"Odd"}) {
    // Creates the whole path down to the subtype first; the next line then opens the pin key in
    // the middle of it to add the direction.
    RegCloseKey(key(base + pin + types));
    HKEY p = key(base + pin);
    if (std::u16string(pin) == u"Odd") {
      // The text "1" with its terminator takes 4 bytes, as much as a DWORD, so the size alone does
      // not give the wrong type away; the reader has to check the type.
      RegSetValueExW(p, u"Direction", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"1"), 4);
    } else {
      DWORD dir = std::u16string(pin) == u"Out" ? 1 : 0;
      RegSetValueExW(p, u"Direction", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dir), 4);
    }
    RegCloseKey(p);
  }
  IFilterMapper* m = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper, (void**)&m), S_OK);
  auto found = AudioEffects(m);
  // The odd pin neither hides the filter nor makes it appear twice.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second, u"Fake Blur");
  m->Release();
}

// ---- device enumerator --------------------------------------------------------------------------------
std::vector<std::u16string> DeviceNames(const CLSID& category, HRESULT* result = nullptr) {
  std::vector<std::u16string> names;
  ICreateDevEnum* de = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, (void**)&de),
            S_OK);
  if (!de) return names;
  // Starts as a non-null value because a category without devices must set the pointer to null,
  // which is checked below.
  IEnumMoniker* en = reinterpret_cast<IEnumMoniker*>(1);
  HRESULT hr = de->CreateClassEnumerator(category, &en, 0);
  if (result) *result = hr;
  // The device enumerator goes before its monikers are read, so the class enumerator must work
  // without it.
  de->Release();
  if (hr != S_OK) {
    EXPECT_EQ(en, nullptr);
    return names;
  }
  IMoniker* mk = nullptr;
  while (en->Next(1, &mk, nullptr) == S_OK) {
    IPropertyBag* bag = nullptr;
    EXPECT_EQ(mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void**)&bag), S_OK);
    if (bag) {
      VARIANT v;
      // An empty variant lets the property bag choose the type of the value; a type set beforehand
      // is taken as a request, as a later test shows.
      VariantInit(&v);
      EXPECT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
      EXPECT_EQ(v.vt, VT_BSTR);
      // The length comes from the BSTR itself and not from a search for a null. The string is
      // copied because VariantClear frees it.
      if (v.vt == VT_BSTR) names.emplace_back(v.bstrVal, SysStringLen(v.bstrVal));
      VariantClear(&v);
      bag->Release();
    }
    mk->Release();
  }
  en->Release();
  return names;
}

// The names must come out in the order of the given list, followed by checks on single monikers,
// their property bags and a cloned enumerator.
TEST_F(ComSystemObjects, DeviceEnumeratorListsTheVideoInputsOfTheOverrideList) {
  const LPCWSTR three[] = {u"Studio Cam", u"Deck Capture", u"USB Video"};
  QkPlat_SetVideoInputNames(three, 3);
  EXPECT_EQ(DeviceNames(CLSID_VideoInputDeviceCategory),
            (std::vector<std::u16string>{u"Studio Cam", u"Deck Capture", u"USB Video"}));

  // Three at once, and what a moniker answers besides its bag.
  ICreateDevEnum* de = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, (void**)&de),
            S_OK);
  IEnumMoniker* en = nullptr;
  ASSERT_EQ(de->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &en, CDEF_CLASS_DEFAULT), S_OK);
  IMoniker* mk[4] = {};
  ULONG fetched = 0;
  // One more is asked for than exists, so mk[3] stays null; the clone fills it further down.
  EXPECT_EQ(en->Next(4, mk, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  CLSID cls;
  EXPECT_EQ(mk[0]->GetClassID(&cls), S_OK);
  EXPECT_EQ(cls, CLSID_CDeviceMoniker);
  IUnknown* obj = reinterpret_cast<IUnknown*>(1);
  // A video input from the list can be described but not created as an object, and the failed call
  // clears the pointer. Monikers of registered instances can be bound, as a later test shows.
  EXPECT_EQ(mk[0]->BindToObject(nullptr, nullptr, IID_IUnknown, (void**)&obj), E_NOTIMPL);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(mk[0]->IsEqual(mk[0]), S_OK);
  EXPECT_EQ(mk[0]->IsEqual(mk[1]), S_FALSE);
  IPropertyBag* bag = nullptr;
  ASSERT_EQ(mk[1]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void**)&bag), S_OK);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(bag->Read(u"DevicePath?", &v, nullptr), E_INVALIDARG);
  // The preset VT_I4 asks for a number, which the name cannot give. Getting a type error and not
  // E_INVALIDARG, as for the unknown property above, also shows that property names are matched
  // without regard to case.
  v.vt = VT_I4;
  EXPECT_EQ(bag->Read(u"friendlyname", &v, nullptr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(bag->Write(u"FriendlyName", &v), E_ACCESSDENIED);
  bag->Release();
  IEnumMoniker* clone = nullptr;
  // The clone takes over the position of the original, here the end, and must be reset before it
  // yields anything.
  ASSERT_EQ(en->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(1, mk + 3, nullptr), S_FALSE);  // at the end, as the original
  EXPECT_EQ(clone->Reset(), S_OK);
  ASSERT_EQ(clone->Next(1, mk + 3, nullptr), S_OK);
  EXPECT_EQ(mk[3]->IsEqual(mk[0]), S_OK);
  // Releases all four slots without a null check, which holds because the ASSERT_EQ on the clone's
  // second Next stops the test if mk[3] was not filled.
  for (IMoniker* m : mk) m->Release();
  clone->Release();
  en->Release();

  // No device: S_FALSE and no enumerator.
  QkPlat_SetVideoInputNames(three, 0);
  HRESULT hr = E_FAIL;
  EXPECT_TRUE(DeviceNames(CLSID_VideoInputDeviceCategory, &hr).empty());
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(de->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, nullptr, 0), E_POINTER);
  de->Release();
}

TEST_F(ComSystemObjects, DeviceEnumeratorReadsTheVideoClassFolder) {
  // video<N> entries in number order; a second node of a device (index 1) and nodes without a
  // name are left out; other entries are no video inputs.
  const std::string root = Path("video4linux");
  // Builds one device entry. A null text or index leaves that file out, which is a different case
  // from an empty file.
  auto node = [&](const std::string& name, const char* text, const char* index) {
    std::filesystem::create_directories(root + "/" + name);
    if (text) std::ofstream(root + "/" + name + "/name") << text;
    if (index) std::ofstream(root + "/" + name + "/index") << index;
  };
  // The entries are made out of order, and video10 would come before video2 if sorted as text. The
  // names also check that a trailing newline is dropped and that a missing index file (video2)
  // still counts as a first node.
  node("video10", "Third Cam\n", "0\n");
  node("video0", "First Cam\n", "0\n");
  node("video1", "First Cam\n", "1\n");
  node("video2", "Second Cam", nullptr);
  // An empty name file and a missing one must both drop the entry.
  node("video3", "", nullptr);
  node("video4", nullptr, nullptr);
  node("vbi0", "Teletext\n", nullptr);
  QkPlat_SetVideoDeviceFolder(root.c_str());
  EXPECT_EQ(DeviceNames(CLSID_VideoInputDeviceCategory),
            (std::vector<std::u16string>{u"First Cam", u"Second Cam", u"Third Cam"}));
  // A folder that does not exist counts as no device, not as an error.
  QkPlat_SetVideoDeviceFolder(Path("missing").c_str());
  HRESULT hr = E_FAIL;
  EXPECT_TRUE(DeviceNames(CLSID_VideoInputDeviceCategory, &hr).empty());
  EXPECT_EQ(hr, S_FALSE);
}

TEST_F(ComSystemObjects, DeviceEnumeratorListsRegisteredInstancesOfOtherCategories) {
  // Instances of a category are subkeys of CLSID\category\Instance, and their values describe the
  // device to the enumerator.
  const std::u16string inst = u"CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + u"\\Instance\\" +
                              GuidText(CLSID_FakeOther);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, inst.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_SUCCESS);
  const std::u16string name = u"Registered Filter", clsid = GuidText(CLSID_FakeOther);
  // The byte count includes the terminator: 17 characters give 17 * 2 + 2 = 36.
  RegSetValueExW(k, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                 DWORD(name.size() * 2 + 2));
  RegSetValueExW(k, u"CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                 DWORD(clsid.size() * 2 + 2));
  RegCloseKey(k);
  EXPECT_EQ(DeviceNames(CLSID_LegacyAmFilterCategory), std::vector<std::u16string>{name});

  // Binding creates the registered class.
  CountedFactory factory(CLSID_FakeOther);
  DWORD cookie = 0;
  // The class has no server entry in the registry, so this registration is what lets the moniker
  // create an object when it is bound.
  ASSERT_EQ(CoRegisterClassObject(CLSID_FakeOther, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ICreateDevEnum* de = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, (void**)&de),
            S_OK);
  IEnumMoniker* en = nullptr;
  ASSERT_EQ(de->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &en, 0), S_OK);
  IMoniker* mk = nullptr;
  ASSERT_EQ(en->Next(1, &mk, nullptr), S_OK);
  IPersist* obj = nullptr;
  ASSERT_EQ(mk->BindToObject(nullptr, nullptr, IID_IPersist, (void**)&obj), S_OK);
  // Exactly one object exists, so going through the enumerator and fetching the moniker created
  // none; only the binding did.
  EXPECT_EQ(factory.Created(), 1);
  obj->Release();
  mk->Release();
  en->Release();
  de->Release();
  // The factory is a local variable, so its registration has to end before the test function
  // returns.
  CoRevokeClassObject(cookie);
  HRESULT hr = E_FAIL;
  EXPECT_TRUE(DeviceNames(CLSID_AudioRendererCategory, &hr).empty());
  EXPECT_EQ(hr, S_FALSE);
}

// ---- categories manager ---------------------------------------------------------------------------------
std::vector<GUID> Drain(IEnumGUID* en) {
  std::vector<GUID> ids;
  GUID g;
  while (en && en->Next(1, &g, nullptr) == S_OK) ids.push_back(g);
  if (en) en->Release();
  std::sort(ids.begin(), ids.end(), [](const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) < 0; });
  return ids;
}

TEST_F(ComSystemObjects, CategoriesManagerListsClassesUnderImplementedCategories) {
  ICatInformation* info = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, 0x17, IID_ICatInformation, (void**)&info),
            S_OK);
  ICatRegister* reg = nullptr;
  // Both interfaces belong to the same manager, so ties made through reg are visible to queries
  // through info.
  ASSERT_EQ(info->QueryInterface(IID_ICatRegister, (void**)&reg), S_OK);

  // One fake tied by its keys alone, as an installer writes them; the others through the manager.
  HKEY k = nullptr;
  // The bare key is the whole tie; no value is written under it.
  const std::u16string wipe = u"CLSID\\" + GuidText(CLSID_FakeWipe) + u"\\Implemented Categories\\" +
                              GuidText(CATID_DXImageTransform);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, wipe.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_SUCCESS);
  RegCloseKey(k);
  CATID dx = CATID_DXImageTransform, other = CATID_FakeOther, required = CATID_FakeRequired;
  ASSERT_EQ(reg->RegisterClassImplCategories(CLSID_FakeBlur, 1, &dx), S_OK);
  ASSERT_EQ(reg->RegisterClassImplCategories(CLSID_FakeNeedy, 1, &dx), S_OK);
  ASSERT_EQ(reg->RegisterClassReqCategories(CLSID_FakeNeedy, 1, &required), S_OK);
  ASSERT_EQ(reg->RegisterClassImplCategories(CLSID_FakeOther, 1, &other), S_OK);

  IEnumGUID* en = nullptr;
  // The count of -1 with a null list means that required categories are ignored, so the needy
  // class is included.
  ASSERT_EQ(info->EnumClassesOfCategories(1, &dx, ULONG(-1), nullptr, &en), S_OK);
  EXPECT_EQ(Drain(en), (std::vector<GUID>{CLSID_FakeWipe, CLSID_FakeBlur, CLSID_FakeNeedy}));  // sorted
  // A caller that supports no required category does not get the needy class.
  ASSERT_EQ(info->EnumClassesOfCategories(1, &dx, 0, nullptr, &en), S_OK);
  EXPECT_EQ(Drain(en), (std::vector<GUID>{CLSID_FakeWipe, CLSID_FakeBlur}));
  // Naming the required category as supported brings the needy class back, which makes three
  // again.
  ASSERT_EQ(info->EnumClassesOfCategories(1, &dx, 1, &required, &en), S_OK);
  EXPECT_EQ(Drain(en).size(), 3u);
  // This class implements a different category; the next line asks for that one and succeeds.
  EXPECT_EQ(info->IsClassOfCategories(CLSID_FakeOther, 1, &dx, ULONG(-1), nullptr), S_FALSE);
  EXPECT_EQ(info->IsClassOfCategories(CLSID_FakeOther, 1, &other, 0, nullptr), S_OK);
  EXPECT_EQ(info->EnumClassesOfCategories(1, nullptr, 0, nullptr, &en), E_POINTER);
  ASSERT_EQ(info->EnumReqCategoriesOfClass(CLSID_FakeNeedy, &en), S_OK);
  EXPECT_EQ(Drain(en), std::vector<GUID>{CATID_FakeRequired});

  // Untying removes the class's category key when it becomes empty.
  ASSERT_EQ(reg->UnRegisterClassImplCategories(CLSID_FakeBlur, 1, &dx), S_OK);
  EXPECT_FALSE(ClassesKeyExists(u"CLSID\\" + GuidText(CLSID_FakeBlur) + u"\\Implemented Categories"));
  // A class without categories gives S_OK and an empty enumerator, not an error.
  ASSERT_EQ(info->EnumImplCategoriesOfClass(CLSID_FakeBlur, &en), S_OK);
  EXPECT_TRUE(Drain(en).empty());

  // Descriptions: the locale's, else US English; a missing category says so.
  CATEGORYINFO ci{};
  ci.catid = dx;
  ci.lcid = 0x409;
  std::u16string desc = u"Image transforms";
  std::copy(desc.begin(), desc.end(), ci.szDescription);
  ASSERT_EQ(reg->RegisterCategories(1, &ci), S_OK);
  LPWSTR text = nullptr;
  // Nothing is registered for locale 0x407, so the text stored for 0x409 has to come back. The
  // caller frees it with CoTaskMemFree.
  ASSERT_EQ(info->GetCategoryDesc(dx, 0x407, &text), S_OK);
  EXPECT_EQ(std::u16string(text), desc);
  CoTaskMemFree(text);
  // A class is tied to this category, but the category itself was not registered, and a tie alone
  // does not give it an entry.
  EXPECT_EQ(info->GetCategoryDesc(other, 0x409, &text), CAT_E_CATIDNOEXIST);
  IEnumCATEGORYINFO* cats = nullptr;
  ASSERT_EQ(info->EnumCategories(0x409, &cats), S_OK);
  CATEGORYINFO got{};
  ASSERT_EQ(cats->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(got.catid, dx);
  EXPECT_EQ(got.lcid, 0x409u);
  EXPECT_EQ(std::u16string(got.szDescription), desc);
  // One entry is listed although classes refer to two further categories, since just one was
  // registered.
  EXPECT_EQ(cats->Next(1, &got, nullptr), S_FALSE);
  cats->Release();
  ASSERT_EQ(reg->UnRegisterCategories(1, &dx), S_OK);
  EXPECT_EQ(info->GetCategoryDesc(dx, 0x409, &text), CAT_E_CATIDNOEXIST);
  reg->Release();
  info->Release();
}

// ---- imaging factory ------------------------------------------------------------------------------------
TEST_F(ComSystemObjects, ImagingFactoryKnowsNoCodecs) {
  IWICImagingFactory* f = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             (void**)&f),
            S_OK);
  WriteFile("picture.dpx", "SDPX....");
  const std::u16string file = W(Path("picture.dpx"));
  IWICBitmapDecoder* dec = reinterpret_cast<IWICBitmapDecoder*>(1);
  // The file exists, so the error is about the codec. The missing file below gives a file error
  // instead, which means the file is checked before a decoder is looked for.
  EXPECT_EQ(f->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, &dec),
            WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(f->CreateDecoderFromFilename(W(Path("none.dpx")).c_str(), nullptr, GENERIC_READ,
                                         WICDecodeMetadataCacheOnDemand, &dec),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  IWICBitmapEncoder* enc = reinterpret_cast<IWICBitmapEncoder*>(1);
  // A pixel format id is passed where a container format belongs, so no encoder can match it.
  EXPECT_EQ(f->CreateEncoder(GUID_WICPixelFormat32bppBGRA, nullptr, &enc), HRESULT(0x88982F50u));
  EXPECT_EQ(enc, nullptr);
  EXPECT_EQ(f->CreateDecoder(GUID_NULL, nullptr, &dec), WINCODEC_ERR_COMPONENTNOTFOUND);
  // A null output pointer is reported as E_INVALIDARG here, whereas the other objects in these
  // tests answer E_POINTER.
  EXPECT_EQ(f->CreateEncoder(GUID_NULL, nullptr, nullptr), E_INVALIDARG);
  IWICPalette* pal = reinterpret_cast<IWICPalette*>(1);
  EXPECT_EQ(f->CreatePalette(&pal), E_NOTIMPL);
  EXPECT_EQ(pal, nullptr);
  f->Release();
}

}  // namespace
