#include "platform/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/files.hpp"
#include "platform/watch_paths.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

bool is_real_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct Watcher::Impl {
  struct Watch {
    fs::path dir;
    bool recursive = false;
  };

  Handler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  mutable std::mutex mu;
  std::unordered_map<int, Watch> by_wd;
  std::map<fs::path, int> by_dir;
  std::thread thread;

  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
  }

  // Adds one directory's watch; the OS error code on failure. Caller holds `mu`.
  int add_one_locked(const fs::path& dir, bool recursive, bool follow) {
    std::uint32_t mask = kMask | (follow ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
    if (wd < 0) return errno;
    // The same directory reached under a second name keeps its first name.
    auto [it, fresh] = by_wd.try_emplace(wd, Watch{dir, recursive});
    if (fresh) {
      by_dir[dir] = wd;
    } else {
      it->second.recursive = it->second.recursive || recursive;
    }
    return 0;
  }

  // Watches every real directory below `dir`. With `found`, every entry of the subtree is
  // collected as created, so the content of a directory that is new to the watch is reported.
  void add_below_locked(const fs::path& dir, std::vector<WatchEvent>* found) {
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
      fs::path current = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& child = it->path();
        bool dir_entry = is_real_dir(child);
        if (found != nullptr) found->push_back(WatchEvent{WatchKind::kCreated, {child}, dir_entry});
        if (!dir_entry) continue;
        if (add_one_locked(child, true, false) == 0) stack.push_back(child);
      }
    }
  }

  void remove_locked(const fs::path& dir) {
    for (auto it = by_dir.lower_bound(dir); it != by_dir.end() && within(it->first, dir);) {
      ::inotify_rm_watch(inotify_fd, it->second);
      by_wd.erase(it->second);
      it = by_dir.erase(it);
    }
  }

  void forget_wd_locked(int wd) {
    auto it = by_wd.find(wd);
    if (it == by_wd.end()) return;
    auto d = by_dir.find(it->second.dir);
    if (d != by_dir.end() && d->second == wd) by_dir.erase(d);
    by_wd.erase(it);
  }

  // After dropped notices: directories made meanwhile carry no watch, and those deleted
  // meanwhile still have one in the table. Forgets the gone ones and walks every recursive tree
  // again, so what is created from now on is seen wherever it lands.
  void renew_locked() {
    std::vector<fs::path> tops;
    for (auto it = by_dir.begin(); it != by_dir.end();) {
      if (!is_real_dir(it->first)) {
        ::inotify_rm_watch(inotify_fd, it->second);
        by_wd.erase(it->second);
        it = by_dir.erase(it);
        continue;
      }
      // The map is in path order, so a tree's directories follow its top directly.
      const bool recursive = by_wd.at(it->second).recursive;
      if (recursive && (tops.empty() || !within(it->first, tops.back()))) tops.push_back(it->first);
      ++it;
    }
    for (const fs::path& top : tops) add_below_locked(top, nullptr);
  }

  // Turns one raw notice into what the handler sees, keeping the watch table current.
  void translate(const inotify_event& ev, std::vector<WatchEvent>& out) {
    std::lock_guard lock(mu);
    if (ev.mask & IN_Q_OVERFLOW) {
      renew_locked();
      out.push_back(WatchEvent{WatchKind::kOverflow, {}, false});
      return;
    }
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;
    const Watch watch = it->second;
    if (ev.mask & IN_IGNORED) {
      forget_wd_locked(ev.wd);
      return;
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_DELETE_SELF) {
      out.push_back(WatchEvent{WatchKind::kRemoved, {watch.dir}, true});
      return;
    }
    if (ev.len == 0) return;
    fs::path path = watch.dir / std::string(ev.name);
    if (ev.mask & IN_CREATE) {
      out.push_back(WatchEvent{WatchKind::kCreated, {path}, is_dir});
    } else if (ev.mask & IN_DELETE) {
      out.push_back(WatchEvent{WatchKind::kRemoved, {path}, is_dir});
    } else if (ev.mask & IN_MOVED_FROM) {
      out.push_back(WatchEvent{WatchKind::kMovedFrom, {path}, is_dir});
      // The watches below carry names that no longer exist.
      if (is_dir) remove_locked(path);
    } else if (ev.mask & IN_MOVED_TO) {
      out.push_back(WatchEvent{WatchKind::kMovedTo, {path}, is_dir});
    } else {
      out.push_back(WatchEvent{WatchKind::kModified, {path}, is_dir});
    }
    if (is_dir && watch.recursive && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      if (add_one_locked(path, true, false) == 0) add_below_locked(path, &out);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        handler(io_error(errno).context("watch for changes"));
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(inotify_fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(io_error(errno).context("watch for changes"));
        return;
      }
      std::vector<WatchEvent> events;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        translate(*ev, events);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      for (auto& event : events) handler(Result<WatchEvent>(std::move(event)));
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->inotify_fd < 0) return io_error(errno);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return io_error(errno);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  std::uint64_t one = 1;
  while (::write(impl_->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> Watcher::add(const fs::path& dir, Recursion recursion) {
  const bool recursive = recursion == Recursion::kRecursive;
  std::lock_guard lock(impl_->mu);
  if (int err = impl_->add_one_locked(dir, recursive, true); err != 0) {
    return io_error(err).context("watch " + dir.string());
  }
  if (recursive) impl_->add_below_locked(dir, nullptr);
  return {};
}

void Watcher::remove(const fs::path& dir) {
  std::lock_guard lock(impl_->mu);
  impl_->remove_locked(dir);
}

bool Watcher::watching(const fs::path& dir) const {
  std::lock_guard lock(impl_->mu);
  return impl_->by_dir.count(dir) != 0;
}

}  // namespace vq::platform
