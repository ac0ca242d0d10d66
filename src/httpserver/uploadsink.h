// Where an uploaded file's content goes while it arrives: memory while it
// stays below the caller's limit, then a new file of the upload directory.
// The file is created exclusively (never an existing file or a link) with
// mode 0600 under a name no other upload of the same second can take, and
// removed again unless the upload completes.
#pragma once

#include "foundation/streams.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TUploadSink
{
public:
  // The prefix of every upload file's name.
  static constexpr const char* FilePrefix = "Helmboard_Uploaded_File_";

  TUploadSink(std::string Directory, int64_t MemoryLimit);
  ~TUploadSink();
  TUploadSink(const TUploadSink&) = delete;
  TUploadSink& operator=(const TUploadSink&) = delete;

  // False when the file could not be created or written.
  bool Write(const char* Data, size_t Length);
  int64_t Size() const { return FSize; }
  // The content, positioned at 0; FileName names the file (empty for
  // memory). The sink keeps nothing afterwards.
  std::unique_ptr<TStream> Finish(std::string& FileName);

private:
  bool SpillToFile();

  std::string FDirectory;
  int64_t FMemoryLimit;
  int64_t FSize = 0;
  std::unique_ptr<TMemoryStream> FMemory;
  std::unique_ptr<TFileStream> FFile;
  std::string FFileName;
};

// Creates a new upload file in Directory: name (with the directory) and
// descriptor, or an invalid descriptor when none could be made.
TUniqueDescriptor CreateUploadFile(const std::string& Directory, std::string& FileName);

} // namespace corvalin
