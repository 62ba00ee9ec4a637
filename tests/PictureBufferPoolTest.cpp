// Tests of the spare picture pool: only pictures nobody else holds are kept, up to its bound.
#include "camera/PictureBufferPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tovik::lt::PictureBufferPool;

TEST(PictureBufferPoolTest, KeepsOnlyPicturesNobodyElseHolds) {
  PictureBufferPool pool;
  EXPECT_TRUE(pool.Take().empty());

  cv::Mat alone(4, 5, CV_8UC3);
  const std::uint8_t* pixels = alone.data;
  pool.Give(std::move(alone));
  EXPECT_TRUE(alone.empty());
  const cv::Mat back = pool.Take();
  EXPECT_EQ(back.data, pixels);
  EXPECT_EQ(back.size(), cv::Size(5, 4));
  EXPECT_TRUE(pool.Take().empty());

  // A copy, a view or a UMat elsewhere shares the pixels: they are released, never kept.
  cv::Mat shared(4, 5, CV_8UC3);
  const cv::Mat copy = shared;
  EXPECT_FALSE(PictureBufferPool::IsSoleOwner(copy));
  pool.Give(std::move(shared));
  cv::Mat viewed(4, 5, CV_8UC3);
  const cv::Mat view = viewed.colRange(1, 3);
  pool.Give(std::move(viewed));
  std::uint8_t outside[60] = {};
  pool.Give(cv::Mat(4, 5, CV_8UC3, outside));  // pixels the pool's caller does not own
  EXPECT_TRUE(pool.Take().empty());
  EXPECT_TRUE(PictureBufferPool::IsSoleOwner(copy));  // the pool let go of its reference
  EXPECT_FALSE(PictureBufferPool::IsSoleOwner(cv::Mat()));
}

TEST(PictureBufferPoolTest, KeepsAtMostItsCapacityAndClearReleasesAll) {
  PictureBufferPool pool;
  for (std::size_t i = 0; i < PictureBufferPool::kCapacity + 2; ++i) {
    pool.Give(cv::Mat(2, 2, CV_8UC3));
  }
  std::size_t taken = 0;
  while (!pool.Take().empty()) ++taken;
  EXPECT_EQ(taken, PictureBufferPool::kCapacity);
  pool.Give(cv::Mat(2, 2, CV_8UC3));
  pool.Clear();
  EXPECT_TRUE(pool.Take().empty());
}

}  // namespace
