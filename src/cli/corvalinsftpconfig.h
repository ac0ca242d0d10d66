// The SFTP view as the appliance serves it: file names start with the
// device's serial, configuration dumps carry the product code (so they
// restore as the web tool's configuration backups do), write failures are
// logged under the tag "SFTP", and a file opened for reading and writing
// takes writes at its end into the handle's own copy, up to 512 KiB in all.
// Nothing reads those bytes and they go with the handle: the configuration
// never changes through SFTP.
#pragma once

#include "cli/sftpconfig.h"

#include <string>

namespace corvalin
{

class TCorvalinSSHCLISFTPServerHandler : public TSSHCLISFTPServerHandler
{
public:
  static constexpr uint64_t MaxWrittenSize = 524288;

  // Serial and ProductCode: the device's identity at start-up.
  TCorvalinSSHCLISFTPServerHandler(TSSHServerThread* Owner, std::string LogPrefix,
                                   TConfigurator& Configurator, std::string UserName, std::string Serial,
                                   std::string ProductCode);

  TSFTPStatus WriteFile(TSFTPFileInfo& File, uint64_t Offset, std::string_view Data) override;

  // "[SFTP] [user@address] " and Text, or "[SFTP] " and Text without a
  // connection.
  void LogSFTP(TLogSeverity Severity, const std::string& Text);

private:
  // Logs Text and drops the handle's content.
  TSFTPStatus FailWrite(TSFTPFileInfo& File, const std::string& Text, uint32_t Code = fxFailure);
};

} // namespace corvalin
