#include "platform/ui/user/u.h"
