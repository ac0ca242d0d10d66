// The access question of the generic object serializer behind spreadsheet
// export and import, answered by the configurator for the logged-in user: the
// spreadsheet holds exactly what the user may see and accepts exactly what
// the user may change.
#pragma once

#include "config/configuratoraccess.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TPersistent;

// Bits of the access answer.
constexpr int32_t PropertyAccessRead = 1;
constexpr int32_t PropertyAccessWrite = 2;

class TConfiguratorCloudConfigBinding
{
public:
  TConfiguratorCloudConfigBinding(TConfiguratorAccess& Configurator, const std::string& UserName,
                                  bool IncludeNames)
      : Configurator(Configurator), UserName(UserName), IncludeNames(IncludeNames)
  {
  }

  TConfiguratorAccess& Configurator;
  std::string UserName;
  // "ObjectName" and "VisibleName" count as readable and writable even
  // without metadata entries.
  bool IncludeNames;
};

// 0 none, 1 read, 2 write, 3 both. A password property is never readable.
int32_t PropertyAccess(TConfiguratorCloudConfigBinding& Binding, const TPersistent& Object,
                       const std::string& PropertyName);

} // namespace corvalin
