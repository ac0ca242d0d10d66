/*
 * Adds the device's identity and a private write buffer to the base handler's SFTP view. The
 * constructor passes the identity to the base, and WriteFile replaces the handle's shared dump
 * with a changed copy. A write at the wrong offset or beyond the limit goes through FailWrite,
 * after which the handle refuses further reads and writes.
 */
#include "cli/corvalinsftpconfig.h"

#include "cli/sshserverthread.h"
#include "foundation/log.h"

namespace corvalin
{

TCorvalinSSHCLISFTPServerHandler::TCorvalinSSHCLISFTPServerHandler(TSSHServerThread* Owner,
                                                                   std::string LogPrefix,
                                                                   TConfigurator& Configurator,
                                                                   std::string UserName, std::string Serial,
                                                                   std::string ProductCode)
    : TSSHCLISFTPServerHandler(Owner, std::move(LogPrefix), Configurator, std::move(UserName))
{
  SetFilePrefix(std::move(Serial));
  SetDumpContentId(std::move(ProductCode));
}

void TCorvalinSSHCLISFTPServerHandler::LogSFTP(TLogSeverity Severity, const std::string& Text)
{
  Log(Severity, (Owner() ? Owner()->GetLogPrefix("SFTP") : std::string("[SFTP]")) + " " + Text);
}

TSFTPStatus TCorvalinSSHCLISFTPServerHandler::FailWrite(TSFTPFileInfo& File, const std::string& Text,
                                                        uint32_t Code)
{
  LogSFTP(lsError, Text);
  // The record stays until the client closes it; only its content goes.
  File.Dropped = true;
  // Gives up this handle's share; others that hold the same dump keep it.
  File.Content.reset();
  return TSFTPStatus::Fail(Code, Text);
}

TSFTPStatus TCorvalinSSHCLISFTPServerHandler::WriteFile(TSFTPFileInfo& File, uint64_t Offset,
                                                        std::string_view Data)
{
  if (File.Dropped || !File.Content)
    return TSFTPStatus::Fail(fxFailure, "");
  // OpenFile sets Position to the content's length, so right after opening a 1000-byte dump the
  // write has to start at 1000.
  if (Offset != File.Position)
    return FailWrite(File, "Corruption inside stream.");
  // The dump counts too: at position 524000 a write of 288 bytes fits, one of 289 does not.
  if (File.Position + Data.size() > MaxWrittenSize)
    return FailWrite(File, " File size too big", fxNoSpaceOnFilesystem);
  // Written into a copy (at most the limit): the dump itself stays as other
  // handles share it.
  auto Own = std::make_shared<std::string>(*File.Content);
  Own->replace(static_cast<size_t>(File.Position), Data.size(), Data);
  File.Position += Data.size();
  File.Size = Own->size();
  File.Content = std::move(Own);
  return {};
}

} // namespace corvalin
