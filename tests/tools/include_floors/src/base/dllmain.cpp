#include "base/k.h"
#include "data/d.h"
