/* The floor of a hook's live road: a minimal C program that reads standard input to its end,
 * writes it as one line to a listening process over a Unix socket and waits for that process's
 * one-line answer, as a hook does with the recorder.
 *   vq-round-trip serve PATH   answers "+" to every line, for ever (the listening process)
 *   vq-round-trip send PATH    one line from standard input, then its answer */
#define _GNU_SOURCE
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int address(const char* path, struct sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof a->sun_path) return -1;
  strcpy(a->sun_path, path);
  return 0;
}

static int serve(const char* path) {
  struct sockaddr_un a;
  static char buf[1 << 16];
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = s};
  if (s < 0 || ep < 0 || address(path, &a) != 0) return 1;
  unlink(path);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 128) != 0) return 1;
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
  for (;;) {
    struct epoll_event got[64];
    int n = epoll_wait(ep, got, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = got[i].data.fd;
      if (fd == s) {
        int c = accept4(s, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        if (c >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        close(fd);
        continue;
      }
      if (memchr(buf, '\n', (size_t)r) && write(fd, "+\n", 2) != 2) close(fd);
    }
  }
}

static int send_line(const char* path) {
  static char buf[1 << 16];
  struct sockaddr_un a;
  size_t len = 0;
  ssize_t n;
  char answer[2];
  struct pollfd p;
  int s;
  while ((n = read(0, buf + len, sizeof buf - 1 - len)) > 0) {
    len += (size_t)n;
    if (len == sizeof buf - 1) break;
  }
  buf[len++] = '\n';
  s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || address(path, &a) != 0) return 1;
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  if (write(s, buf, len) != (ssize_t)len) return 1;
  p.fd = s;
  p.events = POLLIN;
  if (poll(&p, 1, 250) != 1 || read(s, answer, sizeof answer) <= 0) return 1;
  return close(s) != 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 3 && strcmp(argv[1], "send") == 0) return send_line(argv[2]);
  return 2;
}
