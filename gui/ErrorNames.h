// Names of the result codes, as the wizard's error box shows them.
#pragma once

#include <QString>

#include "ErrorType.h"

namespace tovik::lt {

// The enumerator name of `code` for 0 to 45; the empty text for any other value.
QString ErrorTypeName(ErrorType code);

}  // namespace tovik::lt
