// The fragments that widgets, tools and their worker threads push to a
// browser through the message bus, and the one push road they share: a push
// first asks the bus whether anybody still listens to the instance, and
// answers false when nobody does, which tells the pusher that the browser has
// gone and its work should end.
//
// | fragment                               | built by            |
// |----------------------------------------|---------------------|
// | "o": "text"                            | OutputFragment      |
// | "ol": "line"                           | LineFragment        |
// | "og": ["cell", ...] (cells escaped 2x) | GridRowFragment     |
// | "op": "n", "opt": "text"               | ProgressFragment    |
// | "wait": "text" / "endwait": "end"      | WaitFragment, ...   |
// | "closed": "text"                       | ClosedFragment      |
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TAjaxMessageHandler;

// Longest text one fragment carries: longer output goes in several pushes.
constexpr size_t MaxPushedText = 4096;

std::string OutputFragment(std::string_view Text);
std::string LineFragment(std::string_view Line);
std::string GridRowFragment(const std::vector<std::string>& Cells);
std::string ProgressFragment(int32_t Value, std::string_view Text);
std::string WaitFragment(std::string_view Text);
std::string EndWaitFragment();
std::string ClosedFragment(std::string_view Text);

// Posts Fragment to Instance when anybody listens to it; false (nothing
// posted) when nobody does.
bool PushFragment(TAjaxMessageHandler& Bus, std::string_view Instance, std::string_view Fragment, bool Close);
// "o" fragments of at most MaxPushedText bytes each; false as soon as one
// finds no listener.
bool PushOutputText(TAjaxMessageHandler& Bus, std::string_view Instance, std::string_view Text);
// One "ol" fragment, or several when the line is longer than MaxPushedText
// (only the last one carries Close).
bool PushOutputLine(TAjaxMessageHandler& Bus, std::string_view Instance, std::string_view Line, bool Close);

} // namespace corvalin
