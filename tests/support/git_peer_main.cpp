// The git test server for a test binary that cannot run git http-backend itself (a Windows one
// under Wine): serves GitServers on loopback (git_peer_handler), prints its address on the first
// line of its output and serves until its input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/git_server.hpp"
#include "support/http_server.hpp"

int main() {
  // Its own servers run git here, in this process.
  ::unsetenv("VQ_GIT_PEER");
  vq::testkit::HttpServer server(vq::testkit::git_peer_handler());
  std::cout << server.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
