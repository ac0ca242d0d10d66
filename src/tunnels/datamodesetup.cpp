// The switch of a channel from its handshake into data mode, and the node
// side's start of a handshake.
#include "foundation/log.h"
#include "foundation/vthreadtracker.h"
#include "tunnels/channelautotuning.h"
#include "tunnels/channelhandoff.h"
#include "tunnels/congestioncontrolchoice.h"
#include "tunnels/customtunnel.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/slavechannelauththread.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelenvironment.h"

#include <exception>

namespace corvalin
{

namespace
{

const char* CongestionControlName(TTCPCongestionControl Value)
{
  // The names are those the Linux kernel uses for its algorithms. Any value without a case of its
  // own falls to bic.
  switch (Value)
  {
  case tcCubic:
    return "cubic";
  case tcHybla:
    return "hybla";
  case tcBBR:
    return "bbr";
  default:
    return "bic";
  }
}

} // namespace

std::string AutotuningLogName(int32_t Algorithm)
{
  // Takes the configured number, not the one in effect, so a value outside the known ones appears
  // in the log as Unknown.
  switch (Algorithm)
  {
  case atClassic:
    return "Classic";
  case atHeuristic:
    return "Heuristic";
  case atPassive:
    return "Passive";
  case atHybrid:
    return "Hybrid";
  case atRapid:
    return "Rapid";
  default:
    return "Unknown";
  }
}

// Takes ownership of the connection and either passes it to the data plane or ends it. Socket mode
// and autotuning are prepared in separate try blocks, so a failure in one is logged and the
// channel still goes on to the hand-over.
void TTunnelChannel::SetupDataMode(std::unique_ptr<TChannelHandOff> Connection,
                                   const THandshakeEnvironment& Environment)
{
  const std::string Prefix = LogPrefix();
  try
  {
    TSBBSSLVPNSocket& Socket = *Connection->Socket;
    // Choose may return another name than the one configured, so the log and the socket call use
    // its result.
    const std::string Congestion =
        ProcessCongestionControls().Choose(CongestionControlName(FFinetuning->GetCongestionControl()));
    Log(lsInformational, Prefix + "TCP Congestion control chosen for this channel: " + Congestion);
    // Kernels without the algorithm keep their default for the socket.
    if (!Socket.SetCongestionControl(Congestion))
      Log(lsNotice, Prefix + "TCP Congestion control " + Congestion +
                        " is not available in this kernel, the system default stays in use");

    // A throw in this block skips the rest of its resets but not the steps after it.
    try
    {
      Socket.SetTunnelMode(static_cast<TTunnelRecordMode>(GetRecordMode()));
      Connection->PendingCommand = 20;
      SetRemotePingTestRunning(false);
      SetRemoteSpeedTestRunning(false);
      SetLastProbeTime(Environment.Tick());
      SetProbeInterval(50);
      SetSpeedTestRunning(false);
    }
    catch (const std::exception& E)
    {
      LogInternalException("AB3223231111237C", E);
    }

    try
    {
      const int32_t Algorithm = FFinetuning->GetAutotuningAlgorithm();
      // Values outside the known algorithms run the classic one.
      const int32_t Effective = Algorithm >= atClassic && Algorithm <= atRapid ? Algorithm : atClassic;
      // An instance that already runs the effective algorithm is kept and only reset further down;
      // a different one is freed so that the next block creates its successor.
      if (FAutotuning && FAutotuning->Algorithm() != Effective)
      {
        try
        {
          FAutotuning.reset();
        }
        catch (const std::exception&)
        {
          Log(lsError, Prefix + "Error freeing old Autotuning");
        }
      }
      if (!FAutotuning)
      {
        Log(lsInformational, Prefix + "Autotuning algorithm has been set to " + AutotuningLogName(Algorithm));
        try
        {
          if (Environment.CreateAutotuning)
            FAutotuning = Environment.CreateAutotuning(Effective, *this);
        }
        catch (const std::exception&)
        {
        }
        // An exception swallowed above leaves the pointer null and is reported here. An
        // environment without a factory is no error: the channel then runs without autotuning.
        if (!FAutotuning && Environment.CreateAutotuning)
          Log(lsError, Prefix + "Error creating Autotuning Class");
      }
      if (FAutotuning)
      {
        try
        {
          FAutotuning->Reset();
        }
        catch (const std::exception&)
        {
          Log(lsError, Prefix + "Error initializing Autotuning");
        }
      }
    }
    catch (const std::exception&)
    {
      Log(lsError, Prefix + "Error initializing Autotuning 2");
    }

    // Acquire order makes visible what another thread wrote before it published the data plane
    // with a release store.
    IChannelDataPlane* DataPlane = Environment.DataPlane.load(std::memory_order_acquire);
    if (!DataPlane)
    {
      // Nobody can take the channel: it ends here instead of hanging in a
      // connected state without traffic.
      Log(lsError, Prefix + "No data plane takes the channel, disconnecting it");
      Connection->Socket->SetLingerZero();
      Connection.reset();
      // Connect refuses every status but this one, so the channel could not be started again
      // without it.
      SetStatus(csDisconnected);
      return;
    }
    // Read before the move below, after which Connection is empty.
    TCustomTunnel* Tunnel = Connection->Tunnel;
    // Set before queueing, because the data plane may pick the channel up on another thread at
    // once, and a later store could overwrite what it has set.
    SetAwaitingDataPlane(true);
    DataPlane->QueueNewChannel(std::move(Connection));
    if (!DataPlane->DataPlaneReady() && Tunnel)
      DataPlane->PrepareDataPlane(*Tunnel);
  }
  catch (const std::exception& E)
  {
    LogInternalException("AB3223231111237B", E);
  }
}

void TTunnelChannel::Connect()
{
  const THandshakeEnvironment* Handshake = Environment().Handshake;
  // Returns before the status is touched, so the channel stays disconnected and can be tried
  // again.
  if (!Handshake)
  {
    Log(lsError, LogPrefix() + "Channels can not connect: no handshake environment");
    return;
  }
  Connect(*Handshake);
}

void TTunnelChannel::Connect(const THandshakeEnvironment& Handshake)
{
  // A call while the channel is connecting or connected does nothing, which keeps a second
  // handshake from starting beside the first.
  if (GetStatus() != csDisconnected)
    return;
  SetLastConnectionError("");
  TCustomTunnel* Tunnel = GetOwningTunnel();
  if (!Tunnel)
  {
    Log(lsError, "Error on TunnelChannel.Connect: OwningTunnel not set");
    return;
  }
  // From here on each failure path has to set the status back to csDisconnected, or the check at
  // the top would block all later attempts.
  SetStatus(csConnecting);
  std::string Host = GetHostname();
  // The channel's own host name wins; the tunnel's serves the channels that have none.
  if (Host.empty())
    Host = Tunnel->Gethostname();
  try
  {
    auto Thread = std::make_unique<TSlaveChannelAuthThread>(Handshake, Host);
    Thread->Setup(*Tunnel, *this, static_cast<uint16_t>(Tunnel->GetConnectPort()), 0);
    // A fresh socket for every attempt: the hub keeps no sessions to resume.
    auto Socket = TSlaveChannelAuthThread::CreateSocket(*Thread);
    if (!Socket)
    {
      SetStatus(csDisconnected);
      return;
    }
    Socket->SetLogPrefix(LogPrefix());
    Thread->SetSocket(std::move(Socket));
    if (Handshake.NodeThreads)
    {
      // The tracker has to be set and the thread added before the start: the start takes the
      // ownership away, and a thread that frees itself may be gone by the time the call returns.
      Thread->SetTracker(Handshake.NodeThreads);
      Handshake.NodeThreads->Add(Thread.get());
    }
    // On false no handshake is running that could move the status on, so it is taken back here.
    if (!TVThread::StartFreeOnTerminate(std::move(Thread)))
      SetStatus(csDisconnected);
  }
  catch (const std::exception& E)
  {
    Log(lsError, LogPrefix() + "Error starting the channel handshake: " + E.what());
    SetStatus(csDisconnected);
  }
}

} // namespace corvalin
