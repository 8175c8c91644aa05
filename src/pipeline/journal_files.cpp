#include "pipeline/journal_files.hpp"

#include <cerrno>

namespace vq::pipeline {

Result<void> write_all(JournalFiles& files, platform::File& file, const char* data,
                       std::size_t size) {
  while (size > 0) {
    VQ_ASSIGN(std::size_t n, files.write(file, data, size));
    if (n == 0) return platform::io_error(EIO);  // no progress would loop for ever
    data += n;
    size -= n;
  }
  return ok();
}

Result<std::string> read_rest(JournalFiles& files, platform::File& file) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + chunk);
    VQ_ASSIGN(std::size_t n, files.read(file, out.data() + old, chunk));
    out.resize(old + n);
    if (n == 0) return out;
    if (chunk < (std::size_t{1} << 20)) chunk *= 2;
  }
}

}  // namespace vq::pipeline
