#include "cmd/tovik-cli/network/network.h"
