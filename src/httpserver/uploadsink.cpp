#include "httpserver/uploadsink.h"

#include "foundation/datetimetext.h"
#include "foundation/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvalin
{

namespace
{

std::atomic<uint32_t> GUploadSerial{0};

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
  if (FFile)
    ::unlink(FFile->FileName().c_str());
}

bool TUploadSink::SpillToFile()
{
  std::string FileName;
  TUniqueDescriptor Descriptor = CreateUploadFile(FDirectory, FileName);
  if (!Descriptor.Valid())
    return false;
  FFile = std::make_unique<TFileStream>(std::move(Descriptor), FileName);
  const std::string& Held = FMemory->Data();
  const bool Written = FFile->Write(Held.data(), static_cast<int64_t>(Held.size()));
  FMemory.reset();
  return Written;
}

bool TUploadSink::Write(const char* Data, size_t Length)
{
  if (FMemory && FSize + static_cast<int64_t>(Length) >= FMemoryLimit && !SpillToFile())
    return false;
  FSize += static_cast<int64_t>(Length);
  if (FMemory)
    return FMemory->Write(Data, static_cast<int64_t>(Length));
  return FFile->Write(Data, static_cast<int64_t>(Length));
}

std::unique_ptr<TDataStream> TUploadSink::Finish(std::string& FileName)
{
  FileName.clear();
  if (FMemory && FSize >= FMemoryLimit && !SpillToFile())
    return nullptr;
  std::unique_ptr<TDataStream> Result;
  if (FFile)
  {
    FileName = FFile->FileName();
    Result = std::move(FFile);
  }
  else
  {
    Result = std::move(FMemory);
  }
  Result->Seek(0);
  return Result;
}

} // namespace corvalin
