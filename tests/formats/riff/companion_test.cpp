// Companion files in a temporary folder: the extension list, the related files of WAVE and other
// media files (both sidecar names, owned sidecars only), rename pairs into another folder, and the
// sidecars' names rewritten after the rename.
#include "base/qklist.h"
#include "formats/riff/qkcompanion.h"
#include "formats/riff/qkmetafile.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

class Companions : public RiffTest {
 protected:
  void SetUp() override {
    RiffTest::SetUp();
    QkList_CreateExZ(&files_, QK_RELATEDFILE_BYTES, 4, 4, QKLIST_ITEMS);
    QkList_CreateExZ(&pairs_, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
  }
  void TearDown() override {
    QkList_Destroy(files_);
    QkList_Destroy(pairs_);
    RiffTest::TearDown();
  }
  LPCWSTR W(const std::string& name) {
    keep_.push_back(Path(name));
    return reinterpret_cast<LPCWSTR>(keep_.back().c_str());
  }
  // A sidecar naming `media`.
  void Sidecar(const std::string& name, const std::string& media) {
    Bytes n(media.begin(), media.end());
    n.push_back(0);
    Write(name, RiffForm("QKPL", Chunk("QKPI", n)));
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (int i = 0; i < files_->itemCount; ++i) out.push_back(Name(reinterpret_cast<const char16_t*>(files_->items + i * QK_RELATEDFILE_BYTES)));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> Pairs() {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < pairs_->itemCount; ++i) {
      const char16_t* p = reinterpret_cast<const char16_t*>(reinterpret_cast<BYTE**>(pairs_->items)[i]);
      out.emplace_back(Name(p), Name(p + QK_RELATEDFILE_BYTES / 2));
    }
    return out;
  }
  // A path relative to the test's folder.
  std::string Name(const char16_t* p) {
    const std::u16string full(p), base = Path("");
    const std::u16string rel = full.compare(0, base.size(), base) == 0 ? full.substr(base.size()) : full;
    std::string out(rel.begin(), rel.end());
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  }
  tQKLIST* files_ = nullptr;
  tQKLIST* pairs_ = nullptr;
  std::vector<std::u16string> keep_;
};

TEST_F(Companions, ExtensionListKeepsCaseBlindOrder) {
  tQKLIST* exts = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&exts, sizeof(void*), 4, 4, QKLIST_HEAPITEMS), S_OK);
  INT at = -1;
  QkList_AllocAndInsertItem(exts, u".QKK", 10, -1, &at);
  ASSERT_EQ(QkFillRelatedExtsList(exts), S_OK);
  EXPECT_EQ(exts->itemCount, 35);
  for (int i = 1; i < exts->itemCount; ++i)
    EXPECT_LT(lstrcmpiW(reinterpret_cast<LPCWSTR*>(exts->items)[i - 1], reinterpret_cast<LPCWSTR*>(exts->items)[i]), 0);
  ASSERT_EQ(QkFillRelatedExtsList(exts), S_OK);
  EXPECT_EQ(exts->itemCount, 35);
  QkList_Destroy(exts);
  EXPECT_EQ(QkFillRelatedExtsList(nullptr), E_INVALIDARG);
}

TEST_F(Companions, RelatedFilesOfWaveAndOtherMedia) {
  for (const char* f : {"take.wav", "take.qkk", "take.mp4", "take.mp4.qkap0", "take.mp4.qkap0.qkk", "take.mp4.qkk"})
    Write(f, Fill(2));
  // A companion goes by its name: the sidecar of a ".wav" file under the name the metadata writers
  // give it, and another file's under its name, whatever their name chunks hold.
  Write("take.wav.qkl", Fill(2));
  Sidecar("take.mp4.qkl", "other.mp4");
  ASSERT_EQ(QkFillRelatedFilenamesList(files_, W("take.wav"), TRUE), S_OK);
  EXPECT_EQ(Files(), (std::vector<std::string>{"take.qkk", "take.wav.qkl"}));
  ASSERT_EQ(QkFillRelatedFilenamesList(files_, W("take.mp4"), TRUE), S_OK);
  EXPECT_EQ(Files(), (std::vector<std::string>{"take.mp4.qkap0", "take.mp4.qkap0.qkk", "take.mp4.qkk", "take.mp4.qkl"}));
  // The name without the extension: a ".wav" file's companion unless it is another file's older
  // sidecar; for others only their own older sidecar.
  Sidecar("take.qkl", "take.aif");
  ASSERT_EQ(QkFillRelatedFilenamesList(files_, W("take.wav"), TRUE), S_OK);
  EXPECT_EQ(Files(), (std::vector<std::string>{"take.qkk", "take.wav.qkl"}));
  Sidecar("take.qkl", "take.wav");
  ASSERT_EQ(QkFillRelatedFilenamesList(files_, W("take.wav"), TRUE), S_OK);
  EXPECT_EQ(Files(), (std::vector<std::string>{"take.qkk", "take.qkl", "take.wav.qkl"}));
  ASSERT_EQ(QkFillRelatedFilenamesList(files_, W("take.mp4"), TRUE), S_OK);
  EXPECT_EQ(Files().size(), 4u) << "take.qkl names take.wav";
  EXPECT_EQ(QkFillRelatedFilenamesList(files_, W("none.wav"), TRUE), QK_E_NOTFOUND);
  EXPECT_EQ(QkFillRelatedFilenamesList(files_, W(""), TRUE), S_FALSE);
  // A companion name past 259 characters empties the list.
  const std::string longName = std::string(250 - Native("").size(), 'n') + ".mp4";
  Write(longName, Fill(1));
  Write(longName + ".qkap1", Fill(1));
  Write(longName + ".qkap1.qkk", Fill(1));
  EXPECT_EQ(QkFillRelatedFilenamesList(files_, W(longName), TRUE), QK_E_BADFILENAME);
  EXPECT_EQ(files_->itemCount, 0);
}

TEST_F(Companions, RenamePairsKeepTheOldFolderAndExtensionAndSidecarsAreRenamed) {
  std::filesystem::create_directories(Native("other"));
  for (const char* f : {"x.mp4", "x.mp4.qkk", "x.mp4.qkvp2", "x.mp4.qkvp2.qkk", "w.wav", "w.qkk"}) Write(f, Fill(2));
  Sidecar("x.mp4.qkl", "x.mp4");
  Sidecar("w.wav.qkl", "w.wav");
  // The new names take the new name part only: the old folder and the old extension stay.
  ASSERT_EQ(QkFillRenameFilenamesList(pairs_, W("x.mp4"), W("other/y.mov")), S_OK);
  const std::vector<std::pair<std::string, std::string>> expected = {{"x.mp4.qkvp2", "y.mp4.qkvp2"},
                                                                     {"x.mp4.qkvp2.qkk", "y.mp4.qkvp2.qkk"},
                                                                     {"x.mp4.qkk", "y.mp4.qkk"},
                                                                     {"x.mp4.qkl", "y.mp4.qkl"}};
  EXPECT_EQ(Pairs(), expected);
  ASSERT_EQ(QkFillRenameFilenamesList(pairs_, W("w.wav"), W("other/v.mov")), S_OK);
  EXPECT_EQ(Pairs(), (std::vector<std::pair<std::string, std::string>>{{"w.qkk", "v.qkk"}, {"w.wav.qkl", "v.wav.qkl"}}));

  // The caller renames the files; the sidecar then names its new media file.
  ASSERT_EQ(QkFillRenameFilenamesList(pairs_, W("x.mp4"), W("y.mp4")), S_OK);
  EXPECT_EQ(Pairs(), expected);
  for (const auto& [from, to] : expected) std::filesystem::rename(Native(from), Native(to));
  std::filesystem::rename(Native("x.mp4"), Native("y.mp4"));
  ASSERT_EQ(QkRenameChangeAttachedFilenameMeta(pairs_, W("y.mp4")), S_OK);
  EXPECT_TRUE(QkFMMeta_IsMetaFile(W("y.mp4"), W("y.mp4.qkl")));

  // Onto an existing file, or to an invalid name: refused with an empty list.
  Write("z.wav", Fill(2));
  Write("taken.wav", Fill(2));
  EXPECT_EQ(QkFillRenameFilenamesList(pairs_, W("z.wav"), W("taken.wav")), QK_E_FILEEXISTS);
  EXPECT_EQ(pairs_->itemCount, 0);
  EXPECT_EQ(QkFillRenameFilenamesList(pairs_, W("z.wav"), W("bad|name.wav")), QK_E_BADFILENAME);

  // From the pairs alone: the media pair and its sidecar pair.
  Write("a.wav", Fill(2));
  Sidecar("a.wav.qkl", "old.wav");
  BYTE rec[QK_RENAMEPAIR_BYTES] = {};
  INT at = -1;
  auto add = [&](const std::string& from, const std::string& to) {
    std::memset(rec, 0, sizeof rec);
    const std::u16string f = Path(from), t = Path(to);
    std::memcpy(rec, f.c_str(), (f.size() + 1) * 2);
    std::memcpy(rec + QK_RELATEDFILE_BYTES, t.c_str(), (t.size() + 1) * 2);
    QkList_AllocAndInsertItem(pairs_, rec, sizeof rec, -1, &at);
  };
  add("old.wav", "a.wav");
  add("old.wav.qkl", "a.wav.qkl");
  ASSERT_EQ(QkRenameChangeAttachedFilenameMeta(pairs_), S_OK);
  EXPECT_TRUE(QkFMMeta_IsMetaFile(W("a.wav"), W("a.wav.qkl")));
  add("gone.wav", "missing.wav");
  add("gone.wav.qkl", "missing.wav.qkl");
  EXPECT_EQ(QkRenameChangeAttachedFilenameMeta(pairs_), QK_E_FILEOPEN);
}

}  // namespace
