// The threads of the tasklet scheduler: the workers that run due records and
// the main-loop thread that drives the schedule.
#pragma once

#include "foundation/vthread.h"

namespace corvalin
{

class TTaskletManager;
class TWaitableThreadPointerQueue;
struct TTaskletInfo;

// Takes due records from the ready queue, runs them and hands each back to
// the manager.
class TTaskletThread : public TVThread
{
public:
  TTaskletThread(TWaitableThreadPointerQueue& ReadyQueue, TTaskletManager& Manager);
  ~TTaskletThread() override;

  // The record the calling thread is running, when it is a worker inside a
  // tasklet; null elsewhere.
  static const TTaskletInfo* CurrentTasklet();

  // Runs one record: the method by its call kind, then the completion.
  // Exceptions are logged, never passed on.
  static void RunTasklet(TTaskletInfo& Info);

protected:
  void Execute() override;

private:
  TWaitableThreadPointerQueue& FReadyQueue;
  TTaskletManager& FManager;
};

class TTaskletManagerMainloopThread : public TVThread
{
public:
  explicit TTaskletManagerMainloopThread(TTaskletManager& Manager);
  // Interrupts the running step and waits for the thread.
  ~TTaskletManagerMainloopThread() override;

protected:
  void Execute() override;

private:
  TTaskletManager& FManager;
};

} // namespace corvalin
