// The context messages that failing operations add to their error, so the report says what
// the program was doing. Every component adds its contexts here, so each text is written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq::ctx {

// A URL fit for a message: user-info, query and fragment removed, as they may carry a
// credential (a presigned query, an invite token, a git token).
std::string url_for_message(std::string_view url);

// HTTP (every URL passes through url_for_message).
std::string download(std::string_view url);      // "download {}"
std::string cannot_reach(std::string_view url);  // "cannot reach {}"
std::string push_to(std::string_view url);       // "push to {}"
std::string get(std::string_view url);           // "GET {}"
inline constexpr std::string_view kHttpClient = "http client";
inline constexpr std::string_view kPackTask = "pack task";
inline constexpr std::string_view kCommitId = "commit id";
inline constexpr std::string_view kEventsResponse = "events response";

// Workspace git.
std::string cloning(std::string_view url);               // "cloning {}"
std::string prepare_clone_of(std::string_view url);      // "prepare clone of {}"
std::string fetch(std::string_view url);                 // "fetch {}"
std::string open_git_repository(std::string_view path);  // "open the Git repository in {}"
std::string convert(std::string_view path);              // "convert {}"
std::string read_commit(std::string_view id);            // "read commit {}"
std::string read_object(std::string_view id);            // "read object {}"
inline constexpr std::string_view kCommitTask = "commit task";
inline constexpr std::string_view kCheckOutWorkspace = "check out the workspace";
inline constexpr std::string_view kClonedRepositoryHasNoHead = "cloned repository has no HEAD";
inline constexpr std::string_view kReadGitIndex = "read the Git index";
inline constexpr std::string_view kWalkWorkspace = "walk the workspace";
inline constexpr std::string_view kWriteCommit = "write the commit";
inline constexpr std::string_view kMoveHead = "move HEAD";
inline constexpr std::string_view kRunGit = "run git";
inline constexpr std::string_view kRunGitInit = "run git init";

// Files and processes.
std::string read(std::string_view path);       // "read {}"
std::string create(std::string_view path);     // "create {}"
std::string write(std::string_view path);      // "write {}"
std::string open(std::string_view path);       // "open {}"
std::string copy(std::string_view path);       // "copy {}"
std::string move_into(std::string_view path);  // "move into {}"
std::string not_empty(std::string_view path);  // "{} is not empty"
std::string journal_line(std::uint64_t line);  // "journal line {}"
inline constexpr std::string_view kStartRecorderDaemon = "start the recorder daemon";
inline constexpr std::string_view kReadingArchive = "reading archive";
inline constexpr std::string_view kUnpackingArchive = "unpacking archive";

// The session's pipe and recorder.
std::string listen_on(std::string_view endpoint);  // "listen on {}"
std::string recorder_not_running(
    std::string_view session_id);  // "the recorder for {} is not running"

}  // namespace vq::ctx
