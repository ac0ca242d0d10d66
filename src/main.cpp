// corvalind: the appliance daemon. Until the application server exists this
// entry point only reports what it is.
#include <cstdio>

int main(int argc, char** argv)
{
  (void)argc;
  (void)argv;
  std::puts("corvalind: the application server is not built yet");
  return 0;
}
