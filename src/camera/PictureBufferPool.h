// Spare picture memory handed from the thread that publishes frames back to the one that decodes.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <mutex>

namespace tovik::lt {

// A few pictures whose pixels nobody else holds, kept so that the next frame decodes into memory
// already mapped instead of fresh pages (each 1280 x 960 frame would otherwise take and release
// 3.7 MB, page by page). A picture is kept only while this pool holds its pixels' one reference:
// one a host still holds (a cv::Mat copy made in a frame observer) is released instead, so
// published pixels are never written again.
//
// Thread: every member may be called from any thread.
class PictureBufferPool {
 public:
  // Spare pictures kept at most; more handed back are released. The legacy stream's ring (5)
  // plus the frame being published and the one being decoded: once a burst has filled the ring,
  // every picture it brought comes back here instead of being freed and faulted in again at the
  // next burst. A pool only keeps pictures that already existed, so it never raises the peak.
  static constexpr std::size_t kCapacity = 7;

  // A spare picture (its size and type as it was), or an empty one.
  cv::Mat Take();
  // Keeps `picture` when its pixels have no other holder and there is room; else releases it.
  // `picture` is empty afterwards either way.
  void Give(cv::Mat&& picture);
  // Releases every spare picture.
  void Clear();

  // True when `picture` owns pixels allocated by OpenCV that no other cv::Mat (or cv::UMat)
  // refers to.
  static bool IsSoleOwner(const cv::Mat& picture);

 private:
  std::mutex mutex_;
  std::array<cv::Mat, kCapacity> spares_;  // under mutex_
  std::size_t count_ = 0;                  // under mutex_
};

}  // namespace tovik::lt
