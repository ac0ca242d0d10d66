/*
 * Tests how a connection takes in request bodies, from multipart uploads and forms to raw bodies,
 * both plain and chunked. The helpers build a request as text, the test peer sends it from a
 * thread of its own, and the connection must receive the head before the test pulls the body. An
 * accepted upload comes back as a stream, kept in memory or in a file on disk depending on a
 * limit, and its bytes are compared with those sent. Failing cases check the error reply the
 * client gets and that the upload folder stays empty. Cases of one test share that folder, so its
 * file count adds up over them.
 */
#include "httpserver/httpconnection.h"

#include "tests/httpserver/httptestpeer.h"
#include "tests/support/tempfolder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace corvalin
{
namespace
{

// Bytes that look like everything a boundary search can trip over.
std::string UploadContent(size_t Size, uint32_t Seed = 7)
{
  // The generator's sequence is fixed by its seed, so the same Size and Seed give the same bytes
  // again; a test can rebuild the expected content instead of keeping it.
  std::mt19937 Random(Seed);
  const std::string Tricky[] = {"\r\n", "--", "\r\n--", "\r\n--Boundar", "Boundary42", "\r"};
  std::string Content;
  while (Content.size() < Size)
  {
    if (Random() % 8 == 0)
      Content += Tricky[Random() % 6];
    else
      Content.push_back(static_cast<char>(Random() & 0xFF));
  }
  // The last tricky piece may run past Size; the cut can leave a half delimiter at the very end,
  // right before the real one.
  Content.resize(Size);
  // The delimiter itself must not occur, every near miss may.
  for (size_t At = Content.find("\r\n--Boundary42"); At != std::string::npos;
       At = Content.find("\r\n--Boundary42", At + 1))
    Content[At + 2] = '+';
  return Content;
}

std::string MultipartBody(const std::string& File, const std::string& FileName = "../../fw.bin")
{
  // The file sits between two plain fields, so a test can tell what is known before the file is
  // read ("module") from what follows it ("after"). The default file name carries a path that the
  // connection has to strip.
  return "--Boundary42\r\nContent-Disposition: form-data; name=\"module\"\r\n\r\nupdate\r\n"
         "--Boundary42\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
         FileName + "\"\r\nContent-Type: application/x-firmware\r\n\r\n" + File +
         "\r\n--Boundary42\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nx\r\n--Boundary42--\r\n";
}

std::string MultipartHead(size_t Length, const std::string& Extra = "")
{
  // Length is what the head declares and need not match what is sent. Extra goes in before the
  // empty line, so it has to be whole header lines, each ending in CRLF.
  return "POST /exec HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n"
         "Content-Type: multipart/form-data; boundary=Boundary42\r\nContent-Length: " +
         std::to_string(Length) + "\r\n" + Extra + "\r\n";
}

std::string Chunked(const std::string& Body, size_t Piece)
{
  // Five bytes with a Piece of 2 become chunks of 2, 2 and 1, then the closing "0" chunk. Sizes
  // are in hex: a Piece of 4099 is announced as "1003". Piece must not be 0, or the loop would not
  // advance.
  std::string Out;
  for (size_t At = 0; At < Body.size(); At += Piece)
  {
    const std::string Part = Body.substr(At, Piece);
    char Size[16];
    std::snprintf(Size, sizeof(Size), "%zx", Part.size());
    Out += std::string(Size) + "\r\n" + Part + "\r\n";
  }
  return Out + "0\r\n\r\n";
}

std::string StreamText(TStream& Stream)
{
  // The text is sized up front and filled by a single read, so the stream has to deliver its whole
  // content from where it stands when handed over.
  std::string Text(static_cast<size_t>(Stream.Size()), '\0');
  EXPECT_EQ(Stream.Size(), Stream.Read(Text.data(), Stream.Size()));
  return Text;
}

// "/Helmboard_Uploaded_File_" YYYY-MM-DD_hhmmss "_" digits "_" digits; in
// the shape '9' stands for a digit, '+' for one or more.
bool MatchesUploadName(std::string_view Name)
{
  constexpr std::string_view Shape = "/Helmboard_Uploaded_File_9999-99-99_999999_+_+";
  size_t At = 0;
  const auto Digit = [&]() { return At < Name.size() && Name[At] >= '0' && Name[At] <= '9'; };
  for (const char Want : Shape)
  {
    if (Want == '9' || Want == '+')
    {
      if (!Digit())
        return false;
      ++At;
      // '+' takes as many digits as there are: in "_7_12" the first one stops at the underscore
      // after 7, the second runs to the end of the name.
      while (Want == '+' && Digit())
        ++At;
    }
    else if (At >= Name.size() || Name[At++] != Want)
      return false;
  }
  // Anything left over after the shape, such as an extension, is a mismatch.
  return At == Name.size();
}

size_t FilesIn(const TTempFolder& Folder)
{
  // Counts the folder's direct entries; the empty braces become the end iterator.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(Folder.Path()), {}));
}

class HTTPUploadTest : public ::testing::Test
{
protected:
  // Sends Request, parses the head as the connection thread does and reads
  // the first piece of the body.
  void Start(std::string Request)
  {
    Peer.Send(std::move(Request));
    // A failed ASSERT leaves Start, not the test that called it, which then runs on.
    ASSERT_EQ(hvAccepted, Connection.ReceiveHead(5000));
    ASSERT_TRUE(Connection.ParseRequestURI(false, "a", Connection.Target(), "/w"));
    Connection.SetStatus(200);
  }

  // The connection works on the peer's stream, so Peer has to be declared first: it is then built
  // before Connection and destroyed after it.
  test::THTTPTestPeer Peer;
  THTTPConnection Connection{Peer.Stream(), nullptr};
  TTempFolder Folder;
};

// An empty file must still give a stream, of size 0, and not the null that stands for a failed
// upload.
TEST_F(HTTPUploadTest, SmallFileArrivesInMemory)
{
  for (const size_t Size : {size_t{0}, size_t{1024}})
  {
    test::THTTPTestPeer LocalPeer;
    THTTPConnection Local(LocalPeer.Stream(), nullptr);
    const std::string File = UploadContent(Size);
    const std::string Body = MultipartBody(File);
    LocalPeer.Send(MultipartHead(Body.size()) + Body);
    ASSERT_EQ(hvAccepted, Local.ReceiveHead(5000));
    ASSERT_TRUE(Local.ParseRequestURI(false, "a", Local.Target(), "/w"));
    EXPECT_EQ("update", Local.GetParameters().Value("module"));
    // The field behind the file is not known yet, since parsing has not gone past the start of the
    // file.
    EXPECT_FALSE(Local.GetParameters().Has("after"));
    ASSERT_TRUE(Local.HasUpload());
    EXPECT_EQ("fw.bin", Local.UploadFileName());
    EXPECT_EQ("application/x-firmware", Local.UploadContentType());
    // The boundary is kept with its two leading dashes, as it appears in the body.
    EXPECT_EQ("--Boundary42", Local.Boundary());
    std::string FileName = "stale";
    auto Stream = Local.ReceiveUploadStream(Folder.Path().string(), 0, FileName, 1);
    ASSERT_NE(nullptr, Stream) << Size;
    EXPECT_EQ("", FileName) << "below the limit nothing goes to disk";
    EXPECT_EQ(File, StreamText(*Stream)) << Size;
    EXPECT_EQ(0u, FilesIn(Folder));
    // Reading the file also has to use up the field and the closing delimiter behind it.
    EXPECT_TRUE(Local.RequestBodyConsumed());
  }
}

TEST_F(HTTPUploadTest, LargeFileGoesToAFileOfItsOwn)
{
  // 3145745 bytes, an odd number, so the file cannot end exactly on the edge of an even-sized
  // buffer.
  const std::string File = UploadContent(3 * 1048576 + 17);
  const std::string Body = MultipartBody(File, "C:\\fw\\image.bin");
  Start(MultipartHead(Body.size()) + Body);
  std::string FileName;
  auto Stream = Connection.ReceiveUploadStream(Folder.Path().string(), 0, FileName, 1);
  ASSERT_NE(nullptr, Stream);
  EXPECT_EQ("image.bin", Connection.UploadFileName());
  EXPECT_TRUE(FileName.starts_with(Folder.File("Helmboard_Uploaded_File_"))) << FileName;
  // Cutting off the folder's path leaves the slash in front of the name, which is why the shape
  // starts with one.
  EXPECT_TRUE(MatchesUploadName(FileName.substr(Folder.Path().string().size())))
      << "the second's stamp, then what makes the name unique: " << FileName;
  struct stat Info;
  ASSERT_EQ(0, ::stat(FileName.c_str(), &Info));
  // Owner read and write, nothing for group or others.
  EXPECT_EQ(0600u, Info.st_mode & 0777);
  EXPECT_EQ(File.size(), static_cast<size_t>(Info.st_size));
  EXPECT_EQ(File, StreamText(*Stream));
  std::ifstream OnDisk(FileName, std::ios::binary);
  EXPECT_EQ(File, std::string(std::istreambuf_iterator<char>(OnDisk), {}));
}

TEST_F(HTTPUploadTest, TwoUploadsOfOneSecondKeepTheirOwnFiles)
{
  std::vector<std::string> Names;
  for (uint32_t Seed : {1u, 2u})
  {
    test::THTTPTestPeer LocalPeer;
    THTTPConnection Local(LocalPeer.Stream(), nullptr);
    const std::string Body = MultipartBody(UploadContent(4096, Seed));
    LocalPeer.Send(MultipartHead(Body.size()) + Body);
    ASSERT_EQ(hvAccepted, Local.ReceiveHead(5000));
    std::string FileName;
    // A memory limit of 0 sends even these 4096 bytes to disk.
    auto Stream = Local.ReceiveUploadStream(Folder.Path().string(), 0, FileName, 0);
    ASSERT_NE(nullptr, Stream);
    EXPECT_EQ(UploadContent(4096, Seed), StreamText(*Stream));
    Names.push_back(FileName);
  }
  EXPECT_NE(Names[0], Names[1]);
  // Stream and connection of both rounds are gone by now, so the files outlive them; removing them
  // is not the stream's job.
  EXPECT_EQ(2u, FilesIn(Folder));
}

// With chunks of 4099 bytes the size lines fall in the middle of the file's content, and none of
// them may show up in the stream.
TEST_F(HTTPUploadTest, ChunkedUploadIsDecodedByteExact)
{
  const std::string File = UploadContent(300000);
  const std::string Body = MultipartBody(File);
  Start("POST /exec HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: multipart/form-data; boundary=Boundary42\r\n\r\n" +
        Chunked(Body, 4099));
  std::string FileName;
  auto Stream = Connection.ReceiveUploadStream(Folder.Path().string(), 0, FileName, 1);
  ASSERT_NE(nullptr, Stream);
  EXPECT_EQ(File, StreamText(*Stream));
  EXPECT_EQ("update", Connection.GetParameters().Value("module"));
}

TEST_F(HTTPUploadTest, ExpectContinueIsAnsweredBeforeTheBody)
{
  const std::string Body = "payload=" + std::string(5000, 'p');
  Peer.Send("POST /exec HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Expect: 100-continue\r\nContent-Length: " +
            std::to_string(Body.size()) + "\r\n\r\n");
  ASSERT_EQ(hvAccepted, Connection.ReceiveHead(5000));
  // The client needs its own thread: GetParameters below waits for a body that is not sent until
  // the interim answer has been read. That answer is 25 bytes long. If it fails to come, Read
  // gives up after its time-out and the body goes out anyway, so the test fails without hanging.
  std::thread Client(
      [&]()
      {
        // The client waits for the interim answer before it sends the body.
        EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", Peer.Read(25));
        Peer.Send(Body);
      });
  EXPECT_EQ(std::string(5000, 'p'), Connection.GetParameters().Value("payload"));
  // Joined before the reply is read, so that two threads never read the client's socket at once.
  Client.join();
  EXPECT_TRUE(Connection.SendJSON("{}", 200));
  EXPECT_EQ(200, Peer.ReadReply().Status);
}

// The declared length alone must lead to the refusal: the bodies are never sent, apart from the
// upload's opening part header, which the connection needs to find the file.
TEST_F(HTTPUploadTest, OversizedDeclaredBodiesAreRefusedUnread)
{
  struct TCase
  {
    const char* Name;
    std::string Head;
    std::function<void(THTTPConnection&, const std::string&)> Read;
  };
  const TCase Cases[] = {
      {"raw body", "POST /exec HTTP/1.1\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n",
       [](THTTPConnection& C, const std::string&)
       {
         std::string Body;
         EXPECT_FALSE(C.ReceiveBody(Body, 1000000));
       }},
      {"form",
       "POST /exec HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 5000000\r\nExpect: 100-continue\r\n\r\n",
       [](THTTPConnection& C, const std::string&) { EXPECT_TRUE(C.GetParameters().Empty()); }},
      {"upload",
       MultipartHead(50000000, "Expect: 100-continue\r\n") +
           "--Boundary42\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n",
       [](THTTPConnection& C, const std::string& Folder)
       {
         std::string FileName;
         EXPECT_EQ(nullptr, C.ReceiveUploadStream(Folder, 1000000, FileName, 0));
         EXPECT_EQ("", FileName);
       }},
  };
  for (const TCase& Case : Cases)
  {
    test::THTTPTestPeer LocalPeer;
    THTTPConnection Local(LocalPeer.Stream(), nullptr);
    LocalPeer.Send(Case.Head);
    ASSERT_EQ(hvAccepted, Local.ReceiveHead(5000)) << Case.Name;
    Case.Read(Local, Folder.Path().string());
    // The first reply on the wire has to be the final one; an interim 100 would be read here in
    // its place.
    const test::THTTPTestReply Reply = LocalPeer.ReadReply();
    EXPECT_EQ("HTTP/1.1 413 Request Entity Too Large", Reply.StatusLine)
        << Case.Name << ": no 100 Continue first";
    EXPECT_EQ("close", Reply.Fields.at("Connection")) << Case.Name;
    EXPECT_EQ(413, Local.BodyErrorStatus()) << Case.Name;
    EXPECT_FALSE(Local.SendJSON("{}", 200)) << Case.Name << ": the module's reply is dropped";
    EXPECT_EQ(0u, FilesIn(Folder)) << Case.Name;
  }
}

TEST_F(HTTPUploadTest, FailedUploadsLeaveNoFile)
{
  struct TCase
  {
    const char* Name;
    std::string Request;
    bool CloseAfter;
    // The largest upload accepted, in bytes; 0 sets no maximum.
    int64_t MaxLength;
    int32_t Status;
    int32_t StallLimit; // empty reads of 10 ms
  };
  const std::string File = UploadContent(200000);
  const std::string Open =
      "--Boundary42\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const std::string ChunkedHead = "POST /exec HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                  "Content-Type: multipart/form-data; boundary=Boundary42\r\n\r\n";
  // Whole chunks, then a size line that is no number.
  std::string Broken = Chunked(Open + File.substr(0, 100000), 1000);
  // Takes off the closing "0\r\n\r\n", five bytes, so that the bad size line comes where another
  // chunk is expected.
  Broken.resize(Broken.size() - 5);
  Broken += "zz\r\n";
  // In the two cut cases a full chunk takes 1007 bytes on the wire ("3e8", CRLF, 1000 bytes,
  // CRLF), so 150000 bytes end inside the 149th chunk, 959 bytes into its data. They differ in
  // what follows: an ended connection gives 400, while silence gives 408 after 20 waits of 10 ms,
  // about 200 ms. The oversized case is chunked and declares no length, so its 413 can come only
  // from counting what arrives.
  const TCase Cases[] = {
      {"no closing delimiter", MultipartHead(Open.size() + File.size()) + Open + File, false, 0, 400, 500},
      {"client stops sending", ChunkedHead + Chunked(Open + File, 1000).substr(0, 150000), true, 0, 400, 500},
      {"client stalls", ChunkedHead + Chunked(Open + File, 1000).substr(0, 150000), false, 0, 408, 20},
      {"larger than its maximum", ChunkedHead + Chunked(Open + File + "\r\n--Boundary42--\r\n", 1000), false,
       100000, 413, 500},
      {"broken chunk", ChunkedHead + Broken, false, 0, 400, 500},
  };
  for (const TCase& Case : Cases)
  {
    test::THTTPTestPeer LocalPeer;
    THTTPConnection Local(LocalPeer.Stream(), nullptr);
    Local.SetReceiveWait(10, Case.StallLimit);
    LocalPeer.Send(Case.Request, Case.CloseAfter);
    ASSERT_EQ(hvAccepted, Local.ReceiveHead(5000)) << Case.Name;
    std::string FileName;
    // With a memory limit of 0 the content goes to disk, so a file begun before the failure has to
    // be removed again.
    EXPECT_EQ(nullptr, Local.ReceiveUploadStream(Folder.Path().string(), Case.MaxLength, FileName, 0))
        << Case.Name;
    EXPECT_EQ(Case.Status, LocalPeer.ReadReply().Status) << Case.Name;
    EXPECT_EQ(0u, FilesIn(Folder)) << Case.Name;
  }
}

TEST_F(HTTPUploadTest, RawBodiesPlainAndChunked)
{
  const std::string Body = UploadContent(200000, 3);
  struct TCase
  {
    const char* Name;
    std::string Request;
  };
  const TCase Cases[] = {
      {"length", "POST /exec HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(Body.size()) + "\r\n\r\n" + Body},
      {"chunked",
       "POST /exec HTTP/1.1\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(Body, 777)},
  };
  for (const TCase& Case : Cases)
  {
    test::THTTPTestPeer LocalPeer;
    THTTPConnection Local(LocalPeer.Stream(), nullptr);
    LocalPeer.Send(Case.Request);
    ASSERT_EQ(hvAccepted, Local.ReceiveHead(5000)) << Case.Name;
    // Part of the body is read ahead here; ReceiveBody must then return the whole body, those
    // first bytes included and not doubled.
    ASSERT_TRUE(Local.ReceiveBodyPrefix(16384)) << Case.Name;
    EXPECT_GE(Local.LineCollector().BodyReceived(), 16384) << Case.Name;
    std::string Received;
    EXPECT_TRUE(Local.ReceiveBody(Received, 0)) << Case.Name;
    EXPECT_EQ(Body, Received) << Case.Name;
    EXPECT_TRUE(Local.RequestBodyConsumed()) << Case.Name;
    std::string Small;
    test::THTTPTestPeer OtherPeer;
    THTTPConnection Other(OtherPeer.Stream(), nullptr);
    OtherPeer.Send(Case.Request);
    ASSERT_EQ(hvAccepted, Other.ReceiveHead(5000));
    EXPECT_FALSE(Other.ReceiveBody(Small, 100000)) << Case.Name;
    EXPECT_EQ(413, OtherPeer.ReadReply().Status) << Case.Name;
    // A chunked body is found too large only once the bytes are in, so Small may pass the maximum,
    // but by no more than one receive piece.
    EXPECT_LE(Small.size(), 100000u + THTTPConnection::ReceivePiece) << Case.Name;
  }
}

} // namespace
} // namespace corvalin
