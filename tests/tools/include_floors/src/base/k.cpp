#include "base/k.h"
#include "platform/sync/b.h"
#include "data/d.h"
