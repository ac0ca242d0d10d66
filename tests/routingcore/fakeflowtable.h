// A flow table in memory for the routing decision's tests: records live as
// long as the table, and the idle list each flow was last filed in is kept.
#pragma once

#include "routingcore/flowrouter.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin::test
{

class TFakeFlowTable : public TRoutingFlowTable
{
public:
  static std::string KeyBytes(const TFlowKey& Key)
  {
    return std::string(reinterpret_cast<const char*>(&Key), FlowKeyBytes);
  }
  TRoutedFlow* GetFlow(const TFlowKey& Key) override
  {
    auto it = Table.find(KeyBytes(Key));
    return it != Table.end() ? it->second : nullptr;
  }
  TRoutedFlow* AllocFlowRecord() override
  {
    return Records.emplace_back(std::make_unique<TRoutedFlow>()).get();
  }
  void AddFlow(TRoutedFlow* Flow) override { Table[KeyBytes(Flow->Key)] = Flow; }
  TRoutedFlow* TouchFlow(const TFlowKey& Key) override
  {
    Touched.push_back(Key);
    return GetFlow(Key);
  }
  void MoveFlowToList(TRoutedFlow* Flow, uint8_t List) override { Lists[Flow] = List; }

  std::map<std::string, TRoutedFlow*> Table;
  std::vector<std::unique_ptr<TRoutedFlow>> Records;
  std::vector<TFlowKey> Touched;
  std::map<TRoutedFlow*, int32_t> Lists;
};

} // namespace corvalin::test
