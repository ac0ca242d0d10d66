// A flow congestion report from the peer, any bytes: the reader stays inside
// the body, and what it reads writes back into a report that reads the same;
// the copies table takes it once from one flow and its copy as a copy.
#include "bonding/flowcongestionreport.h"
#include "bonding/flowcongestioncopies.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  const std::vector<uint8_t> body(Data, Data + Size);
  TFlowCongestionReportReader reader(body.data(), uint32_t(body.size()));
  std::vector<TFlowCongestionReportEntry> entries;
  TFlowCongestionReportEntry entry{};
  while (reader.Next(entry))
    entries.push_back(entry);
  if (entries.size() > reader.AnnouncedCount())
    std::abort();

  std::vector<uint8_t> buffer(FlowCongestionReportBuffer);
  TFlowCongestionReportWriter writer(buffer.data());
  size_t written = 0;
  while (written < entries.size() && writer.Add(entries[written]))
    ++written;
  const uint32_t length = writer.Finish();
  if (length > FlowCongestionReportMax)
    std::abort();
  TFlowCongestionReportReader again(buffer.data(), length);
  for (size_t i = 0; i < written; ++i)
    if (!again.Next(entry) || entry.FlowID != entries[i].FlowID || entry.Rate != entries[i].Rate ||
        entry.Delay != entries[i].Delay)
      std::abort();
  if (again.Next(entry) || again.Stopped())
    std::abort();

  TFlowCongestionReportCopies copies;
  if (!copies.Take(body.data(), uint32_t(body.size()), 1, 0) ||
      copies.Take(body.data(), uint32_t(body.size()), 2, 0) || copies.Remembered() != 0)
    std::abort();
  return 0;
}
