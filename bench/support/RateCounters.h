// The counters of a benchmark that compares the library's receiving with a raw and a plain loop
// over the same feed, and the spread of a figure over a benchmark's rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovik::bench {

// Samples per second and receiving CPU per sample of each of the three receivers.
struct RateComparison {
  double raw = 0, plain = 0, library = 0;
  double raw_cpu = 0, plain_cpu = 0, library_cpu = 0;

  void Report(benchmark::State& state) const {
    state.counters["raw_per_s"] = raw;
    state.counters["plain_per_s"] = plain;
    state.counters["library_per_s"] = library;
    state.counters["library_to_raw"] = raw > 0 ? library / raw : 0;
    state.counters["library_to_plain"] = plain > 0 ? library / plain : 0;
    state.counters["raw_cpu_us"] = raw_cpu;
    state.counters["plain_cpu_us"] = plain_cpu;
    state.counters["library_cpu_us"] = library_cpu;
  }
};

// Median, least and greatest of the values of a benchmark's rounds (not empty).
struct Spread {
  double median = 0, min = 0, max = 0;

  explicit Spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    min = values.front();
    max = values.back();
  }
  // The median as "<name>", the least and greatest round as "<name>_min" and "<name>_max".
  void Report(benchmark::State& state, const std::string& name) const {
    state.counters[name] = median;
    state.counters[name + "_min"] = min;
    state.counters[name + "_max"] = max;
  }
};

}  // namespace tovik::bench
