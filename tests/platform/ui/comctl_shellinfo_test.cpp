// Shell file information: names, type names from the classes root, and the system image lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

// Sets the unnamed default value of a key under HKEY_CLASSES_ROOT, creating the key if it is
// absent. The ASSERT returns from this helper alone, so after a failed create nothing is written
// but the calling test goes on.
void SetClassDefault(const std::u16string& key, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            LSTATUS(ERROR_SUCCESS));
  // The size is in bytes and counts the terminator: "Test Clip" has 9 units, so (9 + 1) * 2 = 20.
  // The null value name addresses the default value.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1) * 2);
  RegCloseKey(k);
}

TEST(ShellFileInfo, NamesTypesAndSystemIcons) {
  char tmpl[] = "/tmp/qkshinfoXXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array and dir can be
  // built only afterwards.
  ASSERT_TRUE(mkdtemp(tmpl));
  std::u16string dir = qkplat::FromNativePath(tmpl);
  std::u16string sub = dir + u"\\Sub Folder", clip = dir + u"\\take.qkshx", other = dir + u"\\notes.zzq";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  for (const auto& f : {clip, other}) {
    HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  // The type name takes two lookups: the extension's default names a class key, and that key's
  // default is the text shown. ".zzq" gets no such entry, hence its empty type name below.
  SetClassDefault(u".qkshx", u"QkShTest.Clip");
  SetClassDefault(u"QkShTest.Clip", u"Test Clip");

  SHFILEINFOW fi{};
  const UINT names = SHGFI_DISPLAYNAME | SHGFI_TYPENAME;
  // Every call fills the same fi, so its fields have to be checked before the next call overwrites
  // them.
  ASSERT_EQ(SHGetFileInfoW(sub.c_str(), 0, &fi, sizeof fi, names), 1u);
  EXPECT_EQ(std::u16string(fi.szDisplayName), u"Sub Folder");
  EXPECT_EQ(std::u16string(fi.szTypeName), u"File folder");
  ASSERT_EQ(SHGetFileInfoW(clip.c_str(), 0, &fi, sizeof fi, names), 1u);
  EXPECT_EQ(std::u16string(fi.szDisplayName), u"take.qkshx");
  EXPECT_EQ(std::u16string(fi.szTypeName), u"Test Clip");
  ASSERT_EQ(SHGetFileInfoW(other.c_str(), 0, &fi, sizeof fi, names), 1u);
  EXPECT_EQ(std::u16string(fi.szTypeName), u"");
  // Without SHGFI_USEFILEATTRIBUTES the path must exist, so a missing file gives 0.
  EXPECT_EQ(SHGetFileInfoW((dir + u"\\missing").c_str(), 0, &fi, sizeof fi, names), 0u);
  // With SHGFI_USEFILEATTRIBUTES the path need not exist. With SHGFI_SYSICONINDEX the result is
  // the image list's handle, and with no size flag that is the large list, so a file that does not
  // exist and a real folder return the same value.
  EXPECT_EQ(SHGetFileInfoW(u"C:\\never.zzq", 0, &fi, sizeof fi, SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX),
            SHGetFileInfoW(sub.c_str(), 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_LARGEICON));

  // The small and large lists are distinct lists of one count; folders have a closed and an
  // open icon, files the document icon.
  auto small = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(sub.c_str(), 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(fi.iIcon, SHSYSICON_FOLDER);
  SHGetFileInfoW(sub.c_str(), 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_OPENICON);
  EXPECT_EQ(fi.iIcon, SHSYSICON_FOLDEROPEN);
  auto large = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(clip.c_str(), 0, &fi, sizeof fi, SHGFI_SYSICONINDEX));
  EXPECT_EQ(fi.iIcon, SHSYSICON_DOCUMENT);
  EXPECT_NE(small, large);
  int cx = 0, cy = 0;
  ImageList_GetIconSize(small, &cx, &cy);
  EXPECT_EQ(cx, 16);
  ImageList_GetIconSize(large, &cx, &cy);
  EXPECT_EQ(cx, 32);
  EXPECT_EQ(ImageList_GetImageCount(small), SHSYSICON_COUNT);

  // Drive roots: the kind and the letter.
  QkPlat_SetDriveRoot(u'R', u"/dev/shm");
  ASSERT_NE(SHGetFileInfoW(u"R:\\", 0, &fi, sizeof fi, SHGFI_DISPLAYNAME | SHGFI_SYSICONINDEX | SHGFI_SMALLICON), 0u);
  EXPECT_EQ(std::u16string(fi.szDisplayName), u"RAM Disk (R:)");
  EXPECT_EQ(fi.iIcon, SHSYSICON_RAMDRIVE);
  QkPlat_SetDriveRoot(u'R', nullptr);

  // The files and the subfolder go first because RemoveDirectoryW refuses a directory that is not
  // empty.
  DeleteFileW(clip.c_str());
  DeleteFileW(other.c_str());
  RemoveDirectoryW(sub.c_str());
  RemoveDirectoryW(dir.c_str());
}

}  // namespace
