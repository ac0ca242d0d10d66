#include "cli/argumentparser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// The ping tool's options and the dummy tool's two names of one key.
TArgumentParser PingParser()
{
  TArgumentParser Parser("Usage: ping [options] host");
  Parser.AddArgument("-c", "count", "Number of packets", true);
  Parser.AddOption("--size", "Packet size", true);
  Parser.AddOption("-h", "Help", false);
  Parser.AddArgument("--ip", "host", "Target", true);
  Parser.AddArgument("--dest", "host", "Target", true);
  return Parser;
}

TEST(ArgumentParser, OptionsSwitchesAndWordsInAnyOrder)
{
  const TArgumentParser Parser = PingParser();
  struct TCase
  {
    std::vector<std::string> Words;
    std::string Count;
    std::vector<std::string> Parameters;
  };
  for (const TCase& Case :
       {TCase{{"-c", "5", "host"}, "5", {"host"}}, TCase{{"host", "-c", "5"}, "5", {"host"}},
        TCase{{"-c", "5", "-c", "7"}, "5", {}}, TCase{{"-c", "-5"}, "-5", {}},
        TCase{{"a", "-c=9", "b"}, "9", {"a", "b"}}, TCase{{"-c=", "-c", "3"}, "3", {}}})
  {
    std::unique_ptr<TParseResult> Result = Parser.Parse(Case.Words);
    EXPECT_EQ(Result->Value("count"), Case.Count);
    EXPECT_EQ(Result->Value("COUNT"), Case.Count) << "keys ignore letter case";
    EXPECT_EQ(Result->Parameters.ToVector(), Case.Parameters);
  }
  std::unique_ptr<TParseResult> Result =
      Parser.Parse({"-h", "--size=100", "--dest", "example.test", "--ip", "x"});
  EXPECT_TRUE(Result->Has("h"));
  EXPECT_EQ(Result->Value("h"), "");
  EXPECT_EQ(Result->Value("size"), "100");
  EXPECT_EQ(Result->Value("host"), "example.test");
  EXPECT_FALSE(Result->Has("count"));
  EXPECT_THROW(Result->Value("count"), ENoSuchArgument);
}

TEST(ArgumentParser, MisuseRaisesWithTheNameInQuotes)
{
  const TArgumentParser Parser = PingParser();
  struct TCase
  {
    std::vector<std::string> Words;
    std::string Message;
    std::function<void(const std::vector<std::string>&)> Expect;
  };
  auto Invalid = [&](const std::vector<std::string>& W) { EXPECT_THROW(Parser.Parse(W), EInvalidArgument); };
  auto Missing = [&](const std::vector<std::string>& W) { EXPECT_THROW(Parser.Parse(W), EParameterMissing); };
  for (const TCase& Case :
       {TCase{{"host", "-c"}, "Missing value for \"-c\"", Missing},
        TCase{{"-x"}, "Invalid argument \"-x\"", Invalid},
        TCase{{"-h=1"}, "Invalid argument \"-h\"", Invalid}, TCase{{"-"}, "Invalid argument \"-\"", Invalid},
        TCase{{"-C", "5"}, "Invalid argument \"-C\"", Invalid}})
  {
    Case.Expect(Case.Words);
    try
    {
      Parser.Parse(Case.Words);
    }
    catch (const std::exception& E)
    {
      EXPECT_EQ(std::string(E.what()), Case.Message);
    }
  }
  EXPECT_THROW(Parser.GetArgument("-q"), ENoMatchArgument);
  EXPECT_EQ(Parser.GetArgument("--dest").Key, "host");
  EXPECT_TRUE(Parser.FindArgument("-h", false));
  EXPECT_FALSE(Parser.FindArgument("-h", true));
  EXPECT_EQ(Parser.GetArgumentCount(), 5);
  EXPECT_EQ(Parser.GetArgumentByIndex(1).Key, "size") << "the key of an option is its name without dashes";
}

TEST(ArgumentParser, ContainerAppendsNonEmptyValues)
{
  TStringListContainer Values;
  Values.SetValue("a", "1");
  Values.SetValue("A", "2");
  Values.SetValue("b", "");
  EXPECT_EQ(Values.GetValue("a"), "1 2");
  EXPECT_FALSE(Values.HasValue("b"));
  Values.SetValue("b", "3");
  EXPECT_EQ(Values.GetValue("B"), "3");
  Values.SetValue("a", "");
  EXPECT_EQ(Values.GetValue("a"), "");
  EXPECT_EQ(Values.GetCount(), 2);
}

} // namespace
} // namespace corvalin::test
