/*
 * Names the configuration files, tells whether the device holds any configuration, and writes the
 * plain XML file. Conversion reads the classic file whole, evens out its line ends and hands the
 * result to the same atomic writer that stores the default text. A failed write is logged and
 * returned as false, so the caller decides whether to go on.
 */
#include "appliance/configfiles.h"

#include "config/atomicfilewrite.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "foundation/textfile.h"

#include <sys/stat.h>

#include <exception>

namespace corvalin
{

// The positions 0 to 3 used from here on rely on ConfigFileNames() listing the base name, the XML,
// the binary and the classic file in that order.
std::string ConfigurationBasePath()
{
  return ConfigFileNames()[0];
}
std::string ConfigurationXMLPath()
{
  return ConfigFileNames()[1];
}
std::string ConfigurationBinPath()
{
  return ConfigFileNames()[2];
}
std::string ClassicConfigurationPath()
{
  return ConfigFileNames()[3];
}
std::string ConfigurationTemplatePath()
{
  return ConfigDirectory() + "config-template.xml";
}

const std::string& DefaultConfigurationText()
{
  static const std::string Text =
      "<CONFIGURATION>\n"
      "  <ADMINRIGHTS>\n"
      "    <GROUPS>\n"
      "      <OBJECT__0>\n"
      "        <GROUPNAME>root</GROUPNAME>\n"
      "        <GROUPDESCRIPTION>This is the root user group. Members of the root group have read- and write "
      "access to all objects. This group can not be deleted.</GROUPDESCRIPTION>\n"
      "        <MEMBERS>\n"
      "        <LINE INDEX=\"0\">root</LINE>\n"
      "        </MEMBERS>\n"
      "      </OBJECT__0>\n"
      "    </GROUPS>\n"
      "  </ADMINRIGHTS>\n"
      "</CONFIGURATION>\n";
  return Text;
}

namespace
{

// Any stat failure counts as missing, not just an absent file.
bool MissingOrEmpty(const std::string& Path)
{
  struct stat Info;
  return ::stat(Path.c_str(), &Info) != 0 || Info.st_size == 0;
}

} // namespace

// An empty plain file holds no configuration either: the storage would drop
// it and then find nothing to load, so the start would fail on it.
bool ConfigurationMissing()
{
  return MissingOrEmpty(ConfigurationBinPath()) && MissingOrEmpty(ConfigurationXMLPath());
}

bool ConvertClassicConfiguration()
{
  // Existence decides here, not size: an empty config-ng.xml still prevents the conversion,
  // although ConfigurationMissing() counts it as missing.
  if (FileExists(ConfigurationXMLPath()) || FileExists(ConfigurationBinPath()) ||
      !FileExists(ClassicConfigurationPath()))
    return false;
  Log(lsNotice,
      "This router just got updated from Corvalin classic firmware to NG, the configuration has been "
      "converted.");
  if (!CopyTextFileLines(ClassicConfigurationPath(), ConfigurationXMLPath()))
  {
    LogFmt(lsError, "Could not copy ", ClassicConfigurationPath(), " to ", ConfigurationXMLPath());
    return false;
  }
  return true;
}

bool WriteTextFile(const std::string& Path, const std::string& Text)
{
  std::string Error;
  if (WriteFileAtomically(Path, Path + ".tmp", Text, Error))
    return true;
  LogFmt(lsError, "Could not write ", Path, ": ", Error);
  return false;
}

// The source is in memory before the target is touched, so a failed read leaves To as it was.
bool CopyTextFileLines(const std::string& From, const std::string& To)
{
  std::string Text;
  try
  {
    Text = FileToString(From);
  }
  catch (const std::exception&)
  {
    return false;
  }
  std::string Lines;
  // One byte more is enough: a line break never grows, and only a last line without one gains a
  // line feed.
  Lines.reserve(Text.size() + 1);
  size_t Start = 0;
  while (Start < Text.size())
  {
    // For "a\r\nb\rc" the ends found are 1, 4 and 6 (the text's size), which gives "a\nb\nc\n".
    size_t End = Text.find_first_of("\r\n", Start);
    if (End == std::string::npos)
      End = Text.size();
    Lines.append(Text, Start, End - Start);
    Lines += '\n';
    // Steps over the line feed of a CR LF pair, which would otherwise add an empty line.
    if (End < Text.size() && Text[End] == '\r' && End + 1 < Text.size() && Text[End + 1] == '\n')
      ++End;
    Start = End + 1;
  }
  return WriteTextFile(To, Lines);
}

} // namespace corvalin
