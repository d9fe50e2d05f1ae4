// The kernel's operator new and delete, and the persisted summary list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/qkmemory.h"
#include "base/qksummarylist.h"
#include "base/qkversion.h"

namespace {

struct Plain {
  int a;
  double b;
  char text[100];
  void* p;
};

// A memory stream: reads what was written; can be told to fail the n-th write.
class MemStream : public IStream {
 public:
  std::vector<BYTE> bytes;
  size_t pos = 0;
  int failWrite = -1;  // index of the write that fails
  int writes = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    ULONG n = ULONG(std::min<size_t>(cb, bytes.size() - pos));
    std::memcpy(pv, bytes.data() + pos, n);
    pos += n;
    if (pcbRead) *pcbRead = n;
    return n == cb ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (writes++ == failWrite) return STG_E_MEDIUMFULL;
    const BYTE* p = static_cast<const BYTE*>(pv);
    bytes.insert(bytes.end(), p, p + cb);
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
};

void PutU32(std::vector<BYTE>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(BYTE(x >> (8 * i)));
}
void PutText(std::vector<BYTE>& v, const std::u16string& s) {
  for (char16_t c : s) {
    v.push_back(BYTE(c));
    v.push_back(BYTE(c >> 8));
  }
  v.push_back(0);
  v.push_back(0);
}

LPWSTR GlobalText(const std::u16string& s) {
  auto* p = static_cast<LPWSTR>(GlobalLock(GlobalAlloc(GHND, (s.size() + 1) * 2)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * 2);
  return p;
}

void FreeGlobal(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

void FreeRecord(_summarylisttag& r) {
  if (!r.items) return;
  for (DWORD i = 0; i < r.count; ++i) FreeGlobal(r.items[i].text);
  FreeGlobal(r.items);
  r.items = nullptr;
}

}  // namespace

// Hides where a pointer came from, so that the compiler makes no assumption about the block
// (a fresh block's bytes, or an operator new that never answers null).
template <class T>
T* Opaque(T* p) {
  T* volatile v = p;
  return v;
}

TEST(KernelMemory, NewGivesZeroFilledBlocks) {
  for (size_t size : {size_t(0), size_t(1), sizeof(Plain), size_t(100000)}) {
    for (void* p : {Opaque(::operator new(size)), Opaque(qk::KernelAlloc(size))}) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::count(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + size, 0), std::ptrdiff_t(size));
      std::memset(p, 0xAB, size);
      ::operator delete(p);
    }
  }
  Plain* a = Opaque(new Plain);  // members left uninitialised start as zero bytes
  EXPECT_EQ(a->a, 0);
  EXPECT_EQ(a->b, 0.0);
  EXPECT_EQ(a->p, nullptr);
  EXPECT_EQ(std::string(a->text), "");
  delete a;
  auto* arr = Opaque(new Plain[7]);
  EXPECT_EQ(arr[6].p, nullptr);
  delete[] arr;
  auto* nothrow = Opaque(new (std::nothrow) Plain);
  EXPECT_EQ(nothrow->a, 0);
  delete nothrow;
}

// (Kernel code, and this test, link the kernel's operator new in place of the runtime's.)

// The kernel's blocks come from the process's operator new: out-of-line library code and the
// platform library free blocks that kernel code allocated inline, and the other way round. A
// global-heap block deleted here goes back to that heap.
TEST(KernelMemory, BlocksAreThoseOfTheProcessAllocator) {
  using NewFn = void* (*)(size_t);
  using DeleteFn = void (*)(void*);
  auto runtimeNew = reinterpret_cast<NewFn>(dlsym(RTLD_NEXT, "_Znwm"));
  auto runtimeNewArray = reinterpret_cast<NewFn>(dlsym(RTLD_NEXT, "_Znam"));
  auto runtimeDelete = reinterpret_cast<DeleteFn>(dlsym(RTLD_NEXT, "_ZdlPv"));
  auto runtimeDeleteArray = reinterpret_cast<DeleteFn>(dlsym(RTLD_NEXT, "_ZdaPv"));
  ASSERT_NE(runtimeNew, nullptr);
  ASSERT_NE(runtimeNewArray, nullptr);
  ASSERT_NE(runtimeDelete, nullptr);
  ASSERT_NE(runtimeDeleteArray, nullptr);
  runtimeDelete(::operator new(64));
  runtimeDelete(qk::KernelAlloc(8));
  void* p = runtimeNew(48);
  EXPECT_EQ(GlobalHandle(p), nullptr);
  ::operator delete(p);
  qk::KernelFree(runtimeNew(16));
  QkPlat_SharedFree(::operator new(32), FALSE);
  ::operator delete(QkPlat_SharedAlloc(32, FALSE));
  // Arrays go back through the array forms on either side (a sanitizer tells the forms apart).
  void* q = runtimeNewArray(48);
  ::operator delete[](q);
  runtimeDeleteArray(::operator new[](24));

  HGLOBAL h = GlobalAlloc(GMEM_FIXED, 32);
  ASSERT_NE(h, nullptr);
  ::operator delete(GlobalLock(h));
  EXPECT_EQ(GlobalSize(h), 0u) << "the global block was released through the global heap";
}

TEST(KernelMemory, NullOnFailureAndNullDelete) {
  volatile size_t huge = SIZE_MAX / 2 + 1;  // more than the heap gives
  auto* volatile newFn = static_cast<void* (*)(std::size_t)>(&::operator new);
  auto* volatile newArrayFn = static_cast<void* (*)(std::size_t)>(&::operator new[]);
  EXPECT_EQ(newFn(huge), nullptr);
  EXPECT_EQ(newArrayFn(huge + 100), nullptr);
  EXPECT_EQ(Opaque(new (std::nothrow) char[huge]), nullptr);
  EXPECT_EQ(qk::KernelAlloc(huge), nullptr);
  SetLastError(ERROR_FILE_EXISTS);
  ::operator delete(nullptr);
  delete static_cast<Plain*>(nullptr);
  void* p = ::operator new(16);
  ::operator delete(p);  // leaves the caller's last error alone
  qk::KernelFree(qk::KernelAlloc(8));
  qk::KernelFree(nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST(SummaryList, PersistsByteForByte) {
  _summarylistitem items[3] = {{0x4D414E49u, GlobalText(u"Title")}, {7, nullptr}, {0xFFFFFFFFu, GlobalText(u"")}};
  _summarylisttag record{3, items};
  MemStream s;
  ASSERT_EQ(record.Persist(&s, FALSE), S_OK);
  std::vector<BYTE> expected;
  PutU32(expected, 8);
  PutU32(expected, 3);
  PutU32(expected, 0x4D414E49u);
  PutU32(expected, 12);
  PutText(expected, u"Title");
  PutU32(expected, 7);
  PutU32(expected, 0);
  PutU32(expected, 0xFFFFFFFFu);
  PutU32(expected, 2);
  PutText(expected, u"");
  EXPECT_EQ(s.bytes, expected);

  _summarylisttag back{};
  ASSERT_EQ(_summarylisttag::Create(&s, FALSE, &back), S_OK);
  ASSERT_EQ(back.count, 3u);
  EXPECT_EQ(back.items[0].id, 0x4D414E49u);
  EXPECT_EQ(std::u16string(back.items[0].text), u"Title");
  EXPECT_EQ(back.items[1].id, 7u);
  EXPECT_EQ(back.items[1].text, nullptr);
  ASSERT_NE(back.items[2].text, nullptr);
  EXPECT_EQ(back.items[2].text[0], 0);
  EXPECT_NE(GlobalFlags(GlobalHandle(back.items)) & GMEM_LOCKCOUNT, 0u);  // moveable and locked
  EXPECT_NE(GlobalHandle(back.items), back.items);
  FreeRecord(back);

  // The first failing write ends persisting with its result.
  MemStream failing;
  failing.failWrite = 3;
  EXPECT_EQ(record.Persist(&failing, FALSE), STG_E_MEDIUMFULL);
  EXPECT_EQ(failing.bytes.size(), 16u);
  FreeGlobal(items[0].text);
  FreeGlobal(items[2].text);
}

TEST(SummaryList, EmptyRecordsAndBadStreams) {
  _summarylisttag empty{0, nullptr};
  MemStream s;
  EXPECT_EQ(empty.Persist(&s, FALSE), S_OK);
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_EQ(_summarylisttag::Create(&s, FALSE, nullptr), E_INVALIDARG);

  // A header claiming no items cannot be read back.
  MemStream zero;
  PutU32(zero.bytes, 8);
  PutU32(zero.bytes, 0);
  _summarylisttag r{};
  EXPECT_EQ(_summarylisttag::Create(&zero, FALSE, &r), E_OUTOFMEMORY);
  EXPECT_EQ(r.items, nullptr);

  // A stream that ends early is a failure, not a short success.
  MemStream cut;
  PutU32(cut.bytes, 8);
  PutU32(cut.bytes, 2);
  PutU32(cut.bytes, 1);
  PutU32(cut.bytes, 10);
  PutText(cut.bytes, u"ab");  // 6 of the 10 bytes
  _summarylisttag c{};
  EXPECT_EQ(_summarylisttag::Create(&cut, FALSE, &c), STG_E_READFAULT);
  EXPECT_EQ(c.count, 2u);
  FreeRecord(c);

  // Counts and lengths from the stream are not believed ahead of the bytes: a header of 8 bytes
  // that claims 2^28 items, or an item that claims 4 GiB of text, allocates little and fails.
  for (uint32_t items : {0x10000000u, 0xFFFFFFFFu}) {
    MemStream huge;
    PutU32(huge.bytes, 8);
    PutU32(huge.bytes, items);
    _summarylisttag h{};
    EXPECT_EQ(_summarylisttag::Create(&huge, FALSE, &h), STG_E_READFAULT);
    EXPECT_LE(h.count, 256u);
    EXPECT_LE(GlobalSize(GlobalHandle(h.items)), 256 * sizeof(_summarylistitem));
    FreeRecord(h);
  }
  MemStream longText;
  PutU32(longText.bytes, 8);
  PutU32(longText.bytes, 1);
  PutU32(longText.bytes, 7);
  PutU32(longText.bytes, 0xFFFFFFF0u);
  PutText(longText.bytes, u"short");
  _summarylisttag t{};
  EXPECT_EQ(_summarylisttag::Create(&longText, FALSE, &t), STG_E_READFAULT);
  ASSERT_EQ(t.count, 1u);
  EXPECT_LE(GlobalSize(GlobalHandle(t.items[0].text)), 65536u);
  FreeRecord(t);

  // Many items read back whole across the array's growth.
  MemStream many;
  PutU32(many.bytes, 8);
  PutU32(many.bytes, 1000);
  for (uint32_t i = 0; i < 1000; ++i) {
    PutU32(many.bytes, i);
    PutU32(many.bytes, i % 3 ? 0 : 4);
    if (i % 3 == 0) PutText(many.bytes, u"t");
  }
  _summarylisttag m{};
  ASSERT_EQ(_summarylisttag::Create(&many, FALSE, &m), S_OK);
  ASSERT_EQ(m.count, 1000u);
  EXPECT_EQ(m.items[999].id, 999u);
  EXPECT_EQ(std::u16string(m.items[999].text), u"t");
  EXPECT_EQ(m.items[998].text, nullptr);
  FreeRecord(m);

  // An odd length: length / 2 characters, the last one the terminator; the stream stays in step.
  MemStream odd;
  PutU32(odd.bytes, 8);
  PutU32(odd.bytes, 2);
  PutU32(odd.bytes, 1);
  PutU32(odd.bytes, 5);
  for (int b : {int('x'), 0, int('y'), 0, int('z')}) odd.bytes.push_back(BYTE(b));
  PutU32(odd.bytes, 2);
  PutU32(odd.bytes, 0);
  _summarylisttag o{};
  ASSERT_EQ(_summarylisttag::Create(&odd, FALSE, &o), S_OK);
  EXPECT_EQ(std::u16string(o.items[0].text), u"x");
  EXPECT_EQ(o.items[1].id, 2u);
  FreeRecord(o);
}

TEST(KernelIdentity, VersionAndModule) {
  EXPECT_EQ(QkKernel_GetVersion(), 0x11000141u);
  EXPECT_EQ(QkKernel_GetAppKernel(), nullptr);
  HINSTANCE m = reinterpret_cast<HINSTANCE>(0x10000);
  qk::SetAppKernel(m);
  EXPECT_EQ(QkKernel_GetAppKernel(), m);
  qk::SetAppKernel(nullptr);
}
