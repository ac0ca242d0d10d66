/*
 * Links each thread's watches into a stack through FOuter, so watches on one thread must end in
 * the reverse order of their creation.
 */
#include "foundation/threadlogwatch.h"

namespace corvalin
{

namespace
{
thread_local TThreadLogWatch* GWatch = nullptr;
} // namespace

TThreadLogWatch::TThreadLogWatch() : FOuter(GWatch)
{
  GWatch = this;
}

TThreadLogWatch::~TThreadLogWatch()
{
  GWatch = FOuter;
}

void TThreadLogWatch::Note(TLogSeverity Severity, std::string_view Message)
{
  TThreadLogWatch* Watch = GWatch;
  if (!Watch || Severity > lsError)
    return;
  ++Watch->FCount;
  Watch->FLastLine.assign(Message.substr(0, MaxLineLength));
}

} // namespace corvalin
