// The list container: creation, insertion and deletion, storage, heap items, searches and sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/qklist.h"

namespace {

using Values = std::vector<intptr_t>;

// A pointer list (or heap list) holding small integers as its pointer values.
struct PtrList {
  tQKLIST* l = nullptr;
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow. Item size 0 without QKLIST_ITEMS makes a list of pointers.
  explicit PtrList(INT capacity = -1, INT step = -1, DWORD options = 0) {
    EXPECT_EQ(QkList_CreateExZ(&l, 0, capacity, step, options), S_OK);
  }
  // Destroying the list also frees its storage, so a test that leaves early through ASSERT does
  // not leak it.
  ~PtrList() { QkList_Destroy(l); }
  // A copy would destroy the same list twice.
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;
  tQKLIST* operator->() const { return l; }
  operator tQKLIST*() const { return l; }
  // Passes the address of each value, as the list copies the pointer-sized item found there. Index
  // -1 appends, which keeps the order of v.
  void Add(const Values& v) {
    for (intptr_t x : v) ASSERT_EQ(QkList_InsertList(l, -1, &x, 1), S_OK);
  }
  // Reads the slots directly instead of through the list's functions, so a fault in those cannot
  // hide itself.
  Values Get() const {
    Values v;
    for (INT i = 0; i < l->itemCount; ++i) v.push_back(reinterpret_cast<intptr_t*>(l->items)[i]);
    return v;
  }
};

// In a pointer list the comparator receives the stored pointers themselves, so the arguments are
// the values and must not be dereferenced. Comparing instead of subtracting avoids overflow.
INT CompareValues(ULONG_PTR, const void* a, const void* b) {
  intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// For lists of items the comparator receives the address of each item, unlike CompareValues.
INT CompareInts(ULONG_PTR, const void* a, const void* b) {
  INT x = *static_cast<const INT*>(a), y = *static_cast<const INT*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Records with a key and a tag that tells equal keys apart.
struct Rec {
  INT key;
  INT tag;
  INT pad;
};
// Three INTs without padding bytes, so a search that compares whole items sees only defined bytes.
static_assert(sizeof(Rec) == 12);

// The sort context carries a pointer to an int that counts the comparisons. The tag takes no part
// in the order.
INT CompareRecs(ULONG_PTR context, const void* a, const void* b) {
  ++*reinterpret_cast<int*>(context);
  return CompareInts(0, &static_cast<const Rec*>(a)->key, &static_cast<const Rec*>(b)->key);
}

// The selection sort as the list defines it, on a plain vector.
void ReferenceSelectionSort(std::vector<Rec>& v) {
  // The condition tests end before lowering it: with 5 items end runs 4, 3, 2, 1, and an empty
  // vector never enters the loop.
  for (size_t end = v.size(); end-- > 1;) {
    size_t largest = 0;
    for (size_t i = 1; i <= end; ++i)
      if (v[i].key > v[largest].key) largest = i;
    // The strict comparison picks the first of equal keys, so equal items do move. With five equal
    // keys, tags 0 1 2 3 4 become 4 1 2 3 0, then 3 1 2 4 0, 2 1 3 4 0 and finally 1 2 3 4 0. The
    // list's sort has to reproduce exactly this order.
    std::swap(v[largest], v[end]);
  }
}

std::vector<Rec> Recs(tQKLIST* l) {
  auto* p = reinterpret_cast<Rec*>(l->items);
  return std::vector<Rec>(p, p + l->itemCount);
}

// pad is left out; key and tag are enough to identify a record.
bool SameRecs(const std::vector<Rec>& a, const std::vector<Rec>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const Rec& x, const Rec& y) { return x.key == y.key && x.tag == y.tag; });
}

// A zeroed 32-byte block with the tag in front. Once inserted with a negative count it belongs to
// the list, which frees it.
void* Block(intptr_t tag) {
  auto* p = static_cast<intptr_t*>(std::calloc(1, 32));
  *p = tag;
  return p;
}

// Follows the slot to the block, since a heap list stores pointers to its items.
intptr_t TagOf(const tQKLIST* l, INT i) { return *static_cast<intptr_t*>(reinterpret_cast<void**>(l->items)[i]); }

}  // namespace

// The documented cases of the container, one row each.
TEST(List, DocumentedCases) {
  // Each row is a name and a function. An ASSERT that fails inside a row leaves only that
  // function, so the remaining rows still run.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"item sizes",
       [] {
         tQKLIST* items = nullptr;
         ASSERT_EQ(QkList_CreateExZ(&items, 6, -1, -1, QKLIST_ITEMS), S_OK);
         // The requested 6 bytes are rounded up to 8.
         EXPECT_EQ(items->itemSize, 8u);
         // QKLIST_ANYTHREAD was not asked for but is reported, as the list has no lock of its own.
         EXPECT_EQ(QkList_GetCreateOptions(items), QKLIST_ITEMS | QKLIST_ANYTHREAD);
         QkList_Destroy(items);
         tQKLIST* ptrs = nullptr;
         ASSERT_EQ(QkList_CreateExZ(&ptrs, 100, -1, -1, 0), S_OK);
         // Without QKLIST_ITEMS the size of 100 is ignored and a slot holds one pointer.
         EXPECT_EQ(ptrs->itemSize, 8u);
         QkList_Destroy(ptrs);
         // A nonnull start shows that the failing call resets the pointer. The list cannot hold
         // inline items and heap items at once.
         tQKLIST* both = reinterpret_cast<tQKLIST*>(1);
         EXPECT_EQ(QkList_CreateExZ(&both, 8, -1, -1, QKLIST_ITEMS | QKLIST_HEAPITEMS), E_FAIL);
         EXPECT_EQ(both, nullptr);
       }},
      {"capacity and step",
       [] {
         // Columns are the requested capacity and step, then the resulting ones. Small steps rise
         // to 4 and large ones stop at 66560; the capacity is rounded up to whole steps, so 20
         // with step 16 becomes 32.
         const INT rows[][4] = {{-1, -1, 16, 16}, {1, 1, 4, 4}, {64, 16, 64, 16}, {20, 16, 32, 16}, {5, 100000, 66560, 66560}};
         for (auto& r : rows) {
           PtrList l(r[0], r[1]);
           EXPECT_EQ(l->capacity, r[2]) << r[0] << "," << r[1];
           EXPECT_EQ(l->growBy, r[3]) << r[0] << "," << r[1];
         }
       }},
      {"append at -1 or past the count; zero items",
       [] {
         PtrList l;
         l.Add({1, 2});
         intptr_t x = 3, y = 4;
         EXPECT_EQ(QkList_InsertList(l, -1, &x, 1), S_OK);
         EXPECT_EQ(QkList_InsertList(l, 99, &y, 1), S_OK);
         // Inserting zero items succeeds and changes nothing.
         EXPECT_EQ(QkList_InsertList(l, 0, &x, 0), S_OK);
         EXPECT_EQ(l.Get(), (Values{1, 2, 3, 4}));
       }},
      {"heap list takes array items only with a negative count",
       [] {
         PtrList l(-1, -1, QKLIST_HEAPITEMS);
         void* b = Block(7);
         EXPECT_EQ(QkList_InsertList(l, 0, &b, 1), E_FAIL);
         EXPECT_EQ(l->itemCount, 0);
         // A negative count means that many blocks handed over to the list. After the refusal
         // above the block was still the test's own, so it can be offered again.
         EXPECT_EQ(QkList_InsertList(l, 0, &b, -1), S_OK);
         EXPECT_EQ(TagOf(l, 0), 7);
         EXPECT_EQ(QkList_DeleteList(l, 0, 1, FALSE), S_OK);  // frees the block (a leak check sees it)
         EXPECT_EQ(l->itemCount, 0);
       }},
      {"delete to the end; pending item",
       [] {
         PtrList l;
         l.Add({1, 2, 3, 4, 5});
         EXPECT_EQ(QkList_DeleteList(l, 2, -1, FALSE), S_OK);
         EXPECT_EQ(l.Get(), (Values{1, 2}));
         EXPECT_EQ(reinterpret_cast<intptr_t*>(l->items)[2], 0);  // vacated slots are zeroed
         PtrList h(-1, -1, QKLIST_HEAPITEMS);
         // On deletion, index -1 stands for the pending item, and there is none yet.
         EXPECT_EQ(QkList_DeleteList(h, -1, -1, FALSE), E_FAIL);
         void* p;
         // The new block is not in the list yet; it waits in pendingItem until it is inserted or
         // deleted.
         ASSERT_EQ(QkList_AllocItem(h, 40, &p), S_OK);
         EXPECT_EQ(h->pendingItem, p);
         EXPECT_EQ(QkList_DeleteList(h, -1, -1, FALSE), S_OK);
         EXPECT_EQ(h->pendingItem, nullptr);
       }},
      {"deleting no items neither fails nor shrinks",
       [] {
         PtrList l(64, 16);
         l.Add({1, 2});
         EXPECT_EQ(QkList_DeleteList(l, 0, 0, TRUE), S_OK);
         EXPECT_EQ(l->capacity, 64);
         EXPECT_EQ(l->itemCount, 2);
       }},
      {"deleting 50 of 60 with shrink leaves capacity 16",
       [] {
         PtrList l(64, 16);
         Values v(60);
         for (int i = 0; i < 60; ++i) v[i] = i;
         l.Add(v);
         EXPECT_EQ(l->capacity, 64);
         // Ten items remain in 64 slots, so 54 are unused. Only whole steps of 16 are released,
         // which is 48, and 64 - 48 = 16.
         EXPECT_EQ(QkList_DeleteList(l, 0, 50, TRUE), S_OK);
         EXPECT_EQ(l->capacity, 16);
         EXPECT_EQ(l.Get(), (Values{50, 51, 52, 53, 54, 55, 56, 57, 58, 59}));
       }},
      {"move range",
       [] {
         PtrList l;
         l.Add({'a', 'b', 'c', 'd', 'e'});
         // The arguments are from, to and count. The target is where the block starts after the
         // move: a and b end up at index 3.
         EXPECT_EQ(QkList_MoveRange(l, 0, 3, 2), S_OK);
         EXPECT_EQ(l.Get(), (Values{'c', 'd', 'e', 'a', 'b'}));
         PtrList m;
         m.Add({'a', 'b', 'c', 'd', 'e'});
         EXPECT_EQ(QkList_MoveRange(m, 3, 0, 2), S_OK);
         EXPECT_EQ(m.Get(), (Values{'d', 'e', 'a', 'b', 'c'}));
         EXPECT_EQ(QkList_MoveRange(m, -1, 0, 1), E_INVALIDARG);
         // Two items from index 4 would reach past the fifth, which fails with a different code
         // than the negative index.
         EXPECT_EQ(QkList_MoveRange(m, 4, 0, 2), E_FAIL);
       }},
      {"sort of equal items still swaps; sorted find of equal keys",
       [] {
         tQKLIST* l = nullptr;
         ASSERT_EQ(QkList_CreateExZ(&l, sizeof(Rec), -1, -1, QKLIST_ITEMS), S_OK);
         std::vector<Rec> ref;
         // Every key is 3, so only the tags show which records the sort moved.
         for (INT i = 0; i < 5; ++i) ref.push_back({3, i, 0});
         ASSERT_EQ(QkList_InsertList(l, 0, ref.data(), 5), S_OK);
         int calls = 0;
         EXPECT_EQ(QkList_Sort(l, ULONG_PTR(&calls), CompareRecs), S_OK);
         ReferenceSelectionSort(ref);
         EXPECT_TRUE(SameRecs(Recs(l), ref));
         EXPECT_NE(Recs(l)[0].tag, 0);  // the first item moved
         Rec key{3, -1, 0};
         // With all keys equal any of the five positions is a right answer; the search does not
         // promise the first.
         INT at = QkList_FindSortedItemRange(l, &key, 0, -1, CompareRecs);
         EXPECT_GE(at, 0);
         EXPECT_LT(at, 5);
         QkList_Destroy(l);
       }},
      {"sorted insert index",
       [] {
         PtrList l;
         // An empty list gives insert position 0, not an error.
         EXPECT_EQ(QkList_FindSortedInsertIndexRange(l, reinterpret_cast<void*>(5), 0, -1, CompareValues), 0);
         l.Add({1, 3, 5, 7});
         // For the present key 5 the position is that of the 5 itself; the missing 6 goes before
         // the 7, at 3.
         EXPECT_EQ(QkList_FindSortedInsertIndexRange(l, reinterpret_cast<void*>(5), 0, -1, CompareValues), 2);
         EXPECT_EQ(QkList_FindSortedInsertIndexRange(l, reinterpret_cast<void*>(6), 0, -1, CompareValues), 3);
         // A start beyond the end gives -1, which is no usable position, so a caller has to check
         // before inserting.
         EXPECT_EQ(QkList_FindSortedInsertIndexRange(l, reinterpret_cast<void*>(6), 5, -1, CompareValues), -1);
         EXPECT_EQ(QkList_FindSortedItemRange(l, reinterpret_cast<void*>(6), 0, -1, CompareValues), -1);
       }},
      {"slot hash table sizes",
       [] {
         // Zero is the answer when the request is too large, as the last row shows; when nothing
         // is added, 77 comes back as it is.
         EXPECT_EQ(QkSlotHash_GetAdjustedTableSize(0, 100, 0), 313);
         EXPECT_EQ(QkSlotHash_GetAdjustedTableSize(100, 10, 163), 313);
         EXPECT_EQ(QkSlotHash_GetAdjustedTableSize(0, 0, 77), 77);
         EXPECT_EQ(QkSlotHash_GetAdjustedTableSize(0, 1, 0), 163);
         EXPECT_EQ(QkSlotHash_GetAdjustedTableSize(200000000, 1, 0), 0);
       }},
  };
  for (auto& [name, run] : cases) {
    // The row's name is added to any failure reported while the row runs.
    SCOPED_TRACE(name);
    run();
  }
}

// Sorted insertion, find and range find against the standard library's bounds on random data
// with many equal keys.
TEST(List, SortedSearchesAgreeWithBounds) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(1234);
  // 2000 items share 301 possible values, which guarantees many equal keys.
  std::uniform_int_distribution<INT> value(0, 300);
  tQKLIST* l = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&l, sizeof(INT), -1, -1, QKLIST_ITEMS), S_OK);
  std::vector<INT> ref;
  for (int i = 0; i < 2000; ++i) {
    INT v = value(rng);
    INT at = QkList_FindSortedInsertIndexRange(l, &v, 0, -1, CompareInts);
    auto lo = std::lower_bound(ref.begin(), ref.end(), v) - ref.begin();
    auto hi = std::upper_bound(ref.begin(), ref.end(), v) - ref.begin();
    // Any position from the lower to the upper bound keeps the order, so the test does not insist
    // on one of them.
    ASSERT_GE(at, lo);
    ASSERT_LE(at, hi);
    // The same position goes into the list and the vector, so the two can be compared byte for
    // byte afterwards.
    ASSERT_EQ(QkList_InsertList(l, at, &v, 1), S_OK);
    ref.insert(ref.begin() + at, v);
  }
  ASSERT_TRUE(std::is_sorted(ref.begin(), ref.end()));
  ASSERT_EQ(0, std::memcmp(l->items, ref.data(), ref.size() * sizeof(INT)));

  for (int i = 0; i < 5000; ++i) {
    // Every seventh key is raised by 400 and so lies above all stored values, which covers
    // searches that must fail at the end.
    INT key = value(rng) + (i % 7 == 0 ? 400 : 0);
    INT start = std::uniform_int_distribution<INT>(-2, INT(ref.size()))(rng);
    INT count = std::uniform_int_distribution<INT>(-1, INT(ref.size()))(rng);
    // A negative start is taken as 0, as the list does it.
    size_t s = size_t(std::max(start, 0));
    // A negative count, or one that reaches too far, means up to the end. s is at most the size,
    // so the subtraction cannot wrap.
    size_t e = (count < 0 || size_t(count) > ref.size() - s) ? ref.size() : s + size_t(count);
    auto lo = std::lower_bound(ref.begin() + s, ref.begin() + e, key) - ref.begin();
    auto hi = std::upper_bound(ref.begin() + s, ref.begin() + e, key) - ref.begin();
    INT found = QkList_FindSortedItemRange(l, &key, start, count, CompareInts);
    INT insert = QkList_FindSortedInsertIndexRange(l, &key, start, count, CompareInts);
    SCOPED_TRACE(testing::Message() << "key " << key << " start " << start << " count " << count);
    if (lo == hi) {
      EXPECT_EQ(found, -1);
    } else {
      EXPECT_GE(found, lo);
      EXPECT_LT(found, hi);
    }
    // An empty range gives insert position 0 even when it starts further on; 0 is not relative to
    // start here.
    if (s == e) {
      EXPECT_EQ(insert, 0);
    } else {
      // For a range that is not empty the result is an index into the whole list, not into the
      // range.
      EXPECT_GE(insert, lo);
      EXPECT_LE(insert, hi);
    }
  }
  QkList_Destroy(l);
}

TEST(List, SortsMatchTheSelectionOrderOfEqualItems) {
  std::mt19937 rng(99);
  // The sizes include the smallest that needs a swap, the neighbours of 32, and one large enough
  // to measure the number of comparisons.
  for (int n : {2, 31, 32, 33, 1000}) {
    std::vector<Rec> ref(size_t(n), Rec{});
    // Keys from 0 to n / 4 repeat often; the tag records the original position.
    for (int i = 0; i < n; ++i) ref[size_t(i)] = {std::uniform_int_distribution<INT>(0, n / 4)(rng), i, 0};
    tQKLIST* l = nullptr;
    ASSERT_EQ(QkList_CreateExZ(&l, sizeof(Rec), -1, -1, QKLIST_ITEMS), S_OK);
    ASSERT_EQ(QkList_InsertList(l, 0, ref.data(), n), S_OK);
    tQKLIST* h = nullptr;
    ASSERT_EQ(QkList_CreateExZ(&h, sizeof(Rec), -1, -1, QKLIST_ITEMS), S_OK);
    ASSERT_EQ(QkList_InsertList(h, 0, ref.data(), n), S_OK);

    int calls = 0;
    QkList_Sort(l, ULONG_PTR(&calls), CompareRecs);
    // The list keeps the context of its last sort as its sort criteria.
    EXPECT_EQ(QkList_GetSortCriteria(l), ULONG_PTR(&calls));
    ReferenceSelectionSort(ref);
    EXPECT_TRUE(SameRecs(Recs(l), ref)) << n;
    // The plain selection sort compares 1000 * 999 / 2 = 499,500 times. The limit shows that the
    // list reaches the same order with far fewer calls.
    if (n == 1000) {
      EXPECT_LT(calls, 100000);  // the plain scan needs about 500,000
    }

    // The heap sort need not leave equal keys in the selection order, so only ascending keys and
    // the completeness of the records are checked.
    QkList_HeapSort(h, ULONG_PTR(&calls), CompareRecs);
    auto heapSorted = Recs(h);
    EXPECT_TRUE(std::is_sorted(heapSorted.begin(), heapSorted.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; }));
    // Sorted by tag, the records must read 0 to n - 1, which shows that none was lost or doubled.
    std::sort(heapSorted.begin(), heapSorted.end(), [](const Rec& a, const Rec& b) { return a.tag < b.tag; });
    for (int i = 0; i < n; ++i) ASSERT_EQ(heapSorted[size_t(i)].tag, i);  // a permutation
    QkList_Destroy(l);
    QkList_Destroy(h);
  }
  // A null comparator only stores the context.
  PtrList p;
  p.Add({3, 1, 2});
  EXPECT_EQ(QkList_Sort(p, 42, nullptr), S_OK);
  EXPECT_EQ(QkList_GetSortCriteria(p), 42u);
  EXPECT_EQ(p.Get(), (Values{3, 1, 2}));
}

// The destination is in order beforehand, and each source item is put in its place there. The
// source itself stays unsorted.
TEST(List, SortToMergesIntoTheDestination) {
  PtrList src, dst;
  src.Add({5, 1, 4});
  dst.Add({2, 3});
  EXPECT_EQ(QkList_SortTo(dst, src, 7, CompareValues), S_OK);
  EXPECT_EQ(dst.Get(), (Values{1, 2, 3, 4, 5}));
  EXPECT_EQ(QkList_GetSortCriteria(dst), 7u);
  EXPECT_EQ(src.Get(), (Values{5, 1, 4}));

  PtrList heap(-1, -1, QKLIST_HEAPITEMS);  // receives nothing
  // The call reports success although nothing is copied, so a caller has to look at the item
  // count.
  EXPECT_EQ(QkList_SortTo(heap, src, 0, CompareValues), S_OK);
  EXPECT_EQ(heap->itemCount, 0);
  tQKLIST* ints = nullptr;  // items of another size cannot be copied from a pointer list
  ASSERT_EQ(QkList_CreateExZ(&ints, sizeof(INT), -1, -1, QKLIST_ITEMS), S_OK);
  EXPECT_EQ(QkList_SortTo(ints, src, 0, CompareInts), S_OK);
  EXPECT_EQ(ints->itemCount, 0);
  QkList_Destroy(ints);
}

TEST(List, UnsortedFinds) {
  PtrList l;
  l.Add({4, 8, 4, 9});
  EXPECT_EQ(QkList_FindSpecificItemRange(l, 0, -1, reinterpret_cast<void*>(4)), 0);
  // The search starts at 1, but the result 2 counts from the start of the list.
  EXPECT_EQ(QkList_FindSpecificItemRange(l, 1, -1, reinterpret_cast<void*>(4)), 2);
  // One item from index 1 covers only the 8.
  EXPECT_EQ(QkList_FindSpecificItemRange(l, 1, 1, reinterpret_cast<void*>(4)), -1);
  EXPECT_EQ(QkList_FindSpecificItemRange(l, 4, -1, reinterpret_cast<void*>(9)), -1);
  // A negative start is taken as 0 and a count that is too large is cut.
  EXPECT_EQ(QkList_FindSpecificItemRange(l, -5, 100, reinterpret_cast<void*>(9)), 3);
  // Zero means a match, as with a comparator. The context carries the value looked for.
  auto isNine = [](ULONG_PTR ctx, const void* item) -> INT { return reinterpret_cast<intptr_t>(item) == intptr_t(ctx) ? 0 : 1; };
  EXPECT_EQ(QkList_FindItemRange(l, 0, -1, 9, isNine), 3);
  EXPECT_EQ(QkList_FindItemRange(l, 0, 3, 9, isNine), -1);

  tQKLIST* r = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&r, sizeof(Rec), -1, -1, QKLIST_ITEMS), S_OK);
  Rec recs[] = {{1, 2, 3}, {4, 5, 6}};
  ASSERT_EQ(QkList_InsertList(r, 0, recs, 2), S_OK);
  Rec probe{4, 5, 6};
  EXPECT_EQ(QkList_FindSpecificItemRange(r, 0, -1, &probe), 1);
  // Changing only pad makes the search fail, so whole items are compared and not just the key.
  probe.pad = 7;
  EXPECT_EQ(QkList_FindSpecificItemRange(r, 0, -1, &probe), -1);
  QkList_Destroy(r);
}

TEST(List, StorageGrowsShrinksAndForcesCounts) {
  PtrList l(4, 4);
  // Five more slots become two steps of 4, and 4 + 8 = 12.
  EXPECT_EQ(QkList_GrowAllocated(l, 5), S_OK);  // rounded up to two steps
  EXPECT_EQ(l->capacity, 12);
  // Growing by 0 still adds one step.
  EXPECT_EQ(QkList_GrowAllocated(l, 0), S_OK);
  EXPECT_EQ(l->capacity, 16);
  l.Add({1, 2, 3});
  EXPECT_EQ(QkList_ShrinkAllocated(l, 14), E_FAIL);  // more than the 13 unused
  EXPECT_EQ(QkList_ShrinkAllocated(l, -1), S_OK);    // 13 round to 16 > 13: 12 released
  EXPECT_EQ(l->capacity, 4);
  EXPECT_EQ(l.Get(), (Values{1, 2, 3}));
  EXPECT_EQ(QkList_ArrayForceItemCount(l, 5, FALSE), E_FAIL);  // item lists only

  tQKLIST* items = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&items, sizeof(INT), 4, 4, QKLIST_ITEMS), S_OK);
  INT v[] = {7, 8, 9};
  ASSERT_EQ(QkList_InsertList(items, 0, v, 3), S_OK);
  // Only the count is lowered. The 8 and 9 stay in the storage, unlike with QkList_DeleteList,
  // which zeroes the slots it vacates.
  EXPECT_EQ(QkList_ArrayForceItemCount(items, 1, FALSE), S_OK);
  EXPECT_EQ(QkList_ArrayForceItemCount(items, 10, FALSE), S_OK);  // grows; cut-off items come back
  // Ten items need 6 slots more than the 4 present; rounded up to 8, that gives 12.
  EXPECT_EQ(items->capacity, 12);
  const INT* p = reinterpret_cast<INT*>(items->items);
  EXPECT_EQ(std::vector<INT>(p, p + 10), (std::vector<INT>{7, 8, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(QkList_IsValidIndexSlow(items, 9), TRUE);
  EXPECT_EQ(QkList_IsValidIndexSlow(items, 10), FALSE);
  EXPECT_EQ(QkList_ArrayForceItemCount(items, 0, TRUE), S_OK);  // 12 unused: all released
  EXPECT_EQ(items->capacity, 0);
  // A list whose storage was released completely gets a new step on the next insertion.
  ASSERT_EQ(QkList_InsertList(items, 0, v, 3), S_OK);
  EXPECT_EQ(items->capacity, 4);
  QkList_Destroy(items);
}

TEST(List, HeapItems) {
  // Runs the same steps on the default heap and on a heap of the list's own; only the second has a
  // heap handle.
  for (DWORD heapOption : {0u, QKLIST_PRIVATEHEAP}) {
    SCOPED_TRACE(heapOption);
    PtrList l(-1, -1, QKLIST_HEAPITEMS | heapOption);
    EXPECT_EQ(l->heap != nullptr, heapOption != 0);
    EXPECT_EQ(l->heapAllocFlags, 9u);
    EXPECT_EQ(l->heapFreeFlags, 1u);
    INT at = 0;
    const char text[] = "first";
    EXPECT_EQ(QkList_AllocAndInsertItem(l, text, sizeof text, -1, &at), S_OK);
    EXPECT_EQ(at, 0);
    // Null data gives a zeroed block. Inserted at 0, it moves the block with the text to index 1.
    EXPECT_EQ(QkList_AllocAndInsertItem(l, nullptr, 100, 0, &at), S_OK);
    EXPECT_EQ(at, 0);
    EXPECT_STREQ(static_cast<char*>(reinterpret_cast<void**>(l->items)[1]), "first");
    auto* zeroed = static_cast<BYTE*>(reinterpret_cast<void**>(l->items)[0]);
    EXPECT_EQ(std::count(zeroed, zeroed + 100, 0), 100);

    void* p;
    EXPECT_EQ(QkList_AllocItem(l, 8, &p), S_OK);
    // A nonnull start shows that the refused call clears the pointer.
    void* q = reinterpret_cast<void*>(1);
    EXPECT_EQ(QkList_AllocItem(l, 8, &q), E_FAIL);  // one pending item at a time
    EXPECT_EQ(q, nullptr);
    // This call fails too while an item is pending, and it sets the index to -1.
    EXPECT_EQ(QkList_AllocAndInsertItem(l, nullptr, 8, 0, &at), E_FAIL);
    EXPECT_EQ(at, -1);
    // Null with a negative count inserts the pending block, without a copy. The order is now the
    // 100-byte block, p, then the text.
    EXPECT_EQ(QkList_InsertList(l, 1, nullptr, -1), S_OK);
    EXPECT_EQ(reinterpret_cast<void**>(l->items)[1], p);
    EXPECT_EQ(l->pendingItem, nullptr);

    // At least, because a heap may hand out more than was asked for.
    EXPECT_GE(QkList_AllocSize(l, 0), 100u);
    EXPECT_EQ(QkList_AllocSize(l, 3), 0u);  // past the items
    // The total for -1 covers the header, 16 slots of 8 bytes and the three blocks.
    EXPECT_GE(QkList_AllocSize(l, -1), sizeof(tQKLIST) + 16 * 8 + 100 + 8 + sizeof text);
    EXPECT_EQ(QkList_ReAllocItem(l, 3, 64), E_FAIL);  // index checked
    EXPECT_EQ(QkList_ReAllocItem(l, -1, 64), E_FAIL);
    // The block may move when it grows; the list updates its slot and the text survives.
    EXPECT_EQ(QkList_ReAllocItem(l, 2, 4000), S_OK);
    EXPECT_STREQ(static_cast<char*>(reinterpret_cast<void**>(l->items)[2]), "first");
    EXPECT_GE(QkList_AllocSize(l, 2), 4000u);
    // Size 0 does not free the block: the slot stays nonnull, so the list never holds an item
    // without memory.
    EXPECT_EQ(QkList_ReAllocItem(l, 2, 0), S_OK);
    EXPECT_NE(reinterpret_cast<void**>(l->items)[2], nullptr);
    EXPECT_EQ(QkList_DeleteList(l, 1, 1, FALSE), S_OK);
    EXPECT_EQ(l->itemCount, 2);
  }
  PtrList ptrs;
  EXPECT_EQ(QkList_ReAllocItem(ptrs, 0, 8), E_FAIL);
  void* p;
  EXPECT_EQ(QkList_AllocItem(ptrs, 8, &p), E_FAIL);
  ptrs.Add({1, 2});
  EXPECT_EQ(QkList_AllocSize(ptrs, 1), 8u);
  EXPECT_EQ(QkList_AllocSize(ptrs, 0), 8u);
  EXPECT_EQ(QkList_AllocSize(ptrs, 5), 8u) << "an item list answers its item size past the count too";
  // For a list without heap blocks the total is the storage as allocated plus the header.
  EXPECT_EQ(QkList_AllocSize(ptrs, -1), GlobalSize(GlobalHandle(ptrs->items)) + sizeof(tQKLIST));
}

TEST(List, MovesItemsBetweenHeapLists) {
  // One list is locked and the other is not, so the move also covers mixed locking.
  PtrList src(-1, -1, QKLIST_HEAPITEMS), dst(-1, -1, QKLIST_HEAPITEMS | QKLIST_LOCKED);
  // Appends new blocks; the negative count passes them to the list.
  auto fill = [](tQKLIST* l, std::initializer_list<intptr_t> tags) {
    for (intptr_t t : tags) {
      void* b = Block(t);
      ASSERT_EQ(QkList_InsertList(l, -1, &b, -1), S_OK);
    }
  };
  auto tags = [](tQKLIST* l) {
    Values v;
    for (INT i = 0; i < l->itemCount; ++i) v.push_back(TagOf(l, i));
    return v;
  };
  fill(src, {'a', 'b', 'c', 'd'});
  fill(dst, {'x', 'y'});
  // Takes b and c out of the source and puts them before y. The blocks change owner and are not
  // copied.
  EXPECT_EQ(QkList_MoveItemsBetweenHeapLists(dst, 1, src, 1, 2), S_OK);
  EXPECT_EQ(tags(dst), (Values{'x', 'b', 'c', 'y'}));
  EXPECT_EQ(tags(src), (Values{'a', 'd'}));
  EXPECT_EQ(src->options & QKLIST_HEAPITEMS, QKLIST_HEAPITEMS);
  // Count -1 takes everything from the given index on.
  EXPECT_EQ(QkList_MoveItemsBetweenHeapLists(dst, -1, src, 0, -1), S_OK);  // appended in order
  EXPECT_EQ(tags(dst), (Values{'x', 'b', 'c', 'y', 'a', 'd'}));
  EXPECT_EQ(src->itemCount, 0);
  // Only one item lies at or after index 5. Asking for two fails here, whereas QkList_DeleteList
  // would cut the count.
  EXPECT_EQ(QkList_MoveItemsBetweenHeapLists(src, 0, dst, 5, 2), E_FAIL);
  EXPECT_EQ(QkList_MoveItemsBetweenHeapLists(src, 0, dst, 0, 0), S_OK);

  PtrList ptrs, own(-1, -1, QKLIST_HEAPITEMS | QKLIST_PRIVATEHEAP);
  EXPECT_EQ(QkList_MoveItemsBetweenHeapLists(ptrs, 0, dst, 0, 1), E_FAIL);
  // A block can be freed only by the heap it came from, so lists with different heaps cannot
  // exchange items.
  EXPECT_EQ(QkList_MoveItemsBetweenHeapLists(own, 0, dst, 0, 1), E_FAIL);
  // The refused moves left the source complete.
  EXPECT_EQ(dst->itemCount, 6);
}

TEST(List, InPlaceHeaderAndIdentity) {
  tQKLIST* l = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&l, 0, -1, -1, QKLIST_LOCKED), S_OK);
  intptr_t v = 5;
  ASSERT_EQ(QkList_InsertList(l, 0, &v, 1), S_OK);
  // The check includes the size of the header structure, so 64 is turned down for the same list.
  EXPECT_EQ(QkList_IsList(l, sizeof(tQKLIST)), TRUE);
  EXPECT_EQ(QkList_IsList(l, 64), FALSE);
  EXPECT_EQ(QkList_IsList(nullptr, sizeof(tQKLIST)), FALSE);
  // Returns the previous user data, 0 for a new list.
  EXPECT_EQ(QkList_SetUserData(l, 11), 0u);
  EXPECT_EQ(QkList_SetUserData(l, 12), 11u);
  char where[8] = "x";
  EXPECT_EQ(QkList_GetFileAndLine(l, where), -1);
  EXPECT_STREQ(where, "");

  tQKLIST header;
  tQKLIST* moving = l;
  EXPECT_EQ(QkList_ConvertToInPlace(&moving, nullptr), E_INVALIDARG);
  // The contents move into the caller's header and the pointer is set to null. From here on the
  // test uses only &header, not l.
  EXPECT_EQ(QkList_ConvertToInPlace(&moving, &header), S_OK);
  EXPECT_EQ(moving, nullptr);
  EXPECT_EQ(header.options & QKLIST_INPLACE, QKLIST_INPLACE);
  EXPECT_EQ(QkList_GetUserData(&header), 12u);
  ASSERT_EQ(QkList_InsertList(&header, -1, &v, 1), S_OK);  // the critical section moved along
  EXPECT_EQ(header.itemCount, 2);
  moving = &header;
  // A list that is already in place cannot be converted again.
  EXPECT_EQ(QkList_ConvertToInPlace(&moving, &header), E_FAIL);
  EXPECT_EQ(QkList_Destroy(&header), S_OK);
  // The header is a local variable, so it can still be looked at after the destruction; it no
  // longer passes as a list.
  EXPECT_EQ(QkList_IsListFast(&header), FALSE);
  EXPECT_EQ(QkList_Destroy(nullptr), S_OK);

  // A list made in caller memory from the start.
  tQKLIST mine;
  // With QKLIST_INPLACE the pointer is an input as well: it must already lead to memory for the
  // header. The null pointer below is therefore refused.
  tQKLIST* p = &mine;
  ASSERT_EQ(QkList_CreateExZ(&p, 4, -1, -1, QKLIST_ITEMS | QKLIST_INPLACE), S_OK);
  EXPECT_EQ(p, &mine);
  EXPECT_EQ(QkList_IsListFast(&mine), TRUE);
  EXPECT_EQ(QkList_Destroy(&mine), S_OK);
  tQKLIST* none = nullptr;
  EXPECT_EQ(QkList_CreateExZ(&none, 4, -1, -1, QKLIST_INPLACE), E_FAIL);
}

// Without a critical section and without QKLIST_ANYTHREAD, only the owner thread may use a list.
TEST(List, OwnerThreadCheck) {
  PtrList l;
  l.Add({1});
  EXPECT_EQ(QkList_GetThreadOwner(l), GetCurrentThreadId());
  // Cleared by hand, because creation sets this option for a list without a lock.
  l->options &= ~QKLIST_ANYTHREAD;
  // The thread is joined at once, so the two threads never use the list at the same time and only
  // the ownership rule is tested.
  std::thread([&] {
    intptr_t v = 2;
    EXPECT_EQ(QkList_InsertList(l, -1, &v, 1), E_FAIL);
    EXPECT_EQ(QkList_IsValidIndexSlow(l, 0), FALSE);
    // Functions without an HRESULT report the wrong thread through their own error value, here -1.
    EXPECT_EQ(QkList_GetUserData(l), ULONG_PTR(-1));
    EXPECT_EQ(QkList_AllocSize(l, -1), SIZE_T(-1));
    // Thread id 0 stands for the calling thread. A thread that is not the owner may make this
    // call; otherwise a list could not be taken over.
    EXPECT_EQ(QkList_SetThreadOwner(l, 0), S_OK);  // takes the list over
    EXPECT_EQ(QkList_InsertList(l, -1, &v, 1), S_OK);
  }).join();
  // The main thread is now the stranger and has to claim the list back first.
  intptr_t v = 3;
  EXPECT_EQ(QkList_InsertList(l, -1, &v, 1), E_FAIL);
  EXPECT_EQ(QkList_SetThreadOwner(l, GetCurrentThreadId()), S_OK);
  EXPECT_EQ(QkList_InsertList(l, -1, &v, 1), S_OK);
  EXPECT_EQ(l.Get(), (Values{1, 2, 3}));
}

TEST(List, CriticalSectionSerialisesThreads) {
  PtrList l(-1, -1, QKLIST_LOCKED);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own range of 5000 numbers, so every value from 0 to 19999 is
        // inserted once.
        intptr_t v = t * kEach + i;
        // The position is good only until another thread changes the list, so the search and the
        // insertion share one lock. The calls inside enter the section again, which a critical
        // section allows its owner.
        EnterCriticalSection(&l->lock);  // a caller's own sequence of calls, atomic as a whole
        INT pos = QkList_FindSortedInsertIndexRange(l, reinterpret_cast<void*>(v), 0, -1, CompareValues);
        QkList_InsertList(l, pos, &v, 1);
        LeaveCriticalSection(&l->lock);
        // -1 is smaller than every real value, so at index 0 it keeps the list sorted for the
        // other threads' searches.
        intptr_t spare = -1;  // single calls lock by themselves
        QkList_InsertList(l, 0, &spare, 1);
        // Search and deletion lock separately, yet cannot hit a wrong item. The -1 entries all
        // stand at the front, and until this deletion at least one of them is there for this
        // thread, so index 0 is a -1 whatever the others do in between.
        QkList_DeleteList(l, QkList_FindSpecificItemRange(l, 0, -1, reinterpret_cast<void*>(-1)), 1, FALSE);
      }
    });
  for (auto& t : threads) t.join();
  Values v = l.Get();
  ASSERT_EQ(v.size(), size_t(kThreads * kEach));
  // Value i at index i shows that nothing was lost, doubled or misplaced, and that every spare was
  // removed.
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], intptr_t(i));
}

TEST(List, BadArguments) {
  EXPECT_EQ(QkList_CreateExZ(nullptr, 0, -1, -1, 0), E_INVALIDARG);
  EXPECT_EQ(QkList_InsertList(nullptr, 0, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(QkList_DeleteList(nullptr, 0, 1, FALSE), E_INVALIDARG);
  EXPECT_EQ(QkList_FindSortedItemRange(nullptr, nullptr, 0, -1, CompareValues), -1);
  EXPECT_EQ(QkList_IsValidIndexSlow(nullptr, 0), FALSE);
  PtrList l;
  l.Add({1, 2});
  EXPECT_EQ(QkList_InsertList(l, 0, nullptr, 1), E_FAIL);
  EXPECT_EQ(QkList_InsertList(l, 0, nullptr, -1), E_FAIL);  // no pending item in a pointer list
  // Index 2 equals the count and is therefore already out of range.
  EXPECT_EQ(QkList_DeleteList(l, 2, 1, FALSE), E_FAIL);
  // -1 addresses the pending item, which a pointer list does not have.
  EXPECT_EQ(QkList_DeleteList(l, -1, 1, FALSE), E_FAIL);
  EXPECT_EQ(QkList_DeleteList(l, 1, 5, FALSE), S_OK);  // cut to the end
  EXPECT_EQ(l.Get(), (Values{1}));
  // Without a comparator the searches find nothing instead of calling through null.
  EXPECT_EQ(QkList_FindItemRange(l, 0, -1, 0, nullptr), -1);
  EXPECT_EQ(QkList_FindSortedItemRange(l, nullptr, 0, -1, nullptr), -1);
}
