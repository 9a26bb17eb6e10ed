#include "internal/clashcompat/runtime.h"
