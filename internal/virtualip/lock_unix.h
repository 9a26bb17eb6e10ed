// The ledger's advisory whole-file lock: flock, so that a second open file description fails to
// take it, whether in another process or in this one.
#pragma once

#include "internal/base/error.h"

namespace tovik::virtualip {

// Exclusive and without waiting; the error is the system's ("resource temporarily unavailable").
base::Status LockLedger(int fd);
base::Status UnlockLedger(int fd);

}  // namespace tovik::virtualip
