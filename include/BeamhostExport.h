// Export macro of the beamhost shared library: marks the symbols that hosts may use.
#pragma once

#if defined(_WIN32)
#if defined(BEAMHOST_BUILDING)
#define BEAMHOST_API __declspec(dllexport)
#else
#define BEAMHOST_API __declspec(dllimport)
#endif
#else
#define BEAMHOST_API __attribute__((visibility("default")))
#endif
