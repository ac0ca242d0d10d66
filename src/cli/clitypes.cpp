/*
 * Keeps the command tables and turns typed words into commands and result codes into text. The
 * three arrays run parallel: a command's TCLICommands value is its index in each of them, so a new
 * command needs its entry at the same place in all three. LookupCLICommand relies on that order
 * when it turns a position into a command, while GetCLIResultText stands apart and depends on the
 * result codes alone.
 */
#include "cli/clitypes.h"

namespace corvalin
{

// An entry left out would still compile and leave a null pointer at the end, which
// LookupCLICommand would then compare with the word.
const char* const CLICommandWords[CLICommandCount] = {
    "USER", "PASSWORD", "CD",  "PWD",      "DIR",     "LIST",     "LS",   "SHOW", "VALUES",
    "MIN",  "MAX",      "SET", "SETLINES", "EXECUTE", "DESCRIBE", "TOOL", "NOP",  "EXIT",
};

// SET and SETLINES take two arguments, PWD, NOP and EXIT none, the others one.
const int32_t CLICommandArgumentCounts[CLICommandCount] = {1, 1, 1, 0, 1, 1, 1, 1, 1,
                                                           1, 1, 2, 2, 1, 1, 1, 0, 0};

// Set for SET, SETLINES, EXECUTE and TOOL.
const int32_t CLICommandCompletionFlags[CLICommandCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 1, 1, 1, 0, 1, 0, 0};

bool LookupCLICommand(std::string_view Word, TCLICommands& Index)
{
  std::string Upper(Word);
  // Changes the letters a to z alone, so the result does not depend on the locale.
  for (char& C : Upper)
    if (C >= 'a' && C <= 'z')
      C = static_cast<char>(C - 'a' + 'A');
  for (int32_t I = 0; I < CLICommandCount; ++I)
    if (Upper == CLICommandWords[I])
    {
      // "pwd" becomes "PWD", matches at position 3 and gives ccPWD. Without a match Index keeps
      // its earlier value.
      Index = static_cast<TCLICommands>(I);
      return true;
    }
  return false;
}

std::string GetCLIResultText(int32_t Code)
{
  switch (Code)
  {
  case crNotAuthenticated:
    return "Not authenticated, please log in first";
  case crUnknownUser:
    return "Unknown user name";
  case crUserNameFirst:
    return "User name must be supplied before providing the password";
  case crWrongPassword:
    return "Wrong password";
  case crAlreadyLoggedIn:
    return "You are already logged in";
  case crTooManySessions:
    return "Too many sessions are open, please try again later";
  case crNoReadPermission:
    return "No read permission";
  case crNoWritePermission:
    return "No write permission";
  case crIdleTimeout:
    return "Timeout after inactivity";
  case crLoginTimeout:
    return "No login within the time allowed";
  case crUnknownCommand:
    return "This command is unknown";
  case crParameterMissing:
    return "This command requires parameters that are missing";
  case crParameterInvalid:
    return "The given command parameter is invalid";
  case crNoSuchObject:
    return "This object does not exist";
  case crNoSuchProperty:
    return "This property does not exist";
  case crNoSuchFunction:
    return "This function does not exist";
  case crNoSuchTool:
    return "This tool does not exist";
  case crObjectNotShown:
    return "This object can not be shown";
  case crPropertyNotShown:
    return "This property can not be shown";
  case crFunctionNotShown:
    return "This function can not be shown";
  case crNotAnEnumeration:
    return "This property is not an enumeration, allowed values undefined";
  case crObjectNotSet:
    return "This object can not be set";
  case crPropertyNotSet:
    return "This property can not be set";
  case crFunctionNotSet:
    return "This function can not be set";
  case crIllegalValue:
    return "The specified value is illegal for this property.";
  case crFunctionFailed:
    return "The function could not be carried out.";
  case crObjectNoMinimum:
    return "An Object does not have a minimum value";
  case crPropertyNoMinimum:
    return "This property does not have a minimum value";
  case crFunctionNoMinimum:
    return "A function does not have a minimum value";
  case crObjectNoMaximum:
    return "An Object does not have a maximum value";
  case crPropertyNoMaximum:
    return "This property does not have a maximum value";
  case crFunctionNoMaximum:
    return "A function does not have a maximum value";
  // crUnknownError has no case of its own and ends here with the unlisted codes.
  default:
    return "Unknown Error";
  }
}

} // namespace corvalin
