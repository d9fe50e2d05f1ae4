// Software exceptions: RaiseException throws a C++ exception carrying the exception record.
#include <cstring>
#include <exception>

#include "platform/core/winsys.h"
#include "platform/core/qkext_core.h"

namespace qkplat QKPLAT_EXPORT {

// Points pointers_ at this object's own record_, so it stays valid as long as the object does;
// ContextRecord is null because no register state is captured.
SehException::SehException(const EXCEPTION_RECORD& record) : record_(record) {
  pointers_.ExceptionRecord = &record_;
  pointers_.ContextRecord = nullptr;
}

// A memberwise copy would leave pointers_.ExceptionRecord aimed at the source's record, so this
// rebuilds it.
SehException::SehException(const SehException& other) : SehException(other.record_) {}

// pointers_ already refers to this object's record_ and must not be copied.
SehException& SehException::operator=(const SehException& other) {
  record_ = other.record_;
  return *this;
}

SehException::~SehException() = default;

}  // namespace qkplat

QKPLAT_API void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                               const ULONG_PTR* lpArguments) {
  EXCEPTION_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = dwExceptionCode & ~0x10000000u;  // bit 28 is reserved for the system
  record.ExceptionFlags = dwExceptionFlags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionRecord = nullptr;
  record.ExceptionAddress = __builtin_extract_return_addr(__builtin_return_address(0));
  // With null lpArguments the count stays at the zero from memset, whatever nNumberOfArguments
  // says.
  if (lpArguments) {
    record.NumberParameters =
        nNumberOfArguments > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS : nNumberOfArguments;
    std::memcpy(record.ExceptionInformation, lpArguments, record.NumberParameters * sizeof(ULONG_PTR));
  }
  throw qkplat::SehException(record);
}

QKPLAT_API BOOL QkPlat_CaughtExceptionRecord(EXCEPTION_RECORD* record) {
  // A bare throw with no exception being handled would call std::terminate.
  if (!record || !std::current_exception()) return FALSE;
  try {
    // Rethrowing inside a local try lets the catch clauses test the type of the caller's current
    // exception.
    throw;
  } catch (const qkplat::SehException& e) {
    *record = e.Record();
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}
