#include "cli/update/install.hpp"

#include <system_error>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/ui.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/lib.hpp"

namespace vq::cli::update {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownOutputChars = 300;

std::string first_word(std::string_view text) {
  std::size_t pos = 0, start = std::string_view::npos;
  char32_t c = 0;
  while (true) {
    const std::size_t at = pos;
    if (!utf8::next(text, pos, c)) break;
    const bool space = utf8::is_whitespace(c);
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      return std::string(text.substr(start, at - start));
    }
  }
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

// Replaces an existing `to` (on Windows too, where renaming the running executable is allowed
// but deleting it is not).
Result<void> rename_path(const fs::path& from, const fs::path& to) {
  return platform::real_file_ops().rename(from, to);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string string_literal(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

}  // namespace

bool digest_matches(std::string_view checksum_file, std::string_view sha256_hex) {
  const std::string digest = utf8::ascii_lower(first_word(utf8::lossy(checksum_file)));
  return digest.size() == 64 && digest == sha256_hex;
}

Result<void> install_release(const fs::path& archive_file, const ReleaseAsset& asset,
                             const fs::path& staging, std::string_view version, const fs::path& exe,
                             const InstallOptions& options) {
  // Unpacked by the system's tar, which keeps every entry inside the staging folder (leading
  // "/" and ".." refused, links to elsewhere made last). Owners and modes of the archive are
  // not taken over, also when the update runs as root, so an archive cannot hand out a
  // set-user-id program or files owned by someone else.
  platform::RunCommand tar;
  tar.program = "tar";
  tar.args = {"--no-same-owner",  "--no-same-permissions", "-xf", path_bytes(archive_file), "-C",
              path_bytes(staging)};
  auto unpacked = platform::run(tar);
  if (!unpacked.ok())
    return std::move(unpacked).error().context("run tar to unpack the " + asset.extension);
  if (!unpacked->success())
    return Error("unpack: " + std::string(utf8::trim(utf8::lossy(unpacked->err))));

  // Only a regular file at the top level counts: a link could point anywhere on the machine.
  const fs::path fresh = staging / path_from_text(asset.executable);
  const std::string no_exe = "the archive has no " + asset.executable;
  auto found = platform::link_info(fresh);
  if (!found.ok()) return std::move(found).error().context(no_exe);
  if (found->kind != platform::FileKind::kRegular)
    return Error(path_lossy(fresh) + " is not a regular file").context(no_exe);

  platform::RunCommand test_run;
  test_run.program = path_bytes(fresh);
  test_run.args = {"--version"};
  test_run.timeout = options.test_run_timeout;
  test_run.max_output = 64 << 10;
  auto ran = platform::run(test_run);
  if (!ran.ok()) return std::move(ran).error().context("run the downloaded binary");
  const std::string printed(utf8::trim(utf8::lossy(ran->out)));
  if (ran->timed_out || !ran->success() || printed != "vantorque " + std::string(version)) {
    // The error is one line: a chatty binary is shown by its beginning.
    std::string shown = string_literal(utf8::first_scalars(printed, kShownOutputChars));
    if (utf8::count_scalars(printed) > kShownOutputChars) {
      shown += ", cut after " + std::to_string(kShownOutputChars) + " characters";
    }
    return Error("the downloaded binary does not run on this machine (printed " + shown + ")");
  }

  const fs::path dir = exe.parent_path();
  const fs::path old_copy = dir / path_from_text(old_copy_name());
  remove_quietly(old_copy);
  VQ_TRY(rename_path(exe, old_copy).context("move " + path_lossy(exe) + " aside"));
  if (auto placed = rename_path(fresh, exe); !placed.ok()) {
    (void)rename_path(old_copy, exe);
    return std::move(placed).context("replace " + path_lossy(exe));
  }
  remove_quietly(old_copy);
  return ok();
}

Result<void> download_release(const fs::path& exe, std::string_view base, std::string_view version,
                              const ReleaseAsset& asset, const InstallOptions& options) {
  // A bare name ("vantorque" when the system could not say where the program runs from) has
  // no folder: nothing is staged or swapped in the working directory.
  const fs::path dir = exe.parent_path();
  if (dir.empty()) return Error(path_lossy(exe) + " has no directory");
  const std::string url = archive_url(base, version, asset);

  platform::Terminal& terminal = *options.terminal;
  const Ui ui = Ui::detect(terminal);
  ui::write_text(platform::Stream::Out,
                 "  " + ui::glyph(ui, ui::GlyphKind::Arrow) + " " +
                     ui::paint(ui::styles::dim, "Downloading " + ctx::url_for_message(url)) + "\n",
                 terminal);

  const fs::path staging = dir / path_from_text(".vantorque-update-" + session::lib::random_hex(6));
  if (auto made = platform::create_private_dir(staging); !made.ok()) {
    return std::move(made).context("create " + path_lossy(staging) + " (is " + path_lossy(dir) +
                                   " writable? otherwise reinstall with the installer)");
  }
  Result<void> installed = [&]() -> Result<void> {
    // The archive streams to its file and its digest is taken on the way.
    const fs::path archive_file = staging / path_from_text("archive." + asset.extension);
    VQ_ASSIGN(platform::File out, platform::create_owner_only(archive_file));
    crypto::Sha256 digest;
    {
      DownloadBar bar(ui.unicode, std::nullopt, terminal);
      FetchOptions archive_options = options.fetch;
      archive_options.max_bytes = kMaxArchiveBytes;
      VQ_TRY(fetch_into(url, &bar, archive_options, [&](std::string_view piece) -> Result<void> {
        digest.update(piece);
        return platform::write_all(platform::real_file_ops(), out, piece)
            .context(ctx::write(path_lossy(archive_file)));
      }));
    }
    if (auto closed = platform::real_file_ops().close(out); !closed.ok()) {
      return std::move(closed).error().context(ctx::write(path_lossy(archive_file)));
    }
    FetchOptions text_options = options.fetch;
    text_options.max_bytes = kMaxTextBytes;
    VQ_ASSIGN(const std::string checksum, fetch(url + ".sha256", nullptr, text_options));
    if (!digest_matches(checksum, digest.finish_hex()))
      return Error("checksum mismatch for " + ctx::url_for_message(url) + "; nothing was changed");
    return install_release(archive_file, asset, staging, version, exe, options);
  }();
  (void)platform::remove_tree(staging);
  return installed;
}

}  // namespace vq::cli::update
