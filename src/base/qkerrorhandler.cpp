#include "base/qkerrorhandler.h"

namespace qk {
ErrorDetails& TheErrorDetails() {
  static ErrorDetails details{};
  return details;
}
}  // namespace qk

QK_API DWORD QkErrorHandler_GetLastError() { return qk::TheErrorDetails().lastId; }
