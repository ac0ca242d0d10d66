// The SFTP view of the configuration, request by request as the wire carries
// them (a session without a channel): listings, the dumps and what they
// decode to, the rights of each user, refused writes and opens, reads past
// the end, handles that are never closed, and writes into an open file.
#include "cli/corvalinsftpconfig.h"
#include "cli/sftppackets.h"
#include "cli/sftpsubsystem.h"
#include "config/backupblob.h"
#include "tests/cli/clifixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// 5 March 2024, 14:15:02 local time, one hour east of UTC.
TWallClockReading SFTPViewClock()
{
  // The second value is the offset from UTC in minutes: 14:15:02 less 60 minutes is 13:15:02 UTC,
  // the 1709644502 that the listing test expects.
  return {EncodeDateTime(2024, 3, 5, 14, 15, 2, 0), 60};
}

// Set before the configuration exists, so its storage's save time is fixed.
class TSFTPViewClockHold
{
public:
  TSFTPViewClockHold() : FPrevious(SetWallClockSource(&SFTPViewClock)) {}
  // The clock source is shared by the whole process, so the one found before is put back for later
  // tests.
  ~TSFTPViewClockHold() { SetWallClockSource(FPrevious); }

private:
  TWallClockSource FPrevious;
};

// A reply as the client reads it.
struct TSFTPReply
{
  // Type decides which of the other fields are filled; the rest keep their defaults.
  uint8_t Type = 0;
  uint32_t Id = 0;
  // Stays 0, the protocol's OK, unless the reply is a status. A check for fxOK alone therefore
  // also passes for a handle, data or attributes.
  uint32_t Code = 0;
  std::string Text; // status message, handle or data
  std::vector<TSFTPNameEntry> Names;
  TSFTPAttributes Attributes;
};

// Replies one after the other from a session's output.
class TReplyReader
{
public:
  explicit TReplyReader(const std::string& Bytes) : FBytes(Bytes) {}
  TSFTPReply Reply()
  {
    TSFTPReply Reply;
    std::string_view Payload;
    bool Broken = false;
    EXPECT_TRUE(TakeSFTPPacket(FBytes, FAt, Payload, Broken));
    TSFTPReader Reader(Payload);
    Reply.Type = Reader.Byte();
    Reply.Id = Reader.UInt32();
    // The fields have to be taken in the order of the wire, as each read starts where the last one
    // stopped.
    switch (Reply.Type)
    {
    case fxpStatus:
      Reply.Code = Reader.UInt32();
      Reply.Text = Reader.Bytes(MaxSFTPPacket);
      Reader.Text(); // the language tag
      break;
    case fxpHandle:
    case fxpData:
      Reply.Text = Reader.Bytes(MaxSFTPPacket);
      break;
    case fxpAttrs:
      Reply.Attributes = Reader.Attributes();
      break;
    case fxpName:
      // The count comes from the packet, so the loop also stops once the reader has run out of
      // bytes.
      for (uint32_t Count = Reader.UInt32(); Count > 0 && Reader.Good(); --Count)
      {
        TSFTPNameEntry Entry;
        Entry.Name = Reader.Text();
        Entry.LongName = Reader.Text();
        Entry.Attributes = Reader.Attributes();
        Reply.Names.push_back(Entry);
      }
      break;
    default:
      break;
    }
    // The reply must be used up exactly: a missing field fails Good, and an extra one fails AtEnd.
    EXPECT_TRUE(Reader.Good() && Reader.AtEnd()) << "reply of type " << int(Reply.Type);
    return Reply;
  }

private:
  // Only a reference, so the string has to outlive the reader.
  const std::string& FBytes;
  size_t FAt = 0;
};

// The order of the bases matters. The clock is set before TCLIFixture builds the configuration,
// and put back only after the configuration is gone.
class TSFTPViewTest : public TSFTPViewClockHold, public TCLIFixture, public ::testing::Test
{
public:
  // The storage holds the configuration as a start-up leaves it.
  TSFTPViewTest() { Config->Save(); }

  // A session of User, past the version exchange.
  std::unique_ptr<TSFTPSubsystemThread> Session(const std::string& User)
  {
    // The bracketed text is the prefix that the tests look for in the log.
    auto Handler = std::make_unique<TCorvalinSSHCLISFTPServerHandler>(
        nullptr, "[SSHCLI] [" + User + "@127.0.0.1]", *Config, User, "S0001", "01-10020");
    // There is no channel: requests go straight into HandlePacket, and the replies are collected
    // in a string.
    auto New = std::make_unique<TSFTPSubsystemThread>(nullptr, std::move(Handler));
    std::string Reply;
    // Packet starts with the four length bytes that the transport would have taken off, while
    // HandlePacket wants the payload from the type byte on. The 3 is the client's version; this
    // first packet has no request id.
    New->HandlePacket(TSFTPReplyWriter().Byte(fxpInit).UInt32(3).Packet().substr(4), Reply);
    EXPECT_EQ(Reply, SFTPVersionPacket(3));
    return New;
  }
  // The reply to one request (Writer holds type, id and fields).
  TSFTPReply Ask(TSFTPSubsystemThread& Into, const TSFTPReplyWriter& Writer)
  {
    std::string Reply;
    Into.HandlePacket(Writer.Packet().substr(4), Reply);
    TReplyReader Reader(Reply);
    return Reader.Reply();
  }
  // Like the helpers below, it takes a new id for each request, so the id of the latest one is in
  // Id.
  TSFTPReply Stat(TSFTPSubsystemThread& Into, const std::string& Path)
  {
    return Ask(Into, TSFTPReplyWriter().Byte(fxpStat).UInt32(++Id).Text(Path));
  }
  // The last zero says that no file attributes follow.
  TSFTPReply OpenFile(TSFTPSubsystemThread& Into, const std::string& Path, uint32_t Flags)
  {
    return Ask(Into, TSFTPReplyWriter().Byte(fxpOpen).UInt32(++Id).Text(Path).UInt32(Flags).UInt32(0));
  }
  TSFTPReply Read(TSFTPSubsystemThread& Into, const std::string& Handle, uint64_t Offset, uint32_t Count)
  {
    return Ask(Into, TSFTPReplyWriter().Byte(fxpRead).UInt32(++Id).Text(Handle).UInt64(Offset).UInt32(Count));
  }
  TSFTPReply Close(TSFTPSubsystemThread& Into, const std::string& Handle)
  {
    return Ask(Into, TSFTPReplyWriter().Byte(fxpClose).UInt32(++Id).Text(Handle));
  }
  // The names of a directory, or the status of its refusal as "status N text".
  std::vector<std::string> List(TSFTPSubsystemThread& Into, const std::string& Path,
                                std::vector<TSFTPNameEntry>* Entries = nullptr)
  {
    // A refusal comes back as the only item of the list, which lets a test compare it like a
    // listing.
    const TSFTPReply Opened = Ask(Into, TSFTPReplyWriter().Byte(fxpOpenDir).UInt32(++Id).Text(Path));
    if (Opened.Type != fxpHandle)
      return {"status " + std::to_string(Opened.Code) + " " + Opened.Text};
    std::vector<std::string> Names;
    // One reply may hold just some of the names, so the directory is asked again until a status
    // comes. Any reply other than names ends the loop, so a failing server cannot keep the test
    // here.
    for (;;)
    {
      const TSFTPReply Batch = Ask(Into, TSFTPReplyWriter().Byte(fxpReadDir).UInt32(++Id).Text(Opened.Text));
      if (Batch.Type != fxpName)
      {
        EXPECT_EQ(Batch.Code, fxEOF);
        EXPECT_EQ(Batch.Text, "No files");
        break;
      }
      for (const TSFTPNameEntry& Entry : Batch.Names)
      {
        Names.push_back(Entry.Name);
        if (Entries)
          Entries->push_back(Entry);
      }
    }
    // Closing also gives the handle back, which counts against the session's limit.
    EXPECT_EQ(Close(Into, Opened.Text).Code, fxOK);
    return Names;
  }
  // The whole file, read in pieces as a client does.
  std::string Fetch(TSFTPSubsystemThread& Into, const std::string& Path)
  {
    const TSFTPReply Opened = OpenFile(Into, Path, SFTPOpenRead);
    if (Opened.Type != fxpHandle)
      return "status " + std::to_string(Opened.Code) + " " + Opened.Text;
    std::string Content;
    for (;;)
    {
      // The bytes received so far are the next offset, so a piece shorter than 1000 bytes leaves
      // no gap.
      const TSFTPReply Piece = Read(Into, Opened.Text, Content.size(), 1000);
      if (Piece.Type != fxpData)
      {
        EXPECT_EQ(Piece.Code, fxEOF);
        EXPECT_EQ(Piece.Text, "Reading beyond end of file");
        break;
      }
      Content += Piece.Text;
    }
    EXPECT_EQ(Close(Into, Opened.Text).Code, fxOK);
    return Content;
  }
  // ContentId has to fit the kind of dump: "01-10020" for the whole configuration,
  // ObjectBackupContentId of the tag for a single object.
  std::string Decoded(const std::string& Dump, const std::string& ContentId)
  {
    std::string Text;
    EXPECT_EQ(DecryptBackupBlob(Dump, BackupPassPhrase(""), ContentId, Text, "01-10020"), bbOK);
    return Text;
  }

  TCaptureLog Log;
  // Shared by all sessions of a test; the bad message test compares it with the id in the reply.
  uint32_t Id = 0;
};

TEST_F(TSFTPViewTest, RootListsTheObjectsAndBothConfigurationFilesOfTheLastSave)
{
  auto Root = Session("root");
  std::vector<TSFTPNameEntry> Entries;
  // Objects come first, then the stamped and the plain name of the same dump.
  EXPECT_EQ(List(*Root, "/", &Entries),
            (std::vector<std::string>{"ADMINRIGHTS", "EXAMPLE", "VALUES", "CHECKS",
                                      "S0001_config_2024-03-05_141502.bin", "S0001_config.bin"}));
  ASSERT_EQ(Entries.size(), 6u);
  EXPECT_EQ(Entries[0].Attributes.Permissions, SFTPModeDirectory | 0666);
  EXPECT_EQ(Entries[0].LongName, "drwxrwxrwx   1 user     group           0 Mar  5 14:15 ADMINRIGHTS");
  EXPECT_EQ(Entries[4].Attributes.Permissions, SFTPModeRegular | 0666);
  EXPECT_EQ(Entries[4].Attributes.Size, Entries[5].Attributes.Size);
  EXPECT_EQ(Entries[4].Attributes.MTime, 1709644502u) << "13:15:02 UTC";
  // Both names carry the configuration as the storage holds it.
  const std::string Stamped = Fetch(*Root, "/S0001_config_2024-03-05_141502.bin");
  EXPECT_EQ(Stamped, Fetch(*Root, "/S0001_config.bin"));
  EXPECT_EQ(Stamped.size(), Entries[4].Attributes.Size);
  // The dump holds the text of the storage, not a fresh export of the objects in memory.
  EXPECT_EQ(Decoded(Stamped, "01-10020"), Storage.GetText());
  EXPECT_NE(Storage.GetText().find("<VALUES>"), std::string::npos);
  // The same listing for every spelling of the root.
  EXPECT_EQ(List(*Root, "."), List(*Root, "/X/.."));
}

TEST_F(TSFTPViewTest, ObjectDirectoriesHoldTheObjectsDump)
{
  auto Root = Session("root");
  // The directory is named after the member, the files after the object's class: VALUES holds
  // clitestvalues.
  EXPECT_EQ(List(*Root, "/VALUES"),
            (std::vector<std::string>{"S0001_object_clitestvalues_2024-03-05_141502.bin",
                                      "S0001_object_clitestvalues.bin"}));
  const std::string Dump = Fetch(*Root, "/VALUES/S0001_object_clitestvalues.bin");
  const std::string Text = Decoded(Dump, ObjectBackupContentId("CLITESTVALUES"));
  // rfind with position 0 looks only at the start, so this means that the text begins with the
  // tag.
  EXPECT_EQ(Text.rfind("<CLITESTVALUES>", 0), 0u) << Text;
  EXPECT_NE(Text.find("alpha"), std::string::npos);
  // The stamped name reports the size of the dump fetched under the plain one.
  EXPECT_EQ(Stat(*Root, "/VALUES/S0001_object_clitestvalues_2024-03-05_141502.bin").Attributes.Size,
            Dump.size());
  // A dump is taken when the file is opened: later changes show in the next one.
  Config->SetValue("VALUES.NAME", "beta");
  EXPECT_NE(
      Decoded(Fetch(*Root, "/VALUES/S0001_object_clitestvalues.bin"), ObjectBackupContentId("CLITESTVALUES"))
          .find("beta"),
      std::string::npos);
  // The earlier dump restores the object as it was, as the object restore reads it.
  {
    // Keeps the configuration held from finding the object until the import is done.
    TConfiguratorHold Hold(*Config);
    Config->ImportObjectXML(Text, Config->FindObject("VALUES"), "CLITESTVALUES", false);
  }
  // Text was taken before the change to "beta", so the import brings "alpha" back.
  EXPECT_EQ(Config->GetValue("VALUES.NAME"), "alpha");
  EXPECT_TRUE(Log.Contains("[SSHCLI] [root@127.0.0.1] opened file /VALUES/S0001_object_clitestvalues.bin"));
  EXPECT_TRUE(Log.Contains("[SSHCLI] [root@127.0.0.1] has opened SFTP subsystem version 3"));
}

TEST_F(TSFTPViewTest, EachUserSeesAndFetchesOnlyWhatTheyMayReadWhole)
{
  auto Bob = Session("bob");
  auto Carol = Session("carol");
  const std::string ValuesFile = "/VALUES/S0001_object_clitestvalues.bin";
  // Built the way List and Fetch report a refusal; 3 is the protocol's code for permission denied.
  const std::string Denied = "status 3 No permission to access this object";
  // bob reads VALUES and EXAMPLE, not the administration nor EXAMPLE's list
  // of servers: no whole configuration for him.
  EXPECT_EQ(List(*Bob, "/"), (std::vector<std::string>{"EXAMPLE", "VALUES"}));
  EXPECT_EQ(Fetch(*Bob, "/S0001_config.bin"), Denied);
  EXPECT_EQ(Stat(*Bob, "/S0001_config.bin").Code, fxPermissionDenied);
  EXPECT_EQ(Stat(*Bob, "/VALUES").Attributes.Permissions, SFTPModeDirectory | 0666);
  EXPECT_EQ(List(*Bob, "/VALUES").size(), 2u);
  EXPECT_EQ(
      Decoded(Fetch(*Bob, ValuesFile), ObjectBackupContentId("CLITESTVALUES")).rfind("<CLITESTVALUES>", 0),
      0u);
  // The directory opens, but both its list of servers and the dump files, which would contain that
  // list, are left out.
  EXPECT_EQ(List(*Bob, "/EXAMPLE"), std::vector<std::string>{}) << "its list of servers is root's";
  EXPECT_EQ(Fetch(*Bob, "/EXAMPLE/S0001_object_examplesettings.bin"), Denied);
  // carol reads nothing.
  EXPECT_EQ(List(*Carol, "/"), std::vector<std::string>{Denied});
  EXPECT_EQ(List(*Carol, "/VALUES"), std::vector<std::string>{Denied});
  EXPECT_EQ(Stat(*Carol, "/VALUES").Code, fxPermissionDenied);
  EXPECT_EQ(Fetch(*Carol, ValuesFile), Denied);
  // Given ADMINRIGHTS, bob sees it without the children that stay root's.
  Master->FAdmin->GetAdminGroupsRead()->Add("audit");
  // The new right works in a session that was opened before it was given, so rights are looked up
  // on request and not kept from the login.
  EXPECT_EQ(List(*Bob, "/ADMINRIGHTS"), std::vector<std::string>{});
  EXPECT_EQ(List(*Session("root"), "/ADMINRIGHTS"),
            (std::vector<std::string>{"USERS", "GROUPS", "S0001_object_adminsettings_2024-03-05_141502.bin",
                                      "S0001_object_adminsettings.bin"}));
}

TEST_F(TSFTPViewTest, WritesAndUnknownNamesAreRefusedWithTheirTexts)
{
  auto Root = Session("root");
  // Flags are refused even for a file that exists. A missing directory is reported before the name
  // is judged: "/../../etc/passwd" becomes /etc/passwd and fails on "etc", while "/notes.txt" in
  // the root fails on its name. A dump name in the wrong directory does not exist, such as the
  // configuration file inside VALUES.
  const struct
  {
    std::string Path;
    uint32_t Flags;
    uint32_t Code;
    std::string Text;
  } Cases[] = {
      {"/S0001_config.bin", SFTPOpenWrite | SFTPOpenCreate | 0x10, fxFailure, "Writing is not supported"},
      {"/S0001_config.bin", SFTPOpenWrite, fxFailure, "Unsupported open mode"},
      {"/S0001_config.bin", SFTPOpenRead | SFTPOpenAppend, fxFailure, "Resuming uploads is not supported"},
      {"/notes.txt", SFTPOpenRead, fxFailure, "Can't open file"},
      {"/S9999_config.bin", SFTPOpenRead, fxNoSuchFile, "Can't open file"},
      {"/VALUES/S0001_config.bin", SFTPOpenRead, fxNoSuchFile, "Can't open file"},
      {"/S0001_object_x.bin", SFTPOpenRead, fxNoSuchFile, "Can't open file"},
      {"/NOWHERE/S0001_object_x.bin", SFTPOpenRead, fxNoSuchFile, "Directory does'nt exist"},
      {"/VALUES/NAME/S0001_object_x.bin", SFTPOpenRead, fxNoSuchFile, "Directory does'nt exist"},
      {"/../../etc/passwd", SFTPOpenRead, fxNoSuchFile, "Directory does'nt exist"},
      {"/" + std::string(65536, 'a') + "_config.bin", SFTPOpenRead, fxBadMessage, "Bad message"},
  };
  for (const auto& Case : Cases)
  {
    // Cut to 40 characters because the last path is longer than 64 KiB.
    SCOPED_TRACE(Case.Path.substr(0, 40));
    const TSFTPReply Reply = OpenFile(*Root, Case.Path, Case.Flags);
    EXPECT_EQ(Reply.Type, fxpStatus);
    EXPECT_EQ(Reply.Code, Case.Code);
    EXPECT_EQ(Reply.Text, Case.Text);
  }
  EXPECT_TRUE(Log.Contains("[SSHCLI] [root@127.0.0.1] failed opening file /notes.txt"));
  // Everything that would change the tree is refused.
  for (uint8_t Type : {fxpRemove, fxpMkDir, fxpRmDir})
  {
    // One request form serves all three types: the final zero is the attributes field of mkdir,
    // and the other two are refused the same way with it.
    const TSFTPReply Reply =
        Ask(*Root, TSFTPReplyWriter().Byte(Type).UInt32(++Id).Text("/S0001_config.bin").UInt32(0));
    EXPECT_EQ(Reply.Code, fxPermissionDenied) << int(Type);
  }
  EXPECT_EQ(Ask(*Root, TSFTPReplyWriter().Byte(fxpRename).UInt32(++Id).Text("/a").Text("/b")).Code,
            fxPermissionDenied);
  EXPECT_EQ(Ask(*Root, TSFTPReplyWriter().Byte(fxpReadLink).UInt32(++Id).Text("/a")).Code, fxOpUnsupported);
  // A type the server does not know still gets a reply with a status, so the client is not left
  // waiting.
  EXPECT_EQ(Ask(*Root, TSFTPReplyWriter().Byte(99).UInt32(++Id)).Code, fxOpUnsupported);
  // Listing and attributes of what is not there.
  EXPECT_EQ(List(*Root, "/NOWHERE"), std::vector<std::string>{"status 2 Invalid directory path"});
  // NAME is a value inside the object, not an object, so it cannot be listed as a directory.
  EXPECT_EQ(List(*Root, "/VALUES/NAME"), std::vector<std::string>{"status 2 Invalid directory path"});
  const TSFTPReply Missing = Stat(*Root, "/VALUES/NOWHERE");
  EXPECT_EQ(Missing.Code, fxNoSuchFile);
  EXPECT_EQ(Missing.Text, "No such file or directory");
  // "x" is folded away by the ".." behind it, and the answer is absolute although the request was
  // not.
  EXPECT_EQ(Ask(*Root, TSFTPReplyWriter().Byte(fxpRealPath).UInt32(++Id).Text("VALUES/x/..")).Names[0].Name,
            "/VALUES");
}

TEST_F(TSFTPViewTest, ReadsPastTheEndAndBrokenHandlesGetAStatus)
{
  auto Root = Session("root");
  const TSFTPReply Opened = OpenFile(*Root, "/S0001_config.bin", SFTPOpenRead);
  ASSERT_EQ(Opened.Type, fxpHandle);
  const uint64_t Size = Stat(*Root, "/S0001_config.bin").Attributes.Size;
  // The last readable byte is at Size - 1, so an offset of Size is already past the end.
  const TSFTPReply AtEnd = Read(*Root, Opened.Text, Size, 10);
  EXPECT_EQ(AtEnd.Code, fxEOF);
  EXPECT_EQ(AtEnd.Text, "Reading beyond end of file");
  // The largest offset there is: adding the count to it in 64 bits would wrap round to a small
  // number.
  EXPECT_EQ(Read(*Root, Opened.Text, ~0ull, 10).Code, fxEOF);
  // A count far beyond the end is cut to what is left, here three bytes.
  EXPECT_EQ(Read(*Root, Opened.Text, Size - 3, 1u << 31).Text.size(), 3u);
  EXPECT_EQ(Ask(*Root, TSFTPReplyWriter().Byte(fxpFStat).UInt32(++Id).Text(Opened.Text)).Attributes.Size,
            Size);
  EXPECT_EQ(Close(*Root, Opened.Text).Code, fxOK);
  // A handle already closed, one that is no number, an empty one and one too large for 32 bits all
  // get the same answer.
  for (const std::string& Handle :
       {Opened.Text, std::string("nope"), std::string(""), std::string("99999999999")})
  {
    EXPECT_EQ(Read(*Root, Handle, 0, 10).Text, "Invalid handle");
    EXPECT_EQ(Close(*Root, Handle).Text, "Invalid handle");
  }
  // A request cut short is a bad message, and the session goes on.
  const TSFTPReply Short = Ask(*Root, TSFTPReplyWriter().Byte(fxpRead).UInt32(++Id).Text("1"));
  EXPECT_EQ(Short.Code, fxBadMessage);
  // The id was read before the request proved too short, so the client can tell which request
  // failed.
  EXPECT_EQ(Short.Id, Id);
  EXPECT_EQ(Stat(*Root, "/").Code, fxOK);
}

TEST_F(TSFTPViewTest, OpenHandlesAreBoundedAndShareOneDump)
{
  auto Root = Session("root");
  std::vector<std::string> Handles;
  // Even rounds open a directory and odd ones a file, which shows that both kinds count against
  // one limit.
  for (size_t I = 0; I < 10000; ++I)
  {
    const TSFTPReply Reply =
        I % 2 ? OpenFile(*Root, "/S0001_config.bin", SFTPOpenRead)
              : Ask(*Root, TSFTPReplyWriter().Byte(fxpOpenDir).UInt32(++Id).Text("/VALUES"));
    if (Reply.Type == fxpHandle)
      Handles.push_back(Reply.Text);
    else
    {
      // A refusal is a plain failure with its text; the session goes on and the handles already
      // open stay valid.
      EXPECT_EQ(Reply.Code, fxFailure);
      EXPECT_EQ(Reply.Text, "Too many open files");
    }
  }
  EXPECT_EQ(Handles.size(), TSFTPSubsystemThread::MaxHandles);
  EXPECT_EQ(Root->OpenHandles(), TSFTPSubsystemThread::MaxHandles);
  // Closing one handle makes room for exactly the next open.
  EXPECT_EQ(Close(*Root, Handles[0]).Code, fxOK);
  EXPECT_EQ(OpenFile(*Root, "/S0001_config.bin", SFTPOpenRead).Type, fxpHandle);
}

TEST_F(TSFTPViewTest, FileOpenedForReadingAndWritingTakesWritesAtItsEndIntoItsOwnCopy)
{
  auto Root = Session("root");
  const std::string Path = "/VALUES/S0001_object_clitestvalues.bin";
  const std::string Before = Fetch(*Root, Path);
  // Reading and writing together is accepted, while writing alone is refused as an unsupported
  // mode.
  const TSFTPReply Opened = OpenFile(*Root, Path, SFTPOpenRead | SFTPOpenWrite);
  ASSERT_EQ(Opened.Type, fxpHandle);
  auto Write = [&](uint64_t Offset, const std::string& Data)
  {
    return Ask(*Root,
               TSFTPReplyWriter().Byte(fxpWrite).UInt32(++Id).Text(Opened.Text).UInt64(Offset).Text(Data));
  };
  // The old size is the first offset behind the content, the one place where a write may go.
  EXPECT_EQ(Write(Before.size(), "tail").Code, fxOK);
  EXPECT_EQ(Read(*Root, Opened.Text, Before.size(), 100).Text, "tail");
  EXPECT_EQ(Fetch(*Root, Path), Before) << "the dump itself is unchanged";
  // A write anywhere but at the end drops the handle's content.
  const TSFTPReply Corrupt = Write(0, "x");
  EXPECT_EQ(Corrupt.Code, fxFailure);
  EXPECT_EQ(Corrupt.Text, "Corruption inside stream.");
  EXPECT_TRUE(Log.Contains("[SFTP] Corruption inside stream."));
  // After "tail" the end was four bytes further, so this offset would have fitted. It fails
  // because the handle stays broken after the corruption.
  EXPECT_EQ(Write(Before.size() + 4, "y").Code, fxFailure);
  EXPECT_EQ(Read(*Root, Opened.Text, 0, 10).Code, fxFailure);
  // A broken handle can still be closed, which frees its place.
  EXPECT_EQ(Close(*Root, Opened.Text).Code, fxOK);

  // Past 512 KiB in all.
  const TSFTPReply Second = OpenFile(*Root, Path, SFTPOpenRead | SFTPOpenWrite);
  const std::string Piece(100000, 'z');
  uint64_t End = Before.size();
  TSFTPReply TooBig;
  // Ten pieces would be 1000000 bytes, well past the limit of 524288, so the refusal comes before
  // the rounds run out. At most five pieces fit.
  for (int I = 0; I < 10 && TooBig.Type != fxpStatus; ++I)
  {
    const TSFTPReply Reply =
        Ask(*Root, TSFTPReplyWriter().Byte(fxpWrite).UInt32(++Id).Text(Second.Text).UInt64(End).Text(Piece));
    if (Reply.Code == fxOK)
      End += Piece.size();
    else
      TooBig = Reply;
  }
  // End is the last accepted size. The two checks together show that the refused piece was the
  // first that would have passed the limit, and that a total equal to it is allowed.
  EXPECT_LE(End, TCorvalinSSHCLISFTPServerHandler::MaxWrittenSize);
  EXPECT_GT(End + Piece.size(), TCorvalinSSHCLISFTPServerHandler::MaxWrittenSize);
  EXPECT_EQ(TooBig.Code, fxNoSpaceOnFilesystem);
  // The blank at the start belongs to the text, which is why the log line has two blanks after its
  // prefix.
  EXPECT_EQ(TooBig.Text, " File size too big");
  EXPECT_TRUE(Log.Contains("[SFTP]  File size too big"));
  // Both messages from this test have to be logged as errors.
  for (const auto& [Severity, Message] : Log.Entries())
    if (Message.find("[SFTP]") != std::string::npos)
    {
      EXPECT_EQ(Severity, lsError);
    }
}

TEST_F(TSFTPViewTest, ConfigurationDumpIsBuiltAgainOnlyAfterASave)
{
  auto Root = Session("root");
  const std::string First = Fetch(*Root, "/S0001_config.bin");
  // With automatic saving off, the change stays in memory and the storage keeps the old text.
  Config->SetAutoSave(false);
  Config->SetValue("VALUES.NAME", "unsaved");
  // Equal bytes show that the unsaved value has not reached the dump.
  EXPECT_EQ(Fetch(*Root, "/S0001_config.bin"), First);
  // The save brings the new value into the storage, and the same session then serves a new dump
  // without being opened again.
  Config->Save();
  const std::string Second = Fetch(*Root, "/S0001_config.bin");
  EXPECT_NE(Second, First);
  EXPECT_NE(Decoded(Second, "01-10020").find("unsaved"), std::string::npos);
}

} // namespace
} // namespace corvalin::test
