// Load and unload hooks of the still-image codecs: the global state of the OpenEXR library.
#pragma once
#include "base/qkapi.h"

// Makes the OpenEXR library's attribute-type registry and its global thread pool with no worker
// threads (the codecs then work on the calling thread).
QK_API void QkInitStill();
// Nothing: the registry and the pool object belong to the OpenEXR library, which ends the pool's
// worker threads and frees both when it is unloaded or the process ends.
QK_API void QkDestroyStill();
