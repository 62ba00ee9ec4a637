// The one instance of the byte queue, compiled once for the whole library.
#include "core/Queue.h"

namespace tovik::common {

template class Queue<unsigned char>;

}  // namespace tovik::common
