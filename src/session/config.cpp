#include "session/config.hpp"

#include <iterator>

#include "base/text/path_text.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/toml.hpp"
#include "base/toml/toml_record.hpp"
#include "base/toml/toml_write.hpp"
#include "platform/files.hpp"

namespace vq::session {

namespace {

constexpr std::string_view kLoginExpected = "struct LoginInfo";
constexpr std::string_view kLoginLength = "struct LoginInfo with 8 elements";

// A type error that never repeats a string's content: a token put where a table belongs
// must not end up in the message.
Error wrong_type(const toml::Value& value, std::string_view wanted) {
  if (value.is_string()) {
    return toml::fault(value.span(), "invalid type: string, expected " + std::string(wanted));
  }
  return toml::invalid_type(value, wanted);
}

Result<std::string> text_of(const toml::Value& value) {
  if (!value.is_string()) return wrong_type(value, "a string");
  return value.string();
}

template <class R, auto M>
Result<void> text(const toml::Value& v, R& out) {
  return toml::fields::assign<M>(text_of(v), out);
}

constexpr toml::fields::Field<LoginInfo> kLoginFields[] = {
    {"api", true, text<LoginInfo, &LoginInfo::api>},
    {"org_id", false, text<LoginInfo, &LoginInfo::org_id>},
    {"org_name", false, text<LoginInfo, &LoginInfo::org_name>},
    {"email", false, text<LoginInfo, &LoginInfo::email>},
    {"key_id", false, text<LoginInfo, &LoginInfo::key_id>},
    {"storage", true, text<LoginInfo, &LoginInfo::storage>},
    {"token", false, text<LoginInfo, &LoginInfo::token>},
    {"account", false, text<LoginInfo, &LoginInfo::account>},
};

Result<LoginInfo> read_login(const toml::Value& value) {
  LoginInfo login;
  if (value.is_array()) {
    // The positional form: all eight values, in field order.
    if (value.array().size() != std::size(kLoginFields)) {
      return toml::invalid_length(value.span(), value.array().size(), kLoginLength);
    }
    VQ_TRY(toml::fields::read_array<LoginInfo>(value, kLoginFields, kLoginLength, login));
    return login;
  }
  if (!value.is_table()) return wrong_type(value, kLoginExpected);
  VQ_TRY(toml::fields::read_table<LoginInfo>(value.table(), value.span(), kLoginFields, login));
  return login;
}

Result<void> read_login_into(const toml::Value& v, UserConfig& out) {
  return toml::fields::assign<&UserConfig::login>(read_login(v), out);
}

Result<void> read_other_logins(const toml::Value& v, UserConfig& out) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  for (const toml::Value& item : v.array()) {
    VQ_ASSIGN(LoginInfo login, read_login(item));
    out.other_logins.push_back(std::move(login));
  }
  return ok();
}

constexpr toml::fields::Field<UserConfig> kConfigFields[] = {
    {"api", false, text<UserConfig, &UserConfig::api>},
    {"org_token", false, text<UserConfig, &UserConfig::org_token>},
    {"login", false, read_login_into},
    {"other_logins", false, read_other_logins},
};

// The reader's report without its excerpt of the source line, which could hold a token. A
// repeated key is named in the message instead, since the excerpt no longer shows it.
Error positioned(std::string_view text, const Error& error) {
  const toml::Fault* fault = toml::fault_of(error);
  if (fault == nullptr) return Error(toml::render(text, error));
  std::string message = fault->message;
  if (message == "duplicate key" && fault->span.end <= text.size()) {
    std::string_view key = text.substr(fault->span.start, fault->span.size());
    if (!key.empty() && key.size() <= 200 && key.find('\n') == std::string_view::npos) {
      message += " `" + std::string(key) + "`";
    }
  }
  std::string rendered = toml::render(text, fault->span, message);
  // Lines: the position, three lines of excerpt, then the message.
  std::string out;
  std::size_t line = 0;
  std::size_t start = 0;
  while (start < rendered.size()) {
    std::size_t end = rendered.find('\n', start);
    end = end == std::string::npos ? rendered.size() : end + 1;
    if (line == 0 || line >= 4) out.append(rendered, start, end - start);
    start = end;
    ++line;
  }
  return Error(std::move(out));
}

void write_login(toml::DocumentWriter& doc, const LoginInfo& login) {
  auto put = [&](std::string_view key, const std::string& value) {
    doc.line(key, toml::write_string(value));
  };
  auto put_opt = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) put(key, *value);
  };
  put("api", login.api);
  put_opt("org_id", login.org_id);
  put_opt("org_name", login.org_name);
  put_opt("email", login.email);
  put_opt("key_id", login.key_id);
  put("storage", login.storage);
  put_opt("token", login.token);
  put_opt("account", login.account);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool LoginInfo::matches(std::string_view name) const {
  if (org_id && *org_id == name) return true;
  if (org_name) return ascii_iequal(utf8::trim(name), *org_name);
  return false;
}

Result<UserConfig> UserConfig::from_toml(std::string_view text) {
  VQ_ASSIGN(toml::Value root, toml::parse(text));
  UserConfig config;
  VQ_TRY(toml::fields::read_table<UserConfig>(root.table(), root.span(), kConfigFields, config));
  return config;
}

Result<UserConfig> UserConfig::load(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, kMaxBytes);
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) return UserConfig{};
    return std::move(bytes).error().context("read " + path_lossy(path));
  }
  if (!utf8::valid(*bytes)) {
    return Error("stream did not contain valid UTF-8").context("read " + path_lossy(path));
  }
  auto config = from_toml(*bytes);
  if (!config) return positioned(*bytes, config.error()).context("parse " + path_lossy(path));
  return config;
}

std::string UserConfig::to_toml() const {
  toml::DocumentWriter doc;
  if (api) doc.line("api", toml::write_string(*api));
  if (org_token) doc.line("org_token", toml::write_string(*org_token));
  if (login) {
    doc.table({"login"});
    write_login(doc, *login);
  }
  for (const LoginInfo& other : other_logins) {
    doc.array_table({"other_logins"});
    write_login(doc, other);
  }
  return doc.take();
}

Result<void> UserConfig::save(const std::filesystem::path& path) const {
  return platform::write_atomic(path, to_toml());
}

namespace config {

std::string api_base(const UserConfig& config, std::optional<std::string_view> explicit_api) {
  return api_base(config, explicit_api, platform::process_env());
}

std::string api_base(const UserConfig& config, std::optional<std::string_view> explicit_api,
                     const platform::EnvLookup& env) {
  std::string chosen;
  std::optional<std::string> from_env = env("VANTORQUE_API");
  if (explicit_api) {
    chosen = std::string(*explicit_api);
  } else if (from_env && !from_env->empty() && utf8::valid(*from_env)) {
    chosen = std::move(*from_env);
  } else if (config.api) {
    chosen = *config.api;
  } else {
    chosen = std::string(kDefaultApiBase);
  }
  return url::without_trailing_slashes(chosen);
}

}  // namespace config
}  // namespace vq::session
