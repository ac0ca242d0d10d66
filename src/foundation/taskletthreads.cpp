#include "foundation/taskletthreads.h"

#include "foundation/log.h"
#include "foundation/taskletmanager.h"

#include <exception>
#include <string>

namespace corvalin
{

namespace
{

thread_local const TTaskletInfo* GCurrentTasklet = nullptr;

constexpr uint32_t WorkerWait = 1000;

void LogTaskletException(const TTaskletInfo& Info, const char* Message)
{
  std::string Text = "Tasklet Exception ";
  if (Info.ClassName && Info.Object)
    Text += Info.ClassName(Info.Object);
  Text += ' ';
  Text += Message;
  LogInternalError("2323A238C2323112", Text);
}

template <typename TCall>
void Guarded(const TTaskletInfo& Info, TCall Call)
{
  try
  {
    Call();
  }
  catch (const std::exception& E)
  {
    LogTaskletException(Info, E.what());
  }
  catch (...)
  {
    LogTaskletException(Info, "unknown exception");
  }
}

} // namespace

TTaskletThread::TTaskletThread(TWaitableThreadPointerQueue& ReadyQueue, TTaskletManager& Manager)
    : TVThread("TTaskletThread"), FReadyQueue(ReadyQueue), FManager(Manager)
{
}

TTaskletThread::~TTaskletThread()
{
  Terminate();
  FReadyQueue.Event().SetEvent();
  WaitFor();
}

const TTaskletInfo* TTaskletThread::CurrentTasklet()
{
  return GCurrentTasklet;
}

void TTaskletThread::RunTasklet(TTaskletInfo& Info)
{
  // Until the record is handed back, a removal of its method would wait for
  // this very run: RemoveTask looks here to tell.
  GCurrentTasklet = &Info;
  if (Info.Code)
    Guarded(Info,
            [&]
            {
              switch (Info.CallKind)
              {
              case ckMethod:
                reinterpret_cast<TTaskletMethod::TCode>(Info.Code)(Info.Object);
                break;
              case ckBooleanMethod:
                reinterpret_cast<TBooleanTaskletMethod::TCode>(Info.Code)(Info.Object, Info.Argument != 0);
                break;
              case ckIntegerMethod:
                reinterpret_cast<TIntegerTaskletMethod::TCode>(Info.Code)(Info.Object, Info.Argument);
                break;
              default:
                break;
              }
            });
  if (Info.Completion)
    Guarded(Info, [&] { Info.Completion(Info.Event); });
  GCurrentTasklet = nullptr;
}

void TTaskletThread::Execute()
{
  SetStarted();
  while (!Terminated())
  {
    auto* Info = static_cast<TTaskletInfo*>(FReadyQueue.Pop());
    if (!Info)
    {
      FReadyQueue.WaitForData(WorkerWait);
      continue;
    }
    // Each push wakes one sleeper; when several records came at once the
    // wake-ups of the others may have been swallowed, so pass one on.
    if (FReadyQueue.GetCount() > 0)
      FReadyQueue.Event().SetEvent();
    RunTasklet(*Info);
    FManager.OnTaskletDone(Info);
  }
  // Wake the next worker so that it sees the termination too.
  FReadyQueue.Event().SetEvent();
}

TTaskletManagerMainloopThread::TTaskletManagerMainloopThread(TTaskletManager& Manager)
    : TVThread("TTaskletManagerMainloopThread"), FManager(Manager)
{
}

TTaskletManagerMainloopThread::~TTaskletManagerMainloopThread()
{
  Terminate();
  FManager.InterruptMainLoop();
  WaitFor();
}

void TTaskletManagerMainloopThread::Execute()
{
  SetStarted();
  FManager.ResumeMainLoop();
  while (!Terminated() && FManager.MainLoopStep())
  {
  }
}

} // namespace corvalin
