// The legacy camera's image stream: a server that cuts JPEG pictures out of the camera's stream
// and decodes them into frames (one stream per process).
#pragma once

#include <opencv2/core.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Starts the image server on `port` (the system uses 5001) at the address of "-i" of
// "server_setting.txt", else the last local address beginning "192.168.0", else 192.168.0.111;
// "-e" of that file replaces the port. A running server is stopped first. Each start empties the
// stream buffer. True when the server listens; false when it cannot (nothing runs then).
// Thread: any; not concurrently with SeekcamShowStop.
bool SeekcamShowStart(std::int32_t port);

// Stops the server: sets the stop flag, wakes its sockets and waits (bounded) for its thread.
// True. Frames already decoded stay available to GetNextFrame; spare pictures are released.
// Thread: any; not concurrently with SeekcamShowStart.
bool SeekcamShowStop();

// The oldest decoded frame not yet taken (1280 x 960, three 8-bit channels in red, green, blue
// order; the matrix owns its pixels and nothing writes them while another matrix refers to them). False when none arrived
// within 1 ms. Up to 5 frames wait; a sixth drops the oldest.
// Thread: any.
bool GetNextFrame(cv::Mat& out);

// As GetNextFrame, but waits up to `timeout_ms` for a frame while `go_on` is true; false at once,
// nothing taken, once it is false. Whoever clears `go_on` calls WakeFrameWaiters, so a waiting
// consumer ends without polling. Thread: any.
bool WaitForNextFrame(cv::Mat& out, int timeout_ms, const std::atomic<bool>& go_on);

// Wakes every thread inside WaitForNextFrame to look at its flag. Thread: any.
void WakeFrameWaiters();

// Hands a frame taken by GetNextFrame back once it has been used: the next frame decodes into its
// pixels when nobody else holds them (see PictureBufferPool); else they are released. `frame` is
// empty afterwards. Thread: any.
void RecycleFrame(cv::Mat&& frame);

// Decodes one picture and queues the frame for GetNextFrame. False (nothing queued) when the
// picture does not decode into a three-component frame of at most 1280 x 960 pixels' worth.
// Thread: any; decodes are serialised.
bool DecodeLegacyFrame(const unsigned char* picture, std::size_t size);

// Hands received bytes of the image stream to the process's deframer; every picture completed by
// them is decoded at once. Thread: the image server's receive thread (or a single feeding thread
// while no server runs).
void ImageDeframer(const unsigned char* bytes, std::size_t count);

// The address rule of the image server without an option file: the last local IPv4 address
// beginning "192.168.0", else "192.168.0.111". Thread: any.
std::string SelectLocalCameraAddress();

// Local endpoint the server listens on, as "address:port" (empty while none). Thread: any.
std::string SeekcamShowEndpoint();
