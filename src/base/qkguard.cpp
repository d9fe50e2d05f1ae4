#include "base/qkguard.h"

#include <cxxabi.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "base/qkerrorhandler.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct Guard {
  sigjmp_buf jump;
  Guard* outer;
  qk::GuardFilter filter;
  LPCWSTR label;
  EXCEPTION_RECORD record;
  int signal;  // of a fault; 0 for a C++ exception
};

// The innermost guard of each thread, in a thread-specific slot: the signal handler reads it
// without the module's thread-local block (which a thread may not have allocated yet).
pthread_key_t g_guardKey;

Guard* CurrentGuard() { return static_cast<Guard*>(pthread_getspecific(g_guardKey)); }
void SetCurrentGuard(Guard* g) { pthread_setspecific(g_guardKey, g); }

struct sigaction g_previous[NSIG];

DWORD FpeCode(int code) {
  switch (code) {
    case FPE_INTDIV: return 0xC0000094u;
    case FPE_INTOVF: return 0xC0000095u;
    case FPE_FLTDIV: return 0xC000008Eu;
    case FPE_FLTOVF: return 0xC0000091u;
    case FPE_FLTUND: return 0xC0000093u;
    case FPE_FLTRES: return 0xC000008Fu;
    case FPE_FLTSUB: return 0xC000008Cu;
    default: return 0xC0000090u;  // invalid operation
  }
}

void FillRecord(EXCEPTION_RECORD& r, int sig, const siginfo_t* si, const void* context) {
  r = EXCEPTION_RECORD{};
  const auto* uc = static_cast<const ucontext_t*>(context);
  r.ExceptionAddress = uc ? reinterpret_cast<PVOID>(uc->uc_mcontext.gregs[REG_RIP]) : nullptr;
  const bool write = uc && (uc->uc_mcontext.gregs[REG_ERR] & 2);
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      r.ExceptionCode = sig == SIGSEGV ? 0xC0000005u : si->si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
      if (r.ExceptionCode != 0x80000002u) {
        r.NumberParameters = 2;
        r.ExceptionInformation[0] = write ? 1 : 0;
        r.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(si->si_addr);
      }
      break;
    case SIGFPE: r.ExceptionCode = FpeCode(si->si_code); break;
    default:
      r.ExceptionCode = si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
      break;
  }
}

// A signal that is not a fault of a guarded call goes where it went before the guards came.
void PassOn(int sig, siginfo_t* si, void* context) {
  const struct sigaction& prev = g_previous[sig];
  const bool sent = si->si_code <= 0;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, si, context);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  if (sent && prev.sa_handler == SIG_IGN) return;
  // The default action: a fault happens again once the handler returns; a sent signal is raised
  // again.
  signal(sig, SIG_DFL);
  if (sent) raise(sig);
}

void OnFault(int sig, siginfo_t* si, void* context) {
  Guard* g = CurrentGuard();
  if (g && si && si->si_code > 0) {  // raised by the processor for this thread's code
    FillRecord(g->record, sig, si, context);
    g->signal = sig;
    siglongjmp(g->jump, 1);
  }
  PassOn(sig, si, context);
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_key_create(&g_guardKey, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, &g_previous[sig]);
  });
}

// A fault nobody handled ends the process with its signal, through the handler that was there
// before the guards (or the default action).
[[noreturn]] void LetFaultGo(int sig) {
  struct sigaction prev = g_previous[sig];
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
  sigaction(sig, &prev, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::abort();
}

bool Handled(qk::GuardFilter filter, EXCEPTION_RECORD& record, LPCWSTR label) {
  EXCEPTION_POINTERS pointers = {&record, nullptr};
  return filter(&pointers, label) == EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

namespace qk {

bool GuardedCall(LPCWSTR label, const std::function<void()>& call, GuardFilter filter) {
  InstallOnce();
  Guard guard;
  guard.outer = CurrentGuard();
  guard.filter = filter ? filter : QkErrorHandler_ExceptionFilter;
  guard.label = label;
  guard.signal = 0;
  guard.record = EXCEPTION_RECORD{};
  Guard* volatile self = &guard;
  if (sigsetjmp(guard.jump, 1) == 0) {
    SetCurrentGuard(self);
    try {
      call();
    } catch (abi::__forced_unwind&) {
      SetCurrentGuard(self->outer);
      throw;
    } catch (const std::bad_alloc&) {
      SetCurrentGuard(self->outer);
      EXCEPTION_RECORD record = {};
      record.ExceptionCode = 0xC0000017u;
      if (Handled(self->filter, record, self->label)) return false;
      throw;
    } catch (...) {
      SetCurrentGuard(self->outer);
      // RaiseException's exceptions carry their record; any other C++ exception gets the kernel's
      // own code.
      EXCEPTION_RECORD record = {};
      if (!QkPlat_CaughtExceptionRecord(&record)) record.ExceptionCode = QK_EXCEPTION_CPP;
      if (Handled(self->filter, record, self->label)) return false;
      throw;
    }
    SetCurrentGuard(self->outer);
    return true;
  }
  // A fault: the handler filled the record and jumped back here.
  Guard* g = self;
  SetCurrentGuard(g->outer);
  if (Handled(g->filter, g->record, g->label)) return false;
  if (Guard* outer = g->outer) {  // the enclosing guard's filter decides next
    outer->record = g->record;
    outer->signal = g->signal;
    siglongjmp(outer->jump, 1);
  }
  LetFaultGo(g->signal);
}

}  // namespace qk
