#include "image/codecs/qkstill.h"

#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfThreading.h>

QK_API void QkInitStill() {
  Imf::staticInitialize();
  Imf::setGlobalThreadCount(0);
}

QK_API void QkDestroyStill() { Imf::setGlobalThreadCount(0); }
