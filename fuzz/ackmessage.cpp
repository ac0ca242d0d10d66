// An acknowledgement message from the peer, any bytes: the records are read
// within the message and their maps, the entries within the window, and the
// copies they name are released without touching anything else.
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/support/manualclock.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  static TPacketMemoryCacheManagers Pools(0, 0);
  static TDictionaryMemoryCacheManagers Dictionaries;
  static TPayloadCodecs Codecs;
  static std::atomic<uint32_t> Tick{0};
  TManualClock Clock(1000);
  {
    TSendingFlowIDManager Manager(&Pools, &Dictionaries, &Codecs, Clock, &Tick);
    // Four reliable flows (ids 0 .. 3) with eight kept pieces each.
    std::vector<uint8_t> Output(65536);
    for (uint16_t Flow = 0; Flow < 4; ++Flow)
      for (int32_t I = 0; I < 8; ++I)
      {
        TPacketBuffer* P = Pools.AllocPacket(64, 1);
        P->L3 = P->Data() + 28;
        P->Size = 40;
        P->Hash.SourcePort = Flow;
        P->Hash.Family = 4;
        TBondingFlowSender* S;
        bool IsNew;
        uint32_t Slices = 1, Length = 0;
        if (Manager.GetOrCreateSender(P, true, 0, S, IsNew))
          S->EncodePacket(P, Slices, 0, true, 0, Output.data(), uint32_t(Output.size()), Length);
        Pools.FreePacket(P, 0);
      }
    const std::vector<uint8_t> Message(Data, Data + Size);
    Manager.ProcessAckRecords(Message.data(), uint32_t(Message.size()));
    Clock.Advance(100000);
    Manager.CollectDueRetransmissions();
  }
  return 0;
}
