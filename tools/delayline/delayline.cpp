// A link's one-way delay in user space: packets that iptables hands to a
// netfilter queue wait there for a fixed time and then get their verdict.
// This kernel has no netem; the topology of the integration tests and the
// benchmark puts one of these into each emulated router's ingress.
//
//   corvalin-delayline [--capacity N] QUEUE:DELAY_MS [QUEUE:DELAY_MS]...
//
// Only the packets' meta data cross to user space (no payload copy). The loop
// never blocks on anything but the one poll that also waits for the next due
// time; verdicts of all due packets of a queue leave as one batch. A queue that
// holds N packets drops the next ones until it drains. SIGINT or SIGTERM ends
// the run: held packets are passed, and a line per queue tells what happened.
#include "delayline/delayqueue.h"
#include "delayline/delayspec.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/socket.h>

extern "C"
{
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace
{

using namespace corvalin;

volatile sig_atomic_t StopRequested = 0;

void OnStopSignal(int)
{
  StopRequested = 1;
}

int64_t NowUs()
{
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000000 + Now.tv_nsec / 1000;
}

struct TLine
{
  uint16_t Number = 0;
  nfq_q_handle* Handle = nullptr;
  TDelayQueue Queue;
  uint64_t Passed = 0;
  uint64_t DroppedFull = 0;

  TLine(uint16_t QueueNumber, int64_t DelayUs, size_t Capacity)
      : Number(QueueNumber), Queue(DelayUs, Capacity)
  {
  }
};

int OnPacket(nfq_q_handle* Handle, nfgenmsg*, nfq_data* Data, void* Context)
{
  auto& Line = *static_cast<TLine*>(Context);
  const nfqnl_msg_packet_hdr* Header = nfq_get_msg_packet_hdr(Data);
  if (Header == nullptr)
    return 0;
  const uint32_t Id = ntohl(Header->packet_id);
  if (!Line.Queue.Push(Id, NowUs()))
  {
    ++Line.DroppedFull;
    nfq_set_verdict(Handle, Id, NF_DROP, 0, nullptr);
  }
  return 0;
}

// One batch verdict covers every packet up to the last one released: the
// queue releases in arrival order, and the kernel numbers packets that way.
void Release(TLine& Line, bool All)
{
  uint32_t Last = 0;
  auto Note = [&Last](uint32_t Id) { Last = Id; };
  const size_t Count = All ? Line.Queue.ReleaseAll(Note) : Line.Queue.ReleaseDue(NowUs(), Note);
  if (Count == 0)
    return;
  Line.Passed += Count;
  nfq_set_verdict_batch(Line.Handle, Last, NF_ACCEPT);
}

int Usage()
{
  std::fprintf(stderr, "usage: corvalin-delayline [--capacity N] QUEUE:DELAY_MS [QUEUE:DELAY_MS]...\n");
  return 2;
}

} // namespace

int main(int argc, char** argv)
{
  size_t Capacity = 4096;
  std::vector<TDelaySpec> Specs;
  for (int i = 1; i < argc; ++i)
  {
    const std::string Word = argv[i];
    if (Word == "--capacity" && i + 1 < argc)
    {
      char* End = nullptr;
      const unsigned long Value = std::strtoul(argv[++i], &End, 10);
      if (*End != '\0' || Value == 0 || Value > 1000000)
        return Usage();
      Capacity = Value;
      continue;
    }
    const auto Spec = ParseDelaySpec(Word);
    if (!Spec)
      return Usage();
    Specs.push_back(*Spec);
  }
  if (Specs.empty())
    return Usage();

  std::unique_ptr<nfq_handle, int (*)(nfq_handle*)> Handle(nfq_open(), nfq_close);
  if (!Handle)
  {
    std::perror("delayline: nfq_open");
    return 1;
  }
  // Bursts of a fast link arrive faster than one wake-up: room for them in
  // the socket, so that the kernel need not drop notifications.
  nfnl_rcvbufsiz(nfq_nfnlh(Handle.get()), 8u << 20);

  std::vector<std::unique_ptr<TLine>> Lines;
  for (const TDelaySpec& Spec : Specs)
  {
    auto Line = std::make_unique<TLine>(Spec.Queue, Spec.DelayUs, Capacity);
    Line->Handle = nfq_create_queue(Handle.get(), Spec.Queue, &OnPacket, Line.get());
    if (Line->Handle == nullptr || nfq_set_mode(Line->Handle, NFQNL_COPY_META, 0) < 0 ||
        nfq_set_queue_maxlen(Line->Handle, static_cast<uint32_t>(Capacity + 64)) < 0)
    {
      std::fprintf(stderr, "delayline: cannot bind queue %u: %s\n", Spec.Queue, std::strerror(errno));
      return 1;
    }
    Lines.push_back(std::move(Line));
  }

  struct sigaction Action
  {
  };
  Action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);

  const int Fd = nfq_fd(Handle.get());
  fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
  for (const auto& Line : Lines)
    std::fprintf(stderr, "delayline: queue %u delays %lld us\n", Line->Number,
                 static_cast<long long>(Line->Queue.DelayUs()));
  std::fflush(stderr);

  uint64_t Overruns = 0;
  alignas(8) char Buffer[65536];
  while (!StopRequested)
  {
    int64_t WaitUs = -1;
    const int64_t Now = NowUs();
    for (const auto& Line : Lines)
    {
      const int64_t Wait = Line->Queue.WaitUs(Now);
      if (Wait >= 0 && (WaitUs < 0 || Wait < WaitUs))
        WaitUs = Wait;
    }
    pollfd Poll{Fd, POLLIN, 0};
    timespec Timeout{WaitUs / 1000000, (WaitUs % 1000000) * 1000};
    const int Ready = ppoll(&Poll, 1, WaitUs < 0 ? nullptr : &Timeout, nullptr);
    if (Ready < 0 && errno != EINTR)
    {
      std::perror("delayline: ppoll");
      break;
    }
    if (Ready > 0)
      for (;;)
      {
        const ssize_t Got = recv(Fd, Buffer, sizeof(Buffer), 0);
        if (Got >= 0)
        {
          nfq_handle_packet(Handle.get(), Buffer, static_cast<int>(Got));
          continue;
        }
        // The kernel dropped notifications: those packets still wait in its
        // queue and the next batch verdict passes them.
        if (errno == ENOBUFS)
        {
          ++Overruns;
          continue;
        }
        break;
      }
    for (const auto& Line : Lines)
      Release(*Line, false);
  }

  for (const auto& Line : Lines)
  {
    Release(*Line, true);
    std::fprintf(stderr, "delayline: queue %u passed %llu, dropped %llu (queue full)\n", Line->Number,
                 static_cast<unsigned long long>(Line->Passed),
                 static_cast<unsigned long long>(Line->DroppedFull));
    nfq_destroy_queue(Line->Handle);
  }
  if (Overruns > 0)
    std::fprintf(stderr, "delayline: %llu receive overruns\n", static_cast<unsigned long long>(Overruns));
  return 0;
}
