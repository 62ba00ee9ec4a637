// Spare picture memory handed from the thread that publishes frames back to the one that decodes.
#include "camera/PictureBufferPool.h"

#include <utility>

namespace tovik::lt {

bool PictureBufferPool::IsSoleOwner(const cv::Mat& picture) {
  const cv::UMatData* data = picture.u;
  if (data == nullptr || picture.data == nullptr) return false;
  // Read atomically: another thread may be dropping its reference right now.
  return CV_XADD(&const_cast<cv::UMatData*>(data)->refcount, 0) == 1 &&
         CV_XADD(&const_cast<cv::UMatData*>(data)->urefcount, 0) == 0;
}

cv::Mat PictureBufferPool::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return cv::Mat();
  return std::move(spares_[--count_]);
}

void PictureBufferPool::Give(cv::Mat&& picture) {
  cv::Mat held = std::move(picture);
  if (!IsSoleOwner(held)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ < kCapacity) spares_[count_++] = std::move(held);
}

void PictureBufferPool::Clear() {
  std::array<cv::Mat, kCapacity> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) released[i] = std::move(spares_[i]);
    count_ = 0;
  }
}

}  // namespace tovik::lt
