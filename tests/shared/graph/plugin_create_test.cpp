// Plug-in creation: the class-id family and the tail rewrite (against a model over the bytes as
// they lie in memory, run by python3's uuid module), and creation through the registry, the other
// builds' class ids and the VST wrapper.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "graph_fixture.h"
#include "shared/graph/qkplugincreate.h"

using namespace fxtest;

namespace {

TEST(ClsidFamily, FamilyTestAndTailRewrite) {
  struct Case {
    const char* id;
    bool family;
    const char* rewritten;
  };
  const Case cases[] = {
      // The family's three tails; B and C become A, A stays.
      {"3A51C0E4-0F56-11D2-9887-00A0C969725B", true, "3A51C0E4-0F56-11D2-9887-00A0C969725B"},
      {"3A51C0E4-0F56-11D2-9887-0000008FBE7A", true, "3A51C0E4-0F56-11D2-9887-00A0C969725B"},
      {"3A51C0E4-0F56-11D2-9887-0000008FDEB6", true, "3A51C0E4-0F56-11D2-9887-00A0C969725B"},
      // A tail of the family's bits on another id: the other tail, bytes 0 and 1 kept.
      {"28D9F1E0-6ECC-11D0-AEBC-0000008FBE7A", false, "28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA"},
      {"3A51C0E4-0F57-11D2-9887-0000008FBE7A", false, "3A51C0E4-0F57-11D2-9887-00AA006BA2BA"},
      {"3A51C0E4-0F56-11D2-9887-0100008FDEB6", false, "3A51C0E4-0F56-11D2-9887-00AA006BA2BA"},
      // The bit test: every bit of the pattern, more bits allowed; one bit short is no match.
      {"00000001-0002-0003-0405-060708FFFFFF", false, "00000001-0002-0003-0405-00AA006BA2BA"},
      {"00000001-0002-0003-0405-0607088FBE7B", false, "00000001-0002-0003-0405-00AA006BA2BA"},
      {"00000001-0002-0003-0405-0607088EBE7A", false, "00000001-0002-0003-0405-0607088EBE7A"},
      {"00000001-0002-0003-0405-0607088FDEB4", false, "00000001-0002-0003-0405-0607088FDEB4"},
      // Ids of the video editor's builds are left alone.
      {"F75903AE-043F-11D4-8D09-00AA006BA2BA", false, "F75903AE-043F-11D4-8D09-00AA006BA2BA"},
  };
  for (const Case& c : cases) {
    CLSID id = Id(c.id);
    EXPECT_EQ(QkPlugIn_IsClsidFamily(&id), c.family ? TRUE : FALSE) << c.id;
    QkPlugIn_FixClsidTail(&id);
    EXPECT_EQ(Text(id), c.rewritten) << c.id;
  }
  EXPECT_FALSE(QkPlugIn_IsClsidFamily(nullptr));
  QkPlugIn_FixClsidTail(nullptr);
}

// Random ids, many of them near the family or carrying the tail bits, against the model.
TEST(ClsidFamily, AgreesWithTheModelOverMemoryBytes) {
  std::mt19937 gen(20250117);
  std::uniform_int_distribution<int> byte(0, 255);
  const BYTE tails[3][8] = {{0x98, 0x87, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x5B},
                            {0x98, 0x87, 0x00, 0x00, 0x00, 0x8F, 0xBE, 0x7A},
                            {0x98, 0x87, 0x00, 0x00, 0x00, 0x8F, 0xDE, 0xB6}};
  std::vector<CLSID> ids;
  for (int i = 0; i < 600; ++i) {
    CLSID id;
    BYTE* raw = reinterpret_cast<BYTE*>(&id);
    for (size_t k = 0; k < sizeof id; ++k) raw[k] = BYTE(byte(gen));
    if (i % 3 == 0) id.Data2 = 0x0F56, id.Data3 = 0x11D2;
    if (i % 4 == 0) std::memcpy(id.Data4, tails[i % 3], 8);
    if (i % 5 == 1) id.Data4[5] |= 0x8F, id.Data4[6] |= (i & 1) ? 0xBE : 0xDE, id.Data4[7] |= (i & 1) ? 0x7A : 0xB6;
    ids.push_back(id);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qkfx_model_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    for (const CLSID& id : ids) in << Text(id) << "\n";
  }
  const std::string cmd = "/usr/bin/python3 " QK_CLSID_MODEL " '" + (dir / "in.txt").string() + "' '" +
                          (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir / "out.txt");
  size_t n = 0, rewritten = 0, family = 0;
  for (int isFamily; n < ids.size() && out >> isFamily;) {
    std::string expected;
    out >> expected;
    CLSID id = ids[n];
    EXPECT_EQ(QkPlugIn_IsClsidFamily(&id), isFamily ? TRUE : FALSE) << Text(ids[n]);
    QkPlugIn_FixClsidTail(&id);
    EXPECT_EQ(Text(id), expected) << Text(ids[n]);
    rewritten += id == ids[n] ? 0 : 1;
    family += isFamily;
    ++n;
  }
  EXPECT_EQ(n, ids.size());
  std::filesystem::remove_all(dir);
  EXPECT_GT(rewritten, 100u);  // the sample reaches both branches of the rewrite
  EXPECT_GT(family, 30u);
}

using PlugInCreate = RegistryComTest;

// Creation without the VST wrapper: the registered class first; only IPersistStream requests go on
// to the rewritten tail, the video editor's id, then the stand-alone id.
TEST_F(PlugInCreate, FallsBackOnlyForPersistStreamRequests) {
  struct Case {
    const char* requested;
    const IID* iid;
    std::vector<const char*> registered;
    HRESULT hr;
    const char* created;
  };
  const char* kRow8Original = "28D9F1E0-6ECC-11D0-AEBC-00A0C9053912";
  const char* kRow8Video = "28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA";
  const char* kRow8OtherBuild = "28D9F1E0-6ECC-11D0-AEBC-0000008FBE7A";
  const char* kFamilyB = "3A51C0E4-0F56-11D2-9887-0000008FBE7A";
  const char* kFamilyA = "3A51C0E4-0F56-11D2-9887-00A0C969725B";
  const char* kUnknown = "6B1D3F0E-90A2-4C55-8E0D-7F3A2C1B4D59";
  const Case cases[] = {
      {kUnknown, &IID_IPersistStream, {kUnknown}, S_OK, kUnknown},
      // Other interfaces get the system's answer and no second attempt.
      {kUnknown, &IID_IBaseFilter, {}, REGDB_E_CLASSNOTREG, nullptr},
      {kFamilyB, &IID_IQkTestFx, {kFamilyA}, REGDB_E_CLASSNOTREG, nullptr},
      {kRow8Original, &IID_IQkTestFx, {kRow8Video}, REGDB_E_CLASSNOTREG, nullptr},
      {kFamilyB, &IID_IPersistStream, {kFamilyA}, S_OK, kFamilyA},
      // The stored id wins over every other build; the rewritten tail over the mapped ids.
      {kRow8Original, &IID_IPersistStream, {kRow8Original, kRow8Video}, S_OK, kRow8Original},
      {kRow8OtherBuild, &IID_IPersistStream, {kRow8Video, kRow8Original}, S_OK, kRow8Video},
      {kRow8OtherBuild, &IID_IPersistStream, {kRow8Original}, S_OK, kRow8Original},
      {kRow8Original, &IID_IPersistStream, {kRow8Video}, S_OK, kRow8Video},
      {kRow8Video, &IID_IPersistStream, {kRow8Original}, S_OK, kRow8Original},
      // Row 4's effect maps to the video editor's id of row 0, and that back to row 0's effect.
      {"0A225887-8C7D-11D3-B64F-00C04F68BE44", &IID_IPersistStream, {"8CB69A0A-10E8-11D2-9B89-00104B8D13C2"}, S_OK,
       "8CB69A0A-10E8-11D2-9B89-00104B8D13C2"},
      // Nothing installed: the last creation's answer, or the mapping's when neither table knows the id.
      {kRow8Original, &IID_IPersistStream, {}, REGDB_E_CLASSNOTREG, nullptr},
      {kUnknown, &IID_IPersistStream, {}, E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.requested) + (c.iid == &IID_IPersistStream ? " IPersistStream" : " other"));
    for (const char* r : c.registered) Register(Id(r));
    const CLSID id = Id(c.requested);
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(QkPlugIn_CoCreateInstance(&id, nullptr, CLSCTX_INPROC_SERVER, c.iid, reinterpret_cast<void**>(&object)),
              c.hr);
    if (c.created) {
      EXPECT_EQ(Identity(object), c.created);
    } else {
      EXPECT_EQ(object, nullptr);
    }
    for (const char* r : c.registered) Unregister(Id(r));
  }
}

TEST_F(PlugInCreate, NullArgumentsAreRefused) {
  const CLSID id = Id("6B1D3F0E-90A2-4C55-8E0D-7F3A2C1B4D59");
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(QkPlugIn_CoCreateInstance(nullptr, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, &object), E_POINTER);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(QkPlugIn_CoCreateInstance(&id, nullptr, CLSCTX_INPROC_SERVER, nullptr, &object), E_POINTER);
  EXPECT_EQ(object, nullptr);
}

// With the wrapper's list object, its plug-ins come from "qkvstwrap.dll" beside the executable; a
// stored id goes through the wrapper's own mapping, then the system; never the other builds.
TEST_F(PlugInCreate, VstPlugInsComeFromTheWrapper) {
  const CLSID current = CLSID_QkTestVstCurrent;
  const CLSID earlier = Id("5A3C91E2-1D44-4C0B-B72E-609F31AA5800");
  const CLSID registered = Id("5A3C91E2-1D44-4C0B-B72E-609F31AA5802");
  const CLSID standAlone = Id("28D9F1E0-6ECC-11D0-AEBC-00A0C9053912");
  FakeVstList list({current, earlier, registered, standAlone}, {{Text(earlier), current}});
  Register(registered);
  Register(Id("28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA"));
  auto create = [](const CLSID& id, const IID& iid, std::string* identity) {
    IUnknown* object = nullptr;
    const HRESULT hr =
        QkPlugIn_CoCreateInstance(&id, nullptr, CLSCTX_INPROC_SERVER, &iid, reinterpret_cast<void**>(&object));
    *identity = Identity(object);
    return hr;
  };
  std::string made;
  {
    VstListScope scope(&list);
    EXPECT_EQ(create(current, IID_IQkTestFx, &made), S_OK);
    EXPECT_EQ(made, Text(current) + "+wrapper");
    EXPECT_EQ(list.mapCalls, 0);
    // A stored chain's earlier id: the wrapper's mapping finds the current plug-in.
    EXPECT_EQ(create(earlier, IID_IPersistStream, &made), S_OK);
    EXPECT_EQ(made, Text(current) + "+wrapper");
    EXPECT_EQ(list.mapCalls, 1);
    EXPECT_EQ(list.lastArg2, nullptr);
    EXPECT_EQ(list.lastArg3, nullptr);
    // Other requests are not mapped.
    EXPECT_EQ(create(earlier, IID_IQkTestFx, &made), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(list.mapCalls, 1);
    // Neither the wrapper nor its mapping has it: the system's class.
    EXPECT_EQ(create(registered, IID_IPersistStream, &made), S_OK);
    EXPECT_EQ(made, Text(registered));
    EXPECT_EQ(list.mapCalls, 2);
    // A VST id gets none of the other builds' ids.
    EXPECT_EQ(create(standAlone, IID_IPersistStream, &made), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(list.mapCalls, 3);
  }
  EXPECT_EQ(list.refs(), 1u);
  // Without the list object nothing is a VST plug-in: the system only, and the other builds again.
  EXPECT_EQ(create(current, IID_IQkTestFx, &made), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(create(standAlone, IID_IPersistStream, &made), S_OK);
  EXPECT_EQ(made, "28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA");
  EXPECT_EQ(list.mapCalls, 3);
}

}  // namespace
