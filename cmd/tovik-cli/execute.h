// Carries out one command: locally, or as one exchange with the service on the control socket
// whose chosen value is printed on standard output.
#pragma once

#include "cmd/tovik-cli/commands.h"
#include "internal/base/error.h"

namespace tovik::cli {

// The error to print (exit status 1), or success. A reply that carried an error has had its value
// printed already. Under the user view every error is one of the user sentences.
base::Status Execute(const Invocation& invocation);

}  // namespace tovik::cli
