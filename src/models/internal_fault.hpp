// The record code raises the program-wide internal-fault exception; this keeps the short name inside
// the models namespace.
#pragma once

#include "util/internal_fault.hpp"

namespace corvantis::models {

using corvantis::InternalFault;

}  // namespace corvantis::models
