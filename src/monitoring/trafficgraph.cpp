/*
 * Minutes are added up in twos to bars, and the highest bar sets the scale. The HTML step turns
 * each bar into percentages of that scale and writes them as class names, so the style sheet has
 * to supply the heights.
 */
#include "monitoring/trafficgraph.h"

#include "foundation/rateformat.h"
#include "tunnels/trafficpairsamples.h"

#include <algorithm>
#include <cmath>

namespace corvalin
{

namespace
{

// FromMinutes reads up to index 2 * Bars - 1; shorter rings would be read past their end.
static_assert(TTrafficPairSamples::Minutes == 2 * TTrafficGraph::Bars);

// Rounded to the nearest integer, ties to even.
int64_t Percent(int64_t Part, int64_t Scale)
{
  // Part covers two minutes but Scale is per minute, hence the 2: a bar of 600 at scale 300 gives
  // 100.
  return int64_t(std::nearbyint(double(Part) * 100.0 / (2.0 * double(Scale))));
}

} // namespace

TTrafficGraph TTrafficGraph::FromMinutes(const int64_t* GrossMinutes, const int64_t* NetMinutes)
{
  TTrafficGraph Graph;
  int64_t Scale = 0;
  for (int32_t J = 0; J < Bars; ++J)
  {
    Graph.Gross[J] = GrossMinutes[2 * J] + GrossMinutes[2 * J + 1];
    Graph.Net[J] = NetMinutes[2 * J] + NetMinutes[2 * J + 1];
    Graph.Total += Graph.Gross[J];
    Graph.NetTotal += Graph.Net[J];
    // Compares a two-minute sum with the doubled scale: after a bar of 600 the scale is 300, and a
    // bar of 900 raises it to 450.
    if (Graph.Gross[J] > 2 * Scale)
      Scale = Graph.Gross[J] / 2;
  }
  // Rings of zeros leave the scale at 0, which Percent would divide by.
  Graph.Scale = Scale <= 0 ? 1 : Scale;
  return Graph;
}

TTrafficGraph TTrafficGraph::FromPair(const TTrafficPairSamples& Pair)
{
  return FromMinutes(Pair.Gross, Pair.Net);
}

std::string TrafficGraphHTML(const TTrafficGraph& Graph, std::string_view ClassPrefix)
{
  const std::string P(ClassPrefix);
  std::string Text;
  Text.reserve(size_t(TTrafficGraph::Bars) * 64 + 1024);
  Text += "<div class=\"" + P + "box\">\r\n";
  Text += "<div class=\"" + P + "values\">\r\n";
  for (int32_t J = 0; J < TTrafficGraph::Bars; ++J)
  {
    const int64_t NetPercent = Percent(Graph.Net[J], Graph.Scale);
    // The gross bar is never drawn lower than the net one.
    const int64_t GrossPercent = std::max(Percent(Graph.Gross[J], Graph.Scale), NetPercent);
    // The class numbers give the part left empty: net 40 and gross 50 become barR60 and barW50.
    Text += "<div class=\"" + P + "barR" + std::to_string(100 - NetPercent) +
            "\" style=\"left: " + std::to_string(J) + "px\"><div class=\"" + P + "barW" +
            std::to_string(100 - GrossPercent) + "\"></div></div>\r\n";
  }
  // Bytes per minute to bits per second: a scale of 7500 gives 1000.
  const double Rate = double(Graph.Scale) * 8.0 / 60.0;
  Text += "<div class=\"" + P + "topvalue\">" + FormatBitRate(std::llround(Rate)) + "</div>\r\n";
  Text += "<div class=\"" + P + "middlevalue\">" + FormatBitRate(std::llround(Rate / 2.0)) + "</div>\r\n";
  Text += "<div class=\"" + P + "bottomvalue\">0 KBit/s</div>\r\n";
  Text += "</div>\r\n\r\n<ol class=\"" + P + "axis\">\r\n";
  for (int32_t Hours = 23; Hours >= 0; --Hours)
    Text += "<li>-" + std::to_string(Hours) + "</li>\r\n";
  Text += "</ol>\r\n\r\n\r\n</div>\r\n";
  Text += "<br>24h total traffic: " + FormatByteCount(Graph.Total) + "\r\n";
  Text += "<br>24h total net traffic: " + FormatByteCount(Graph.NetTotal) + "\r\n";
  return Text;
}

} // namespace corvalin
