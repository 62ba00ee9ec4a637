// The thread's innermost publisher delivery, shared by every instance of the publisher template.
#include "core/Publisher.h"

namespace tovik::common {

const PublisherDelivery*& InnermostPublisherDelivery() {
  static thread_local const PublisherDelivery* innermost = nullptr;
  return innermost;
}

}  // namespace tovik::common
