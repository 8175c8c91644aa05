/* The floor of a hook process: a minimal C program that reads standard input to its end and
 * appends one line to the file named by its argument, with one write in append mode. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buf[1 << 16];
  ssize_t n;
  size_t len = 0;
  int fd;
  if (argc < 2) return 2;
  while ((n = read(0, buf + len, sizeof buf - 1 - len)) > 0) {
    len += (size_t)n;
    if (len == sizeof buf - 1) break;
  }
  buf[len++] = '\n';
  fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  if (write(fd, buf, len) != (ssize_t)len) return 1;
  return close(fd) != 0;
}
