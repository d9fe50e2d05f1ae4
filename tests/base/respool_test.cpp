// Resource look-up in an in-memory resource pool (a compiled .RES image): type, name and language,
// and damaged images.
#include "base/qkrespool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A .RES image in memory: entries {data size, header size, type, name, fixed part, data}.
class ResImage {
 public:
  ResImage() { Add(0, 0, 0, {}); }  // the leading empty entry
  void Add(WORD type, WORD name, WORD lang, const std::vector<BYTE>& data) {
    Align();
    const size_t start = bytes_.size();
    Put32((DWORD)data.size());
    Put32(32);
    Put16(0xFFFF), Put16(type), Put16(0xFFFF), Put16(name);
    Put32(0), Put16(0x30), Put16(lang), Put32(0), Put32(0);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    (void)start;
  }
  void AddNamed(LPCWSTR type, WORD name, WORD lang, const std::vector<BYTE>& data) {
    Align();
    std::vector<BYTE> header;
    size_t headerSize = 8;
    for (LPCWSTR p = type;; ++p) {
      headerSize += 2;
      if (!*p) break;
    }
    headerSize += 4;
    headerSize = (headerSize + 3) & ~size_t(3);
    headerSize += 16;
    Put32((DWORD)data.size());
    Put32((DWORD)headerSize);
    for (LPCWSTR p = type;; ++p) {
      Put16(*p);
      if (!*p) break;
    }
    Put16(0xFFFF), Put16(name);
    Align();
    Put32(0), Put16(0x30), Put16(lang), Put32(0), Put32(0);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  _QKRESPOOL Pool() {
    Align();
    return _QKRESPOOL{0, (DWORD)bytes_.size(), bytes_.data()};
  }
  std::vector<BYTE>& Bytes() { return bytes_; }

 private:
  void Align() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  void Put16(WORD v) { bytes_.insert(bytes_.end(), {BYTE(v), BYTE(v >> 8)}); }
  void Put32(DWORD v) { Put16(WORD(v)), Put16(WORD(v >> 16)); }
  std::vector<BYTE> bytes_;
};

TEST(UiResPool, FindsByTypeNameAndLanguage) {
  ResImage image;
  image.Add(5, 7, 1033, {1, 1, 1});
  image.Add(5, 7, 1031, {2, 2});
  image.Add(2, 7, 1033, {3});
  image.AddNamed(u"ZIP", 9, 1033, {4, 4, 4, 4});
  _QKRESPOOL pool = image.Pool();
  UINT size = 0;
  DWORD lang = 0;
  const BYTE* p = static_cast<const BYTE*>(QkFindResourceInResPool(&pool, &size, MAKEINTRESOURCEW(7),
                                                                    MAKEINTRESOURCEW(5), 1031, &lang));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(lang, 1031u);
  // French is not there: the entry in the kernel's language (English) stands in.
  p = static_cast<const BYTE*>(QkFindResourceInResPool(&pool, &size, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(5), 1036,
                                                       &lang));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(lang, 1033u);
  p = static_cast<const BYTE*>(QkFindResourceInResPool(&pool, &size, MAKEINTRESOURCEW(9), u"ZIP", 1033, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(QkFindResourceInResPool(&pool, &size, MAKEINTRESOURCEW(8), MAKEINTRESOURCEW(5), 1033, &lang), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(UiResPool, DamagedImagesEndTheSearch) {
  ResImage image;
  image.Add(5, 7, 1033, {1, 2, 3, 4});
  _QKRESPOOL pool = image.Pool();
  EXPECT_EQ(QkFindResourceInResPool(nullptr, nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(5), 0, nullptr), nullptr);
  _QKRESPOOL tiny = {0, 31, pool.image};
  EXPECT_EQ(QkFindResourceInResPool(&tiny, nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(5), 0, nullptr), nullptr);
  // The entry's data size reaches past the end of the pool: nothing is read beyond it.
  std::vector<BYTE>& bytes = image.Bytes();
  bytes[32] = 0xFF;
  bytes[33] = 0xFF;
  std::vector<BYTE> copy(bytes.begin(), bytes.end());
  _QKRESPOOL cut = {0, (DWORD)copy.size(), copy.data()};
  EXPECT_EQ(QkFindResourceInResPool(&cut, nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(5), 0, nullptr), nullptr);
  // A name string without its terminator inside the header is not followed.
  ResImage named;
  named.AddNamed(u"ABCD", 9, 1033, {});
  std::vector<BYTE>& nb = named.Bytes();
  const size_t at = 32 + 8;
  for (size_t i = at; i < nb.size(); ++i) nb[i] = 'A';
  _QKRESPOOL bad = {0, (DWORD)nb.size(), nb.data()};
  EXPECT_EQ(QkFindResourceInResPool(&bad, nullptr, MAKEINTRESOURCEW(9), u"ABCD", 0, nullptr), nullptr);
}

}  // namespace
