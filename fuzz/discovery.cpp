// The LAN setup port takes datagrams from anyone on the LAN: the codec and
// the responder must stay inside the bytes they are given, answer only with
// the protocol's replies and, on a configured appliance, change nothing.
#include "appliance/discovery.h"
#include "appliance/tunnelconfiginit.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  // An exact copy, so that any read past the end is caught.
  std::vector<uint8_t> Datagram(Data, Data + Size);
  const uint8_t* Bytes = Datagram.data();
  const TDiscoverySerial Own = BuildDiscoverySerial("AB-12345-CD-67890");
  uint32_t Address = 0;
  uint32_t Netmask = 0;
  const bool Scan = IsScanRequest(Bytes, Size);
  const bool Request = ParseConfigRequest(Bytes, Size, Own, Address, Netmask);
  if ((Scan && Size != ScanRequestSize) || (Request && Size != ConfigRequestSize) || (Scan && Request))
    std::abort();
  TStatusFields Fields;
  if (ParseStatusDatagram(Bytes, Size, Fields) && Fields.RouterName.size() > DiscoveryNameSize)
    std::abort();
  std::string Serial;
  ParseConfigReply(Bytes, Size, Serial);
  IsUsableLANAddress(Address, Netmask);

  for (TRouterConfigurationStatus Status : {rcConfiguredLocked, rcUnconfigured})
  {
    bool Changed = false;
    TLANSetupLinks Links;
    Links.DeviceSerial = "AB-12345-CD-67890";
    Links.Status = [Status] { return Status; };
    Links.Configure = [&Changed](uint32_t, uint32_t) { Changed = true; };
    TLANSetupResponder Responder(std::move(Links));
    std::vector<uint8_t> Reply;
    const auto Outcome = Responder.Handle(Bytes, Size, 0x0100000A, 0, Reply);
    if (Changed && (Status != rcUnconfigured || Outcome != TLANSetupResponder::soAccepted))
      std::abort();
    if (!Reply.empty() && Reply.size() != StatusDatagramSize && Reply.size() != ConfigReplySize)
      std::abort();
  }
  return 0;
}
