// The tools and widgets as one service of the daemon: the registry with its
// worker set, made once when the first tool module is created and stopped
// (every worker ended) before the message bus goes.
#pragma once

namespace corvalin
{

class TAjaxToolRegistry;
class TConfigBackup;
class TManualFirmwareUpdate;
struct TServiceContext;

// Found among Context's services, or created (with the message bus and the
// configuration of Context) and provided.
TAjaxToolRegistry& ProvideAjaxToolRegistry(TServiceContext& Context);
// The backup engine both configurators' tools share (a restore restarts
// through the reboot hook); none without a configuration.
TConfigBackup* ProvideConfigBackup(TServiceContext& Context);
// The manual firmware upload both configurators' tools share; none when no
// update system was provided.
TManualFirmwareUpdate* ProvideManualFirmwareUpdate(TServiceContext& Context);

} // namespace corvalin
