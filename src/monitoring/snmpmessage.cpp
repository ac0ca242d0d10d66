/*
 * Answers one SNMP datagram from the registry: decode, check the community, collect bindings,
 * encode. DecodeSNMPRequest refuses whatever does not fit its framing exactly, and
 * HandleSNMPRequest then gives TRequestProcessor the space left after the reply's fixed parts. The
 * processor gathers pointers to encoded names and values, not copies, so the registry and the
 * request must stay unchanged until EncodeReply has written them. A result of 0 means that nothing
 * is to be sent.
 */
#include "monitoring/snmpmessage.h"

#include "monitoring/snmpber.h"
#include "tunnels/handshaketext.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

// A wrong tag also returns false, but the reader has then already passed the header, so callers
// stop decoding.
bool ReadExpected(TBERReader& Reader, uint8_t Tag, size_t& Length)
{
  uint8_t Found = 0;
  return Reader.ReadHeader(Found, Length) && Found == Tag;
}

void Count(TSNMPCounters* Counters, std::atomic<uint32_t> TSNMPCounters::*Field, uint32_t By = 1)
{
  // Counters may be null. Relaxed order is enough because each counter is a separate tally that
  // guards no other data.
  if (Counters)
    (Counters->*Field).fetch_add(By, std::memory_order_relaxed);
}

// The explicit size is needed because the second byte, the zero length, would end a plain C
// string.
const std::string NullValue("\x05\x00", 2);
const std::string NoSuchObjectValue("\x80\x00", 2);
const std::string NoSuchInstanceValue("\x81\x00", 2);
const std::string EndOfMibViewValue("\x82\x00", 2);

// Name and Value point into the registry, the processor's FNames or the constants above, and must
// stay valid until the reply is encoded.
struct TBinding
{
  const std::string* Name;
  const std::string* Value;
  size_t Size; // the binding's whole TLV
};

size_t BindingSize(const std::string& Name, const std::string& Value)
{
  const size_t Content = Name.size() + Value.size();
  return BERHeaderLength(Content) + Content;
}

// Collects the reply's bindings within a byte budget.
class TReplyBindings
{
public:
  explicit TReplyBindings(size_t Budget) : FBudget(Budget) {}

  // False (nothing added) when the binding does not fit.
  bool Add(const std::string& Name, const std::string& Value)
  {
    const size_t Size = BindingSize(Name, Value);
    // FUsed never exceeds FBudget, so the subtraction cannot wrap, whereas adding Size to FUsed
    // first would need an overflow check.
    if (Size > FBudget - FUsed)
      return false;
    FBindings.push_back({&Name, &Value, Size});
    FUsed += Size;
    return true;
  }
  void Clear()
  {
    FBindings.clear();
    FUsed = 0;
  }
  const std::vector<TBinding>& Bindings() const { return FBindings; }
  size_t Used() const { return FUsed; }

private:
  size_t FBudget;
  size_t FUsed = 0;
  std::vector<TBinding> FBindings;
};

// The processing of one decoded request, up to the reply's bindings.
class TRequestProcessor
{
public:
  TRequestProcessor(const TSNMPRegistry& Registry, const TSNMPRequest& Request, size_t Budget)
      : FRegistry(Registry), FRequest(Request), FBindings(Budget)
  {
    // The names are encoded once, before any binding points at them. FNames must not change
    // afterwards, as bindings keep addresses of its strings.
    FNames.reserve(Request.Names.size());
    for (const TSNMPOID& Name : Request.Names)
    {
      std::string Encoded;
      AppendBEROID(Encoded, Name.SubIds);
      FNames.push_back(std::move(Encoded));
    }
  }

  // From version 1 on, a missing name does not end the request: it gets an exception value in its
  // place, so the reply keeps the order of the names asked for.
  void Get()
  {
    for (size_t I = 0; I < FRequest.Names.size(); ++I)
    {
      TSNMPRegistry::TFindResult Result;
      const int32_t Found = FRegistry.Find(FRequest.Names[I], &Result);
      if (Found >= 0)
        AddEntry(Found);
      else if (FRequest.Version == 0)
        Fail(seNoSuchName, I);
      else
        Add(FNames[I], Result == TSNMPRegistry::frNotFoundNear ? NoSuchInstanceValue : NoSuchObjectValue);
    }
  }

  void GetNext()
  {
    for (size_t I = 0; I < FRequest.Names.size(); ++I)
      if (!NextOf(FRequest.Names[I], FNames[I], I))
        return;
  }

  void GetBulk()
  {
    // With three names, NonRepeaters 1 and MaxRepetitions 2, the first name gets one step and the
    // other two get two rounds, five bindings in all. Negative counts are taken as 0, and
    // NonRepeaters is capped at the number of names.
    const size_t Names = FRequest.Names.size();
    const size_t NonRepeaters =
        std::min<size_t>(static_cast<size_t>(std::max(FRequest.NonRepeaters, 0)), Names);
    for (size_t I = 0; I < NonRepeaters; ++I)
      if (!NextOf(FRequest.Names[I], FNames[I], I))
        return;
    if (NonRepeaters == Names)
      return;
    // Each repeater walks on from the entry its last step returned: the
    // registry does not change during a request, so that is the next index.
    std::vector<int32_t> Reached(Names, -1);
    std::vector<bool> Ended(Names, false);
    const auto Repetitions = static_cast<uint32_t>(std::max(FRequest.MaxRepetitions, 0));
    // MaxRepetitions comes from the request and may be huge. The rounds also end on a full reply,
    // on an error, or after a round that found no entry.
    for (uint32_t R = 0; R < Repetitions && !FFull && FErrorStatus == seNoError; ++R)
    {
      bool AnyFound = false;
      for (size_t I = NonRepeaters; I < Names && !FFull && FErrorStatus == seNoError; ++I)
      {
        int32_t Next = -1;
        // The first round searches the registry by name; later rounds just take the next index, or
        // -1 past the last entry.
        if (!Ended[I])
          Next = Reached[I] < 0 ? FRegistry.Next(FRequest.Names[I])
                                : (Reached[I] + 1 < FRegistry.Count() ? Reached[I] + 1 : -1);
        if (Next >= 0)
        {
          if (AddEntry(Next))
          {
            Reached[I] = Next;
            AnyFound = true;
          }
          continue;
        }
        // An ended repeater still adds an end-of-view binding in each later round while others
        // find entries, so each round keeps one binding per repeater.
        Ended[I] = true;
        if (FRequest.Version == 0)
        {
          Fail(seNoSuchName, I);
          break;
        }
        // The end of the view carries the last name the repeater reached.
        Add(Reached[I] >= 0 ? FRegistry.At(Reached[I]).EncodedName : FNames[I], EndOfMibViewValue);
      }
      if (!AnyFound)
        break;
    }
    // A bulk reply cut by its size is complete as it is, unless nothing fit.
    if (FFull && !FBindings.Bindings().empty())
      FFull = false;
  }

  // No variable can be written, so each set request fails. SIZE_MAX stands for no particular name
  // and leaves the error index at 0.
  void Set() { Fail(FRequest.Version == 0 ? seNoSuchName : seNoAccess, SIZE_MAX); }

  // Error replies carry the request's names with NULL values.
  void ReplaceByErrorBindings()
  {
    // Clearing first drops what was collected before the error and gives its space back to the
    // names.
    FBindings.Clear();
    for (const std::string& Name : FNames)
      if (!FBindings.Add(Name, NullValue))
      {
        // When even the names do not fit, the error goes out with an empty list rather than part
        // of one.
        FBindings.Clear();
        return;
      }
  }

  bool Full() const { return FFull; }
  int32_t ErrorStatus() const { return FErrorStatus; }
  int32_t ErrorIndex() const { return FErrorIndex; }
  void SetError(int32_t Status, int32_t Index)
  {
    FErrorStatus = Status;
    FErrorIndex = Index;
  }
  const TReplyBindings& Bindings() const { return FBindings; }

private:
  // The next entry after From into the reply; false once the request ended
  // in an error or a full reply.
  bool NextOf(const TSNMPOID& From, const std::string& FromName, size_t Position)
  {
    const int32_t Next = FRegistry.Next(From);
    if (Next >= 0)
      return AddEntry(Next);
    if (FRequest.Version == 0)
    {
      Fail(seNoSuchName, Position);
      return false;
    }
    // Reaching the end is not an error from version 1 on: the binding repeats the requested name,
    // and true lets the caller go on with the next one.
    return Add(FromName, EndOfMibViewValue);
  }

  bool AddEntry(int32_t Index)
  {
    const TSNMPValue& Entry = FRegistry.At(Index);
    // An entry whose value could not be encoded reads as missing.
    return Add(Entry.EncodedName, Entry.Encoded.empty() ? NoSuchInstanceValue : Entry.Encoded);
  }

  bool Add(const std::string& Name, const std::string& Value)
  {
    // FFull sticks: a smaller binding that would still fit must not follow one that was left out,
    // or the reply would have a gap.
    if (FFull)
      return false;
    if (!FBindings.Add(Name, Value))
      FFull = true;
    return !FFull;
  }

  void Fail(int32_t Status, size_t Position)
  {
    FErrorStatus = Status;
    // Error indexes count from 1, so the first name, position 0, is reported as 1.
    if (Position != SIZE_MAX)
      FErrorIndex = static_cast<int32_t>(Position + 1);
  }

  const TSNMPRegistry& FRegistry;
  const TSNMPRequest& FRequest;
  std::vector<std::string> FNames;
  TReplyBindings FBindings;
  bool FFull = false;
  int32_t FErrorStatus = seNoError;
  int32_t FErrorIndex = 0;
};

// Writes front to back into a fixed buffer, so each length must be known before its header is
// written. After an overflow a shorter piece may still be copied, which makes the content usable
// only while Overflow() is false.
class TForwardWriter
{
public:
  TForwardWriter(uint8_t* Data, size_t Capacity) : FData(Data), FCapacity(Capacity) {}

  void Header(uint8_t Tag, size_t Length)
  {
    FScratch.clear();
    AppendBERHeader(FScratch, Tag, Length);
    Bytes(FScratch);
  }
  void Integer(int64_t Value)
  {
    FScratch.clear();
    AppendBERInteger(FScratch, Value);
    Bytes(FScratch);
  }
  void Bytes(const std::string& Data)
  {
    if (Data.size() > FCapacity - FLength)
    {
      FOverflow = true;
      return;
    }
    std::memcpy(FData + FLength, Data.data(), Data.size());
    FLength += Data.size();
  }
  bool Overflow() const { return FOverflow; }
  size_t Length() const { return FLength; }

private:
  uint8_t* FData;
  size_t FCapacity;
  size_t FLength = 0;
  bool FOverflow = false;
  std::string FScratch;
};

size_t TLVSize(size_t Content)
{
  return BERHeaderLength(Content) + Content;
}

// The bytes of a reply around its bindings, at most: version, community,
// request-id, error-status and a six-byte error-index, with four-byte headers.
size_t ReplyOverhead(const TSNMPRequest& Request)
{
  // In order: outer header, version, community, PDU header, request-id, error-status, error-index,
  // list header. A six-byte community and request-id 1 give 4 + 3 + 8 + 4 + 3 + 3 + 6 + 4 = 35.
  return 4 + 3 + TLVSize(Request.Community.size()) + 4 + BERIntegerLength(Request.RequestId) + 3 + 6 + 4;
}

size_t EncodeReply(const TSNMPRequest& Request, int32_t ErrorStatus, int32_t ErrorIndex,
                   const std::vector<TBinding>& Bindings, uint8_t* Reply, size_t Capacity)
{
  // Lengths are added up from the inside out. With no bindings, request-id 1, no error and a
  // six-byte community, the PDU holds 3 + 3 + 3 + 2 = 11 bytes, the message 3 + 8 + 13 = 24, and
  // the reply takes 26.
  size_t ListLength = 0;
  for (const TBinding& Binding : Bindings)
    ListLength += Binding.Size;
  const size_t PDULength = BERIntegerLength(Request.RequestId) + BERIntegerLength(ErrorStatus) +
                           BERIntegerLength(ErrorIndex) + TLVSize(ListLength);
  const size_t MessageLength =
      BERIntegerLength(Request.Version) + TLVSize(Request.Community.size()) + TLVSize(PDULength);
  // Tested before the first write, so a reply that is too large leaves the buffer untouched.
  if (TLVSize(MessageLength) > Capacity)
    return 0;
  TForwardWriter Writer(Reply, Capacity);
  Writer.Header(stSequence, MessageLength);
  Writer.Integer(Request.Version);
  Writer.Header(stOctetString, Request.Community.size());
  Writer.Bytes(Request.Community);
  Writer.Header(stResponse, PDULength);
  Writer.Integer(Request.RequestId);
  Writer.Integer(ErrorStatus);
  Writer.Integer(ErrorIndex);
  Writer.Header(stSequence, ListLength);
  for (const TBinding& Binding : Bindings)
  {
    // This must be the same sum as in BindingSize, or the list length written above would not
    // match its content.
    Writer.Header(stSequence, Binding.Name->size() + Binding.Value->size());
    Writer.Bytes(*Binding.Name);
    Writer.Bytes(*Binding.Value);
  }
  return Writer.Overflow() ? 0 : Writer.Length();
}

} // namespace

TSNMPDecodeResult DecodeSNMPRequest(const uint8_t* Data, size_t Length, TSNMPRequest& Request)
{
  // Starts from an empty request, so nothing of an earlier one remains. After drMalformed the
  // fields may be partly filled.
  Request = TSNMPRequest();
  TBERReader Reader(Data, Length);
  size_t Size = 0;
  // The outer sequence must span the rest of the datagram exactly; trailing bytes make it
  // malformed.
  if (!ReadExpected(Reader, stSequence, Size) || Size != Reader.Left())
    return drMalformed;
  if (!ReadExpected(Reader, stInteger, Size) || Size != 1 || !Reader.ReadInteger(1, Request.Version))
    return drMalformed;
  // Only noted here: decoding goes on, so a datagram that is also broken is reported as malformed,
  // not as a bad version.
  const bool BadVersion = Request.Version != 0 && Request.Version != 1;
  if (!ReadExpected(Reader, stOctetString, Size) || Size == 0 || !Reader.ReadBytes(Size, Request.Community))
    return drMalformed;
  uint8_t PDUType = 0;
  // Any accepted tag passes as the PDU type; HandleSNMPRequest decides which ones it serves.
  if (!Reader.ReadHeader(PDUType, Size) || Size != Reader.Left())
    return drMalformed;
  Request.PDUType = PDUType;
  // The last two integers are non-repeaters and max-repetitions in a bulk request. Other request
  // types carry error-status and error-index in the same places.
  int32_t* Fields[] = {&Request.RequestId, &Request.NonRepeaters, &Request.MaxRepetitions};
  for (int32_t* Field : Fields)
    if (!ReadExpected(Reader, stInteger, Size) || Size == 0 || !Reader.ReadInteger(Size, *Field))
      return drMalformed;
  if (!ReadExpected(Reader, stSequence, Size) || Size != Reader.Left())
    return drMalformed;
  while (Reader.Left() > 0)
  {
    if (!ReadExpected(Reader, stSequence, Size) || Size == 0 || Size > Reader.Left())
      return drMalformed;
    // Name and value together must end exactly here, so neither can reach into the next binding.
    const size_t BindingEnd = Reader.Position() + Size;
    size_t NameLength = 0;
    TSNMPOID Name;
    if (!ReadExpected(Reader, stObjectIdentifier, NameLength) || NameLength == 0 ||
        !Reader.ReadOID(NameLength, Name.SubIds))
      return drMalformed;
    Name.EncodedLength = SNMPOIDEncodedLength(Name.SubIds);
    if (Name.EncodedLength == 0)
      return drMalformed;
    uint8_t ValueTag = 0;
    size_t ValueLength = 0;
    // A NULL must be empty and any other value must not be. The value is skipped unread, as no
    // request type uses it.
    if (!Reader.ReadHeader(ValueTag, ValueLength) || (ValueTag == stNull) != (ValueLength == 0) ||
        !Reader.Skip(ValueLength) || Reader.Position() != BindingEnd)
      return drMalformed;
    Request.Names.push_back(std::move(Name));
  }
  return BadVersion ? drBadVersion : drOK;
}

size_t HandleSNMPRequest(const TSNMPRegistry& Registry, const std::string& Community, const uint8_t* Data,
                         size_t Length, uint8_t* Reply, size_t Capacity, TSNMPCounters* Counters)
{
  Count(Counters, &TSNMPCounters::InPkts);
  TSNMPRequest Request;
  switch (DecodeSNMPRequest(Data, Length, Request))
  {
  case drOK:
    break;
  case drBadVersion:
    Count(Counters, &TSNMPCounters::InBadVersions);
    return 0;
  case drMalformed:
    Count(Counters, &TSNMPCounters::InASNParseErrs);
    return 0;
  }
  // A wrong community gets no answer, as from a host without an agent: an
  // answer would tell someone guessing communities that one listens here.
  if (!ConstantTimeEquals(Request.Community, Community))
  {
    Count(Counters, &TSNMPCounters::InBadCommunityNames);
    return 0;
  }
  Capacity = std::min(Capacity, SNMPMaxDatagram);
  const size_t Overhead = ReplyOverhead(Request);
  // Leaves at least one byte of budget and keeps the unsigned subtraction below from wrapping.
  if (Overhead >= Capacity)
    return 0;
  TRequestProcessor Processor(Registry, Request, Capacity - Overhead);
  Count(Counters, &TSNMPCounters::InTotalReqVars, static_cast<uint32_t>(Request.Names.size()));
  switch (Request.PDUType)
  {
  case stGetRequest:
    Count(Counters, &TSNMPCounters::InGetRequests);
    Processor.Get();
    break;
  case stGetNextRequest:
    Count(Counters, &TSNMPCounters::InGetNexts);
    Processor.GetNext();
    break;
  case stGetBulkRequest:
    Processor.GetBulk();
    break;
  case stSetRequest:
    Count(Counters, &TSNMPCounters::InSetRequests);
    Processor.Set();
    break;
  // Other tags that the decoder lets through, such as a response or a trap, get no reply.
  default:
    return 0;
  }
  // An earlier error keeps its own status. A bulk reply that was merely cut short does not count
  // as full here, because GetBulk has cleared the mark.
  if (Processor.ErrorStatus() == seNoError && Processor.Full())
  {
    Processor.SetError(seTooBig, 0);
    Count(Counters, &TSNMPCounters::OutTooBigs);
  }
  // Has to follow the size check, so that a reply that is too big also gets its values replaced by
  // NULL.
  if (Processor.ErrorStatus() != seNoError)
    Processor.ReplaceByErrorBindings();
  if (Processor.ErrorStatus() == seNoSuchName)
    Count(Counters, &TSNMPCounters::OutNoSuchNames);
  const size_t ReplyLength = EncodeReply(Request, Processor.ErrorStatus(), Processor.ErrorIndex(),
                                         Processor.Bindings().Bindings(), Reply, Capacity);
  // These count replies that were encoded; the sending is left to the caller.
  if (ReplyLength > 0)
  {
    Count(Counters, &TSNMPCounters::OutGetResponses);
    Count(Counters, &TSNMPCounters::OutPkts);
  }
  return ReplyLength;
}

} // namespace corvalin
