// Guarded calls: a call into code that may fail hard (a plug-in, a probe) runs under a guard that
// turns what escapes it into an exception record for an exception filter, as a structured
// exception handler would.
//
// Turned into records:
// - a C++ exception leaving the call: one that RaiseException threw with its own record;
//   std::bad_alloc as 0xC0000017 (no memory); any other as QK_EXCEPTION_CPP; the address is
//   unknown (null) for these;
// - a synchronous fault raised by the processor on this thread while the call runs: SIGSEGV as
//   0xC0000005 (access violation, with the read/write flag and the address), SIGBUS as
//   0x80000002 (misaligned data) or 0xC0000006 (in-page error), SIGFPE as the integer or float
//   exception it reports, SIGILL as 0xC000001D (illegal instruction) or 0xC0000096 (privileged
//   instruction); the address is the faulting instruction's.
// Let go:
// - the unwinding of a thread that is cancelled or exits (it always passes through);
// - signals sent by kill, raise or another thread, and faults outside a guarded call: they reach
//   the handler that was installed before (or the default action);
// - every exception the filter does not handle (EXCEPTION_CONTINUE_SEARCH or any answer other
//   than EXCEPTION_EXECUTE_HANDLER): it goes to the enclosing guard of the thread; without one a
//   C++ exception is thrown on to the caller and a fault ends the process with its signal.
// A fault abandons the frames between the fault and the guard without running their destructors.
#pragma once
#include <functional>

#include "base/qkapi.h"

// The code of a C++ exception other than the kinds above.
#define QK_EXCEPTION_CPP 0xE06D7363u

namespace qk {

typedef LONG (*GuardFilter)(EXCEPTION_POINTERS* pointers, LPCWSTR label);

// Runs `call` under a guard; true when it returned, false when an exception escaped it and the
// filter (QkErrorHandler_ExceptionFilter when null) handled it.
bool GuardedCall(LPCWSTR label, const std::function<void()>& call, GuardFilter filter = nullptr);

}  // namespace qk
