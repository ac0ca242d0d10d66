// corvalin-unpackupdate PACKAGE FOLDER [--keys PEM] [--allow-unsigned] [--firmware VERSION]
// Reads an offline update package with the daemon's own reader into FOLDER and
// prints the result byte (0 all written ... 5 not signed), which is also the
// exit status. A test helper for the sandbox, never part of the daemon.
#include "foundation/streams.h"
#include "monitoring/updatepackage.h"
#include "monitoring/updatepackagesignature.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
  using namespace corvalin;
  if (argc < 3)
  {
    std::cerr
        << "usage: corvalin-unpackupdate PACKAGE FOLDER [--keys PEM] [--allow-unsigned] [--firmware V]\n";
    return 100;
  }
  TUpdatePackageOptions Options;
  Options.FirmwareVersion = "40301";
  TUpdateSigningKeys Keys;
  for (int I = 3; I < argc; ++I)
  {
    if (std::strcmp(argv[I], "--allow-unsigned") == 0)
      Options.AllowUnsigned = true;
    else if (std::strcmp(argv[I], "--keys") == 0 && I + 1 < argc)
    {
      std::string Error;
      Keys = TUpdateSigningKeys::LoadFile(argv[++I], &Error);
      if (!Error.empty())
        std::cerr << "corvalin-unpackupdate: " << Error << "\n";
    }
    else if (std::strcmp(argv[I], "--firmware") == 0 && I + 1 < argc)
      Options.FirmwareVersion = argv[++I];
    else
    {
      std::cerr << "corvalin-unpackupdate: unknown argument " << argv[I] << "\n";
      return 100;
    }
  }
  Options.TrustedKeys = &Keys;
  try
  {
    TFileStream Package = TFileStream::OpenRead(argv[1]);
    const int Result = ReadUpdatePackage(Package, argv[2], nullptr, Options);
    std::cout << Result << "\n";
    return Result;
  }
  catch (const std::exception& E)
  {
    std::cerr << "corvalin-unpackupdate: " << E.what() << "\n";
    return 100;
  }
}
