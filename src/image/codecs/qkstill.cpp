#include "image/codecs/qkstill.h"

#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfThreading.h>

QK_API void QkInitStill() {
  Imf::staticInitialize();
  Imf::setGlobalThreadCount(0);
}

// The pool and the registry are statics of the OpenEXR library, which ends the pool's threads when
// they go. Nothing is left to do here, and nothing may be: when a host leaves the kernel loaded at
// exit, the kernel is unloaded after those statics were destroyed.
QK_API void QkDestroyStill() {}
