// The 24-hour bar graph of one (source, destination) pair: 720 bars of two
// minutes, the net part and the overhead up to the gross traffic, scaled to
// the highest per-minute average of a bar, with the hour axis and the
// 24-hour totals. The model is computed from the pair's rings (under the
// pair lock, by the caller); the HTML is a pure function of the model, used
// by the HTML page (class names as they are) and the AJAX tool (each class
// name behind the prefix "v-trafficbars-").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

struct TTrafficPairSamples;

struct TTrafficGraph
{
  static constexpr int32_t Bars = 720;

  int64_t Gross[Bars] = {};
  int64_t Net[Bars] = {};
  int64_t Total = 0;
  int64_t NetTotal = 0;
  // The scale: the highest per-minute average of a bar, at least 1.
  int64_t Scale = 1;

  // From the pair's rings; the caller holds the pair lock.
  static TTrafficGraph FromPair(const TTrafficPairSamples& Pair);
  // From two rings of 1440 minutes, oldest first.
  static TTrafficGraph FromMinutes(const int64_t* GrossMinutes, const int64_t* NetMinutes);
};

// The graph's HTML; ClassPrefix goes in front of every class name.
std::string TrafficGraphHTML(const TTrafficGraph& Graph, std::string_view ClassPrefix = {});

} // namespace corvalin
