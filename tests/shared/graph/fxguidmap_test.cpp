// The effect id mapping between the stand-alone builds and the video editor's builds, both ways,
// with the tails of other builds, and the VST wrapper's mapping.
#include "base/qkresult.h"
#include "graph_fixture.h"
#include "shared/graph/qkfxguidmap.h"

using namespace fxtest;

namespace {

// The whole table as texts: stand-alone id, video editor's id.
const char* const kRows[27][2] = {
    {"8CB69A0A-10E8-11D2-9B89-00104B8D13C2", "F75903AE-043F-11D4-8D09-00AA006BA2BA"},
    {"23C9F225-40EC-11D2-9D36-00C04F8EDC1E", "F75903BA-043F-11D4-8D09-00AA006BA2BA"},
    {"869419DD-501F-11D3-8CDC-00C04F6B8E4C", "F75903A7-043F-11D4-8D09-00AA006BA2BA"},
    {"260DF3E1-AC77-11D2-9E93-00C04F68BE44", "F75903B5-043F-11D4-8D09-00AA006BA2BA"},
    {"0A225887-8C7D-11D3-B64F-00C04F68BE44", "F75903AE-043F-11D4-8D09-00AA006BA2BA"},
    {"0A225884-8C7D-11D3-B64F-00C04F68BE44", "F75903BA-043F-11D4-8D09-00AA006BA2BA"},
    {"0A22588A-8C7D-11D3-B64F-00C04F68BE44", "F75903A7-043F-11D4-8D09-00AA006BA2BA"},
    {"0A225882-8C7D-11D3-B64F-00C04F68BE44", "F75903B5-043F-11D4-8D09-00AA006BA2BA"},
    {"28D9F1E0-6ECC-11D0-AEBC-00A0C9053912", "28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA"},
    {"7298A3E0-78EE-11D0-AEBC-00A0C9053912", "7298A3E0-78EE-11D0-AEBC-00AA006BA2BA"},
    {"54F29260-79B1-11D0-AEBC-00A0C9053912", "54F29260-79B1-11D0-AEBC-00AA006BA2BA"},
    {"ED1B4100-93BE-11D0-AEBC-00A0C9053912", "ED1B4100-93BE-11D0-AEBC-00AA006BA2BA"},
    {"607682E0-6E21-11D0-AEBC-00A0C9053912", "607682E0-6E21-11D0-AEBC-00AA006BA2BA"},
    {"B97C0F22-196D-11D1-B99B-00A0C9053912", "5FF5B4A0-858F-11D0-AEBC-00AA006BA2BA"},
    {"F3B8E880-B4E0-11D0-AEBC-00A0C9053912", "F3B8E880-B4E0-11D0-AEBC-00AA006BA2BA"},
    {"8B7226EE-4584-11D1-B4CB-00A0C9270A10", "8B7226EE-4584-11D1-B4CB-00AA006BA2BA"},
    {"026D0AA0-9BB9-11D0-AEBC-00A0C9053912", "026D0AA0-9BB9-11D0-AEBC-00AA006BA2BA"},
    {"B97C0F23-196D-11D1-B99B-00A0C9053912", "B97C0F23-196D-11D1-B99B-00AA006BA2BA"},
    {"D616F3E0-D622-11CE-AAC5-0020AF0B99A3", "D616F3E0-D622-11CE-AAC5-00AA006BA2BA"},
    {"A8448720-96FD-11D0-AEBC-00A0C9053912", "A8448720-96FD-11D0-AEBC-00AA006BA2BA"},
    {"FDB0D300-6F82-11D0-AEBC-00A0C9053912", "FDB0D300-6F82-11D0-AEBC-00AA006BA2BA"},
    {"39224540-6F92-11D0-AEBC-00A0C9053912", "39224540-6F92-11D0-AEBC-00AA006BA2BA"},
    {"F09F6980-7845-11D0-AEBC-00A0C9053912", "F09F6980-7845-11D0-AEBC-00AA006BA2BA"},
    {"3F901A20-79BE-11D0-AEBC-00A0C9053912", "3F901A20-79BE-11D0-AEBC-00AA006BA2BA"},
    {"9E3E4540-8339-11D0-AEBC-00A0C9053912", "9E3E4540-8339-11D0-AEBC-00AA006BA2BA"},
    {"D6802BA0-A056-11D0-AEBC-00A0C9053912", "D6802BA0-A056-11D0-AEBC-00AA006BA2BA"},
    {"A6A78627-D619-48BF-AD26-0C6B44B5C7D8", "A6A78627-D619-48BF-AD26-00AA006BA2BA"},
};

// Every row forwards; backwards, rows 4 to 7 share their video editor's ids with rows 0 to 3, and
// the first row wins.
TEST(FxGuidMap, EveryRowBothWays) {
  for (int row = 0; row < 27; ++row) {
    SCOPED_TRACE(row);
    GUID id = Id(kRows[row][0]);
    ASSERT_EQ(QkGraph_MapFxGUID_OriginalToTarvoVideo(&id), S_OK);
    EXPECT_EQ(Text(id), kRows[row][1]);
    ASSERT_EQ(QkGraph_MapFxGUID_TarvoVideoToOriginal(&id), S_OK);
    EXPECT_EQ(Text(id), kRows[row < 8 ? row % 4 : row][0]);
  }
}

TEST(FxGuidMap, OtherBuildsTailsAndUnknownIds) {
  struct Case {
    bool toVideo;
    const char* id;
    HRESULT hr;
    const char* mapped;
  };
  const Case cases[] = {
      // The tails of other builds find the video editor's row.
      {false, "28D9F1E0-6ECC-11D0-AEBC-0000008FBE7A", S_OK, "28D9F1E0-6ECC-11D0-AEBC-00A0C9053912"},
      {false, "5FF5B4A0-858F-11D0-AEBC-4455668FDEB6", S_OK, "B97C0F22-196D-11D1-B99B-00A0C9053912"},
      {false, "F75903AE-043F-11D4-8D09-FFFFFFFFFFFF", S_OK, "8CB69A0A-10E8-11D2-9B89-00104B8D13C2"},
      // Bytes 0 and 1 of Data4 are kept by the rewrite and must still match.
      {false, "28D9F1E0-6ECC-11D0-AEBD-0000008FBE7A", E_NOINTERFACE, nullptr},
      // A stand-alone id is no video editor's id, and the other way round; no tail rewrite on the way in.
      {false, "28D9F1E0-6ECC-11D0-AEBC-00A0C9053912", E_NOINTERFACE, nullptr},
      {true, "28D9F1E0-6ECC-11D0-AEBC-00AA006BA2BA", E_NOINTERFACE, nullptr},
      {true, "28D9F1E0-6ECC-11D0-AEBC-0000008FBE7A", E_NOINTERFACE, nullptr},
      {true, "6B1D3F0E-90A2-4C55-8E0D-7F3A2C1B4D59", E_NOINTERFACE, nullptr},
      {false, "6B1D3F0E-90A2-4C55-8E0D-7F3A2C1B4D59", E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    GUID id = Id(c.id);
    const HRESULT hr =
        c.toVideo ? QkGraph_MapFxGUID_OriginalToTarvoVideo(&id) : QkGraph_MapFxGUID_TarvoVideoToOriginal(&id);
    EXPECT_EQ(hr, c.hr) << c.id;
    EXPECT_EQ(Text(id), c.mapped ? c.mapped : c.id) << c.id;
  }
  EXPECT_EQ(QkGraph_MapFxGUID_OriginalToTarvoVideo(nullptr), E_POINTER);
  EXPECT_EQ(QkGraph_MapFxGUID_TarvoVideoToOriginal(nullptr), E_POINTER);
}

TEST(FxGuidMap, VstMappingGoesToTheWrapperListObject) {
  const CLSID earlier = Id("5A3C91E2-1D44-4C0B-B72E-609F31AA5800");
  CLSID id = earlier;
  int a = 0, b = 0;
  // Without the list object the twins answer differently.
  EXPECT_EQ(QkGraph_MapFxGUID_FindVstMapping(&id, &a, &b), E_NOINTERFACE);
  EXPECT_EQ(QkPlugIn_MapVstClsid(&id), QK_E_NOTFOUND);
  EXPECT_EQ(id, earlier);

  FakeVstList list({}, {{Text(earlier), CLSID_QkTestVstCurrent}});
  {
    VstListScope scope(&list);
    EXPECT_EQ(QkGraph_MapFxGUID_FindVstMapping(&id, &a, &b), S_OK);
    EXPECT_EQ(id, CLSID_QkTestVstCurrent);
    EXPECT_EQ(list.lastArg2, &a);
    EXPECT_EQ(list.lastArg3, &b);
    EXPECT_EQ(QkGraph_MapFxGUID_FindVstMapping(&id, nullptr, nullptr), E_FAIL);  // the wrapper's own answer
    id = earlier;
    EXPECT_EQ(QkPlugIn_MapVstClsid(&id), S_OK);
    EXPECT_EQ(id, CLSID_QkTestVstCurrent);
    EXPECT_EQ(list.mapCalls, 3);
  }
  EXPECT_EQ(list.refs(), 1u);
}

}  // namespace
