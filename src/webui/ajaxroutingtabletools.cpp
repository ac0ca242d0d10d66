/*
 * Answers two requests for route listings as text. Both handlers check the source object, open a
 * reply with a form, fetch one listing through TakeListing and write it into an output area. The
 * class of the source object decides what the first tool lists: the dynamic routing settings give
 * the exchanged routes, a protocol's settings give that protocol's view. Without RouteTables, or
 * with an object of another class, the form is still sent but has no listing in it.
 */
#include "webui/ajaxroutingtabletools.h"

#include "dynamicrouting/dynamicroutingsettings.h"
#include "dynamicrouting/routingdaemonsettings.h"
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebrarouting.h"
#include "dynamicrouting/zebratablesnapshots.h"
#include "foundation/log.h"

#include <exception>

namespace corvalin
{

namespace
{

constexpr std::string_view Unavailable =
    "The routing tables are not available: the dynamic routing does not answer.";

// The listing, or false after a line saying why there is none (and, when
// the dynamic routing runs but did not answer, a log line).
bool TakeListing(TAjaxWidgetEnvironment const& Environment, int32_t ExchangeTypes, int32_t DaemonTypes,
                 TZebraTableListing& Listing, std::string_view LogPrefix)
{
  // Used without a null test: both HandleRequest methods look at RouteTables before they get here.
  TZebraTableSnapshots* Tables = Environment.RouteTables;
  if (Tables->Take(ExchangeTypes, DaemonTypes, Listing))
    return true;
  if (Tables->Linked())
    Log(lsError, std::string(LogPrefix) + "no answer from the dynamic routing within " +
                     std::to_string(TZebraTableSnapshots::DefaultTimeoutMs) + " ms");
  return false;
}

void WriteLines(TCustomAJAXWidget& Tool, const std::vector<std::string>& Lines, int32_t LeftOut)
{
  for (const std::string& Line : Lines)
    Tool.WriteLine(Line);
  // LeftOut counts routes that are missing from Lines. With 500 lines and LeftOut 20, 501 lines
  // are written, the last being "(20 more routes not shown)".
  if (LeftOut > 0)
    Tool.WriteLine("(" + std::to_string(LeftOut) + " more routes not shown)");
}

constexpr std::string_view TableError = "Error occured while displaying the routing table: ";
constexpr std::string_view FullTableError = "Error occured while displaying the full routing table: ";

} // namespace

// The first class that matches decides. A null Object fails each cast and so ends at -1, which
// HandleRequest takes as "no protocol" because it asks for a value of at least 0.
int32_t ProtocolRouteType(const TPersistent* Object)
{
  // OSPF6 derives from the OSPF base like OSPF: each class is asked alone.
  if (dynamic_cast<const TOSPF6Settings*>(Object))
    return 7;
  if (dynamic_cast<const TOSPFSettings*>(Object))
    return 6;
  if (dynamic_cast<const TBGPSettings*>(Object))
    return 9;
  if (dynamic_cast<const TRIPNGSettings*>(Object))
    return 5;
  if (dynamic_cast<const TRIPSettings*>(Object))
    return 4;
  return -1;
}

void TAJAXConfigRoutingTableTool::WriteDynamicRoutes()
{
  WriteHeading("Dynamic routing table");
  BeginOutputArea(true, "output");
  TZebraTableListing Listing;
  // A listing that could not be taken and one that came back empty get different texts, so the
  // reader can tell a silent routing service from an empty table.
  if (!TakeListing(Environment(), 3, ZebraListNone, Listing, TableError))
    WriteLine(Unavailable);
  else if (Listing.Exchange.empty())
    WriteLine("No entries");
  else
  {
    WriteLine(TZebraRouting::RouteHeadingText());
    WriteLines(*this, Listing.Exchange, Listing.ExchangeLeftOut);
  }
  EndOutputArea();
}

void TAJAXConfigRoutingTableTool::WriteProtocolRoutes(int32_t RouteType)
{
  const std::string TypeName = GetZebraRouteTypeName(RouteType);
  WriteHeading("Routing table " + TypeName);
  BeginOutputArea(true, "output");
  TZebraTableListing Listing;
  // The two sides are asked for differently: the exchange side for all types, the daemon side for
  // this protocol alone. BGP settings, for example, come in with RouteType 9.
  if (!TakeListing(Environment(), ZebraListAll, RouteType, Listing, TableError))
    WriteLine(Unavailable);
  else
  {
    // The two sections stand alone, and an empty one is left out with its heading. With both
    // empty, the area holds just the blank line that separates them.
    if (!Listing.Daemon.empty())
    {
      WriteLine("Routes from other " + TypeName + " services and added to our routing table: ");
      WriteLine(TZebraRouting::RouteHeadingText());
      WriteLine("");
      WriteLines(*this, Listing.Daemon, Listing.DaemonLeftOut);
    }
    WriteLine("");
    if (!Listing.Exchange.empty())
    {
      WriteLine("Routes we distributed to other " + TypeName + " services:");
      WriteLine(TZebraRouting::RouteHeadingText());
      WriteLine("");
      WriteLines(*this, Listing.Exchange, Listing.ExchangeLeftOut);
    }
  }
  EndOutputArea();
}

std::string TAJAXConfigRoutingTableTool::HandleRequest()
{
  // Checked before output starts, so a refused request gets the error text alone and not a page
  // that has already begun.
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  WriteToolStartReply("routingtable", "Routing Table", SubmitRefresh, true);
  BeginForm();
  if (Environment().RouteTables != nullptr)
  {
    try
    {
      const int32_t RouteType = ProtocolRouteType(SourceObject());
      // The general settings are asked for first, so RouteType counts only for objects that are
      // not TDynamicRoutingSettings.
      if (dynamic_cast<const TDynamicRoutingSettings*>(SourceObject()))
        WriteDynamicRoutes();
      else if (RouteType >= 0)
        WriteProtocolRoutes(RouteType);
    }
    catch (const std::exception& E)
    {
      Log(lsError, std::string(TableError) + E.what());
      // The output written so far is taken and dropped, so no half-built page is returned. The
      // empty string still counts as an answer in TAjaxToolRegistry::Run.
      TakeOutput();
      return {};
    }
  }
  EndForm();
  return FinishReply();
}

std::string TAJAXConfigFullRoutingTableTool::HandleRequest()
{
  if (std::string Error = CheckSourceObject(false); !Error.empty())
    return Error;
  WriteToolStartReply("fullroutingtable", "Routing Table", SubmitRefresh, true);
  BeginForm();
  if (Environment().RouteTables != nullptr && dynamic_cast<const TDynamicRoutingSettings*>(SourceObject()))
  {
    try
    {
      WriteHeading("Full routing table");
      BeginOutputArea(true, "output");
      TZebraTableListing Listing;
      if (!TakeListing(Environment(), ZebraListAll, ZebraListAll, Listing, FullTableError))
        WriteLine(Unavailable);
      else
      {
        // Here the column heading comes before the test for emptiness, unlike in
        // WriteDynamicRoutes, so it also stands above "No entries".
        WriteLine(TZebraRouting::RouteHeadingText());
        WriteLines(*this, Listing.Exchange, Listing.ExchangeLeftOut);
        WriteLines(*this, Listing.Daemon, Listing.DaemonLeftOut);
        // The two lists are written one after the other without a separator. "No entries" needs
        // both to be empty.
        if (Listing.Exchange.empty() && Listing.Daemon.empty())
        {
          WriteLine("");
          WriteLine("No entries");
        }
      }
      EndOutputArea();
    }
    catch (const std::exception& E)
    {
      Log(lsError, std::string(FullTableError) + E.what());
      TakeOutput();
      return {};
    }
  }
  EndForm();
  return FinishReply();
}

} // namespace corvalin
