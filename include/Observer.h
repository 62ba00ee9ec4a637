// Observer template: the receiving side of a publisher, derived from by components and hosts.
#pragma once

#include "BeamhostExport.h"

namespace tovik::common {

// Receives the records of one or more publishers of T. Holds no data; copying copies nothing.
// An observer must unsubscribe from every publisher before it is destroyed: a publisher keeps a
// plain pointer and never learns of the observer's end otherwise.
//
// Exported so that a host can derive from Observer<TaskResult> or Observer<ImageWithSmr> in its own
// module and hand the object to the library.
template <typename T>
class BEAMHOST_API Observer {
 public:
  Observer() = default;
  Observer(const Observer&) = default;
  Observer& operator=(const Observer&) = default;
  virtual ~Observer() = default;

  // Receives one record. In synchronous delivery the reference is the publisher's record and is
  // valid only during the call; in asynchronous delivery it is a private copy for this call.
  // An exception thrown here is caught and dropped by the publisher.
  // Thread: the publisher's thread (synchronous delivery, with the publisher's lock held) or a
  // thread of its own (asynchronous delivery), never two calls for the same observer at once.
  // Must return promptly and must not call Notify of the publisher that delivers to it (that call
  // could wait forever). It may subscribe and remove observers of that publisher, itself included;
  // a removal from inside its own delivery does not wait for it.
  virtual void Update(const T& record) = 0;

  // True when `other` is this object's address.
  bool operator==(const Observer<T>* other) const { return other == this; }
};

}  // namespace tovik::common
