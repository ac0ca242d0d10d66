// Setting one configuration value through its setter and learning whether
// the setter took it. Setters refuse by keeping the old value, with or
// without an Error line; a setter that changes what it is given (trims,
// normalises) has taken it. Shared by the configurators of the browser.
#pragma once

#include <string>

namespace corvalin
{

class TConfigurator;

// Value, read as the property's type reads what it is given ("0514" as 514),
// is what the property at Path holds.
bool HoldsTypedValue(TConfigurator& Configurator, const std::string& Path, const std::string& Value);

// Sets Path to Value (TConfigurator::SetValue) and tells whether the setter
// refused it; Reason is then the Error line it logged, or empty. A property
// that cannot be read back (a password) counts as refused only by its line.
// Call it holding the configurator, so nothing changes the value between.
bool SetValueRefused(TConfigurator& Configurator, const std::string& Path, const std::string& Value,
                     std::string& Reason);

} // namespace corvalin
