// What the tool prints under -user-view: the route list trimmed to what the route picker needs,
// the service's status reduced to what the menu-bar application reads with every internal error
// text made a user sentence, and the other values as the service sent them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::cli {

// The text to print, without the newline, for the value `data` chosen from the reply to the
// command `action`. Unknown keys are ignored and missing ones read as empty; a value of the wrong
// JSON type is a decoding error.
base::Result<std::string> UserOutput(std::string_view action, std::string_view data);

}  // namespace tovik::cli
