// The sample pool: commit and growth, allocator views and their size requests, sub-blocks,
// deferred silence and the sample's own checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shared/graph/qksamplepool.h"

namespace {

// The fixture's default buffer size, and the step at which the sub-block test expects larger
// buffers to be split.
constexpr LONG kChainSize = 105840;

// A pool without an owner chain, with the chain's buffer properties (4 buffers of 105,840 B).
struct PoolFixture {
  // The view starts with the same properties as the pool, so a later change in the pool's maximum
  // comes from the test's own request. Nothing is committed here: some tests need the state before
  // Commit, or change sizes first.
  explicit PoolFixture(LONG count = 4, LONG size = kChainSize) {
    pool = CQKSamplePool::Create(nullptr);
    ALLOCATOR_PROPERTIES p{count, size, 8, 0};
    pool->SetProperties(p);
    view = pool->CreateAllocator(0, p);
  }
  // The view goes before the pool. The opposite order has its own test at the end.
  ~PoolFixture() {
    if (view) view->Release();
    CQKSamplePool::Destroy(pool);
  }
  CQKSamplePool* pool;
  CQKMemAllocator* view;
};

TEST(SamplePool, CommitMakesPairsForTheLargestCount) {
  // Buffers are made in pairs, so an odd count is rounded up: 3 gives 4 and 7 gives 8. The pool's
  // maximum count reports the rounded number as well.
  for (auto [asked, made] : {std::pair{4, 4}, {3, 4}, {2, 2}, {1, 2}, {7, 8}}) {
    PoolFixture f(asked);
    ASSERT_EQ(f.pool->Commit(), S_OK);
    EXPECT_EQ(f.pool->BufferCount(), DWORD(made)) << asked;
    EXPECT_EQ(f.pool->MaximumProperties().cBuffers, made) << asked;
    EXPECT_EQ(f.pool->Commit(), S_OK);  // again: nothing more
    EXPECT_EQ(f.pool->BufferCount(), DWORD(made));
  }
}

TEST(SamplePool, GrowsByAPairWhenNoBufferIsFreeAndRecyclesAfterwards) {
  PoolFixture f;
  IMediaSample* out[6] = {};
  EXPECT_EQ(f.view->GetBuffer(&out[0], nullptr, nullptr, 0), E_FAIL);  // not committed
  EXPECT_EQ(out[0], nullptr);
  ASSERT_EQ(f.pool->Commit(), S_OK);
  // Commit made four buffers. The fifth request finds none free and adds a pair, and the sixth
  // takes the other half of it, which gives 6.
  for (auto& s : out) ASSERT_EQ(f.view->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(f.pool->BufferCount(), 6u);
  EXPECT_EQ(f.pool->MaximumProperties().cBuffers, 6);
  EXPECT_EQ(f.pool->Outstanding(), 6u);
  // Six distinct buffers, each of the chain's size.
  std::vector<BYTE*> data;
  for (IMediaSample* s : out) {
    BYTE* p = nullptr;
    ASSERT_EQ(s->GetPointer(&p), S_OK);
    EXPECT_EQ(s->GetSize(), kChainSize);
    for (BYTE* q : data) EXPECT_NE(p, q);
    data.push_back(p);
  }
  // Buffers held out keep the pool from being decommitted under their users.
  EXPECT_EQ(f.pool->Decommit(), VFW_E_BUFFERS_OUTSTANDING);
  // These buffers go back through the view, while the loop below uses Release on the sample; both
  // ways must make a buffer available again.
  for (IMediaSample* s : out) EXPECT_EQ(f.view->ReleaseBuffer(s), S_OK);
  EXPECT_EQ(f.view->ReleaseBuffer(nullptr), S_FALSE);
  EXPECT_EQ(f.pool->Outstanding(), 0u);

  // Returned buffers are used again: no growth, no allocation.
  const DWORD allocs = QkPlat_GetThreadAllocCount();
  // GetBuffer works here without a new Commit, so the refused Decommit above must have left the
  // pool committed.
  for (int round = 0; round < 20; ++round) {
    IMediaSample* a = nullptr;
    IMediaSample* b = nullptr;
    ASSERT_EQ(f.view->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(f.view->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
    a->Release();
    b->Release();
  }
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - allocs, 0u);
  EXPECT_EQ(f.pool->BufferCount(), 6u);
  EXPECT_EQ(f.pool->Decommit(), S_OK);
  EXPECT_EQ(f.pool->BufferCount(), 0u);
}

TEST(SamplePool, SizeRequestsOfAViewRaiseThePoolAndAreCapped) {
  struct Case {
    ALLOCATOR_PROPERTIES request;
    ALLOCATOR_PROPERTIES answer;
    LONG poolCount, poolSize;
  };
  // A request counts as larger by its buffer count or size; asking for alignment 16 alone still
  // gets the view's own 8. In the last case the size is cut to the maximum and the view is told 1
  // buffer, while the pool keeps its 4, because it holds the largest value of each property.
  const Case cases[] = {
      // no larger than the view's own: its own, pool unchanged
      {{2, 4096, 1, 0}, {4, kChainSize, 8, 0}, 4, kChainSize},
      {{4, kChainSize, 16, 0}, {4, kChainSize, 8, 0}, 4, kChainSize},
      // larger: the request, and the pool grows to it
      {{8, 4000000, 8, 0}, {8, 4000000, 8, 0}, 8, 4000000},
      {{1, 10000000, 4, 0}, {1, QKSAMPLEPOOL_MAXBUFFER, 4, 0}, 4, QKSAMPLEPOOL_MAXBUFFER},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh pool, because a raised maximum would carry over into the next one.
    PoolFixture f;
    ALLOCATOR_PROPERTIES req = c.request, got{};
    ASSERT_EQ(f.view->SetProperties(&req, &got), S_OK);
    EXPECT_EQ(got.cBuffers, c.answer.cBuffers) << c.request.cbBuffer;
    EXPECT_EQ(got.cbBuffer, c.answer.cbBuffer) << c.request.cbBuffer;
    EXPECT_EQ(got.cbAlign, c.answer.cbAlign) << c.request.cbBuffer;
    EXPECT_EQ(f.pool->MaximumProperties().cBuffers, c.poolCount) << c.request.cbBuffer;
    EXPECT_EQ(f.pool->MaximumProperties().cbBuffer, c.poolSize) << c.request.cbBuffer;
  }
  PoolFixture f;
  EXPECT_EQ(f.view->SetProperties(nullptr, nullptr), E_POINTER);
  IUnknown* unk = nullptr;
  EXPECT_EQ(f.view->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
  EXPECT_EQ(f.view->QueryInterface(IID_IMediaSample, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
}

// A view asks for more than the buffers already made have: what it gets never reaches past them.
TEST(SamplePool, ABufferMadeBeforeALargerRequestKeepsItsSize) {
  PoolFixture f;
  // Committing first is the point of this test: the buffers exist at 105,840 bytes before the view
  // asks for 200,000.
  ASSERT_EQ(f.pool->Commit(), S_OK);
  ALLOCATOR_PROPERTIES req{4, 200000, 8, 0}, got{};
  ASSERT_EQ(f.view->SetProperties(&req, &got), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(f.view->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->GetSize(), kChainSize);
  // The limit is the real size of the buffer, not the 200,000 granted to the view. The exact size
  // is still accepted; one byte more or a negative length is refused.
  EXPECT_EQ(s->SetActualDataLength(kChainSize + 1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(kChainSize), S_OK);
  s->Release();
}

TEST(SamplePool, LargeBuffersAreHandedOutInSubBlocksOfTheChainSize) {
  PoolFixture f;
  ALLOCATOR_PROPERTIES req{4, 2 * kChainSize, 8, 0}, got{};
  // The larger size must be set before Commit, so that the buffers are made with room for two
  // blocks.
  ASSERT_EQ(f.view->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(f.pool->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(f.view->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  IQKMediaSample* q = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&q)), S_OK);
  // Only the reference is given back; q stays usable while s holds the sample. Keeping it would
  // hold the buffer out and spoil the Outstanding checks below.
  q->Release();
  EXPECT_EQ(s->GetSize(), 2 * kChainSize);
  BYTE* base = nullptr;
  s->GetPointer(&base);
  ASSERT_EQ(s->SetActualDataLength(150000), S_OK);
  s->SetDiscontinuity(TRUE);
  REFERENCE_TIME t0 = 1000, t1 = 2000;
  s->SetTime(&t0, &t1);

  IMediaSample** subs = nullptr;
  DWORD n = 0;
  ASSERT_EQ(q->GetSubSamples(&subs, &n), S_OK);
  ASSERT_EQ(n, 2u);
  // The set length is shared out block by block: 150,000 bytes give 105,840 and a rest of 44,160.
  const LONG lengths[2] = {kChainSize, 150000 - kChainSize};
  for (DWORD i = 0; i < n; ++i) {
    BYTE* p = nullptr;
    ASSERT_EQ(subs[i]->GetPointer(&p), S_OK);
    EXPECT_EQ(p, base + i * kChainSize);
    EXPECT_EQ(subs[i]->GetActualDataLength(), lengths[i]);
    // Only the first block follows a break; the second continues it directly.
    EXPECT_EQ(subs[i]->IsDiscontinuity(), i == 0 ? S_OK : S_FALSE);
    REFERENCE_TIME a = 0, b = 0;
    // Every sub-block reports the times of the whole sample; they are not divided by length.
    EXPECT_EQ(subs[i]->GetTime(&a, &b), S_OK);
    EXPECT_EQ(a, 1000);
    EXPECT_EQ(b, 2000);
  }
  // Each sub-block holds the buffer: it goes back only once all of them and the owner let go.
  s->Release();
  EXPECT_EQ(f.pool->Outstanding(), 1u);
  subs[0]->Release();
  EXPECT_EQ(f.pool->Outstanding(), 1u);
  subs[1]->Release();
  EXPECT_EQ(f.pool->Outstanding(), 0u);

  // With no length set every sub-block is given; a view of another sample gives none.
  ASSERT_EQ(f.view->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // This time the reference is kept, so both q and s must be released before the buffer can
  // return.
  s->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&q));
  ASSERT_EQ(q->GetSubSamples(&subs, &n), S_OK);
  EXPECT_EQ(n, 2u);
  for (DWORD i = 0; i < n; ++i) subs[i]->Release();
  IMediaSample* other = nullptr;
  ASSERT_EQ(f.view->GetBuffer(&other, nullptr, nullptr, 0), S_OK);
  q->SetDelegate(other);
  other->Release();  // the view holds it now
  // When no blocks are given, the outputs are cleared, so the count and pointer of the earlier
  // call can't be used again by mistake.
  EXPECT_EQ(q->GetSubSamples(&subs, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(subs, nullptr);
  q->Release();
  s->Release();
  // Zero also covers the second sample, which was held only through the view after its own
  // reference was released.
  EXPECT_EQ(f.pool->Outstanding(), 0u);
}

TEST(SamplePool, DeferredSilenceIsWrittenOnceWhenTheDataIsAskedFor) {
  // Buffers of 64 bytes let the test check each byte.
  PoolFixture f(4, 64);
  ASSERT_EQ(f.pool->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(f.view->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  IQKMediaSample* q = nullptr;
  IDeferZeroFill* z = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&q)), S_OK);
  ASSERT_EQ(s->QueryInterface(IID_IDeferZeroFill, reinterpret_cast<void**>(&z)), S_OK);
  // 8-bit mono: silence is 0x80, so that it differs from fresh memory.
  const WAVEFORMATEX pcm8 = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  // The format must be known before the fill, since the value of silence depends on it.
  q->SetFormat(&pcm8);
  BYTE* raw = nullptr;
  ASSERT_EQ(z->GetRawPointer(&raw), S_OK);
  // The whole buffer is marked, so that the 24 bytes past the set length of 40 show whether the
  // fill went too far.
  std::memset(raw, 0x11, 64);
  ASSERT_EQ(s->SetActualDataLength(40), S_OK);
  z->SetSilencePending(1);
  EXPECT_EQ(z->IsSilencePending(), 1u);

  BYTE* p = nullptr;
  ASSERT_EQ(z->GetRawPointer(&p), S_OK);
  EXPECT_EQ(p[0], 0x11);  // the raw pointer never writes
  ASSERT_EQ(s->GetPointer(&p), S_OK);
  EXPECT_EQ(p, raw);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], i < 40 ? 0x80 : 0x11) << i;
  EXPECT_EQ(z->IsSilencePending(), 0u);
  // If the fill ran a second time, these bytes would turn back into 0x80.
  std::memset(p, 0x22, 40);
  ASSERT_EQ(s->GetPointer(&p), S_OK);
  EXPECT_EQ(p[0], 0x22);  // written once only
  z->Release();
  q->Release();
  s->Release();
}

TEST(MediaSample, TimesRangesAndTheirErrors) {
  PoolFixture f;
  ASSERT_EQ(f.pool->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(f.view->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME a = 5, b = 9;
  EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  s->SetTime(&a, &b);
  EXPECT_EQ(s->GetTime(&a, &b), S_OK);
  // Leaving out the end time clears both times.
  s->SetTime(&a, nullptr);
  EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->IsSyncPoint(), E_NOTIMPL);
  // A pointer that isn't null beforehand proves that GetMediaType writes null itself.
  AM_MEDIA_TYPE* mt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  EXPECT_EQ(mt, nullptr);

  IQKMediaSample* q = nullptr;
  s->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&q));
  struct RangeCase {
    LONGLONG start, length, from, span;
    DWORD flags;
  };
  // With a span from 10 to 110, a range ending at 150 gives 6 and one ending at 70 gives 2. With a
  // from of 0 or -1 no bits are expected.
  for (const RangeCase& c : {RangeCase{100, 50, 0, 100, 0}, RangeCase{100, 50, 10, 100, 6},
                             RangeCase{20, 50, 10, 100, 2}, RangeCase{100, 50, -1, -1, 0}}) {
    q->SetRange(c.start, c.length, c.from, c.span);
    LONGLONG st = 0, len = 0;
    // Starting at 1 shows that GetRange adds its bits to the caller's value: 1 | 6 gives 7.
    DWORD flags = 1;
    EXPECT_EQ(q->GetRange(&st, &len, &flags), S_OK);
    EXPECT_EQ(st, c.start);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(flags, 1 | c.flags) << c.start << " " << c.from;
  }
  // A foreign data block, then the own data again.
  BYTE other[16];
  // S_FALSE is the expected answer both for taking the foreign block and for going back. Size and
  // pointer follow the block in use.
  EXPECT_EQ(q->SetBuffer(other, 16), S_FALSE);
  BYTE* p = nullptr;
  s->GetPointer(&p);
  EXPECT_EQ(p, other);
  EXPECT_EQ(s->GetSize(), 16);
  EXPECT_EQ(q->SetBuffer(nullptr, 0), S_FALSE);
  EXPECT_EQ(s->GetSize(), kChainSize);
  q->Release();
  s->Release();
}

// Views that outlive their pool answer E_FAIL instead of reaching freed memory.
TEST(SamplePool, ViewsOutlivingThePoolFailCleanly) {
  CQKSamplePool* pool = CQKSamplePool::Create(nullptr);
  ALLOCATOR_PROPERTIES p{4, 1024, 8, 0};
  pool->SetProperties(p);
  CQKMemAllocator* view = pool->CreateAllocator(0, p);
  CQKMemAllocator* second = pool->CreateAllocator(0, p);
  ASSERT_EQ(pool->Commit(), S_OK);
  // One view is released before the pool and one after it, so both orders are covered.
  second->Release();
  CQKSamplePool::Destroy(pool);
  IMediaSample* s = nullptr;
  EXPECT_EQ(view->GetBuffer(&s, nullptr, nullptr, 0), E_FAIL);
  ALLOCATOR_PROPERTIES req{8, 4096, 8, 0}, got{};
  // A size request is still answered without the pool; only GetBuffer, which needs the pool's
  // buffers, fails.
  EXPECT_EQ(view->SetProperties(&req, &got), S_OK);
  view->Release();
}

}  // namespace
