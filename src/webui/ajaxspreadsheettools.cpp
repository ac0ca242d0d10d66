/*
 * Moves a configuration list to and from spreadsheet files. Each handler serves all steps of its
 * dialogue and tells them apart by the request: the export by its "validate" and "download"
 * parameters, the import by whether upload data arrived. TSheetRows is the form between the two
 * sides: the export has TCollectionSheet fill the rows and WriteSheet encode them, while the
 * import decodes with ReadSheet and gives the rows to TCollectionSheet. Both need a backup
 * environment and a source object that is a TConfigurableCollection.
 */
#include "webui/ajaxspreadsheettools.h"

#include "config/configurablecollection.h"
#include "foundation/log.h"
#include "foundation/streams.h"
#include "httpserver/httpconnection.h"
#include "webui/collectionsheet.h"
#include "webui/configbackup.h"

#include <unistd.h>

#include <exception>

namespace corvalin
{

namespace
{

// The export replaces sfUnknown with sfXLSX before it asks, so the default case stands for XLSX
// there.
std::string MimeType(TSheetFormat Format)
{
  switch (Format)
  {
  case sfCSV:
    return "text/csv; charset=utf-8";
  case sfODS:
    return "application/vnd.oasis.opendocument.spreadsheet";
  default:
    return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  }
}

} // namespace

// Takes any object, but only a list can supply a visible name; a list without one falls back to
// its kind. The export also uses the result as the name of the downloaded file.
std::string CollectionSheetName(TPersistent& Object)
{
  auto* List = dynamic_cast<TConfigurableCollection*>(&Object);
  if (List && !List->GetVisibleName().empty())
    return List->GetVisibleName();
  return TConfigBackup::ObjectKind(Object);
}

std::string TAJAXCollectionExportTool::HandleRequest()
{
  TConfigBackup* Backup = Environment().Backup;
  auto* List = dynamic_cast<TConfigurableCollection*>(SourceObject());
  if (!Backup || !List)
    return FormatError("Internal error");
  if (std::string Refused = CheckSourceObject(false); !Refused.empty())
    return Refused;
  const std::string Name = CollectionSheetName(*List);
  const std::string Exporter = Param("exporter");
  // A validating request gets the reply's start without a form, and no rows are collected for it.
  if (Param("validate") == "1")
  {
    WriteToolStartReply("collectionexport", "Create export of " + Name, SubmitStandard, true);
    return FinishReply();
  }
  if (Param("download") == "1")
  {
    // A value naming no format gets XLSX, under the name asked for.
    TSheetFormat Format = SheetFormatOfFileName("." + Exporter);
    if (Format == sfUnknown)
      Format = sfXLSX;
    // The file is built completely in memory, first as rows and then as encoded bytes, before any
    // of it is sent. A failure in either step can therefore still be answered with an error text.
    TCollectionSheet Sheet(Backup->Configurator(), SourceObjectPath(), UserName());
    TSheetRows Rows;
    if (!Sheet.Export(Rows))
      return FormatError("Internal error");
    std::string Data, Error;
    if (!WriteSheet(Format, Rows, std::string(List->ClassName()), Backup->UploadDirectory(), Data, Error))
      return FormatError(Error);
    TMemoryStream File(std::move(Data));
    // SendStream answers the request itself, so the page returned after it is empty.
    Request().SendStream(Name + "." + Exporter, File, MimeType(Format));
    return {};
  }
  // XLSX is preselected on the first visit; a choice that came with the request is kept.
  const std::string Checked = Exporter.empty() ? "xlsx" : Exporter;
  WriteToolStartReply("collectionexport", "Create export of " + Name, SubmitStandard, true);
  BeginForm();
  WriteHeading("Create export of " + Name);
  WriteText("Using this tool you may download a spreadsheet export of the selected configuration collection. "
            "The downloaded export may then later be restored to this or a different router.");
  BeginPanel("Settings");
  // Makes the submitted form come back with download=1, which leads to the branch above that sends
  // the file.
  WriteHiddenField("download", "1");
  WriteText("File format:");
  WriteRadio("XLSX / Excel 2007", "exporter", "xlsx", Checked == "xlsx");
  WriteRadio("XLS / Excel 97-2003 (not available)", "exporter", "xls", Checked == "xls");
  WriteRadio("ODS / LibreOffice", "exporter", "ods", Checked == "ods");
  WriteRadio("CSV", "exporter", "csv", Checked == "csv");
  EndPanel();
  EndForm();
  return FinishReply();
}

std::string TAJAXCollectionImportTool::HandleRequest()
{
  TConfigBackup* Backup = Environment().Backup;
  auto* List = dynamic_cast<TConfigurableCollection*>(SourceObject());
  if (!Backup || !List)
    return FormatError("Internal error");
  // This and the write check come before the upload is received, so a refused import never reads
  // the file.
  if (!List->AllItemsValid())
    return FormatError("The object you wish to restore to currently is marked as non-deletable.");
  if (!CheckSourceObject(true).empty())
    return FormatError("You have no write permission for this object");
  const std::string Name = CollectionSheetName(*List);
  std::string FileName;
  std::string Data;
  {
    std::unique_ptr<TStream> Stream;
    // FileName comes back non-empty when the upload lies in a file, and that file is this method's
    // to remove.
    Stream = Request().ReceiveUploadStream(Backup->UploadDirectory(), TConfigBackup::MaxUploadLength,
                                           FileName, TConfigBackup::UploadMemoryLimitMB);
    try
    {
      if (Stream && Stream->Size() > 0)
      {
        Data.resize(static_cast<size_t>(Stream->Size()));
        // Reads from the start, wherever receiving the upload left the position.
        Stream->Seek(0, soBeginning);
        Stream->ReadBuffer(Data.data(), static_cast<int64_t>(Data.size()));
      }
    }
    catch (const std::exception& E)
    {
      LogInternalException("6D2F0B8E13A7C594", E);
      // A failed read may leave Data sized but only partly filled. Clearing it leads to the upload
      // form instead of an import of broken content.
      Data.clear();
    }
    // Placed after the try block so that the file also goes when reading failed. On POSIX systems
    // the still open stream does not prevent the removal.
    if (!FileName.empty())
      ::unlink(FileName.c_str());
    // No stream has two meanings: with a body error or a head already sent there is no page left
    // to give, otherwise the request simply carried no upload and gets the form.
    if (!Stream && (Request().BodyErrorStatus() != 0 || Request().HeadSent()))
      return {};
  }
  // Reached on the first visit, for an empty file and after a failed read.
  if (Data.empty())
  {
    WriteToolStartReply("collectionimport", "Import collection for " + Name, SubmitFileUpload, true);
    BeginForm();
    WriteHeading("Import collection from spreadsheet for " + Name);
    WriteText(
        "Using this tool you may upload and restore a configuration collection from a spreadsheet file. "
        "Supported file types are XLSX for Excel, ODS for LibreOffice, or CSV; the first row names the "
        "columns.");
    BeginPanel("Settings");
    WriteFileUploadField("Select local file to upload:");
    EndPanel();
    EndForm();
    return FinishReply();
  }
  TSheetRows Rows;
  std::string Error;
  // The format follows the uploaded file's name, not its content. The rows are still only local
  // here, so a failure leaves the list as it was.
  if (!ReadSheet(SheetFormatOfFileName(Request().UploadFileName()), Data, Rows, Error))
    return FormatError(Error + ". Nothing was changed.");
  Data.clear();
  AsyncWait("Importing spreadsheet. This may take a while.");
  TCollectionSheet Sheet(Backup->Configurator(), SourceObjectPath(), UserName());
  const bool Imported = Sheet.Import(Rows, Error);
  // Ends the wait before the result is looked at, so that success and failure both leave it.
  AsyncEndWait();
  if (!Imported)
    return FormatError("Failed loading data from spreadsheet: " + Error + ". Nothing was changed.");
  // The last page of the dialogue: it has nothing more to submit.
  WriteToolStartReply("collectionimport", "Import collection from spreadsheet", SubmitNone, true);
  BeginForm();
  WriteHeading("Imported collection from spreadsheet " + Request().UploadFileName() + " for " + Name);
  WriteText("The collection successfully has been restored from the uploaded file.");
  EndForm();
  return FinishReply();
}

} // namespace corvalin
