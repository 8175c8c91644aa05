// A release archive made in memory: a zip (its members stored, as the Windows release is) or a
// tar.gz, holding the members given.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vq::testkit {

// One file of an archive: its name inside and its bytes.
struct ArchiveMember {
  std::string name;
  std::string bytes;
};

enum class ArchiveForm { kZip, kTarGz };

inline std::string release_archive(const std::vector<ArchiveMember>& members, ArchiveForm form) {
  struct Closer {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, Closer> out(archive_write_new());
  if (form == ArchiveForm::kZip) {
    archive_write_set_format_zip(out.get());
    // Stored: a test's executable is large and gains nothing from deflating.
    archive_write_set_options(out.get(), "zip:compression=store");
  } else {
    archive_write_set_format_pax_restricted(out.get());
    archive_write_add_filter_gzip(out.get());
  }
  // Room for every member and its headers: the memory writer does not grow its buffer.
  std::size_t room = 1 << 20;
  for (const ArchiveMember& m : members) room += m.bytes.size() + (64 << 10);
  std::string bytes(room, '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(out.get(), bytes.data(), bytes.size(), &used), ARCHIVE_OK);
  for (const ArchiveMember& m : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(m.bytes.size()));
    EXPECT_EQ(archive_write_header(out.get(), entry), ARCHIVE_OK)
        << archive_error_string(out.get());
    EXPECT_EQ(archive_write_data(out.get(), m.bytes.data(), m.bytes.size()),
              static_cast<la_ssize_t>(m.bytes.size()));
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(out.get()), ARCHIVE_OK) << archive_error_string(out.get());
  bytes.resize(used);
  return bytes;
}

}  // namespace vq::testkit
