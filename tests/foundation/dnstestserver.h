// DNS messages built byte by byte, independent of the code under test, and a
// scripted nameserver on a UDP socket that reads questions and sends back
// whatever a test tells it to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/easypolls.h"
#include "foundation/uniquedescriptor.h"

namespace corvalin::test
{

inline std::string Word(uint16_t V)
{
  return std::string{static_cast<char>(V >> 8), static_cast<char>(V & 0xFF)};
}

inline std::string Long(uint32_t V)
{
  return Word(static_cast<uint16_t>(V >> 16)) + Word(static_cast<uint16_t>(V));
}

// Length-prefixed labels and the closing zero byte.
inline std::string WireName(std::string_view Dotted)
{
  std::string Wire;
  while (!Dotted.empty())
  {
    const size_t Dot = Dotted.find('.');
    const std::string_view Label = Dotted.substr(0, Dot);
    Wire += static_cast<char>(Label.size());
    Wire += Label;
    Dotted = Dot == std::string_view::npos ? std::string_view() : Dotted.substr(Dot + 1);
  }
  return Wire + '\0';
}

// A compression pointer to Offset.
inline std::string Pointer(uint16_t Offset)
{
  return Word(static_cast<uint16_t>(0xC000 | Offset));
}

// Offset of the question name in every message.
constexpr uint16_t QuestionOffset = 12;

class TDNSMessage
{
public:
  // 0x8180: a reply, recursion desired and available, response code 0.
  explicit TDNSMessage(uint16_t Id, uint16_t Flags = 0x8180) : FId(Id), FFlags(Flags) {}

  TDNSMessage& Question(std::string_view Name, uint16_t Type, uint16_t Class = 1)
  {
    FQuestions += WireName(Name) + Word(Type) + Word(Class);
    ++FQuestionCount;
    return *this;
  }
  // Owner in wire form (a WireName, a Pointer, or bytes of a test's own).
  TDNSMessage& Answer(const std::string& Owner, uint16_t Type, const std::string& Data)
  {
    FAnswers += Owner + Word(Type) + Word(1) + Long(300) + Word(static_cast<uint16_t>(Data.size())) + Data;
    ++FAnswerCount;
    return *this;
  }
  // Bytes appended after the answers as they are (for cut or bent records).
  TDNSMessage& Raw(const std::string& Bytes)
  {
    FAnswers += Bytes;
    return *this;
  }
  TDNSMessage& QuestionCount(uint16_t Count)
  {
    FQuestionCount = Count;
    return *this;
  }
  TDNSMessage& AnswerCount(uint16_t Count)
  {
    FAnswerCount = Count;
    return *this;
  }

  std::string Bytes() const
  {
    return Word(FId) + Word(FFlags) + Word(FQuestionCount) + Word(FAnswerCount) + Word(0) + Word(0) +
           FQuestions + FAnswers;
  }

private:
  uint16_t FId;
  uint16_t FFlags;
  uint16_t FQuestionCount = 0;
  uint16_t FAnswerCount = 0;
  std::string FQuestions;
  std::string FAnswers;
};

inline std::string IPv4Data(uint8_t A, uint8_t B, uint8_t C, uint8_t D)
{
  return std::string{static_cast<char>(A), static_cast<char>(B), static_cast<char>(C), static_cast<char>(D)};
}

// What a question datagram asked.
struct TAskedQuestion
{
  uint16_t Id = 0;
  uint16_t Flags = 0;
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
};

inline bool DecodeQuestion(const std::string& D, TAskedQuestion& Q)
{
  if (D.size() < 17)
    return false;
  auto W = [&](size_t I)
  { return static_cast<uint16_t>(static_cast<uint8_t>(D[I]) << 8 | static_cast<uint8_t>(D[I + 1])); };
  Q.Id = W(0);
  Q.Flags = W(2);
  size_t P = 12;
  Q.Name.clear();
  while (P < D.size() && D[P] != 0)
  {
    const size_t L = static_cast<uint8_t>(D[P]);
    if (!Q.Name.empty())
      Q.Name += '.';
    Q.Name += D.substr(P + 1, L);
    P += 1 + L;
  }
  if (P + 5 > D.size())
    return false;
  Q.Type = W(P + 1);
  Q.Class = W(P + 3);
  return true;
}

// A nameserver on an IPv4 address and a port the kernel picks (or a given
// one inside the sandbox).
class TScriptedNameserver
{
public:
  explicit TScriptedNameserver(const char* Address = "127.0.0.1", uint16_t Port = 0)
      : FSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
  {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    inet_pton(AF_INET, Address, &A.sin_addr);
    FBound = ::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    socklen_t L = sizeof A;
    getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
  }

  bool Bound() const { return FBound; }
  uint16_t Port() const { return FPort; }
  int Descriptor() const { return FSocket.Get(); }

  // Waits up to TimeoutMs (a guard against a hang, not a measurement) for
  // the next question.
  bool Receive(TAskedQuestion& Q, int32_t TimeoutMs = 5000)
  {
    if (WaitForFd(FSocket.Get(), TimeoutMs, false) != WaitReady)
      return false;
    return ReceiveNow(Q);
  }
  // A question that has already arrived; loopback datagrams are queued by
  // the time the sender's call returns.
  bool ReceiveNow(TAskedQuestion& Q)
  {
    char Buffer[1500];
    FPeerLength = sizeof FPeer;
    const ssize_t N = ::recvfrom(FSocket.Get(), Buffer, sizeof Buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&FPeer), &FPeerLength);
    return N > 0 && DecodeQuestion(std::string(Buffer, static_cast<size_t>(N)), Q);
  }
  int32_t DrainCount()
  {
    int32_t Count = 0;
    TAskedQuestion Q;
    while (ReceiveNow(Q))
      ++Count;
    return Count;
  }
  // To the sender of the last question.
  void Reply(const std::string& Datagram)
  {
    ::sendto(FSocket.Get(), Datagram.data(), Datagram.size(), 0, reinterpret_cast<sockaddr*>(&FPeer),
             FPeerLength);
  }
  // The resolver's address and port as the last question came from.
  const sockaddr_in& Peer() const { return FPeer; }

private:
  TUniqueDescriptor FSocket;
  bool FBound = false;
  uint16_t FPort = 0;
  sockaddr_in FPeer{};
  socklen_t FPeerLength = sizeof FPeer;
};

} // namespace corvalin::test
