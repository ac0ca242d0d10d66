// What the user interfaces shall know about a published property, declared
// once on its line of the class's property table: caption, help, limits,
// whether it is stored in the configuration file and how users may access it.
// A property that no user interface may see is declared hidden, so that a
// forgotten declaration (which would silently drop a setting from every user
// interface and from the stored file) can be told from a deliberate one.
//
//   .Add("Port", &C::FPort, StoredField(&C::FPort, InRange(1, 65535)),
//        Shown("Port", "UDP port of the servers.").Limits(1, 65535))
//   .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
//              Shown("Apply", "Applies the settings.").NotStored())
//   .Add("Scratch", &C::FScratch, Hidden)
//
// Defaults: stored, read and write (limited to the accessors the property
// has), no limits, any expertise.
#pragma once

#include "config/enumdescriptor.h"

#include <cstdint>
#include <string>
#include <utility>

namespace corvalin
{

CORVALIN_ENUM(TUserAccess, uaNone, uaRead, uaWrite, uaReadWrite, uaExecute);
CORVALIN_ENUM(TUserExpertiseLevel, ueAny, ueSimple, ueExpert);
CORVALIN_ENUM(TObjectCreationUserAccess, ocuaDefault, ocuaNone, ocuaWrite);

// Number of an icon shown beside a property; 0 is none.
using TFontIconID = uint16_t;

struct TPropertyDeclaration
{
  bool IsHidden = false;
  std::string VisibleName;
  std::string Description;
  bool StoredinConfig = true;
  TUserAccess UserAccess = uaReadWrite;
  double MinValue = 0;
  double MaxValue = 0;
  TUserExpertiseLevel ExpertiseLevel = ueAny;
  TFontIconID Glyph = 0;
  std::string RegularExpression;
  TObjectCreationUserAccess ObjectCreationUserAccess = ocuaDefault;

  // Lengths for texts, values for numbers.
  TPropertyDeclaration Limits(double Min, double Max) const
  {
    return With(&TPropertyDeclaration::MinValue, Min).With(&TPropertyDeclaration::MaxValue, Max);
  }
  TPropertyDeclaration NotStored() const { return With(&TPropertyDeclaration::StoredinConfig, false); }
  TPropertyDeclaration Access(TUserAccess Access) const
  {
    return With(&TPropertyDeclaration::UserAccess, Access);
  }
  TPropertyDeclaration Expertise(TUserExpertiseLevel Level) const
  {
    return With(&TPropertyDeclaration::ExpertiseLevel, Level);
  }
  TPropertyDeclaration Icon(TFontIconID Icon) const { return With(&TPropertyDeclaration::Glyph, Icon); }
  TPropertyDeclaration Pattern(std::string Expression) const
  {
    return With(&TPropertyDeclaration::RegularExpression, std::move(Expression));
  }
  TPropertyDeclaration CreationAccess(TObjectCreationUserAccess Access) const
  {
    return With(&TPropertyDeclaration::ObjectCreationUserAccess, Access);
  }

private:
  template <typename T>
  TPropertyDeclaration With(T TPropertyDeclaration::*Field, T Value) const
  {
    TPropertyDeclaration Copy = *this;
    Copy.*Field = std::move(Value);
    return Copy;
  }
};

// A property the user interfaces show, with its caption and help text.
inline TPropertyDeclaration Shown(std::string VisibleName, std::string Description)
{
  TPropertyDeclaration D;
  D.VisibleName = std::move(VisibleName);
  D.Description = std::move(Description);
  return D;
}

// A property no user interface sees and the file does not store (unless an
// object registers metadata for it in its constructor).
inline const TPropertyDeclaration Hidden = []
{
  TPropertyDeclaration D;
  D.IsHidden = true;
  D.StoredinConfig = false;
  D.UserAccess = uaNone;
  return D;
}();

} // namespace corvalin
