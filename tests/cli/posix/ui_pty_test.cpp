// The terminal kit over a real pseudo-terminal: its size, a typed answer and the spinner.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/support.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/ui.hpp"

namespace vq::cli::testing {
namespace {

using ui::ColorChoice;

TEST(UiDetect, RealPseudoTerminalSizes) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto term = platform::terminal_on_fds(slave, slave, slave);
  for (auto [cols, want] :
       std::vector<std::pair<unsigned short, std::size_t>>{{30, 40}, {150, 100}}) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = 24;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    Ui ui = Ui::detect(*term);
    EXPECT_EQ(ui.width, want);
    EXPECT_TRUE(ui.interactive);
  }
  // A yes typed at the terminal answers the question.
  ASSERT_EQ(::write(master, " YES \n", 6), 6);
  EXPECT_TRUE(ui::confirm("Go on?", *term));

  // The spinner animates on the terminal and leaves its finish line.
  ColorGuard never(ColorChoice::Never);
  Ui ui = Ui::make(80, false, false, *term);
  ASSERT_TRUE(ui.interactive);
  std::string seen;
  auto read_until = [&](std::string_view needle) {
    for (int i = 0; i < 100 && seen.find(needle) == std::string::npos; ++i) {
      struct pollfd p {
        master, POLLIN, 0
      };
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(needle) != std::string::npos;
  };
  auto s = Spinner::start(ui, "Waiting");
  EXPECT_TRUE(read_until("\r\x1b[2K  | Waiting 0s")) << seen;
  // A transfer's bytes grow on the line as they come.
  s.set_bytes(3 << 20);
  EXPECT_TRUE(read_until(" Waiting 0s, 3.00 MiB")) << seen;
  std::move(s).ok("done");
  EXPECT_TRUE(read_until("\r\x1b[2K  + Waiting  done")) << seen;
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace vq::cli::testing
