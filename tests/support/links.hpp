// A stand-in for platform::link_info that shows the given folders as links or junctions, as
// Windows shows a junction; Wine and the C++ library of mingw show none, so the walks that must
// not enter one are tested on this seam. Every other path is asked of the system.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file_info.hpp"

namespace vq::testkit {

struct FakeJunctions {
  std::vector<std::filesystem::path> junctions;
  // Every path the walk asked about, in order.
  std::shared_ptr<std::vector<std::filesystem::path>> asked =
      std::make_shared<std::vector<std::filesystem::path>>();

  platform::LinkInfo links() const {
    return [junctions = junctions, asked = asked](const std::filesystem::path& path) {
      asked->push_back(path);
      if (std::find(junctions.begin(), junctions.end(), path) != junctions.end()) {
        platform::FileInfo info;
        info.kind = platform::FileKind::kSymlink;
        return Result<platform::FileInfo>(info);
      }
      return platform::link_info(path);
    };
  }
  bool was_asked(const std::filesystem::path& path) const {
    return std::find(asked->begin(), asked->end(), path) != asked->end();
  }
};

}  // namespace vq::testkit
