// Change notices on Windows: one ReadDirectoryChangesW per watched directory, a recursive watch
// covering its whole tree with one handle, all completing on one I/O completion port that the
// watcher's thread waits on. The directories a recursive watch covers are kept in a table, so
// that `watching` answers as on other systems and a removed subtree can be left out.
//
// When the system's buffer of notices overflows, a read completes with nothing in it: the
// trees are walked again (forgetting directories that went, taking in those that came) and the
// handler is told that anything may have changed.
#include "platform/watcher.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/watch_paths.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kChangeBufferSize = 64 * 1024;
constexpr ULONG_PTR kStopKey = 0;

bool is_real_dir(const fs::path& path) {
  const DWORD a = ::GetFileAttributesW(win32::long_form(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

struct Watcher::Impl {
  struct Watch {
    fs::path dir;
    bool recursive = false;
    win32::Handle handle;
    OVERLAPPED overlapped{};
    alignas(DWORD) unsigned char buffer[kChangeBufferSize];
    bool closing = false;     // removed: its cancelled read is still to complete
    std::set<fs::path> dirs;  // a recursive watch: the directories below `dir` it covers
  };

  Handler handler;
  win32::Handle port;
  mutable std::mutex mu;
  std::map<fs::path, std::unique_ptr<Watch>> watches;  // by the watched directory
  std::map<Watch*, std::unique_ptr<Watch>> closing;    // removed, read still pending
  std::thread thread;

  // Starts the next read of a watch; false when the directory can no longer be read.
  bool arm_locked(Watch& w) {
    w.overlapped = OVERLAPPED{};
    return ::ReadDirectoryChangesW(w.handle.get(), w.buffer, kChangeBufferSize,
                                   w.recursive ? TRUE : FALSE, kFilter, nullptr, &w.overlapped,
                                   nullptr) != 0;
  }

  // Records every real directory below `dir` in the watch; with `found`, every entry of the
  // subtree is collected as created, so what a new directory already holds is reported.
  void walk_locked(Watch& w, const fs::path& dir, std::vector<WatchEvent>* found) {
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
      fs::path current = std::move(stack.back());
      stack.pop_back();
      // A folder that cannot be read is passed over, as one that went meanwhile.
      auto entries = real_file_ops().list_directory(current);
      if (!entries) continue;
      for (const DirEntry& entry : *entries) {
        const fs::path child = current / entry.name;
        const bool dir_entry = entry.kind == FileKind::kDirectory;
        if (found != nullptr) found->push_back(WatchEvent{WatchKind::kCreated, {child}, dir_entry});
        if (!dir_entry) continue;
        if (w.dirs.insert(child).second || found == nullptr) stack.push_back(child);
      }
    }
  }

  void drop_below_locked(Watch& w, const fs::path& dir) {
    for (auto it = w.dirs.lower_bound(dir); it != w.dirs.end() && within(*it, dir);) {
      it = w.dirs.erase(it);
    }
  }

  // Ends a watch; its memory stays until the cancelled read has completed.
  void close_locked(std::map<fs::path, std::unique_ptr<Watch>>::iterator it) {
    std::unique_ptr<Watch> w = std::move(it->second);
    watches.erase(it);
    w->closing = true;
    ::CancelIoEx(w->handle.get(), &w->overlapped);
    Watch* raw = w.get();
    closing.emplace(raw, std::move(w));
  }

  Result<void> add(const fs::path& dir, bool recursive) {
    std::lock_guard lock(mu);
    // A directory that a recursive watch covers already is watched as deeply as can be.
    for (const auto& [top, w] : watches) {
      if (w->recursive && top != dir && w->dirs.count(dir) != 0) return ok();
    }
    auto existing = watches.find(dir);
    if (existing != watches.end()) {
      if (!recursive || existing->second->recursive) return ok();
      // Becoming recursive needs a read of the whole tree: the watch is made again.
      close_locked(existing);
    }
    HANDLE h =
        ::CreateFileW(win32::long_form(dir).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win32::last_error().context("watch " + dir.string());
    auto w = std::make_unique<Watch>();
    w->dir = dir;
    w->recursive = recursive;
    w->handle = win32::Handle(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return io_error(ENOTDIR).context("watch " + dir.string());
    }
    if (::CreateIoCompletionPort(h, port.get(), reinterpret_cast<ULONG_PTR>(w.get()), 0) ==
        nullptr) {
      return win32::last_error().context("watch " + dir.string());
    }
    if (!arm_locked(*w)) return win32::last_error().context("watch " + dir.string());
    // Walked after the read is under way: Wine watches the directories below a recursive watch
    // only once they have been listed since.
    if (recursive) walk_locked(*w, dir, nullptr);
    for (auto e = excluded.lower_bound(dir); e != excluded.end() && within(*e, dir);) {
      e = excluded.erase(e);
    }
    watches.emplace(dir, std::move(w));
    return ok();
  }

  void remove(const fs::path& dir) {
    std::lock_guard lock(mu);
    for (auto it = watches.lower_bound(dir); it != watches.end() && within(it->first, dir);) {
      auto next = std::next(it);
      close_locked(it);
      it = next;
    }
    // A directory inside a recursive tree above it is left out of that tree.
    for (auto& [top, w] : watches) {
      if (w->recursive && within(dir, top)) drop_below_locked(*w, dir);
    }
    excluded.insert(dir);
  }

  bool watching(const fs::path& dir) const {
    std::lock_guard lock(mu);
    if (watches.count(dir) != 0) return true;
    for (const auto& [top, w] : watches) {
      if (w->recursive && w->dirs.count(dir) != 0) return true;
    }
    return false;
  }

  // Removed directories inside recursive trees: their notices are not reported.
  std::set<fs::path> excluded;

  bool is_excluded_locked(const fs::path& path) const {
    for (const auto& e : excluded) {
      if (within(path, e)) {
        // A watch added later for that directory itself takes it back.
        for (const auto& [top, w] : watches) {
          if (within(path, top) && within(top, e)) return false;
        }
        return true;
      }
    }
    return false;
  }

  bool known_dir_locked(const fs::path& path) const {
    if (watches.count(path) != 0) return true;
    for (const auto& [top, w] : watches) {
      if (w->dirs.count(path) != 0) return true;
    }
    return false;
  }

  // After dropped notices: forgets directories that went and walks each tree again.
  void renew_locked() {
    for (auto it = watches.begin(); it != watches.end();) {
      auto next = std::next(it);
      if (!is_real_dir(it->first)) {
        close_locked(it);
      } else if (it->second->recursive) {
        Watch& w = *it->second;
        w.dirs.clear();
        walk_locked(w, w.dir, nullptr);
        for (const auto& e : excluded) {
          if (within(e, w.dir) && e != w.dir) drop_below_locked(w, e);
        }
      }
      it = next;
    }
  }

  // Turns one completed read into what the handler sees and starts the next one.
  void translate_locked(Watch& w, DWORD bytes, std::vector<WatchEvent>& out) {
    if (bytes == 0) {
      renew_locked();
      out.push_back(WatchEvent{WatchKind::kOverflow, {}, false});
      if (!w.closing && watches.count(w.dir) != 0 && !arm_locked(w)) gone_locked(w, out);
      return;
    }
    const unsigned char* at = w.buffer;
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const fs::path path = w.dir / fs::path(name);
      if (!is_excluded_locked(path)) one_locked(w, info->Action, path, out);
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    if (!arm_locked(w)) gone_locked(w, out);
  }

  void one_locked(Watch& w, DWORD action, const fs::path& path, std::vector<WatchEvent>& out) {
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME: {
        const bool is_dir = is_real_dir(path);
        out.push_back(
            WatchEvent{action == FILE_ACTION_ADDED ? WatchKind::kCreated : WatchKind::kMovedTo,
                       {path},
                       is_dir});
        if (is_dir && w.recursive && w.dirs.insert(path).second) walk_locked(w, path, &out);
        break;
      }
      case FILE_ACTION_REMOVED:
      case FILE_ACTION_RENAMED_OLD_NAME: {
        const bool is_dir = known_dir_locked(path);
        out.push_back(
            WatchEvent{action == FILE_ACTION_REMOVED ? WatchKind::kRemoved : WatchKind::kMovedFrom,
                       {path},
                       is_dir});
        if (is_dir) {
          for (auto& [top, other] : watches) {
            if (other->recursive) drop_below_locked(*other, path);
          }
          // A watch of the directory itself ends with it.
          for (auto it = watches.lower_bound(path);
               it != watches.end() && within(it->first, path);) {
            auto next = std::next(it);
            if (it->second.get() != &w) close_locked(it);
            it = next;
          }
        }
        break;
      }
      default:
        out.push_back(WatchEvent{WatchKind::kModified, {path}, is_real_dir(path)});
        break;
    }
  }

  // The watched directory itself can no longer be read: it was deleted (or moved).
  void gone_locked(Watch& w, std::vector<WatchEvent>& out) {
    out.push_back(WatchEvent{WatchKind::kRemoved, {w.dir}, true});
    auto it = watches.find(w.dir);
    if (it != watches.end() && it->second.get() == &w) close_locked(it);
  }

  // A watched directory deleted while its handle is open is not always reported (the system
  // keeps it pending until the handle goes; Wine reports nothing): each one is looked at every
  // second, and one that is gone ends its watch.
  void check_gone(std::vector<WatchEvent>& out) {
    std::lock_guard lock(mu);
    std::vector<Watch*> gone;
    for (auto& [dir, w] : watches) {
      FILE_STANDARD_INFO info{};
      const bool pending =
          ::GetFileInformationByHandleEx(w->handle.get(), FileStandardInfo, &info, sizeof info) &&
          info.DeletePending;
      if (pending || !is_real_dir(dir)) gone.push_back(w.get());
    }
    for (Watch* w : gone) gone_locked(*w, out);
  }

  void run() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL done = ::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, 1000);
      if (overlapped == nullptr && !done && ::GetLastError() == WAIT_TIMEOUT) {
        std::vector<WatchEvent> events;
        check_gone(events);
        for (auto& event : events) handler(Result<WatchEvent>(std::move(event)));
        continue;
      }
      if (overlapped == nullptr) {
        if (!done) handler(win32::last_error().context("watch for changes"));
        return;  // the stop request, or the port itself failed
      }
      const DWORD err = done ? ERROR_SUCCESS : ::GetLastError();
      std::vector<WatchEvent> events;
      {
        std::lock_guard lock(mu);
        auto* w = reinterpret_cast<Watch*>(key);
        auto dying = closing.find(w);
        if (dying != closing.end()) {
          closing.erase(dying);
          continue;
        }
        if (err == ERROR_NOTIFY_ENUM_DIR) {
          translate_locked(*w, 0, events);
        } else if (err != ERROR_SUCCESS) {
          gone_locked(*w, events);
        } else {
          translate_locked(*w, bytes, events);
        }
      }
      for (auto& event : events) handler(Result<WatchEvent>(std::move(event)));
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      while (!watches.empty()) close_locked(watches.begin());
    }
    // The cancelled reads complete on the port; their memory goes with them.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closing.empty()) break;
      }
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      ::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, 1000);
      std::lock_guard lock(mu);
      if (overlapped == nullptr) {
        // Nothing came within a second: the rest is given up (and kept, never freed).
        for (auto& [raw, w] : closing) (void)w.release();
        closing.clear();
        break;
      }
      closing.erase(reinterpret_cast<Watch*>(key));
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->port = win32::Handle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!impl->port.valid()) return win32::last_error();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  ::PostQueuedCompletionStatus(impl_->port.get(), 0, kStopKey, nullptr);
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> Watcher::add(const fs::path& dir, Recursion recursion) {
  return impl_->add(dir, recursion == Recursion::kRecursive);
}

void Watcher::remove(const fs::path& dir) {
  impl_->remove(dir);
}

bool Watcher::watching(const fs::path& dir) const {
  return impl_->watching(dir);
}

}  // namespace vq::platform
