#include "org/invite_list.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text/utf8.hpp"
#include "platform/text.hpp"

namespace vq::org {
namespace {

constexpr std::size_t kMaxName = 120;

bool forbidden_in_address(char32_t c) {
  return utf8::is_whitespace(c) || c == '@' || c == '<' || c == '>' || c == '"' || c == ',' ||
         c == ';';
}

bool clean_part(std::string_view part) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(part, pos, c)) {
    if (forbidden_in_address(c)) return false;
  }
  return true;
}

bool has_whitespace(std::string_view text) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(text, pos, c)) {
    if (utf8::is_whitespace(c)) return true;
  }
  return false;
}

std::string trimmed(std::string_view text) {
  return std::string(utf8::trim(text));
}

bool blank(std::string_view text) {
  return utf8::trim(text).empty();
}

char delimiter_of(std::string_view line) {
  if (line.find('\t') != std::string_view::npos) return '\t';
  if (line.find(';') != std::string_view::npos && line.find(',') == std::string_view::npos)
    return ';';
  return ',';
}

std::vector<std::string> split_fields(std::string_view line, char delimiter) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"' && blank(field)) {
      field.clear();
      quoted = true;
    } else if (c == delimiter) {
      fields.push_back(trimmed(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(trimmed(field));
  return fields;
}

enum class Column { Email, Name, First, Last, External };

std::optional<Column> column_of(std::string_view key) {
  if (key == "email" || key == "mail" || key == "emailaddress") return Column::Email;
  if (key == "name" || key == "fullname" || key == "candidate" || key == "candidatename")
    return Column::Name;
  if (key == "firstname" || key == "givenname") return Column::First;
  if (key == "surname" || key == "familyname" || key == "lastname") return Column::Last;
  if (key == "externalid") return Column::External;
  return std::nullopt;
}

struct Header {
  std::size_t email = 0;
  std::optional<std::size_t> name, first, last, external;
};

std::optional<Header> read_header(const std::vector<std::string>& fields) {
  std::optional<std::size_t> email;
  Header header;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto column = column_of(normalize_header(fields[i]));
    if (!column) continue;
    auto keep = [&](std::optional<std::size_t>& slot) {
      if (!slot) slot = i;
    };
    switch (*column) {
      case Column::Email:
        keep(email);
        break;
      case Column::Name:
        keep(header.name);
        break;
      case Column::First:
        keep(header.first);
        break;
      case Column::Last:
        keep(header.last);
        break;
      case Column::External:
        keep(header.external);
        break;
    }
  }
  if (!email) return std::nullopt;
  header.email = *email;
  return header;
}

std::string field_at(const std::vector<std::string>& fields, std::optional<std::size_t> at) {
  if (!at || *at >= fields.size()) return {};
  return fields[*at];
}

struct LineRead {
  std::string email, name;
  std::optional<std::string> external_id;
  bool bad_address = false;  // a lone field with "@" that is no address
};

LineRead read_header_line(const Header& header, const std::vector<std::string>& fields) {
  LineRead read;
  read.email = field_at(fields, header.email);
  std::string external = field_at(fields, header.external);
  if (!external.empty()) read.external_id = std::move(external);
  if (header.name) {
    read.name = field_at(fields, header.name);
  } else {
    for (const auto& part : {field_at(fields, header.first), field_at(fields, header.last)}) {
      if (part.empty()) continue;
      if (!read.name.empty()) read.name += ' ';
      read.name += part;
    }
  }
  return read;
}

// "Name <email>": the first "<" after which the line ends with ">" around a bare address.
std::optional<LineRead> read_angle_form(std::string_view line) {
  if (line.empty() || line.back() != '>') return std::nullopt;
  for (std::size_t at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
    if (at + 1 >= line.size()) break;
    std::string_view between = utf8::trim(line.substr(at + 1, line.size() - at - 2));
    if (between.empty() || has_whitespace(between) ||
        between.find_first_of("<>") != std::string_view::npos)
      continue;
    LineRead read;
    read.email = std::string(between);
    std::string_view name = utf8::trim(line.substr(0, at));
    if (!name.empty() && name.back() == ',') name = utf8::trim(name.substr(0, name.size() - 1));
    if (name.size() > 1 && name.front() == '"' && name.back() == '"')
      name = utf8::trim(name.substr(1, name.size() - 2));
    read.name = std::string(name);
    return read;
  }
  return std::nullopt;
}

LineRead read_free_line(std::string_view line, const std::vector<std::string>& fields) {
  if (auto angle = read_angle_form(line)) return *angle;
  LineRead read;
  auto found = std::find_if(fields.begin(), fields.end(),
                            [](const std::string& f) { return looks_like_email(f); });
  if (found == fields.end()) {
    if (fields.size() == 1 && fields.front().find('@') != std::string::npos) {
      read.bad_address = true;
      return read;
    }
  } else {
    read.email = *found;
  }
  std::string name;
  bool first = true;
  for (const auto& field : fields) {
    if (field == read.email) continue;
    if (!first) name += ' ';
    name += field;
    first = false;
  }
  read.name = trimmed(name);
  return read;
}

struct Report {
  std::size_t line;
  std::string text;
};

}  // namespace

bool looks_like_email(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (!clean_part(local) || !clean_part(domain)) return false;
  const std::size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

std::string normalize_header(std::string_view cell) {
  std::string key;
  for (char c : utf8::ascii_lower(cell)) {
    if (c >= 'a' && c <= 'z') key += c;
  }
  return key;
}

OrgResult<std::vector<InvitePerson>> parse_invite_list(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<Header> header;
  std::vector<InvitePerson> people;
  std::set<std::string> seen;
  std::vector<Report> reports;

  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string_view line = utf8::trim(raw);
    if (line.empty() || line.front() == '#') continue;

    const auto fields = split_fields(line, delimiter_of(line));
    LineRead read;
    if (header) {
      read = read_header_line(*header, fields);
    } else {
      if (people.empty() && line.find('@') == std::string_view::npos) {
        if ((header = read_header(fields))) continue;
      }
      read = read_free_line(line, fields);
    }
    auto problem = [&](std::string_view message) {
      reports.push_back({number, "line " + std::to_string(number) + ": " + std::string(message) +
                                     " (" + std::string(line) + ")"});
    };
    if (read.bad_address) {
      problem("not an email address");
      continue;
    }
    std::string email = trimmed(read.email);
    std::string name(utf8::first_scalars(utf8::trim(read.name), kMaxName));
    name = trimmed(name);
    if (!email.empty() && !looks_like_email(email)) {
      problem("not an email address");
      continue;
    }
    if (email.empty() && name.empty()) continue;
    if (!email.empty() && !seen.insert(platform::lower_case(email)).second) {
      problem("already in the list");
      continue;
    }
    InvitePerson person;
    person.email = std::move(email);
    if (!name.empty()) person.name = std::move(name);
    person.external_id = std::move(read.external_id);
    person.line = number;
    if (person.email.empty()) {
      reports.push_back(
          {number, "line " + std::to_string(number) + ": no email address for " + *person.name});
    }
    people.push_back(std::move(person));
  }
  if (!reports.empty()) {
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
      return a.line != b.line ? a.line < b.line : a.text < b.text;
    });
    std::string message;
    for (const auto& r : reports) {
      if (!message.empty()) message += '\n';
      message += r.text;
    }
    return OrgError::make("usage", std::move(message));
  }
  if (people.empty()) return OrgError::make("usage", "the list has nobody in it");
  return people;
}

}  // namespace vq::org
