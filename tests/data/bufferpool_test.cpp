// The buffer pool: read windows, reuse of buffers by owner and position, limits, named read
// accesses, aggregation, file-mapping buffers, and many threads at once checked by checksums.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "data/qkbufferpool.h"

namespace {

IQkBufferPool* NewPool(LONG writes, LONG reads, bool mappings = false) {
  IQkBufferPool* pool = nullptr;
  EXPECT_EQ(BufferPool_Create(nullptr, IID_IQkBufferPool, writes, reads, reinterpret_cast<void**>(&pool), mappings),
            S_OK);
  return pool;
}

TEST(BufferPool, ReadWindows) {
  struct Case {
    LONG lead;
    LONGLONG position;
    LONG length, alignment;
    LONG misalignment, skew, alignedLength, needed;
    LONGLONG alignedPosition;
  } cases[] = {
      {0, 1000, 100, 512, 488, 488, 1024, 1024, 512},
      {10, 1000, 100, 512, 488, 478, 1024, 1024, 512},
      {600, 1000, 100, 512, 488, 400, 1024, 1536, 512},
      {0, 1024, 512, 512, 0, 0, 512, 512, 1024},
      {16, 1000, 100, 1, 0, 0, 100, 116, 1000},
      {16, 1000, 100, 0, 0, 0, 100, 116, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    tREAD_BUFFER rb{};
    alignas(512) static BYTE buffer[2048];
    EXPECT_EQ(ReadBuffer_Init(c.lead, c.position, c.length, c.alignment, buffer, &rb), c.needed);
    EXPECT_EQ(rb.misalignment, c.misalignment);
    EXPECT_EQ(rb.skew, c.skew);
    EXPECT_EQ(rb.alignedPosition, c.alignedPosition);
    EXPECT_EQ(rb.alignedLength, c.alignedLength);
    EXPECT_EQ(rb.leadPointer, buffer + c.skew);
    EXPECT_EQ(rb.data, buffer + c.skew + c.lead);
    EXPECT_EQ(rb.read, rb.data - c.misalignment);
    if (c.alignment >= 2) {
      EXPECT_EQ((rb.read - buffer) % c.alignment, 0);
    }
    EXPECT_LE(rb.read - buffer + rb.alignedLength, c.needed);
    EXPECT_EQ(ReadBuffer_Init(c.lead, c.position, c.length, c.alignment, nullptr, nullptr), c.needed);
  }
  tREAD_BUFFER rb{};
  EXPECT_EQ(ReadBuffer_Init(0, 0, 100, 3, nullptr, &rb), 0);  // not a power of two
  EXPECT_EQ(ReadBuffer_Init(-1, 0, 100, 512, nullptr, &rb), 0);
  EXPECT_EQ(ReadBuffer_Init(0, 0, 0x7FFFFFFF, 4096, nullptr, &rb), 0);  // beyond 2 GB
  ReadBuffer_InitPointers(nullptr, nullptr);
}

TEST(BufferPool, WriteBuffersComeBackByPosition) {
  IQkBufferPool* pool = NewPool(2, 2);
  IQkBufferAccess* a = nullptr;
  IQkBufferAccess* b = nullptr;
  ASSERT_EQ(pool->CreateBufferAccess(&a), S_OK);
  ASSERT_EQ(pool->CreateBufferAccess(&b), S_OK);
  LONGLONG content = 0;
  void* base = nullptr;
  void* p = nullptr;
  ASSERT_EQ(a->LockAt(4096, 16, 100, &content, &base, &p), S_FALSE);
  EXPECT_EQ(content, -1);
  EXPECT_EQ(p, static_cast<BYTE*>(base) + 16);
  std::memset(p, 0x5A, 100);
  EXPECT_EQ(a->UnlockAt(4096, 16, base, 100, p), S_OK);
  void* base2 = nullptr;
  void* p2 = nullptr;
  // Another access does not see a's data; a gets it back, in the same memory.
  EXPECT_EQ(b->LockAt(4096, 16, 100, &content, &base2, &p2), S_FALSE);
  EXPECT_NE(base2, base);
  EXPECT_EQ(b->UnlockAt(4096, 16, base2, 100, p2), S_OK);
  EXPECT_EQ(a->LockAt(4096, 16, 100, &content, &base2, &p2), S_OK);
  EXPECT_EQ(content, 4096);
  EXPECT_EQ(base2, base);
  EXPECT_EQ(static_cast<BYTE*>(p2)[99], 0x5A);
  EXPECT_EQ(a->UnlockAt(4096, 16, nullptr, 100, p2), S_OK);  // found by the pointer
  // Another shape or position: the caller fills it; a smaller pointer-only lock works too.
  EXPECT_EQ(a->LockAt(4096, 0, 100, &content, nullptr, &p2), S_FALSE);
  EXPECT_EQ(a->UnlockAt(4096, 0, nullptr, 100, p2), S_OK);
  EXPECT_EQ(a->LockAt(8192, 16, 100, &content, &base2, &p2), S_FALSE);
  EXPECT_EQ(a->UnlockAt(8192, 16, base2, 100, p2), S_OK);
  // After Detach the buffers hold nothing for a.
  EXPECT_EQ(a->Detach(), S_OK);
  EXPECT_EQ(a->LockAt(8192, 16, 100, &content, &base2, &p2), S_FALSE);
  EXPECT_EQ(a->UnlockAt(8192, 16, base2, 100, p2), S_OK);
  // Scratch buffers; giving back a pointer the pool never lent is ignored.
  void* s = nullptr;
  ASSERT_EQ(a->Lock(1 << 20, &s), S_OK);
  static_cast<BYTE*>(s)[(1 << 20) - 1] = 1;
  BYTE foreign[4];
  EXPECT_EQ(a->Unlock(foreign), S_OK);
  EXPECT_EQ(a->Unlock(s), S_OK);
  EXPECT_EQ(a->Lock(16, nullptr), E_POINTER);
  a->Release();
  b->Release();
  pool->Release();
}

TEST(BufferPool, WriteLimit) {
  IQkBufferPool* pool = NewPool(1, 1);
  IQkBufferAccess* a = nullptr;
  ASSERT_EQ(pool->CreateBufferAccess(&a), S_OK);
  void* p1 = nullptr;
  void* p2 = nullptr;
  ASSERT_EQ(a->Lock(64, &p1), S_OK);
  EXPECT_EQ(a->Lock(64, &p2), E_UNEXPECTED);
  EXPECT_EQ(p2, nullptr);
  // A second access raises the limit.
  IQkBufferAccess* b = nullptr;
  ASSERT_EQ(pool->CreateBufferAccess(&b), S_OK);
  EXPECT_EQ(a->Lock(64, &p2), S_OK);
  EXPECT_EQ(a->Unlock(p1), S_OK);
  EXPECT_EQ(a->Unlock(p2), S_OK);
  b->Release();
  a->Release();
  pool->Release();
}

TEST(BufferPool, ReadAccessesAndWindows) {
  IQkBufferPool* pool = NewPool(1, 2);
  IQkReadBufferAccess* r1 = nullptr;
  IQkReadBufferAccess* r2 = nullptr;
  IQkReadBufferAccess* r3 = nullptr;
  ASSERT_EQ(pool->CreateReadBufferAccess(u"Track.wav", &r1), S_OK);
  ASSERT_EQ(pool->CreateReadBufferAccess(u"TRACK.WAV", &r2), S_OK);
  EXPECT_EQ(r1, r2);
  ASSERT_EQ(pool->CreateReadBufferAccess(nullptr, &r3), S_OK);
  EXPECT_NE(r3, r1);
  EXPECT_EQ(r1->CompareName(u"track.WAV"), 0);
  EXPECT_EQ(r1->CompareName(u"other"), 1);
  EXPECT_EQ(r3->CompareName(u"x"), 1);
  EXPECT_EQ(r1->CompareName(nullptr), 1);
  r2->Release();

  // Read a window, give it back as valid, and ask again inside it: no read needed.
  tREAD_BUFFER rb{};
  ASSERT_EQ(r1->GetReadBuffer(0, 1000, 100, 512, &rb), S_FALSE);
  EXPECT_EQ((reinterpret_cast<uintptr_t>(rb.read) % 512), 0u);
  for (LONG i = 0; i < rb.alignedLength; ++i) rb.read[i] = BYTE((rb.alignedPosition + i) % 251);
  EXPECT_EQ(r1->ReleaseReadBuffer(QKREADBUFFER_VALID, &rb), S_OK);
  ASSERT_EQ(r1->GetReadBuffer(0, 1050, 20, 512, &rb), S_OK);
  EXPECT_EQ(rb.misalignment, 0);
  EXPECT_EQ(rb.alignedLength, 20);
  for (LONG i = 0; i < 20; ++i) ASSERT_EQ(rb.data[i], BYTE((1050 + i) % 251));
  EXPECT_EQ(r1->ReleaseReadBuffer(QKREADBUFFER_VALID | QKREADBUFFER_KEEPLEAD, &rb), S_OK);
  // A lead larger than what lies in front: the bytes move so that the lead fits.
  ASSERT_EQ(r1->GetReadBuffer(600, 1050, 20, 512, &rb), S_OK);
  EXPECT_EQ(rb.data - rb.leadPointer, 600);
  for (LONG i = 0; i < 20; ++i) ASSERT_EQ(rb.data[i], BYTE((1050 + i) % 251));
  EXPECT_EQ(r1->ReleaseReadBuffer(0, &rb), S_OK);  // holds nothing now
  ASSERT_EQ(r1->GetReadBuffer(0, 1050, 20, 512, &rb), S_FALSE);
  EXPECT_EQ(r1->ReleaseReadBuffer(QKREADBUFFER_VALID, &rb), S_OK);
  EXPECT_EQ(r1->Invalidate(), S_OK);
  ASSERT_EQ(r1->GetReadBuffer(0, 1050, 20, 512, &rb), S_FALSE);
  EXPECT_EQ(r1->ReleaseReadBuffer(QKREADBUFFER_VALID, &rb), S_OK);
  // Another access never hits r1's data.
  ASSERT_EQ(r3->GetReadBuffer(0, 1050, 20, 512, &rb), S_FALSE);
  EXPECT_EQ(r3->ReleaseReadBuffer(QKREADBUFFER_VALID, &rb), S_OK);
  // Bad windows zero the record.
  rb.skew = 7;
  EXPECT_EQ(r1->GetReadBuffer(0, 0, 10, 3, &rb), E_INVALIDARG);
  EXPECT_EQ(rb.skew, 0);
  EXPECT_EQ(r1->GetReadBuffer(0, 0, 10, 512, nullptr), E_POINTER);
  r1->Release();
  r3->Release();
  // A name is found again only while its access lives.
  ASSERT_EQ(pool->CreateReadBufferAccess(u"Track.wav", &r1), S_OK);
  r1->Release();
  pool->Release();
}

TEST(BufferPool, CreationAndAggregation) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(BufferPool_Create(nullptr, IID_IQkBufferAccess, 1, 1, &p, false), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(BufferPool_Create(nullptr, IID_IQkBufferPool, 1, 1, nullptr, false), E_POINTER);
  IUnknown* fakeOuter = reinterpret_cast<IUnknown*>(0x10);  // never called for a refused request
  EXPECT_EQ(BufferPool_Create(fakeOuter, IID_IQkBufferPool, 1, 1, &p, false), CLASS_E_NOAGGREGATION);

  IUnknown* inner = nullptr;
  ASSERT_EQ(BufferPool_Create(nullptr, IID_IUnknown, 1, 1, reinterpret_cast<void**>(&inner), false), S_OK);
  IQkBufferPool* pool = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IQkBufferPool, reinterpret_cast<void**>(&pool)), S_OK);
  IUnknown* unk = nullptr;
  EXPECT_EQ(pool->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(unk, inner);
  unk->Release();
  IQkBufferAccess* a = nullptr;
  ASSERT_EQ(pool->CreateBufferAccess(&a), S_OK);
  IUnknown* aunk = nullptr;
  EXPECT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&aunk)), S_OK);
  aunk->Release();
  EXPECT_EQ(a->QueryInterface(IID_IQkReadBufferAccess, reinterpret_cast<void**>(&aunk)), E_NOINTERFACE);
  pool->Release();
  inner->Release();
  // The access keeps the pool alive.
  void* s = nullptr;
  EXPECT_EQ(a->Lock(10, &s), S_OK);
  EXPECT_EQ(a->Unlock(s), S_OK);
  a->Release();
}

TEST(BufferPool, FileMappingBuffersKeepTheirData) {
  IQkBufferPool* pool = NewPool(4, 1, true);
  IQkBufferAccess* a = nullptr;
  ASSERT_EQ(pool->CreateBufferAccess(&a), S_OK);
  void* bases[4];
  for (int i = 0; i < 4; ++i) {
    void* p = nullptr;
    ASSERT_EQ(a->LockAt(i * 1000, 0, 5000, nullptr, &bases[i], &p), S_FALSE);
    std::memset(p, 'a' + i, 5000);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a->UnlockAt(i * 1000, 0, bases[i], 5000, bases[i]), S_OK);
  // The first two lost their views; asking again maps them anew with their data.
  for (int i = 0; i < 4; ++i) {
    void* p = nullptr;
    LONGLONG content = 0;
    ASSERT_EQ(a->LockAt(i * 1000, 0, 5000, &content, nullptr, &p), S_OK);
    EXPECT_EQ(content, i * 1000);
    EXPECT_EQ(static_cast<BYTE*>(p)[4999], 'a' + i);
    EXPECT_EQ(a->UnlockAt(i * 1000, 0, p, 5000, p), S_OK);
  }
  // A buffer too small for a request grows into a new section.
  void* q = nullptr;
  ASSERT_EQ(a->LockAt(0, 0, 70000, nullptr, nullptr, &q), S_FALSE);
  static_cast<BYTE*>(q)[69999] = 1;
  EXPECT_EQ(a->UnlockAt(0, 0, q, 70000, q), S_OK);
  ASSERT_EQ(a->LockAt(0, 0, 70000, nullptr, nullptr, &q), S_OK);
  EXPECT_EQ(static_cast<BYTE*>(q)[69999], 1);
  EXPECT_EQ(a->UnlockAt(0, 0, q, 70000, q), S_OK);
  a->Release();
  pool->Release();
}

// Many threads on one pool: every hit must hand back exactly the data that thread left at that
// position, and no buffer may be lent twice at once (each thread's pattern survives its work).
TEST(BufferPool, ManyThreadsWithChecksums) {
  for (bool mappings : {false, true}) {
    IQkBufferPool* pool = NewPool(4, 4, mappings);
    const int threads = 8, rounds = 1500;
    std::atomic<int> failures{0}, hits{0}, readHits{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        IQkBufferAccess* a = nullptr;
        IQkReadBufferAccess* r = nullptr;
        WCHAR name[8] = {u'f', WCHAR(u'0' + t % 4), 0};  // pairs of threads share a read access
        if (pool->CreateBufferAccess(&a) != S_OK || pool->CreateReadBufferAccess(name, &r) != S_OK) {
          ++failures;
          return;
        }
        uint32_t seed = 12345u + uint32_t(t);
        auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        for (int i = 0; i < rounds; ++i) {
          LONGLONG pos = LONGLONG(next() % 6) * 4096;
          DWORD size = 512 + (next() % 4) * 256;
          auto expect = [&](DWORD k) { return BYTE((t * 131 + pos / 4096 * 7 + k) & 0xFF); };
          void* base = nullptr;
          void* p = nullptr;
          HRESULT hr = a->LockAt(pos, 0, size, nullptr, &base, &p);
          if (hr == S_OK) {
            ++hits;
            for (DWORD k = 0; k < size; ++k)
              if (static_cast<BYTE*>(p)[k] != expect(k)) {
                ++failures;
                break;
              }
          } else if (hr == S_FALSE) {
            for (DWORD k = 0; k < size; ++k) static_cast<BYTE*>(p)[k] = expect(k);
          } else {
            continue;  // the limit was reached by the others: try again later
          }
          std::this_thread::yield();
          for (DWORD k = 0; k < size; k += 97)
            if (static_cast<BYTE*>(p)[k] != expect(k)) ++failures;  // nobody else wrote into it
          a->UnlockAt(pos, 0, base, size, p);

          // The read side: the file's byte at offset x is x % 253.
          tREAD_BUFFER rb{};
          LONGLONG rpos = LONGLONG(next() % 20000);
          LONG len = LONG(1 + next() % 3000);
          hr = r->GetReadBuffer(LONG(next() % 64), rpos, len, 512, &rb);
          if (hr == S_FALSE) {
            for (LONG k = 0; k < rb.alignedLength; ++k) rb.read[k] = BYTE((rb.alignedPosition + k) % 253);
          } else if (hr == S_OK) {
            ++readHits;
          } else {
            continue;
          }
          for (LONG k = 0; k < len; ++k)
            if (rb.data[k] != BYTE((rpos + k) % 253)) {
              ++failures;
              break;
            }
          r->ReleaseReadBuffer(QKREADBUFFER_VALID | (i % 2 ? QKREADBUFFER_KEEPLEAD : 0), &rb);
        }
        a->Release();
        r->Release();
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_GT(readHits.load(), 0);
    pool->Release();
  }
}

}  // namespace
