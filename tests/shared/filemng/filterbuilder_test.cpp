// The filter builder: filter texts of file dialogs, unique extension lists, type matching over
// plug-in records, buffers too small, and the sorted unique list of texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/filemng/qkfiofilterbuilder.h"

namespace {

// Drives a filter builder through its COM interface and compares the texts it produces unit by
// unit, embedded zeros included. A test adds entries by hand or from plug-in records, has the
// builder assemble its text, then reads that text through a pointer or copies it into a buffer.
// Building comes before reading, since the pointers refer to the text built last. The last test
// needs no fixture: it makes its own builders over a list of records and feeds one of them to the
// function that lists unique extensions.
std::u16string Text(LPCWSTR p, size_t n) { return std::u16string(p, n); }

// Each test gets a fresh builder, and TearDown expects its Release to return 0, so a test that
// keeps an extra reference fails there.
struct BuilderTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(QkFio_CreateFilterBuilder(nullptr, nullptr, &b), S_OK); }
  void TearDown() override { EXPECT_EQ(b->Release(), 0u); }
  IQkFioFilterBuilder2* b = nullptr;
};

TEST_F(BuilderTest, FilterTextDisplayListsAndIds) {
  DWORD size = 0, count = 0;
  EXPECT_EQ(b->GetFilterText(nullptr, &size, nullptr, &count), E_FAIL);  // no entries
  EXPECT_EQ(b->AddFilter(u"*.wav;*.w64", u"Wave", 7, -1, 0, nullptr), S_OK);
  // QKFIO_FILTER_NOLIST keeps the bracketed pattern list out of the display text: this entry shows
  // "Wave", the one before it "Wave (*.wav;*.w64)".
  EXPECT_EQ(b->AddFilter(u"*.wav;*.w64", u"Wave", 8, -1, QKFIO_FILTER_NOLIST, nullptr), S_OK);
  // Six patterns are more than the display text shows. It stops after the fifth with "...", while
  // the pattern half of the pair keeps all six.
  EXPECT_EQ(b->AddFilter(u"*.aaaa;*.bbbb;*.cccc;*.dddd;*.eeee;*.ffff", u"Long", 9, -1, 0, nullptr), S_OK);
  EXPECT_EQ(b->AddFilter(u"*.x", nullptr, 10, -1, 0, nullptr), S_OK);  // no description: never shown
  EXPECT_EQ(b->BuildFilterText(nullptr, 0, 0), S_OK);
  // The lengths are given because the literals contain zeros, at which a plain conversion would
  // stop. They add up to 48 + 46 + 43 = 137 units, the closing double zero included.
  const std::u16string expected = std::u16string(u"Wave (*.wav;*.w64)\0*.wav;*.w64\0Wave\0*.wav;*.w64\0", 48) +
                                  std::u16string(u"Long (*.aaaa;*.bbbb;*.cccc;*.dddd;*.eeee;...)\0", 46) +
                                  std::u16string(u"*.aaaa;*.bbbb;*.cccc;*.dddd;*.eeee;*.ffff\0\0", 43);
  EXPECT_EQ(Text(b->GetFilterTextPointer(), b->GetFilterTextLength()), expected);
  DWORD ids[5];
  // The undisplayed entry still has its id at index 3. The fifth slot, past the four entries, is
  // filled with 0xFFFFFFFF.
  EXPECT_EQ(b->CopyEntryIds(ids, 5), S_OK);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[3], 10u);
  EXPECT_EQ(ids[4], 0xFFFFFFFFu);

  // One byte too small: E_FAIL, nothing copied, the size needed reported.
  std::u16string buffer(200, u'#');
  // Sizes are in bytes here: 137 units need 274, and 273 are offered.
  size = DWORD(expected.size() * 2 - 1);
  EXPECT_EQ(b->GetFilterText(buffer.data(), &size, nullptr, &count), E_FAIL);
  EXPECT_EQ(size, expected.size() * 2);
  EXPECT_EQ(count, 4u);
  // The failed call overwrote size with the size needed, so it is set again to the real capacity
  // of 400 bytes.
  size = DWORD(buffer.size() * 2);
  EXPECT_EQ(b->GetFilterText(buffer.data(), &size, nullptr, &count), S_OK);
  EXPECT_EQ(buffer.substr(0, expected.size()), expected);

  WCHAR small[8];
  // This capacity counts units, not bytes. The text is cut but still terminated in the last unit,
  // and a capacity of 1 is refused outright.
  EXPECT_EQ(b->CopyFilterText(small, 8), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(small[7], 0);
  EXPECT_EQ(b->CopyFilterText(small, 1), E_INVALIDARG);

  // Hidden and sorted.
  EXPECT_EQ(b->SetEntryHidden(0, TRUE), S_OK);
  // Index 9 lies beyond the four entries.
  EXPECT_EQ(b->SetEntryHidden(9, TRUE), E_INVALIDARG);
  EXPECT_EQ(b->SortByDescription(0), S_OK);
  QKFIO_FILTER_ENTRY_INFO info;
  EXPECT_EQ(b->GetEntryInfo(&info, 1), S_OK);
  EXPECT_EQ(std::u16string(info.description), u"Long");
  // Hiding and sorting leave four entries, so index 4 is one past the end.
  EXPECT_EQ(b->GetEntryInfo(&info, 4), E_FAIL);
}

TEST_F(BuilderTest, UniqueListsAndExtensionText) {
  b->AddFilter(u"*.a;*.b", u"AB", 1, -1, 0, nullptr);
  // Patterns with a wildcard in the extension are dropped, and the second "*.a" is a repeat. The
  // expected order takes the first pattern of both entries, then the second: a, c, b.
  b->AddFilter(u"*.c;*.*;*.?x;*.a", u"C", 2, -1, 0, nullptr);
  EXPECT_EQ(b->BuildExtensionText(nullptr, 0, 0), S_OK);
  EXPECT_EQ(std::u16string(b->GetExtensionTextPointer()), u"*.a;*.c;*.b");
  // Eleven characters and the terminator.
  EXPECT_EQ(b->GetExtensionTextLength(), 12u);
  WCHAR text[32];
  EXPECT_EQ(b->CopyExtensionText(text, 32, u' '), S_OK);
  EXPECT_EQ(std::u16string(text), u"*.a *.c *.b");
  // "*.a;*.c" and its zero take 8 of the 10 units. The third pattern would need 12, so it is left
  // out whole.
  EXPECT_EQ(b->CopyExtensionText(text, 10, u';'), S_OK);  // whole patterns only
  EXPECT_EQ(std::u16string(text), u"*.a;*.c");
  // The new entry lands at index 0, ahead of the two added earlier, and carries the unique list as
  // its patterns.
  EXPECT_EQ(b->AddAllSupportedFilter(u"All", 99, 0, 0, nullptr), S_OK);
  QKFIO_FILTER_ENTRY_INFO info;
  EXPECT_EQ(b->GetEntryInfo(&info, 0), S_OK);
  EXPECT_EQ(std::u16string(info.extensions), u"*.a;*.c;*.b");
}

TEST(FilterBuilder, ClassesByTypeAndTheSortedUniqueList) {
  _QKFIO_PLUGIN_RECORD records[3] = {};
  tQKLIST* plugins = nullptr;
  // The list stores pointers, so the records must outlive it.
  ASSERT_EQ(QkList_CreateExZ(&plugins, sizeof(void*), 0, 0, 0), S_OK);
  const DWORD types[3] = {1, 4, 5};
  char16_t lists[3][16] = {u"*.wav;*.WAV", u"*.aiff", u"*.x;*.*"};
  char16_t names[3][8] = {u"Wave", u"AIFF", u"X"};
  for (int i = 0; i < 3; ++i) {
    records[i].clsid = records[i].readerClsid = GUID{DWORD(i + 1), 0, 0, {}};
    records[i].dwAccess = QKFIO_ACCESS_READER;
    records[i].dwStreamType = types[i];
    records[i].pszReaderExtensions = lists[i];
    records[i].pszDialogName = names[i];
    records[i].dwReaderIndex = DWORD(i);
    // An item is itself a pointer, so the insertion is given the address of r.
    _QKFIO_PLUGIN_RECORD* r = &records[i];
    QkList_InsertList(plugins, i, &r, 1);
  }
  // An inexact match needs one shared bit: 4 meets types 4 and 5 but not 1, and 5 meets all three.
  // Value 0 lets everything through. An exact match needs equality, so 5 finds one record and 2
  // finds none.
  struct {
    BOOL exact;
    DWORD value;
    DWORD entries;
  } cases[] = {{FALSE, 0, 3}, {FALSE, 5, 3}, {FALSE, 4, 2}, {TRUE, 5, 1}, {TRUE, 2, 0}};
  for (const auto& c : cases) {
    IQkFioFilterBuilder2* b = nullptr;
    // A new builder for each case keeps the entries of one case out of the next count.
    ASSERT_EQ(QkFio_CreateFilterBuilder(nullptr, plugins, &b), S_OK);
    b->SetTypeMatch(c.exact, c.value);
    EXPECT_EQ(b->AddClasses(nullptr, 0, QKFIO_ACCESS_READER, 0), S_OK);
    DWORD n = 0;
    b->GetEntryCount(&n);
    EXPECT_EQ(n, c.entries) << c.exact << " " << c.value;
    b->Release();
  }
  IQkFioFilterBuilder2* b = nullptr;
  ASSERT_EQ(QkFio_CreateFilterBuilder(nullptr, plugins, &b), S_OK);
  b->AddClasses(nullptr, 0, QKFIO_ACCESS_READER, 0);
  tQKLIST* texts = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&texts, sizeof(void*), 0, 0, QKLIST_HEAPITEMS), S_OK);
  // The star is removed, "*.WAV" merges with "*.wav" regardless of case, and "*.*" is dropped,
  // which leaves three texts in alphabetical order.
  EXPECT_EQ(QkFio_BuildUniqueExtensionList(texts, b, nullptr, 0, 0), S_OK);
  ASSERT_EQ(texts->itemCount, 3);
  EXPECT_EQ(std::u16string(reinterpret_cast<LPCWSTR*>(texts->items)[0]), u".aiff");
  EXPECT_EQ(std::u16string(reinterpret_cast<LPCWSTR*>(texts->items)[1]), u".wav");
  EXPECT_EQ(std::u16string(reinterpret_cast<LPCWSTR*>(texts->items)[2]), u".x");
  // Left out for one call: the wave class's id, polarity 0.
  const GUID wave = records[0].clsid;
  tQKLIST* some = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&some, sizeof(void*), 0, 0, QKLIST_HEAPITEMS), S_OK);
  EXPECT_EQ(QkFio_BuildUniqueExtensionList(some, b, &wave, 1, 0), S_OK);
  // ".aiff" and ".x" remain.
  EXPECT_EQ(some->itemCount, 2);
  EXPECT_EQ(QkFio_BuildUniqueExtensionList(nullptr, b, nullptr, 0, 0), E_INVALIDARG);
  QkList_Destroy(some);
  QkList_Destroy(texts);
  b->Release();
  // Destroyed after the builder that was created over it.
  QkList_Destroy(plugins);
}

}  // namespace
