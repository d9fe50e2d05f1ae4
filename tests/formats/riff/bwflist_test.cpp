// The broadcast-wave field list: add, update, remove, copies and resets.
#include "formats/riff/qkbwflist.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fixture for the list tests. Each test starts from a reset list_ and a copy_ that is only
// value-initialised, and both are freed afterwards because the list holds its own copies of the
// texts.
class BwfList : public ::testing::Test {
 protected:
  // Free doubles as the reset: an empty list holds 0x7FFF in its values, not 0, so
  // value-initialisation alone is not enough.
  void SetUp() override { QkBWFList_Free(&list_); }
  void TearDown() override {
    QkBWFList_Free(&list_);
    QkBWFList_Free(&copy_);
  }
  // The texts are borrowed from the caller or from literals, so a field built here must never go
  // to QkBWFField_Free. valueLength stays 0, which leaves the list to work it out. Key 2 gives
  // firstWord 20.
  static QkBWFField Field(DWORD key, const char16_t* value, const char16_t* aux = nullptr, DWORD auxNumber = 0) {
    QkBWFField f{};
    f.key = key;
    f.valueText = const_cast<LPWSTR>(value);
    f.auxText = const_cast<LPWSTR>(aux);
    f.auxNumber = auxNumber;
    f.firstWord = key * 10;
    f.firstText = const_cast<LPWSTR>(u"first");
    f.leading[3] = 7;
    return f;
  }
  QkBWFList list_{}, copy_{};
};

TEST_F(BwfList, SetUpdateRemove) {
  EXPECT_EQ(list_.values[9], 0x7FFF);
  QkBWFField f = Field(0, u"x");
  // Key 0 is refused even with a value present.
  EXPECT_EQ(QkBWFList_SetItem(&list_, &f), E_INVALIDARG);
  f = Field(1, u"one", u"aux", 5);
  ASSERT_EQ(QkBWFList_SetItem(&list_, &f), S_OK);
  f = Field(2, u"two");
  ASSERT_EQ(QkBWFList_SetItem(&list_, &f), S_OK);
  ASSERT_EQ(list_.count, 2u);
  EXPECT_EQ(std::u16string(list_.fields[0].firstText), u"first");
  EXPECT_NE(list_.fields[0].firstText, f.firstText);  // copied
  EXPECT_EQ(list_.fields[0].leading[3], 7);
  EXPECT_EQ(list_.fields[0].auxNumber, 5u);
  EXPECT_EQ(QkBWFList_GetItemIndex(&list_, 2), 1);
  EXPECT_EQ(QkBWFList_GetItemIndex(&list_, 3), -1);

  // Update: a new value; no auxiliary text clears the auxiliary pair.
  f = Field(1, u"uno");
  f.firstText = const_cast<LPWSTR>(u"ignored");
  ASSERT_EQ(QkBWFList_SetItem(&list_, &f), S_OK);
  EXPECT_EQ(std::u16string(list_.fields[0].valueText), u"uno");
  // Counted by the set in characters without the terminator, since f.valueLength is 0.
  EXPECT_EQ(list_.fields[0].valueLength, 3u);
  EXPECT_EQ(list_.fields[0].auxText, nullptr);
  EXPECT_EQ(list_.fields[0].auxNumber, 0u);
  EXPECT_EQ(std::u16string(list_.fields[0].firstText), u"first");  // never changed by a set

  // A field without value added by key; removing a field moves the others down.
  f = Field(3, nullptr);
  ASSERT_EQ(QkBWFList_SetItem(&list_, &f), S_OK);
  EXPECT_EQ(list_.count, 3u);
  EXPECT_EQ(list_.fields[2].firstText, nullptr);  // only the key was copied
  // S_OK therefore does not prove a removal; only the count tells.
  ASSERT_EQ(QkBWFList_DeleteItem(&list_, 3), S_OK);  // it has no value: unchanged
  EXPECT_EQ(list_.count, 3u);
  ASSERT_EQ(QkBWFList_DeleteItem(&list_, 1), S_OK);
  ASSERT_EQ(list_.count, 2u);
  // Key 2 moved from index 1 to 0, and the valueless key 3 is now at index 1.
  EXPECT_EQ(list_.fields[0].key, 2u);

  ASSERT_EQ(QkBWFList_Copy(&copy_, &list_), S_OK);
  EXPECT_EQ(copy_.count, 2u);
  EXPECT_NE(copy_.fields, list_.fields);
  EXPECT_EQ(std::u16string(copy_.fields[0].valueText), u"two");
  EXPECT_NE(copy_.fields[0].valueText, list_.fields[0].valueText);
}

TEST_F(BwfList, RemovingTheLastFieldResets) {
  list_.firstBlock[5] = 9;
  list_.values[0] = 1;
  list_.thirdBlock[700] = 4;
  QkBWFField f = Field(4, u"only");
  ASSERT_EQ(QkBWFList_SetItem(&list_, &f), S_OK);
  // Copied before the delete below, which wipes these blocks in list_.
  ASSERT_EQ(QkBWFList_Copy(&copy_, &list_), S_OK);
  EXPECT_EQ(copy_.firstBlock[5], 9);
  EXPECT_EQ(copy_.values[0], 1);
  ASSERT_EQ(QkBWFList_DeleteItem(&list_, 4), S_OK);
  EXPECT_EQ(list_.count, 0u);
  EXPECT_EQ(list_.fields, nullptr);
  EXPECT_EQ(list_.firstBlock[5], 0);
  EXPECT_EQ(list_.thirdBlock[700], 0);
  for (SHORT v : list_.values) EXPECT_EQ(v, 0x7FFF);

  // A copy from a field without value takes the key alone.
  QkBWFField dest{};
  // A marker that differs from keyOnly's 1, so an overwrite would show.
  dest.firstWord = 77;
  QkBWFField keyOnly{};
  keyOnly.key = 9;
  keyOnly.firstWord = 1;
  ASSERT_EQ(QkBWFField_Copy(&dest, &keyOnly), S_OK);
  EXPECT_EQ(dest.key, 9u);
  EXPECT_EQ(dest.firstWord, 77u);
  // Null is accepted as nothing to free.
  EXPECT_EQ(QkBWFField_Free(nullptr), S_OK);
}

}  // namespace
