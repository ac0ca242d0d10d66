// Decodes the backup files of the appliance for the tests and for people who
// hold one: the configuration backups and dumps, the backups of single
// objects, and the stored configuration file with its key file. Writes the
// text to standard output; a file that does not decode gives the backup
// tools' text for its fault on standard error and exit status 1.
//
//   corvalin-backupreader [--password P] config FILE
//   corvalin-backupreader [--password P] object KIND FILE    (KIND: USERS, TUNNEL, ...)
//   corvalin-backupreader storage FILE KEYFILE
#include "config/backupblob.h"
#include "config/deviceidentity.h"
#include "config/storagekey.h"
#include "foundation/textfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace
{

int Usage()
{
  std::fprintf(stderr, "usage: corvalin-backupreader [--password P] config FILE\n"
                       "       corvalin-backupreader [--password P] object KIND FILE\n"
                       "       corvalin-backupreader storage FILE KEYFILE\n");
  return 2;
}

int Decode(const std::string& File, const std::string& Password, const std::string& ContentId)
{
  std::string Text;
  const int32_t Result =
      corvalin::DecodeBackupString(corvalin::FileToString(File), Password, ContentId, Text);
  if (Result != corvalin::bbOK)
  {
    const std::string Why = corvalin::BackupResultText(Result);
    std::fprintf(stderr, "%s: %s\n", File.c_str(), Why.empty() ? "does not decode" : Why.c_str());
    return 1;
  }
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> Args(argv + 1, argv + argc);
  std::string Password;
  if (Args.size() >= 2 && Args[0] == "--password")
  {
    Password = Args[1];
    Args.erase(Args.begin(), Args.begin() + 2);
  }
  try
  {
    const std::string ProductCode = corvalin::DeviceIdentity().ProductCode;
    if (Args.size() == 2 && Args[0] == "config")
      return Decode(Args[1], corvalin::BackupPassPhrase(Password), ProductCode);
    if (Args.size() == 3 && Args[0] == "object")
      return Decode(Args[2], corvalin::BackupPassPhrase(Password), corvalin::ObjectBackupContentId(Args[1]));
    if (Args.size() == 3 && Args[0] == "storage")
    {
      // Read only: a missing key file is never made here.
      struct stat Info;
      if (::stat(Args[2].c_str(), &Info) != 0)
      {
        std::fprintf(stderr, "%s: no such key file\n", Args[2].c_str());
        return 1;
      }
      return Decode(Args[1], corvalin::LoadOrCreateStorageKey(Args[2]), ProductCode);
    }
  }
  catch (const std::exception& E)
  {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  return Usage();
}
