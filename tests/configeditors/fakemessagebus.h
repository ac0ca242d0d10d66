// A message bus that records what the configurator asks of it and hands out
// the items a test queues, one batch per fetch.
#pragma once

#include "config/configurable.h"
#include "configeditors/ajaxmessagebus.h"

#include <functional>
#include <mutex>

#include <deque>
#include <string>
#include <vector>

namespace corvalin::test
{

class TFakeMessageBus : public TAjaxMessageBus
{
public:
  std::string CreateTempInstance(const std::string& SessionID) override
  {
    Calls.push_back("create " + SessionID);
    return "TMP" + std::to_string(++Created);
  }
  void AttachInstance(const std::string& SessionID, const std::string& Name) override
  {
    Calls.push_back("attach " + SessionID + " " + Name);
  }
  void DestroyInstance(const std::string& SessionID, const std::string& Name) override
  {
    Calls.push_back("destroy " + SessionID + " " + Name);
  }
  // Each fetch takes the next batch (an empty batch finds nothing).
  bool FetchMessages(const std::string& /*SessionID*/, std::vector<std::string>& Items) override
  {
    ++Fetches;
    if (Batches.empty())
      return false;
    const std::vector<std::string> Batch = Batches.front();
    Batches.pop_front();
    Items.insert(Items.end(), Batch.begin(), Batch.end());
    return !Batch.empty();
  }
  void OpenSession(const std::string& SessionID, int64_t NextLogID) override
  {
    Calls.push_back("open " + SessionID + " " + std::to_string(NextLogID));
  }
  void CloseSession(const std::string& SessionID) override { Calls.push_back("close " + SessionID); }
  void Post(const std::string& Instance, const std::string& Fragment, bool Close) override
  {
    {
      std::lock_guard Guard(Lock);
      Calls.push_back("post " + Instance + " " + Fragment + (Close ? " close" : ""));
    }
    if (OnPost)
      OnPost(Fragment);
  }
  void PostObjectChanged(TConfigurableBase* Object) override
  {
    std::lock_guard Guard(Lock);
    Calls.push_back("changed " + (Object ? Object->GetObjectPath() : std::string("(none)")));
  }
  // Calls made so far, taken under the lock (deletions post from their own
  // thread).
  std::vector<std::string> CallsNow()
  {
    std::lock_guard Guard(Lock);
    return Calls;
  }

  std::mutex Lock;
  // Runs on the posting thread after each post (a deletion posts while it
  // holds the configurator's lock); set before the poster starts.
  std::function<void(const std::string& Fragment)> OnPost;
  std::vector<std::string> Calls;
  std::deque<std::vector<std::string>> Batches;
  int32_t Fetches = 0;
  int32_t Created = 0;
};

} // namespace corvalin::test
