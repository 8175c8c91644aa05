#include "cli/main.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/version.hpp"

namespace vq::cli {

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view first = argv[1];
    if (first == "--version" || first == "-V") {
      std::string line = "vantorque " + std::string(kVersion) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      return 0;
    }
  }
  std::fputs("vantorque: no command given; run `vantorque --version`\n", stderr);
  return 2;
}

}  // namespace vq::cli
