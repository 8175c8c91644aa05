// Carrying bundle.tar.gz to the backend: a presigned upload to the place the backend names,
// confirmed by the complete call, or else a direct POST. The file is streamed from disk for
// each attempt, never held in memory, and the two transfers get a time-out that grows with it.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "pipeline/upload/api.hpp"
#include "pipeline/upload/uploader.hpp"
#include "session/http.hpp"

namespace vq::pipeline::upload {

// Uploads the bundle; at most four requests (presign, presigned transfer, complete, direct), no
// retry and no sleep. A presign the backend does not offer (404, 501), or a presigned path it
// refuses, falls back to the direct upload. The presigned URL goes only over https or http to
// this machine, and its query (which carries the grant) never reaches an error text.
Result<BundleResponse> upload_bundle(Uploader& uploader, const std::filesystem::path& bundle);

// A request body streaming the file from its first byte; a file that cannot be opened is a
// Journal error.
Result<session::http::BodySource> open_bundle_body(const std::filesystem::path& bundle);

// The answer of the complete call or of the direct upload.
Result<BundleResponse> read_bundle_complete(Result<session::http::Response> sent);

}  // namespace vq::pipeline::upload
