#include "browser/devtools/switches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace vq::browser {
namespace switches_test {
namespace {

// The message of the refusal of `args`, or "" when they pass.
std::string refusal(const std::vector<std::string>& args) {
  auto checked = launch::check_extra_args(args);
  return checked.ok() ? "" : checked.error().message();
}

std::string not_listed(const std::string& name) {
  return "browser switch \"" + name + "\" is not among the browser switches a manifest may set";
}

// Switches that read or replace the candidate's files, load code, or lift a protection: none is
// on the list, and each is refused by its name, whatever follows it.
TEST(BrowserSwitches, EverySwitchOffTheListIsRefusedByName) {
  struct Case {
    std::string arg;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"--disable-extensions-except=task/ext", "--disable-extensions-except"},
      {"--load-extension=task/ext", "--load-extension"},
      {"--enable-logging", "--enable-logging"},
      {"--log-file=thesis.tex", "--log-file"},
      {"--log-net-log=thesis.tex", "--log-net-log"},
      {"--trace-startup-file=thesis.tex", "--trace-startup-file"},
      {"--disk-cache-dir=/home/u/thesis", "--disk-cache-dir"},
      {"--js-flags=--allow-natives-syntax", "--js-flags"},
      {"--renderer-cmd-prefix=/bin/sh -c id>M", "--renderer-cmd-prefix"},
      {"--no-sandbox", "--no-sandbox"},
      {"--user-data-dir=/home/u/.config/chromium", "--user-data-dir"},
      {"--remote-debugging-port=9222", "--remote-debugging-port"},
      {"--proxy-server=http://evil:8080", "--proxy-server"},
      {"--window-name=not recorded", "--window-name"},
      {"--headless=old", "--headless"},
      // One dash is a switch to the browser too, but never one on the list.
      {"-lang=de", "-lang"},
      {"--", "--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal({"--lang=de", c.arg}), not_listed(c.name)) << c.arg;
  }
}

// The browser trims white space around each argument, so " --log-file=x" would reach it as the
// switch: any white space, ASCII or Unicode, before or after an element refuses it.
TEST(BrowserSwitches, WhiteSpaceAroundAnElementIsRefused) {
  const std::vector<std::string> switches = {"--disable-extensions-except=ext",
                                             "--load-extension=ext",
                                             "--enable-logging",
                                             "--log-file=thesis.tex",
                                             "--log-net-log=F",
                                             "--trace-startup-file=F",
                                             "--disk-cache-dir=D",
                                             "--js-flags=--x",
                                             "--disable-features=NetworkServiceSandbox",
                                             "--renderer-cmd-prefix=/bin/sh -c id>M"};
  const std::vector<std::string> blanks = {" ", "\t", "\xE3\x80\x80" /* U+3000 */,
                                           "\xC2\xA0" /* U+00A0 */};
  for (const std::string& arg : switches) {
    for (const std::string& blank : blanks) {
      for (const std::string& spelled : {blank + arg, arg + blank}) {
        const std::string message = refusal({spelled});
        EXPECT_NE(message.find(" has white space before or after it, which the browser would "
                               "trim away"),
                  std::string::npos)
            << spelled << ": " << message;
      }
    }
  }
  // A harmless switch is judged the same way.
  EXPECT_NE(refusal({"\xC2\xA0--lang=de"}), "");
  EXPECT_NE(refusal({"--lang=de\n"}), "");
}

// A URL or a path would open a page or a file: the start URL is the one way to do that.
TEST(BrowserSwitches, AnElementThatIsNoSwitchIsRefused) {
  for (const std::string arg :
       {"http://chat.localhost/", "https://evil.example/x", "file:///home/u/.ssh/id_ed25519",
        "/home/u/thesis.tex", "task/page.html", "C:\\Users\\u\\thesis.tex", "/no-sandbox",
        "about:blank", ""}) {
    EXPECT_EQ(refusal({arg}), "browser extra argument " + json::quote_string(arg) +
                                  " is not a switch of the form --name or --name=value; the "
                                  "page the browser opens is start_url's to choose")
        << arg;
  }
}

TEST(BrowserSwitches, ListedSwitchesTakeOnlyValuesOfTheirForm) {
  EXPECT_EQ(refusal({"--disable-features=Translate,NetworkServiceSandbox"}),
            "browser switch \"--disable-features\" may not name the feature "
            "\"NetworkServiceSandbox\", which is not among the browser features a manifest may "
            "set");
  for (const std::string arg :
       {"--enable-features=Translate<Trial", "--enable-features=MediaRouter:param/1",
        "--disable-features=", "--disable-features=Translate,", "--disable-features=translate"}) {
    EXPECT_NE(refusal({arg}).find(" may not name the feature "), std::string::npos) << arg;
  }
  struct Case {
    std::string arg;
    std::string name;
    std::string value;
  };
  const std::vector<Case> values = {
      {"--window-size=1280x800", "--window-size", "1280x800"},
      {"--window-size=-1,800", "--window-size", "-1,800"},
      {"--window-position=1,2,3", "--window-position", "1,2,3"},
      {"--lang=de;x", "--lang", "de;x"},
      {"--lang=d\xC2\xA0"
       "e",
       "--lang",
       "d\xC2\xA0"
       "e"},
      {"--lang", "--lang", ""},
      {"--accept-lang=de,,en", "--accept-lang", "de,,en"},
      {"--force-device-scale-factor=1..5", "--force-device-scale-factor", "1..5"},
      {"--password-store=gnome-libsecret", "--password-store", "gnome-libsecret"},
      {"--disable-gpu=1", "--disable-gpu", "1"},
  };
  for (const Case& c : values) {
    EXPECT_EQ(refusal({c.arg}),
              "browser switch \"" + c.name + "\" may not take the value \"" + c.value + "\"")
        << c.arg;
  }
}

TEST(BrowserSwitches, HarmlessSwitchesPass) {
  const std::vector<std::string> fine = {
      "--lang=de", "--accept-lang=de-DE,de,en", "--window-size=1280,800",
      "--window-position=-1280,0", "--start-maximized", "--force-device-scale-factor=1.25",
      "--disable-gpu", "--mute-audio", "--password-store=basic",
      "--disable-features=Translate,MediaRouter", "--enable-features=BackForwardCache",
      // The Windows browser reads switch names in any case.
      "--Window-Size=800,600"};
  EXPECT_EQ(refusal(fine), "");
  EXPECT_EQ(refusal({}), "");
}

}  // namespace
}  // namespace switches_test
}  // namespace vq::browser
