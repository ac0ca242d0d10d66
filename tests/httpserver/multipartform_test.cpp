/*
 * Checks how a multipart form upload is taken apart: the boundary from the content type, the bare
 * name of an uploaded file, and the form body itself. The reader is given the body from its start
 * again and again as it grows, collects the fields ahead of the file and stops where the file
 * content begins. It reports that offset and leaves the content to the caller. Broken forms must
 * end in the error state and not wait for more.
 */
#include "httpserver/httpparameters.h"
#include "httpserver/multipartform.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(MultipartFormTest, BoundaryOfTheContentType)
{
  struct TCase
  {
    std::string ContentType;
    bool Valid;
    const char* Boundary;
  };
  // A null boundary means that only the verdict is compared. 70 characters are the longest
  // accepted; a quoted value may hold a blank, and the parameter name may be in any case.
  const TCase Cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk", true,
       "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; BOUNDARY=\"a b:c\"; charset=utf-8", true, "a b:c"},
      {"multipart/form-data; boundary=xyz; charset=utf-8", true, "xyz"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), true, nullptr},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), false, nullptr},
      {"multipart/form-data; boundary=", false, nullptr},
      {"multipart/form-data; boundary=\"unterminated", false, nullptr},
      {"multipart/form-data; boundary=a<b", false, nullptr},
      {"multipart/form-data", false, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    std::string Boundary;
    EXPECT_EQ(Case.Valid, MultipartBoundary(Case.ContentType, Boundary)) << Case.ContentType;
    if (Case.Valid && Case.Boundary != nullptr)
    {
      EXPECT_EQ(Case.Boundary, Boundary);
    }
  }
}

TEST(MultipartFormTest, UploadedFileNamesKeepTheirLastComponent)
{
  struct TCase
  {
    std::string Name;
    bool Valid;
    const char* BaseName;
  };
  // Both slash kinds separate components, whatever the platform. The name with a NUL is built with
  // its length of 6, since a plain literal would end after the "a" and be valid.
  const TCase Cases[] = {
      {"report.pdf", true, "report.pdf"},
      {"C:\\Users\\me\\config.bin", true, "config.bin"},
      {"../../etc/passwd", true, "passwd"},
      {"/abs/path/a.txt", true, "a.txt"},
      {"..", false, nullptr},
      {"../", false, nullptr},
      {"dir/.", false, nullptr},
      {"", false, nullptr},
      {std::string("a\0.txt", 6), false, nullptr},
      {"a\r\nb", false, nullptr},
  };
  for (const TCase& Case : Cases)
  {
    std::string BaseName;
    EXPECT_EQ(Case.Valid, UploadFileBaseName(Case.Name, BaseName)) << Case.Name;
    if (Case.Valid)
    {
      EXPECT_EQ(Case.BaseName, BaseName);
    }
  }
}

// The text before the first delimiter is skipped. The note holds a CRLF with no delimiter behind
// it, so that CRLF belongs to the value, while the one right before a delimiter does not.
const std::string FormBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"module\"\r\n"
    "\r\n"
    "firmware\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    " two\r\nlines \r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"C:\\tmp\\fw %221%22.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "FILE\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"after\"\r\n\r\nx\r\n--XyZ--\r\n";

TEST(MultipartFormTest, FieldsUpToTheFilePartInAnyPieces)
{
  const size_t FileStart = FormBody.find("FILE");
  // Tries the pieces from 1 to 40 bytes one by one, where delimiters and heads are cut at many
  // places, then goes on in steps of 37.
  for (size_t Piece = 1; Piece <= FormBody.size(); Piece += Piece < 40 ? 1 : 37)
  {
    TMultipartFormReader Reader("XyZ");
    THTTPParameterList Fields;
    TMultipartFormReader::TState State = TMultipartFormReader::msPreamble;
    // Each round passes everything received so far, not only the new piece, so earlier bytes must
    // be kept until the reader is done with them.
    for (size_t Have = Piece; State != TMultipartFormReader::msFile && State != TMultipartFormReader::msError;
         Have += Piece)
    {
      // Tells the reader that no more will come, so an unfinished form can't be left pending.
      const bool Complete = Have >= FormBody.size();
      State = Reader.Parse(std::string_view(FormBody).substr(0, std::min(Have, FormBody.size())), Complete,
                           Fields);
      // Without this the loop would run forever if the reader reached neither the file nor an
      // error.
      if (Complete)
        break;
    }
    ASSERT_EQ(TMultipartFormReader::msFile, State) << Piece;
    // Two, although the same bytes were passed many times: a field already read must not be added
    // again.
    ASSERT_EQ(2, Fields.Count()) << Piece;
    EXPECT_EQ("firmware", Fields.Value("module"));
    EXPECT_EQ(" two\r\nlines ", Fields.Value("note")) << "values are taken exactly";
    EXPECT_FALSE(Fields.Has("after")) << "fields after the file are not parsed";
    // The offset counts from the start of the body, not of the last piece.
    EXPECT_EQ(FileStart, Reader.FileOffset());
    // The directory is cut off, but percent sequences are left as sent.
    EXPECT_EQ("fw %221%22.bin", Reader.FileName());
    EXPECT_EQ("upload", Reader.FileFieldName());
    EXPECT_EQ("application/octet-stream", Reader.FileContentType());
  }
}

TEST(MultipartFormTest, FormsWithoutFileAndBrokenForms)
{
  struct TCase
  {
    const char* Name;
    std::string Body;
    TMultipartFormReader::TState State;
    int32_t Fields;
  };
  const std::string Part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  // The whole body is passed at once and marked complete, so whatever is still open is an error.
  // In "no closing delimiter" the value 1 is never ended by a further delimiter and is therefore
  // not counted as a field. An empty file name, as a form sends it when no file was chosen, makes
  // a plain field. The length 73 covers the bytes behind the NUL, where a plain literal would be
  // cut off.
  const TCase Cases[] = {
      {"fields only", Part + "--b--\r\n", TMultipartFormReader::msDone, 1},
      {"empty form", "--b--\r\n", TMultipartFormReader::msDone, 0},
      {"empty file name is a field",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\nContent-Type: "
       "x/y\r\n\r\n\r\n--b--",
       TMultipartFormReader::msDone, 1},
      {"no closing delimiter", Part, TMultipartFormReader::msError, 0},
      {"value never ends", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
       TMultipartFormReader::msError, 0},
      {"no delimiter at all", "just text", TMultipartFormReader::msError, 0},
      {"garbage after the delimiter", "--bX\r\n", TMultipartFormReader::msError, 0},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--b--",
       TMultipartFormReader::msError, 0},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\n1\r\n--b--", TMultipartFormReader::msError,
       0},
      {"file name with NUL",
       std::string("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\0b\"\r\n\r\nx\r\n--b--",
                   73),
       TMultipartFormReader::msError, 0},
      {"file name that is only a directory",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../\"\r\n\r\nx\r\n--b--",
       TMultipartFormReader::msError, 0},
      {"part head too long",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(9000, 'p') +
           "\r\n\r\n1\r\n--b--",
       TMultipartFormReader::msError, 0},
  };
  for (const TCase& Case : Cases)
  {
    TMultipartFormReader Reader("b");
    THTTPParameterList Fields;
    EXPECT_EQ(Case.State, Reader.Parse(Case.Body, true, Fields)) << Case.Name;
    EXPECT_EQ(Case.Fields, Fields.Count()) << Case.Name;
  }
}

} // namespace
} // namespace corvalin
