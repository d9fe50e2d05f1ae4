// The transport's interfaces keep their operations at their table positions: hosts, video
// classes and sync objects built elsewhere call them by position.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/transport/qktransport.h"

namespace {

// The table position of a virtual member function (x86-64 C++ ABI: a pointer to a virtual member
// holds 1 + the byte offset of its slot).
template <class PMF>
int TransportSlotOf(PMF pmf) {
  uintptr_t words[2];
  static_assert(sizeof(PMF) == sizeof(words));
  std::memcpy(words, &pmf, sizeof(words));
  if ((words[0] & 1) == 0) return -1;
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

}  // namespace

TEST(TransportContracts, OperationsStandAtTheirPositions) {
#define QK_CHECK_SLOT(slot, result, name, args) \
  EXPECT_EQ(TransportSlotOf(&IQKTransport::name), slot) << #name;
  QK_IQKTRANSPORT_OPS(QK_CHECK_SLOT)
#undef QK_CHECK_SLOT
  struct Case {
    const char* name;
    int slot, expected;
  } cases[] = {
      {"timer GetTimeInfo", TransportSlotOf(&IQKTimer::GetTimeInfo), 5},
      {"clock input IsActive", TransportSlotOf(&IQKClockInput::IsActive), 6},
      {"timers GetCurrentTimer", TransportSlotOf(&IQKTimers::GetCurrentTimer), 7},
      {"timers reserved", TransportSlotOf(&IQKTimers::Reserved9), 9},
      {"enum Clone", TransportSlotOf(&IQkEnumTimers::Clone), 6},
      {"sink SetSyncKind", TransportSlotOf(&IQKTransportCtlSink::SetSyncKind), 10},
      {"reference clock Unadvise", TransportSlotOf(&IReferenceClock::Unadvise), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}
