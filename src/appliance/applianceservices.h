// The slots the appliance fills for itself: the steps of its own objects
// that run at a place of the common order: the LAN setup listener on UDP 5000
// (not in the test servers, which fill no slot) and the stop of the
// scheduled jobs.
// main.cpp calls it before the later subsystems install theirs.
#pragma once

namespace corvalin
{

struct TServiceSlots;

void InstallApplianceServices(TServiceSlots& Slots);

} // namespace corvalin
