/*
 * Works out as a bit mask whether a user may read or write one property of an object. For a class
 * with metadata, the property's entry gives the first answer, a sub-object may gain the write bit,
 * and the password rule and the user's rights on the object's path then take bits away. Removal
 * has to stay last, or a bit granted earlier would outlive a missing right.
 */
#include "config/cloudconfigbinding.h"

#include "config/configtypes.h"
#include "config/configurable.h"
#include "config/propertymetadata.h"
#include "config/propertyvalues.h"

namespace corvalin
{

namespace
{

int32_t AccessBits(TUserAccess Access)
{
  switch (Access)
  {
  case uaRead:
    return PropertyAccessRead;
  case uaWrite:
    return PropertyAccessWrite;
  case uaReadWrite:
    return PropertyAccessRead | PropertyAccessWrite;
  default:
    return 0;
  }
}

} // namespace

int32_t PropertyAccess(TConfiguratorCloudConfigBinding& Binding, const TPersistent& Object,
                       const std::string& PropertyName)
{
  // A spreadsheet is a user interface like any other: passwords can be set
  // through it but never read.
  const bool Password =
      GetPropertyTypeNameOfClass(Object.Properties(), PropertyName) == TPasswordString::TypeName;
  const TPropertyMetaDataList* MetaData = GetPropertyMetaDataList(&Object);
  if (!MetaData)
    return Password ? PropertyAccessWrite : PropertyAccessRead | PropertyAccessWrite;
  // A property without an entry stays at 0. An entry for one of the two names wins over
  // IncludeNames.
  int32_t Result = 0;
  if (const TPropertyMetaData* Entry = MetaData->FindProperty(PropertyName))
    Result = AccessBits(Entry->UserAccess);
  else if (Binding.IncludeNames && (PropertyName == "ObjectName" || PropertyName == "VisibleName"))
    Result = PropertyAccessRead | PropertyAccessWrite;

  const std::string Path = GetObjectPath(&Object);
  if (Result == PropertyAccessRead)
  {
    // A sub-object whose own properties the user may change stays importable.
    const std::string PropertyPath = Path.empty() ? PropertyName : Path + "." + PropertyName;
    if (Binding.Configurator.GetPropertyTypeKind(PropertyPath) == ConfigTypeKindObject &&
        Binding.Configurator.HasWriteAccess(PropertyPath, Binding.UserName))
      Result |= PropertyAccessWrite;
  }
  // Read and write (3) becomes write (2); read alone (1) becomes 0.
  if (Password)
    Result &= ~PropertyAccessRead;
  if (!Binding.Configurator.HasWriteAccess(Path, Binding.UserName))
    Result &= ~PropertyAccessWrite;
  if (!Binding.Configurator.HasReadAccess(Path, Binding.UserName))
    Result &= ~PropertyAccessRead;
  return Result;
}

} // namespace corvalin
