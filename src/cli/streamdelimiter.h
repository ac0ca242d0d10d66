// The line that ends a stream of free text on the command line: twelve
// upper-case hexadecimal digits, the hash of the time stamp followed by a
// random part. It only has to be unlikely inside the streamed text; it is no
// secret.
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

// From the local time stamp "YYYY-MM-DD_HHNNSS"; steps the shared random
// generator once.
std::string MakeStreamDelimiter(std::string_view FileStamp);
std::string NewStreamDelimiterText();

} // namespace corvalin
