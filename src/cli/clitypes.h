// The vocabulary both command line transports share: the command words with
// the hints the SSH line editor's completion needs, and the result codes a
// refused command is answered with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

enum TCLICommands : int32_t
{
  ccUSER,
  ccPASSWORD,
  ccCD,
  ccPWD,
  ccDIR,
  ccLIST,
  ccLS,
  ccSHOW,
  ccVALUES,
  ccMIN,
  ccMAX,
  ccSET,
  ccSETLINES,
  ccEXECUTE,
  ccDESCRIBE,
  ccTOOL,
  ccNOP,
  ccEXIT,
};

inline constexpr int32_t CLICommandCount = ccEXIT + 1;

extern const char* const CLICommandWords[CLICommandCount];
// Above zero: the first argument can be completed.
extern const int32_t CLICommandArgumentCounts[CLICommandCount];
// Set where the first argument names a property, function or tool.
extern const int32_t CLICommandCompletionFlags[CLICommandCount];

// The word upper-cased (ASCII letters) and compared exactly with the words.
bool LookupCLICommand(std::string_view Word, TCLICommands& Index);

// Result codes of error replies.
enum TCLIResultCode : int32_t
{
  crNotAuthenticated = 100,
  crUnknownUser = 101,
  crUserNameFirst = 102,
  crWrongPassword = 103,
  crAlreadyLoggedIn = 104,
  crTooManySessions = 105,
  crNoReadPermission = 110,
  crNoWritePermission = 111,
  crIdleTimeout = 120,
  crLoginTimeout = 121,
  crUnknownCommand = 130,
  crParameterMissing = 131,
  crParameterInvalid = 132,
  crUnknownError = 133,
  crNoSuchObject = 140,
  crNoSuchProperty = 141,
  crNoSuchFunction = 142,
  crNoSuchTool = 143,
  crObjectNotShown = 145,
  crPropertyNotShown = 146,
  crFunctionNotShown = 147,
  crNotAnEnumeration = 150,
  crObjectNotSet = 160,
  crPropertyNotSet = 161,
  crFunctionNotSet = 162,
  crIllegalValue = 163,
  crFunctionFailed = 164,
  crObjectNoMinimum = 170,
  crPropertyNoMinimum = 171,
  crFunctionNoMinimum = 172,
  crObjectNoMaximum = 175,
  crPropertyNoMaximum = 176,
  crFunctionNoMaximum = 177,
};

// "Unknown Error" for a code without a text of its own.
std::string GetCLIResultText(int32_t Code);

} // namespace corvalin
