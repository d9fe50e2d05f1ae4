// The intrusive queue: order, predicates, the event, removals that wait on handles and messages,
// and many producers and consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/qkqueue.h"

namespace {

template <class F>
bool Eventually(F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Item {
  tQKQELM links;  // first member
  int value;
};

struct Queue {
  tQKQHEAD head{};
  Queue() { EXPECT_TRUE(QkQueueInitialize(&head)); }
  ~Queue() { QkQueueDelete(&head); }
  tQKQHEAD* operator&() { return &head; }
  bool Signalled() { return WaitForSingleObject(head.event, 0) == WAIT_OBJECT_0; }
  std::vector<int> Values() {
    std::vector<int> v;
    for (tQKQELM* e = head.next; e != reinterpret_cast<tQKQELM*>(&head); e = e->next)
      v.push_back(reinterpret_cast<Item*>(e)->value);
    return v;
  }
};

Item* As(tQKQELM* e) { return reinterpret_cast<Item*>(e); }
DWORD ValueIs(tQKQELM* e, ULONG_PTR v) { return reinterpret_cast<Item*>(e)->value == int(v); }
DWORD ValueAtLeast(tQKQELM* e, ULONG_PTR v) { return reinterpret_cast<Item*>(e)->value >= int(v); }

// Runs a removal on a thread of its own; Result() waits for it.
class Consumer {
 public:
  template <class F>
  explicit Consumer(F f) : thread_([this, f] {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      handle_ = self;
      tid_ = GetCurrentThreadId();
      result_ = f();
      done_ = true;
    }) {}
  ~Consumer() {
    if (thread_.joinable()) thread_.join();
    if (handle_) CloseHandle(handle_);
  }
  HANDLE Handle() {
    Tid();
    return handle_;
  }
  DWORD Tid() {
    EXPECT_TRUE(Eventually([&] { return tid_.load() != 0; }));
    return tid_;
  }
  bool Done() const { return done_; }
  tQKQELM* Result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<DWORD> tid_{0};
  std::atomic<HANDLE> handle_{nullptr};
  std::atomic<bool> done_{false};
  tQKQELM* result_ = nullptr;
  std::thread thread_;
};

}  // namespace

TEST(Queue, OrderEventAndPredicates) {
  Queue q;
  Item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4}, e{{}, 5};
  EXPECT_FALSE(q.Signalled());
  QkQueueInsert(&q, &a.links);
  EXPECT_TRUE(q.Signalled());
  ResetEvent(q.head.event);
  QkQueueInsert(&q, &b.links);  // into a non-empty queue: the event is left alone
  EXPECT_FALSE(q.Signalled());
  SetEvent(q.head.event);
  QkQueueInsertHead(&q, &c.links);
  EXPECT_EQ(q.Values(), (std::vector<int>{3, 1, 2}));

  QkQueueInsertExRev(&q, ValueIs, 3, &d.links);  // matches only the first: goes to the very front
  EXPECT_EQ(q.Values(), (std::vector<int>{4, 3, 1, 2}));
  QkQueueInsertExRev(&q, ValueIs, 99, &e.links);  // no match: appended
  EXPECT_EQ(q.Values(), (std::vector<int>{4, 3, 1, 2, 5}));
  EXPECT_EQ(As(QkQueueFindAndRemove(&q, ValueIs, 5)), &e);
  QkQueueInsertEx(&q, ValueAtLeast, 3, &e.links);  // before the first match from the front
  EXPECT_EQ(q.Values(), (std::vector<int>{5, 4, 3, 1, 2}));

  EXPECT_EQ(As(QkQueueFind(&q, ValueAtLeast, 3)), &e);
  EXPECT_EQ(As(QkQueueFindRev(&q, ValueAtLeast, 3)), &c);
  EXPECT_EQ(As(QkQueueFindAndMoveToTail(&q, ValueAtLeast, 4)), &e);
  EXPECT_EQ(As(QkQueueFindAndMoveToHead(&q, ValueIs, 1)), &a);
  EXPECT_EQ(q.Values(), (std::vector<int>{1, 4, 3, 2, 5}));
  EXPECT_FALSE(QkQueueMoveToHead(&q, &a.links));  // already first
  EXPECT_TRUE(QkQueueMoveToHead(&q, &b.links));
  EXPECT_FALSE(QkQueueMoveToTail(&q, &e.links));
  EXPECT_TRUE(QkQueueMoveToTail(&q, &b.links));
  EXPECT_EQ(q.Values(), (std::vector<int>{1, 4, 3, 5, 2}));

  EXPECT_EQ(As(QkQueueFindAndRemoveRev(&q, ValueAtLeast, 4)), &e);
  EXPECT_EQ(e.links.next, nullptr);
  EXPECT_FALSE(IsInQkQueue(&q, &e.links));
  EXPECT_TRUE(IsInQkQueue(&q, &d.links));
  EXPECT_FALSE(QkQueueMoveToHead(&q, &e.links));
  EXPECT_EQ(As(QkQueueRemoveTail(&q, 0)), &b);
  EXPECT_EQ(As(QkQueueRemove(&q, 0)), &a);
  EXPECT_EQ(As(QkQueueRemove(&q, 0)), &d);
  EXPECT_TRUE(q.Signalled());
  EXPECT_EQ(As(QkQueueRemove(&q, 0)), &c);  // emptied: the event is reset
  EXPECT_FALSE(q.Signalled());
  EXPECT_EQ(QkQueueRemove(&q, 0), nullptr);
  EXPECT_EQ(QkQueueRemoveTail(&q, 0), nullptr);
  EXPECT_FALSE(QkQueueWait(&q, 0));
  EXPECT_EQ(c.links.next, nullptr);
  EXPECT_EQ(c.links.prev, nullptr);
}

// After a flush the event stays set while the queue is empty: waiters leave, and removals with a
// time-out return at once until an element has been removed again.
TEST(Queue, FlushWakesWaitersAndLeavesTheEventSet) {
  Queue q;
  QkPlat_SetVirtualClock(TRUE);  // a removal that waited would never come back by itself
  std::vector<std::unique_ptr<Consumer>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<Consumer>([&] { return QkQueueRemove(&q, INFINITE); }));
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 3; }));
  QkQueueFlush(&q);
  for (auto& w : waiters) EXPECT_EQ(w->Result(), nullptr);
  Consumer later([&] { return QkQueueRemove(&q, 1000); });
  bool atOnce = Eventually([&] { return later.Done(); });
  if (!atOnce) QkPlat_AdvanceClock(1000 * 10000ull);
  EXPECT_TRUE(atOnce);
  EXPECT_EQ(later.Result(), nullptr);
  QkPlat_SetVirtualClock(FALSE);

  // Flushed elements are dropped with their links untouched.
  Item a{{}, 1};
  QkQueueInsert(&q, &a.links);
  ResetEvent(q.head.event);
  QkQueueFlush(&q);
  EXPECT_TRUE(q.Values().empty());
  EXPECT_TRUE(q.Signalled());
  EXPECT_NE(a.links.next, nullptr);
}

TEST(Queue, DeleteWakesAWaiterWithoutTimeOut) {
  tQKQHEAD head{};
  ASSERT_TRUE(QkQueueInitialize(&head));
  HANDLE event = head.event;
  Consumer c([&] { return QkQueueRemove(&head, INFINITE); });
  Consumer tail([&] { return QkQueueRemoveTail(&head, INFINITE); });
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(event) == 2; }));
  QkQueueDelete(&head);
  EXPECT_EQ(c.Result(), nullptr);
  EXPECT_EQ(tail.Result(), nullptr);
  EXPECT_EQ(head.event, nullptr);
  EXPECT_EQ(QkQueueRemove(&head, INFINITE), nullptr);  // no event: nothing to wait on
  ASSERT_TRUE(QkQueueInitialize(&head));  // may be initialised again
  QkQueueDelete(&head);
}

TEST(Queue, RemovalWaitsOnFurtherHandles) {
  Queue q;
  HANDLE handles[63];
  for (HANDLE& h : handles) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD result = 12345;
  EXPECT_EQ(QkQueueRemoveEx(&q, handles, 63, 0, INFINITE, &result), nullptr);  // at once, no wait
  EXPECT_EQ(result, 12345u);

  // With 62 it waits on 63 handles; the last further handle answers with its index.
  Consumer c([&] { return QkQueueRemoveEx(&q, handles, 62, 0, INFINITE, &result); });
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(handles[61]) == 1; }));
  EXPECT_EQ(QkPlat_GetWaiterCount(q.head.event), 1);
  SetEvent(handles[61]);
  EXPECT_EQ(c.Result(), nullptr);
  EXPECT_EQ(result, 62u);
  ResetEvent(handles[61]);

  // An element ends the same wait with the element.
  Item a{{}, 1};
  Consumer d([&] { return QkQueueRemoveEx(&q, handles, 62, 0, INFINITE, &result); });
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(handles[0]) == 1; }));
  QkQueueInsert(&q, &a.links);
  EXPECT_EQ(As(d.Result()), &a);
  EXPECT_EQ(result, 0u);
  for (HANDLE h : handles) CloseHandle(h);
}

TEST(Queue, RemovalWithTimeOutsOnTheVirtualClock) {
  Queue q;
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  QkPlat_SetVirtualClock(TRUE);
  DWORD result = 0;
  Consumer timed([&] { return QkQueueRemoveEx(&q, &other, 1, 0, 100, &result); });
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(other) == 1; }));
  QkPlat_AdvanceClock(99 * 10000ull);
  EXPECT_FALSE(timed.Done());
  QkPlat_AdvanceClock(1 * 10000ull);
  EXPECT_EQ(timed.Result(), nullptr);
  EXPECT_EQ(result, WAIT_TIMEOUT);

  // An APC does not restart the time-out: the wait goes on with what is left of it.
  std::atomic<int> apcs{0};
  Consumer alertable([&] { return QkQueueRemoveAlertable(&q, 100); });
  HANDLE thread = alertable.Handle();
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 1; }));
  QkPlat_AdvanceClock(60 * 10000ull);
  QueueUserAPC([](ULONG_PTR p) { reinterpret_cast<std::atomic<int>*>(p)->fetch_add(1); }, thread, ULONG_PTR(&apcs));
  EXPECT_TRUE(Eventually([&] { return apcs.load() == 1 && QkPlat_GetWaiterCount(q.head.event) == 1; }));
  QkPlat_AdvanceClock(39 * 10000ull);
  EXPECT_FALSE(alertable.Done());
  QkPlat_AdvanceClock(1 * 10000ull);
  EXPECT_EQ(alertable.Result(), nullptr);
  QkPlat_SetVirtualClock(FALSE);
  CloseHandle(other);
}

// Window messages as the platform layer delivers them: without servicing a posted message ends
// the wait; with it, sent messages are delivered and the wait goes on.
TEST(Queue, RemovalWakesForMessages) {
  Queue q;
  DWORD result = 0;
  Consumer posted([&] { return QkQueueRemoveEx(&q, nullptr, 0, QS_POSTMESSAGE, INFINITE, &result); });
  DWORD tid = posted.Tid();
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 1; }));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(posted.Result(), nullptr);
  EXPECT_EQ(result, 1u);  // the input result: handle count + 1

  static std::atomic<int> delivered;
  static std::atomic<DWORD> deliveredOn;
  delivered = 0;
  deliveredOn = 0;
  QkPlat_SetSentMessageHandler([](void*) {
    deliveredOn = GetCurrentThreadId();
    delivered++;
  });
  Item a{{}, 7};
  Consumer serviced([&] { return QkQueueRemoveAlertable(&q, INFINITE); });
  DWORD stid = serviced.Tid();
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 1; }));
  EXPECT_TRUE(QkPlat_QueueSentMessage(stid, nullptr));
  EXPECT_TRUE(Eventually([&] { return delivered.load() == 1; }));
  EXPECT_EQ(deliveredOn.load(), stid);
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 1; }));  // waiting again
  EXPECT_FALSE(serviced.Done());
  QkQueueInsert(&q, &a.links);
  EXPECT_EQ(As(serviced.Result()), &a);
  QkPlat_SetSentMessageHandler(nullptr);
}

TEST(Queue, WaitAndRemoveTailWaitOnce) {
  Queue q;
  Item a{{}, 1}, b{{}, 2};
  Consumer waiter([&] { return reinterpret_cast<tQKQELM*>(intptr_t(QkQueueWait(&q, INFINITE))); });
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 1; }));
  Consumer tail([&] { return QkQueueRemoveTail(&q, INFINITE); });
  EXPECT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(q.head.event) == 2; }));
  QkQueueInsert(&q, &a.links);
  QkQueueInsert(&q, &b.links);
  EXPECT_EQ(waiter.Result(), reinterpret_cast<tQKQELM*>(1));
  tQKQELM* got = tail.Result();
  EXPECT_TRUE(got == &a.links || got == &b.links);
}

// Four producers and four consumers move a million elements: none lost, none doubled.
TEST(Queue, ProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kTotal = 1000000;
  Queue q;
  std::vector<Item> items(kTotal);
  std::vector<Item> stops(kConsumers);
  std::unique_ptr<std::atomic<uint8_t>[]> seen(new std::atomic<uint8_t>[kTotal]);
  for (int i = 0; i < kTotal; ++i) {
    items[size_t(i)].value = i;
    seen[size_t(i)] = 0;
  }
  std::atomic<int> producersLeft{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = p; i < kTotal; i += kProducers) {
        if (i % 3 == 0) QkQueueInsertHead(&q, &items[size_t(i)].links);
        else QkQueueInsert(&q, &items[size_t(i)].links);
      }
      if (--producersLeft == 0)
        for (Item& s : stops) {
          s.value = -1;
          QkQueueInsert(&q, &s.links);
        }
    });
  std::atomic<int> taken{0};
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      for (;;) {
        tQKQELM* e = (c % 2) ? QkQueueRemove(&q, INFINITE) : QkQueueRemoveTail(&q, 1000);
        if (!e) continue;  // another consumer took the element that woke this one
        int v = As(e)->value;
        if (v < 0) return;
        seen[size_t(v)]++;
        taken++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kTotal);
  int wrong = 0;
  for (int i = 0; i < kTotal; ++i) wrong += seen[size_t(i)] != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(q.Values().size(), 0u);
}
