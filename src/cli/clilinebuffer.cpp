/*
 * Append gathers bytes in FPartial and queues finished lines in FLines; Take hands them out oldest
 * first.
 */
#include "cli/clilinebuffer.h"

namespace corvalin
{

void TCLILineBuffer::Append(std::string_view Data)
{
  while (!Data.empty())
  {
    const size_t End = Data.find('\n');
    const std::string_view Piece = Data.substr(0, End);
    if (!FOverflow)
    {
      // The line feed is not counted: with a bound of 5, "abcde" passes and "abcdef" is dropped.
      if (FPartial.size() + Piece.size() > FMaxLineLength)
      {
        FOverflow = true;
        FPartial.clear();
        FPartial.shrink_to_fit();
      }
      else
        FPartial.append(Piece);
    }
    if (End == std::string_view::npos)
      return;
    // The marker keeps the dropped line's place among its neighbours.
    if (FOverflow)
      FLines.push_back({std::string(), true});
    else
      FLines.push_back({FPartial + '\n', false});
    FPartial.clear();
    FOverflow = false;
    Data.remove_prefix(End + 1);
  }
}

TCLILineBuffer::TTakeResult TCLILineBuffer::Take(std::string& Line)
{
  Line.clear();
  if (FLines.empty())
    return trNone;
  TLine Next = std::move(FLines.front());
  FLines.pop_front();
  if (Next.TooLong)
    return trTooLong;
  Line = std::move(Next.Text);
  return trLine;
}

} // namespace corvalin
