// What the runtime foundation needs before any service starts, held for the
// daemon's whole run: the program's directories, the online CPU count that
// thread pinning reads, and the time-stamp counter's tune thread that every
// packet-path timer divides by. Made after the fork into the background,
// since a thread does not survive it.
#pragma once

namespace corvalin
{

class TFoundationStart
{
public:
  // Creates the configuration, log, web and database directories (a failure
  // is logged), reads the online CPU count and starts the tune thread.
  TFoundationStart();
  // Stops the tune thread.
  ~TFoundationStart();
  TFoundationStart(const TFoundationStart&) = delete;
  TFoundationStart& operator=(const TFoundationStart&) = delete;
};

} // namespace corvalin
