#include "cli/login/common.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/text/utf8.hpp"
#include "session/lib.hpp"

namespace vq::cli::login {
namespace {

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClientLabel, MachineNameCutToLeaveRoomForTheSuffix) {
  const std::string suffix = " (vantorque 0.22.0, " + session::lib::platform() + ")";
  EXPECT_EQ(client_label(env_of({})), "this computer" + suffix);
  EXPECT_EQ(client_label(env_of({{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}})), suffix);
  EXPECT_EQ(client_label(env_of({{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "box"}})), "box" + suffix);
  const std::string long_name(120, 'n');
  const std::string label = client_label(env_of({{"HOSTNAME", long_name}}));
  EXPECT_EQ(utf8::count_scalars(label), 100u);
  EXPECT_EQ(label, std::string(100 - suffix.size(), 'n') + suffix);
}

TEST(Pkce, VerifierIsHexAndChallengeUrlSafeWithoutPadding) {
  const Pkce a = make_pkce(), b = make_pkce();
  EXPECT_NE(a.verifier, b.verifier);
  ASSERT_EQ(a.verifier.size(), 64u);
  EXPECT_EQ(a.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.challenge.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // RFC 7636's example pair.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace vq::cli::login
