// One camera frame with the image positions of the reflectors seen in it.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace tovik::lt {

// Reflector positions of one frame as fractions of the frame's width (x) and height (y); entry i
// of both lists is reflector i. Empty for frames of the legacy camera.
struct SmrPixelPosition {
  std::vector<float> x;
  std::vector<float> y;
};

// A published video frame: an 8-bit, 3-channel picture and its reflector positions. The channel
// order depends on the camera: blue, green, red (OpenCV's own order) from the firmware camera of
// models 80 and 90; red, green, blue from the legacy camera of model 40. A copy never shares pixel
// memory with its source; a move hands the pixels over.
struct ImageWithSmr {
  cv::Mat image;
  SmrPixelPosition smr;

  ImageWithSmr() = default;
  ImageWithSmr(const ImageWithSmr& other) : image(other.image.clone()), smr(other.smr) {}
  ImageWithSmr& operator=(const ImageWithSmr& other) {
    if (this != &other) {
      image = other.image.clone();
      smr = other.smr;
    }
    return *this;
  }
  ImageWithSmr(ImageWithSmr&&) = default;
  ImageWithSmr& operator=(ImageWithSmr&&) = default;
};

}  // namespace tovik::lt
