#include "session/config.hpp"

#include <array>

#include "base/toml.hpp"
#include "base/toml_write.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "session/lib.hpp"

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

using Field = std::optional<std::string> LoginInfo::*;

// The login's keys in field order; `api` and `storage` are required.
constexpr std::array<std::string_view, 8> kLoginKeys = {"api",    "org_id",  "org_name", "email",
                                                        "key_id", "storage", "token",    "account"};

void set_login_key(LoginInfo& login, std::size_t index, std::string text) {
  static constexpr std::array<Field, 8> kOptional = {
      nullptr, &LoginInfo::org_id, &LoginInfo::org_name, &LoginInfo::email, &LoginInfo::key_id,
      nullptr, &LoginInfo::token,  &LoginInfo::account};
  if (index == 0) {
    login.api = std::move(text);
  } else if (index == 5) {
    login.storage = std::move(text);
  } else {
    login.*kOptional[index] = std::move(text);
  }
}

Result<LoginInfo> read_login(const toml::Value& value) {
  LoginInfo login;
  if (value.is_array()) {
    // The positional form: all eight values, in field order.
    const toml::Array& items = value.array();
    if (items.size() != kLoginKeys.size()) {
      return toml::invalid_length(value.span(), items.size(), kLoginLength);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      VQ_ASSIGN(std::string text, text_of(items[i]));
      set_login_key(login, i, std::move(text));
    }
    return login;
  }
  if (!value.is_table()) return wrong_type(value, kLoginExpected);

  bool seen_api = false;
  bool seen_storage = false;
  for (const toml::Entry* entry : value.table().sorted()) {
    std::size_t index = kLoginKeys.size();
    for (std::size_t i = 0; i < kLoginKeys.size(); ++i) {
      if (entry->key == kLoginKeys[i]) index = i;
    }
    if (index == kLoginKeys.size()) {
      VQ_TRY(toml::check_numbers(entry->value));
      continue;
    }
    VQ_ASSIGN(std::string text, text_of(entry->value));
    set_login_key(login, index, std::move(text));
    seen_api |= index == 0;
    seen_storage |= index == 5;
  }
  if (!seen_api) return toml::missing_field(value.span(), "api");
  if (!seen_storage) return toml::missing_field(value.span(), "storage");
  return login;
}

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
  for (const toml::Entry* entry : root.table().sorted()) {
    const toml::Value& value = entry->value;
    if (entry->key == "api") {
      VQ_ASSIGN(config.api, text_of(value));
    } else if (entry->key == "org_token") {
      VQ_ASSIGN(config.org_token, text_of(value));
    } else if (entry->key == "login") {
      VQ_ASSIGN(config.login, read_login(value));
    } else if (entry->key == "other_logins") {
      if (!value.is_array()) return wrong_type(value, "a sequence");
      for (const toml::Value& item : value.array()) {
        VQ_ASSIGN(LoginInfo login, read_login(item));
        config.other_logins.push_back(std::move(login));
      }
    } else {
      VQ_TRY(toml::check_numbers(value));
    }
  }
  return config;
}

Result<UserConfig> UserConfig::load(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) return UserConfig{};
    return std::move(bytes).error().context("read " + path.string());
  }
  if (!utf8::valid(*bytes)) {
    return Error("stream did not contain valid UTF-8").context("read " + path.string());
  }
  auto config = from_toml(*bytes);
  if (!config) return positioned(*bytes, config.error()).context("parse " + path.string());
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
  return lib::write_atomic(path, to_toml());
}

namespace config {

std::string api_base(const UserConfig& config, std::optional<std::string_view> explicit_api) {
  return api_base(config, explicit_api, process_env());
}

std::string api_base(const UserConfig& config, std::optional<std::string_view> explicit_api,
                     const EnvLookup& env) {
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
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace config
}  // namespace vq::session
