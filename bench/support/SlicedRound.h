// One round of a camera benchmark: the decode floor and the library alternated in short slices,
// so that the machine's drifting speed weighs on both sides alike, and the round's counters.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "DecodeFloor.h"

namespace tovik::bench {

// How a round is cut: `pairs` floor slices and as many library slices, alternated. The machine's
// speed moves by a fifth from one half second to the next; slices this short keep the two sides
// of a pair on nearly the same speed (ten pairs of 0.25 s and 0.5 s left the same code 5 % apart).
struct SliceSchedule {
  int pairs = 30;
  double floor_seconds = 0.1;
  double library_seconds = 0.2;
};

// The three rounds each camera benchmark runs.
constexpr int kRounds = 3;

// Frames in flight when a stream pauses are done once none has come for this long.
constexpr std::chrono::milliseconds kDrainQuiet{50};

// Runs one round as the single iteration of `state`: the floor's slices (`floor`) and the
// library's (`library(seconds, tally)`: streams for about `seconds`, pauses the stream, waits
// for the frames in flight and adds all of them and the CPU they used to `tally`; false, with
// the reason given to `state`, stops the round). Floor first in even pairs, library first in odd
// ones, so neither side always follows the other. Reports per round:
//   floor_cpu_ms_per_frame, library_cpu_ms_per_frame  CPU per frame, summed over each side's slices
//   floor_to_library   the floor's CPU per frame over the library's: 1 would be decoding alone
//   faults_per_frame   the library's minor page faults per frame (floor_faults_per_frame: the
//                      floor's)
//   fps                the library's frames per second of its slices' wall time
//   frames, floor_frames  the frames each side counted
template <typename LibrarySlice>
void RunSlicedRound(benchmark::State& state, FloorSlices& floor, LibrarySlice&& library,
                    const SliceSchedule& schedule = {}) {
  if (!floor.Ready()) {
    state.SkipWithError("the picture does not decode");
    return;
  }
  SliceTally floor_tally;
  SliceTally library_tally;
  for (auto _ : state) {
    for (int pair = 0; pair < schedule.pairs; ++pair) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (pair % 2 == 0)) {
          if (!floor.Run(schedule.floor_seconds, floor_tally)) {
            state.SkipWithError("the picture does not decode");
            return;
          }
        } else if (!library(schedule.library_seconds, library_tally)) {
          return;
        }
      }
    }
  }
  const double floor_ms = floor_tally.CpuMsPerFrame();
  const double library_ms = library_tally.CpuMsPerFrame();
  state.counters["floor_cpu_ms_per_frame"] = floor_ms;
  state.counters["library_cpu_ms_per_frame"] = library_ms;
  if (floor_ms > 0 && library_ms > 0) state.counters["floor_to_library"] = floor_ms / library_ms;
  state.counters["faults_per_frame"] = library_tally.FaultsPerFrame();
  state.counters["floor_faults_per_frame"] = floor_tally.FaultsPerFrame();
  state.counters["fps"] = library_tally.seconds > 0
                              ? static_cast<double>(library_tally.frames) / library_tally.seconds
                              : 0.0;
  state.counters["frames"] = static_cast<double>(library_tally.frames);
  state.counters["floor_frames"] = static_cast<double>(floor_tally.frames);
}

// Registers round `round` of `run` as "name/round:N", one iteration.
inline void RegisterRound(const char* name, void (*run)(benchmark::State&), int round) {
  benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(), run)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace tovik::bench
