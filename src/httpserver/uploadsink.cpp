/*
 * Collects an upload that arrives in pieces: Write appends to memory until the total would reach
 * the limit, then SpillToFile copies what is held into a new file and later pieces go there.
 * Whichever of FMemory and FFile is set tells Write and Finish where the content is. Finish
 * rewinds the content and hands it over, leaving both empty, so it must be the last call on a
 * sink.
 */
#include "httpserver/uploadsink.h"

#include "foundation/datetimetext.h"
#include "foundation/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvalin
{

namespace
{

std::atomic<uint32_t> GUploadSerial{0};

bool WriteAll(TStream& Stream, const void* Data, size_t Length)
{
  try
  {
    Stream.WriteBuffer(Data, static_cast<int64_t>(Length));
    return true;
  }
  catch (const EStreamError& Error)
  {
    LogFmt(lsError, "[HTTP] Upload stream: ", Error.what());
    return false;
  }
}

} // namespace

TUniqueDescriptor CreateUploadFile(const std::string& Directory, std::string& FileName)
{
  std::string Folder = Directory;
  if (!Folder.empty() && Folder.back() != '/')
    Folder.push_back('/');
  for (int Attempt = 0; Attempt < 16; ++Attempt)
  {
    // The second's stamp, then this process and a serial number: two
    // uploads of one second never meet, O_EXCL catches anything else.
    FileName = Folder + TUploadSink::FilePrefix + NowFileStampStr() + "_" + std::to_string(::getpid()) + "_" +
               std::to_string(GUploadSerial.fetch_add(1, std::memory_order_relaxed));
    TUniqueDescriptor File(
        ::open(FileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (File.Valid())
      return File;
    // Only a taken name is worth another try, with the next serial number; other errors end the
    // loop at once.
    if (errno != EEXIST)
      break;
  }
  LogFmt(lsError, "[HTTP] Could not create the upload file ", FileName, ": ", std::strerror(errno));
  FileName.clear();
  return TUniqueDescriptor();
}

TUploadSink::TUploadSink(std::string Directory, int64_t MemoryLimit)
    : FDirectory(std::move(Directory)), FMemoryLimit(MemoryLimit), FMemory(std::make_unique<TMemoryStream>())
{
}

TUploadSink::~TUploadSink()
{
  // FFile is still set only when Finish has not handed the file over.
  if (FFile)
    ::unlink(FFileName.c_str());
}

bool TUploadSink::SpillToFile()
{
  std::string FileName;
  TUniqueDescriptor Descriptor = CreateUploadFile(FDirectory, FileName);
  if (!Descriptor.Valid())
    return false;
  // The stream and its name are stored before the copy, so a failed write still leaves the
  // destructor a file to remove.
  FFile = std::make_unique<TFileStream>(std::move(Descriptor));
  FFileName = FileName;
  const std::vector<uint8_t>& Held = FMemory->Data();
  const bool Written = WriteAll(*FFile, Held.data(), Held.size());
  FMemory.reset();
  return Written;
}

bool TUploadSink::Write(const char* Data, size_t Length)
{
  // With a limit of 10 and 6 bytes held, 4 more make 10 and spill first: memory never holds more
  // than 9.
  if (FMemory && FSize + static_cast<int64_t>(Length) >= FMemoryLimit && !SpillToFile())
    return false;
  FSize += static_cast<int64_t>(Length);
  if (FMemory)
    return WriteAll(*FMemory, Data, Length);
  return WriteAll(*FFile, Data, Length);
}

std::unique_ptr<TStream> TUploadSink::Finish(std::string& FileName)
{
  FileName.clear();
  // Write has spilled by now if the limit was reached, so this matters for a limit of zero or less
  // with nothing written.
  if (FMemory && FSize >= FMemoryLimit && !SpillToFile())
    return nullptr;
  std::unique_ptr<TStream> Result;
  try
  {
    if (FFile)
    {
      // Seek comes before the ownership moves: if it throws, the destructor still removes the
      // file.
      FFile->Seek(0, soBeginning);
      FileName = std::move(FFileName);
      FFileName.clear();
      Result = std::move(FFile);
    }
    else
    {
      FMemory->Seek(0, soBeginning);
      Result = std::move(FMemory);
    }
  }
  catch (const EStreamError& Error)
  {
    LogFmt(lsError, "[HTTP] Upload stream: ", Error.what());
    return nullptr;
  }
  return Result;
}

} // namespace corvalin
