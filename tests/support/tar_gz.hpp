// Hand-made tar.gz bytes for tests that need archives the program's own writer never makes
// (odd entry names, missing entries, lying headers).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vq::testkit {

// One ustar entry: header, data, padding to 512 bytes. A regular file unless `type` says
// otherwise ('1' hard link, '2' symbolic link, '3' character device, '4' block device, '5'
// directory, '6' FIFO), with `link` as the link's target, and of `mode`.
inline std::string tar_entry(const std::string& name, const std::string& data, char type = '0',
                             const std::string& link = "", unsigned mode = 0600) {
  std::string header(512, '\0');
  name.copy(header.data(), std::min<std::size_t>(name.size(), 100));
  link.copy(header.data() + 157, std::min<std::size_t>(link.size(), 100));
  std::snprintf(header.data() + 100, 8, "%07o", mode);
  std::snprintf(header.data() + 108, 8, "%07o", 0);
  std::snprintf(header.data() + 116, 8, "%07o", 0);
  std::snprintf(header.data() + 124, 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(header.data() + 136, 12, "%011o", 0);
  header[156] = type;
  std::memcpy(header.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  std::string out = header + data;
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// The gzip stream of `data`.
inline std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip-compressed tar of entries made with tar_entry, in order, with its end blocks.
inline std::string tar_gz_of(const std::vector<std::string>& entries) {
  std::string tar;
  for (const auto& entry : entries) tar += entry;
  tar.append(1024, '\0');
  return gzip(tar);
}

// A gzip-compressed tar of the entries (name, content), in order, with its end blocks.
inline std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string tar;
  for (const auto& [name, data] : entries) tar += tar_entry(name, data);
  tar.append(1024, '\0');
  return gzip(tar);
}

}  // namespace vq::testkit
