// Process attach and detach of libqkkernel.so. This file is linked into the shared library
// only; it is the one place in the foundation that calls upward into the other subsystems.
#include "base/qkapi.h"

__attribute__((constructor(101))) static void qk_process_attach() {}
__attribute__((destructor(101))) static void qk_process_detach() {}
