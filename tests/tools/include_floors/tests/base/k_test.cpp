#include "base/k.h"
#include "data/d.h"
#include "platform/ui/uitest.h"
