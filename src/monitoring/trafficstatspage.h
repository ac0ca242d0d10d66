// The texts of the tool "trafficstats" ("Realtime 24h traffic statistics"):
// the HTML page's body (explanation and one graph per pair) and the AJAX
// tool's start reply with the graphs inside ExtJS panels. Pure functions of
// the accounting's pairs, so the web tool classes only wrap them.
//
// The pairs' rings are copied into graph models under the pair lock (a
// minute tick waits meanwhile, and no half-shifted ring is ever read);
// names and text are made after the lock is released.
#pragma once

#include <string>

namespace corvalin
{

class TTrafficAccounting;

// The HTML page's heading and its two explanations.
std::string TrafficStatisticsIntroHTML();
// The HTML page between its head and foot (without the tool's settings
// form): the heading, the two explanations, then per pair "<h2>" + source +
// " &gt; " + destination + "</h2>" and its graph.
std::string TrafficStatisticsPageBody(const TTrafficAccounting& Accounting);
// The heading and the two explanations.
std::string TrafficStatisticsIntroHTML();
// Per pair, the heading and graph only (the page's dynamic part).
std::string TrafficStatisticsPairsHTML(const TTrafficAccounting& Accounting);
// The AJAX tool's start reply.
std::string TrafficStatisticsAjaxReply(const TTrafficAccounting& Accounting, const std::string& InstanceName,
                                       const std::string& SourcePath);

} // namespace corvalin
