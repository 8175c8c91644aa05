#include "cli/update/install_method.hpp"

#include <string>
#include <system_error>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_info.hpp"

namespace vq::cli::update {
namespace {

std::string folded(const std::filesystem::path& path) {
  std::string text = path_lossy(path);
  for (char& ch : text) {
    if (ch == '\\') ch = '/';
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

}  // namespace

InstallMethod detect_install_method(const std::filesystem::path& exe,
                                    const session::DataHome& home) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(home.root, ec);
  root = ec ? home.root : platform::ordinary_path(root);
  std::string bin = folded(root);
  while (bin.size() > 1 && bin.back() == '/') bin.pop_back();
  bin += "/bin";
  const std::string text = folded(exe);
  if (text.size() > bin.size() && text.starts_with(bin) && text[bin.size()] == '/')
    return InstallMethod::Npm;
  if (text.find("/microsoft/winget/packages/") != std::string::npos ||
      text.find("/microsoft/winget/links/") != std::string::npos)
    return InstallMethod::Winget;
  return InstallMethod::Standalone;
}

}  // namespace vq::cli::update
