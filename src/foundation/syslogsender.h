// Forwards log entries as UDP syslog datagrams to one remote collector. The
// logging settings configure it and install it as the log's callback, so Send
// runs on the logging thread while the setters run on the thread that applies
// the configuration; a small lock of its own keeps the two apart (Send never
// logs, so the logging thread never waits for anything else).
#pragma once

#include "foundation/datetime.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/logseverity.h"
#include "foundation/uniquedescriptor.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TLogging;

class TSyslogSender
{
public:
  static constexpr uint16_t DefaultPort = 514;
  static constexpr int32_t DefaultFacility = 23; // local7
  static constexpr size_t MaxDatagramLength = 1024;

  // Host name "unknown", facility local7, short form, no collector; opens an
  // IPv4 socket.
  TSyslogSender();
  ~TSyslogSender();
  TSyslogSender(const TSyslogSender&) = delete;
  TSyslogSender& operator=(const TSyslogSender&) = delete;

  // Closes an open socket and opens a UDP socket of the collector's family,
  // bound to any address and port; the descriptor, or -1.
  int OpenSocket();
  void CloseSocket();

  // An IPv4 collector is reached over IPv4, an IPv6 one over IPv6. Any other
  // non-empty text is logged at Error and leaves no collector (0.0.0.0).
  // The port stays as it is (514 unless SetPort changed it).
  void SetServer(const std::string& Address);
  void SetPort(uint16_t Port);
  void SetHostName(const std::string& Name);
  void SetTimestampFormat(bool RFC3164);

  // False when there is no collector to send to (the text is not an IP
  // address, or the address is all zeros) or when the datagram could not be
  // sent even on a fresh socket. The datagram is cut to 1024 bytes.
  bool Send(TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp);

  // Becomes the log's callback: every entry at or above the log's callback
  // level is sent from the logging thread while the callback is enabled. The
  // sender must outlive the installation (Logging.SetCallback(nullptr) ends it).
  void InstallAsLogCallback(TLogging& Logging);

  // "<PRI>Mmm dd hh:nn:ss host message" (RFC 3164) or "<PRI> host: message".
  std::string FormatDatagram(TLogSeverity Severity, std::string_view Message, TDateTime TimeStamp);

  std::string Server();
  std::string HostName();
  int32_t Facility() const { return FFacility; }
  bool RFC3164();
  int Socket();

private:
  int OpenSocketLocked();
  bool SendLocked(const std::string& Datagram);

  TFixedCriticalSection FLock{this};
  std::string FServer;
  std::string FHostName = "unknown";
  const int32_t FFacility = DefaultFacility;
  bool FRFC3164 = false;
  TUniqueDescriptor FSocket;
  sockaddr_storage FDestination{};
  socklen_t FDestinationLength = 0;
  bool FHasDestination = false; // a non-zero address that Send may use
};

} // namespace corvalin
