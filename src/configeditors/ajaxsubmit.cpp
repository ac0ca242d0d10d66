// The AJAX configurator's "submit": the posted values of a form stored into
// every inspected object, then each object's settings applied.
//
// A submit changes all it names or nothing. Every name is checked first (a
// setting of the object itself, readable or a password, with a setter, the
// user's write right on it; the access groups only for members of "root");
// then the values are set one by one through their setters, and the first
// value a setter refuses puts back every value set before it. Saving waits
// until all were taken, so the stored file sees one change or none, and the
// reply names each refused field with its reason.
#include "config/adminrightsgroups.h"
#include "config/configurablecollection.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/virtualstrings.h"
#include "configeditors/ajaxconfigprocessor.h"
#include "configeditors/checkedvalue.h"
#include "configeditors/configliteral.h"
#include "foundation/log.h"
#include "foundation/tokens.h"
#include "httpserver/httpparameters.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace corvalin
{

namespace
{

constexpr int32_t ClassKind = 15;

enum TValueKind
{
  vkPlain,
  vkPassword,
  vkVirtual,
  vkSelection,
  vkLines,
};

struct TChange
{
  std::string Path;
  std::string Field;
  std::string Value;
  TValueKind Kind = vkPlain;
  TPersistent* Held = nullptr;
  // A selection is emptied at the first of its values in the request.
  bool FirstOfName = true;
};

struct TUndo
{
  std::string Path;
  TValueKind Kind;
  TPersistent* Held;
  std::string Before;
};

struct TRefusal
{
  std::string Field;
  std::string Reason;
};

std::string UpperCase(std::string_view Text)
{
  std::string Out(Text);
  std::transform(Out.begin(), Out.end(), Out.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return Out;
}

bool IsRequestName(const std::string& Name)
{
  // "_dc" is the front end's cache breaker.
  return Name == "inspect" || Name == "sessionid" || Name == "action" || Name == "module" || Name == "_dc";
}

bool IsAccessGroups(const std::string& UpperName)
{
  return UpperName == "ADMINGROUPSREAD" || UpperName == "ADMINGROUPSWRITE";
}

std::string HeldText(TValueKind Kind, TPersistent* Held)
{
  if (Kind == vkVirtual)
    return static_cast<TConfigVirtualString*>(Held)->GetAsText();
  return static_cast<TStrings*>(Held)->GetText();
}

void Restore(TConfigurator& Configurator, const TUndo& Undo)
{
  switch (Undo.Kind)
  {
  case vkPlain:
    Configurator.SetValue(Undo.Path, Undo.Before);
    break;
  case vkVirtual:
    static_cast<TConfigVirtualString*>(Undo.Held)->SetAsText(Undo.Before);
    break;
  case vkSelection:
  case vkLines:
    static_cast<TStrings*>(Undo.Held)->SetText(Undo.Before);
    break;
  case vkPassword:
    break;
  }
}

std::string RefusalReply(const std::vector<TRefusal>& Refusals)
{
  std::string Message = "Nothing was changed.";
  std::string Errors;
  std::set<std::string> Named;
  for (const TRefusal& Refusal : Refusals)
  {
    Message += " " + Refusal.Field + ": " + Refusal.Reason + ".";
    if (!Named.insert(Refusal.Field).second)
      continue;
    if (!Errors.empty())
      Errors += ", ";
    Errors += "\"" + EscapeLiteral(Refusal.Field) + "\": \"" + EscapeLiteral(Refusal.Reason) + "\"";
  }
  return "{ \"success\": false, \"errormsg\": \"" + EscapeLiteral(Message) + "\", \"errors\": {" + Errors +
         "}}";
}

std::string ApplyPath(const std::string& Path)
{
  return Path.empty() ? "APPLYSETTINGS" : Path + ".APPLYSETTINGS";
}

// "ApplySettings" as a function: written, never read.
bool HasApplyFunction(TConfigurator& Configurator, const std::string& Path)
{
  const std::string Apply = ApplyPath(Path);
  return Configurator.PathExists(Apply) && !Configurator.IsPropertyReadable(Apply) &&
         Configurator.IsPropertyWritable(Apply);
}

} // namespace

std::string TAjaxConfigProcessor::Submit(const std::string& User, const std::string& Prefix,
                                         const std::vector<std::string>& Paths, bool, bool,
                                         const THTTPParameterList& Parameters)
{
  for (const std::string& Path : Paths)
    if (!FConfigurator.HasWriteAccess(Path, User))
      return "{ \"success\": false, \"errormsg\": \"You do not have the required permissions to modify this "
             "object\"}";

  {
    // The setters' saves wait for the batch's end: one save for the whole
    // submit, none for one taken back. Only this thread sees the batch.
    TConfiguratorBatch Batch(FConfigurator, false);
    TAdminRightsGroupCollection* Groups = FConfigurator.GetRightsGroups();
    const bool IsRoot = Groups && Groups->IsUserInGroup(User, "root");

    // Every name of every path is checked before anything is set.
    std::vector<TChange> Changes;
    std::vector<TRefusal> Refusals;
    for (const std::string& Path : Paths)
    {
      std::string Rest;
      auto* Object = dynamic_cast<TConfigurableBase*>(FConfigurator.FindObjectAndProperty(Path, Rest));
      if (!Object || !Rest.empty())
        continue;
      std::set<std::string> SeenNames;
      for (int32_t I = 0; I < Parameters.Count(); ++I)
      {
        const std::string& Name = Parameters.Name(I);
        if (IsRequestName(Name))
          continue;
        const std::string Upper = UpperCase(Name);
        const std::string Property = Path.empty() ? Upper : Path + "." + Upper;
        auto Refuse = [&](const std::string& Reason) { Refusals.push_back({Name, Reason}); };
        std::string Found;
        // A name reaches one setting of this object, never another object.
        if (Name.empty() || Name.find_first_of(".\"'") != std::string::npos ||
            FConfigurator.FindObjectAndProperty(Property, Found) != static_cast<TPersistent*>(Object) ||
            Found.empty() || !FConfigurator.PathExists(Property))
        {
          Refuse("no such setting");
          continue;
        }
        if (!FConfigurator.HasWriteAccess(Property, User))
        {
          Refuse("you may not change it");
          continue;
        }
        TChange Change{Property, Name, Parameters.ValueAt(I)};
        Change.FirstOfName = SeenNames.insert(Upper).second;
        const bool Groups = IsAccessGroups(Upper);
        if (FConfigurator.GetPropertyTypeKind(Property) == ClassKind)
        {
          if (Groups ? !IsRoot : !FConfigurator.IsPropertyWritable(Property))
          {
            Refuse(Groups ? "only members of the group root may change the access groups"
                          : "it is read-only");
            continue;
          }
          Change.Held = FConfigurator.GetCollection(Property);
          if (dynamic_cast<TConfigVirtualString*>(Change.Held))
            Change.Kind = vkVirtual;
          else if (dynamic_cast<TVirtualStringsSelection*>(Change.Held))
            Change.Kind = vkSelection;
          else if (dynamic_cast<TStrings*>(Change.Held) && !dynamic_cast<TVirtualStrings*>(Change.Held))
            Change.Kind = vkLines;
          else
          {
            Log(lsError, "Internal error setting object value inside webinterface");
            Refuse("it cannot be set here");
            continue;
          }
        }
        else
        {
          const bool Password = UpperCase(FConfigurator.GetPropertyTypeName(Property)) == "TPASSWORDSTRING";
          if (!FConfigurator.IsPropertyWritable(Property))
          {
            Refuse("it is read-only");
            continue;
          }
          // Functions have buttons of their own ("execute").
          if (!Password && !FConfigurator.IsPropertyReadable(Property))
          {
            Refuse("it is a function, not a setting");
            continue;
          }
          if (Password && Change.Value == PasswordPlaceholder)
            continue;
          Change.Kind = Password ? vkPassword : vkPlain;
        }
        Changes.push_back(std::move(Change));
      }
    }
    if (!Refusals.empty())
      return RefusalReply(Refusals);

    // Passwords last: they cannot be read back, so nothing after them may
    // need to put them back.
    std::stable_partition(Changes.begin(), Changes.end(),
                          [](const TChange& Change) { return Change.Kind != vkPassword; });
    std::vector<TUndo> Undos;
    for (const TChange& Change : Changes)
    {
      std::string Reason;
      bool Refused = false;
      if (Change.Kind == vkPlain || Change.Kind == vkPassword)
      {
        const std::string Before =
            Change.Kind == vkPlain ? FConfigurator.GetValue(Change.Path) : std::string();
        Refused = SetValueRefused(FConfigurator, Change.Path, Change.Value, Reason);
        Undos.push_back({Change.Path, Change.Kind, nullptr, Before});
      }
      else
      {
        if (Change.Kind != vkSelection || Change.FirstOfName)
          Undos.push_back({Change.Path, Change.Kind, Change.Held, HeldText(Change.Kind, Change.Held)});
        if (Change.Kind == vkVirtual)
        {
          auto* Held = static_cast<TConfigVirtualString*>(Change.Held);
          Held->SetAsText(Change.Value);
          const std::string Asked = TrimLeftBlanks(TrimRightBlanks(Change.Value));
          Refused = !Asked.empty() && UpperCase(Held->GetAsText()) != UpperCase(Asked);
        }
        else if (Change.Kind == vkSelection)
        {
          auto* Held = static_cast<TStrings*>(Change.Held);
          if (Change.FirstOfName)
            Held->Clear();
          Refused = !Change.Value.empty() && Held->Add(Change.Value) < 0;
        }
        else
          static_cast<TStrings*>(Change.Held)->SetText(Change.Value);
        FConfigurator.RebindObject(ExtractParentPath(Change.Path));
        if (Refused)
          Reason = "\"" + Change.Value + "\" is not one of the choices";
      }
      if (Refused)
      {
        for (auto Undo = Undos.rbegin(); Undo != Undos.rend(); ++Undo)
          Restore(FConfigurator, *Undo);
        for (const std::string& Path : Paths)
          FConfigurator.RebindObject(Path);
        Batch.DropSave();
        return RefusalReply({{Change.Field, Reason.empty() ? "the value was refused" : Reason}});
      }
    }
    // An object's apply saves as every setter does; the others are saved here.
    const bool EveryoneApplies =
        std::all_of(Paths.begin(), Paths.end(),
                    [this](const std::string& Path) { return HasApplyFunction(FConfigurator, Path); });
    if (EveryoneApplies || Changes.empty())
      Batch.DropSave();
    else if (FConfigurator.GetAutoSave())
      FConfigurator.Save();
  }

  std::string Reply = "{ \"success\": true, \"errormsg\": \"\"}";
  for (size_t I = 0; I < Paths.size(); ++I)
  {
    const std::string& Path = Paths[I];
    std::string Rest;
    auto* Object = dynamic_cast<TConfigurableBase*>(FConfigurator.FindObjectAndProperty(Path, Rest));
    if (Object && Rest.empty())
    {
      if (dynamic_cast<TConfigurableCollectionItem*>(Object))
        Log(lsInformational, Prefix + "User changed " +
                                 FConfigurator.GetVisibleName(ExtractParentPath(Path)) + " item " +
                                 FConfigurator.GetVisibleName(Path));
      else
        Log(lsInformational, Prefix + "User changed item " + FConfigurator.GetVisibleName(Path));
      PostObjectChanged(Object);
    }
    if (!HasApplyFunction(FConfigurator, Path))
      continue;
    const std::string Apply = ApplyPath(Path);
    try
    {
      Log(lsInformational, Prefix + "User changes to " + FConfigurator.GetVisibleName(Path) + " are applied");
      FConfigurator.SetValue(Apply, "true");
    }
    catch (const std::exception&)
    {
      Reply = "{ \"success\": false, \"errormsg\": \"Internal error while applying settings for " +
              EscapeLiteral(FConfigurator.GetVisibleName(Path)) + "\"}";
    }
  }
  return Reply;
}

} // namespace corvalin
