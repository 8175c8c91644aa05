// What the end-to-end tests share: the built executable and reading the files it leaves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vq::e2e {

// The `vantorque` the build made: in VQ_TEST_BINARY_DIR, or beside the running test binary
// when a test is run by hand.
inline std::filesystem::path vantorque_binary() {
  if (const char* dir = std::getenv("VQ_TEST_BINARY_DIR")) {
    return std::filesystem::path(dir) / "vantorque";
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantorque";
}

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vq::e2e
