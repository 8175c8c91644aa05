// A newer release of the program as the update sees it: it answers --version with the version
// it was built to claim, and does nothing else. It is also the least a Windows program costs to
// start, the floor under a hook's own time.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("vantorque " VQ_STAND_IN_VERSION "\n", stdout);
  }
  return 0;
}
