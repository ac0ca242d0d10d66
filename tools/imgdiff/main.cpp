// corvalin-imgdiff BASE NEW DIFF: writes the IMGDIFF file that rebuilds NEW
// from BASE. A test and benchmark helper, never part of the daemon.
#include "imgdiff/imgdiffencoder.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace
{

bool ReadFile(const char* Path, std::string& Out)
{
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    return false;
  std::ostringstream Text;
  Text << In.rdbuf();
  Out = Text.str();
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 4)
  {
    std::cerr << "usage: corvalin-imgdiff BASE NEW DIFF\n";
    return 2;
  }
  std::string Base, New;
  if (!ReadFile(argv[1], Base) || !ReadFile(argv[2], New))
  {
    std::cerr << "corvalin-imgdiff: cannot read " << (Base.empty() ? argv[1] : argv[2]) << "\n";
    return 1;
  }
  const std::string Diff = corvalin::imgdiff::EncodeImageDiff(Base, New);
  std::ofstream Out(argv[3], std::ios::binary | std::ios::trunc);
  if (!(Out << Diff) || !Out.flush())
  {
    std::cerr << "corvalin-imgdiff: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
