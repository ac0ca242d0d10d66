// The background deletion of several items of one collection for the AJAX
// configurator: the browser's request is answered at once and follows the
// deletion on the bus instance named by the collection's path
// ("delprogress" 0..100, then "delprogressdone" with the result text). A
// deletion of several items is one configurator batch: the list is bound
// again and saved once, at its end, and its items are out of reach of every
// path meanwhile. Naming the items and deleting them run in one hold of the
// configurator's lock, so other changes wait and never see half a batch.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"

#include <string>
#include <vector>

namespace corvalin
{

class TAjaxMessageBus;
class TConfigurator;

class TAjaxConfigDeleteItemsThread : public TVThread
{
public:
  static constexpr uint32_t StartDelayMs = 500;
  static constexpr uint32_t LockRetryMs = 100;

  // Bus may be null: the deletion runs and tells nobody.
  TAjaxConfigDeleteItemsThread(std::string User, std::string Prefix, std::string CollectionPath,
                               std::vector<std::string> Paths, bool CanRead, bool CanWrite,
                               TConfigurator& Configurator, TAjaxMessageBus* Bus,
                               const TClockSource& Clock = TClockSource::Real());
  ~TAjaxConfigDeleteItemsThread() override;

  const std::string& CollectionPath() const { return FCollectionPath; }

  // The "delprogress" percentage after Done of Count items: rounded to the
  // nearest integer, halves to even.
  static int32_t Progress(size_t Done, size_t Count);

protected:
  void Execute() override;

private:
  void Post(const std::string& Fragment);

  std::string FPrefix;
  std::string FCollectionPath;
  std::vector<std::string> FPaths;
  TConfigurator& FConfigurator;
  TAjaxMessageBus* FBus;
  std::string FUser;
  bool FCanRead;
  bool FCanWrite;
  const TClockSource& FClock;
};

} // namespace corvalin
