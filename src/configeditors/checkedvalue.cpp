/*
 * Sets one property and judges from the value read back, and from the lines logged meanwhile,
 * whether the setter took it. SetValueRefused keeps its hold while HoldsTypedValue takes another,
 * so holds have to nest within a thread.
 */
#include "configeditors/checkedvalue.h"

#include "config/configurator.h"
#include "config/propertyvalues.h"
#include "foundation/threadlogwatch.h"
#include "foundation/tokens.h"

namespace corvalin
{

bool HoldsTypedValue(TConfigurator& Configurator, const std::string& Path, const std::string& Value)
{
  TConfiguratorHold Hold(Configurator);
  std::string Rest;
  const TPersistent* Object = Configurator.FindObjectAndProperty(Path, Rest);
  // A path that finds no object, or names no property of it, counts as not holding the value.
  const TPropertyInfo* Info = Object && !Rest.empty() ? Object->Properties().Find(Rest) : nullptr;
  return Info && PropertyHoldsText(*Object, *Info, Value);
}

bool SetValueRefused(TConfigurator& Configurator, const std::string& Path, const std::string& Value,
                     std::string& Reason)
{
  TConfiguratorHold Hold(Configurator);
  const bool Readable = Configurator.IsPropertyReadable(Path);
  const std::string Before = Readable ? Configurator.GetValue(Path) : std::string();
  TThreadLogWatch Watch;
  if (!Configurator.AcceptsUserText(Path, Value))
  {
    Reason = Watch.Seen() ? Watch.LastLine() : std::string();
    return true;
  }
  Configurator.SetValue(Path, Value);
  bool Refused = Watch.Seen();
  if (Readable)
  {
    const std::string After = Configurator.GetValue(Path);
    const bool Taken =
        HoldsTypedValue(Configurator, Path, Value) || After == TrimLeftBlanks(TrimRightBlanks(Value));
    // With 10 before and 99 typed, 10 afterwards is a refusal; 50 is one only if a line was
    // logged. Typing 10 again is taken.
    Refused = !Taken && (After == Before || Watch.Seen());
  }
  Reason = Refused && Watch.Seen() ? Watch.LastLine() : std::string();
  return Refused;
}

} // namespace corvalin
