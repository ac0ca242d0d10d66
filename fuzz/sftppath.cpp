// SFTP paths and file names come from any client: mapping them to dotted
// paths must stay inside the text and be stable (a path mapped back and
// forth names the same objects), and resolving them against a small
// configuration (listing, attributes, opens) must answer with a status,
// whatever the path holds. The first byte picks the open flags.
#include "cli/corvalinsftpconfig.h"
#include "cli/sftppaths.h"
#include "config/adminrightsgroups.h"
#include "config/configurator.h"
#include "config/examplesettings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace
{

struct TView
{
  TView()
  {
    Configurator.SetRightsGroups(&Groups);
    Configurator.Rebind();
    Groups.AddNewItem("root", false);
  }
  corvalin::TAdminRightsGroupCollection Groups;
  corvalin::TExampleSettings Root;
  corvalin::TConfigurator Configurator{&Root};
  corvalin::TCorvalinSSHCLISFTPServerHandler Handler{
      nullptr, "[SSHCLI] [root@fuzz]", Configurator, "root", "S0001", "01-10020"};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static TView View;
  if (Size == 0)
    return 0;
  const uint32_t Flags = Data[0] & 0x3F;
  const std::string Path(reinterpret_cast<const char*>(Data) + 1, Size - 1);

  const std::string Dotted = corvalin::SFTPPathToConfigPath(Path);
  const std::string Back = corvalin::ConfigPathToSFTPPath(Dotted);
  if (Back.empty() || Back[0] != '/' || corvalin::SFTPPathToConfigPath(Back) != Dotted)
    __builtin_trap();
  corvalin::ClassifySFTPFileName(Path, "S0001");
  corvalin::SFTPObjectName(Path);

  corvalin::TSFTPListing Listing;
  corvalin::TSFTPAttributes Attributes;
  corvalin::TSFTPFileInfo File;
  std::string Absolute;
  View.Handler.FindFirst(Path, Listing);
  View.Handler.RequestAttributes(Path, Attributes);
  View.Handler.RequestAbsolutePath(Path, Absolute);
  if (View.Handler.OpenFile(Path, Flags, File, Attributes).OK())
  {
    std::string_view Piece;
    if (!File.Content || File.Size != File.Content->size() ||
        !View.Handler.ReadFile(File, File.Size / 2, 100, Piece).OK() || Piece.size() > 100)
      __builtin_trap();
    View.Handler.WriteFile(File, File.Position, Path);
    View.Handler.CloseHandle(File);
  }
  return 0;
}
