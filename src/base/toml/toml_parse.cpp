// The TOML 1.1 parser: one pass over the text, building the tree with spans and stopping at the
// first syntax error.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/text/utf8.hpp"
#include "base/toml/toml.hpp"

namespace vq::toml {

namespace {

using u128 = unsigned __int128;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Control characters that no string or comment may hold raw: U+0000..U+001F but tab, and DEL.
bool is_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The character a one-letter escape stands for, or 0 when `c` is no such escape.
char simple_escape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case 'e':
      return '\x1b';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

// Strips a leading sign from `body`; whether it was a minus.
bool take_sign(std::string_view& body) {
  if (body.empty() || (body[0] != '+' && body[0] != '-')) return false;
  bool negative = body[0] == '-';
  body.remove_prefix(1);
  return negative;
}

// Appends the digits of `s`, leaving out the underscores between them.
void append_digits(std::string& out, std::string_view s) {
  for (char c : s)
    if (c != '_') out.push_back(c);
}

// Adds the digits of `digits` (underscores skipped) to `magnitude` in `base`; false on overflow.
bool accumulate(std::string_view digits, unsigned base, u128& magnitude) {
  for (char c : digits) {
    if (c == '_') continue;
    unsigned d = static_cast<unsigned>(hex_value(c));
    if (magnitude > (~u128{0} - d) / base) return false;
    magnitude = magnitude * base + d;
  }
  return true;
}

bool leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

struct KeyPart {
  std::string text;
  Span span;
};

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> run() {
    root_ = Value(Table{}, Span{0, 0});
    if (std::size_t bad = utf8::invalid_at(s_); bad != std::string_view::npos)
      return fault(Span{bad, bad + 1}, "invalid UTF-8");
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    current_ = &root_;
    current_depth_ = 0;
    while (p_ < s_.size()) {
      if (!expression()) return std::move(*error_);
    }
    return std::move(root_);
  }

 private:
  // ---- basics ----

  bool fail(Span span, std::string message) {
    if (!error_) error_ = fault(span, std::move(message));
    return false;
  }
  bool fail_at(std::size_t pos, std::string message) {
    return fail(Span{pos, pos + char_len(pos)}, std::move(message));
  }
  std::size_t char_len(std::size_t pos) const {
    // The text was checked whole before parsing, so `pos` starts a scalar.
    return pos >= s_.size() ? 0 : utf8::decode(s_.substr(pos)).length;
  }
  bool eof() const { return p_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  bool starts_with(std::string_view t) const { return s_.substr(p_, t.size()) == t; }

  // What stands at a position, for messages.
  std::string found_at(std::size_t pos) const {
    if (pos >= s_.size()) return "end of input";
    char c = s_[pos];
    if (c == '\n' || (c == '\r' && pos + 1 < s_.size() && s_[pos + 1] == '\n')) return "newline";
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "U+%04X", u);
      return std::string("control character ") + buf;
    }
    return "`" + std::string(s_.substr(pos, char_len(pos))) + "`";
  }

  void skip_ws() {
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_newline() { p_ += peek() == '\r' ? 2 : 1; }

  // A comment from "#" to the end of its line (the line feed is not taken).
  bool comment() {
    ++p_;
    while (!eof() && s_[p_] != '\n') {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\r' && peek(1) == '\n') break;
      if (is_control(c)) return fail_at(p_, "invalid " + found_at(p_) + " in comment");
      ++p_;
    }
    return true;
  }

  // White space, comments and line feeds, as allowed inside arrays and inline tables.
  bool skip_ws_comments_newlines() {
    for (;;) {
      skip_ws();
      if (eof()) return true;
      if (s_[p_] == '#') {
        if (!comment()) return false;
      } else if (at_newline()) {
        skip_newline();
      } else if (s_[p_] == '\r') {
        return fail_at(p_, "carriage return without a line feed");
      } else {
        return true;
      }
    }
  }

  // After a key/value pair or a header: white space, an optional comment, then the line's end.
  bool end_of_line() {
    skip_ws();
    if (!eof() && s_[p_] == '#' && !comment()) return false;
    if (eof()) return true;
    if (at_newline()) {
      skip_newline();
      return true;
    }
    return fail_at(p_, "unexpected " + found_at(p_) + ", expected newline or end of input");
  }

  bool too_deep(std::size_t depth, Span span) {
    if (depth <= kMaxDepth) return false;
    fail(span, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  }

  // ---- document structure ----

  bool expression() {
    skip_ws();
    if (eof()) return true;
    char c = s_[p_];
    if (c == '#') return comment() && end_of_line();
    if (at_newline()) {
      skip_newline();
      return true;
    }
    if (c == '[') return header() && end_of_line();
    return keyval(*current_, current_depth_) && end_of_line();
  }

  bool key(std::vector<KeyPart>& parts) {
    for (;;) {
      skip_ws();
      KeyPart part;
      std::size_t start = p_;
      char c = peek();
      if (c == '"') {
        if (starts_with("\"\"\"")) return fail_at(p_, "multi-line strings are not allowed as keys");
        if (!basic_string(part.text)) return false;
      } else if (c == '\'') {
        if (starts_with("'''")) return fail_at(p_, "multi-line strings are not allowed as keys");
        if (!literal_string(part.text)) return false;
      } else if (is_bare_key_char(c)) {
        while (!eof() && is_bare_key_char(s_[p_])) ++p_;
        part.text = std::string(s_.substr(start, p_ - start));
      } else {
        return fail_at(p_, "unexpected " + found_at(p_) + ", expected a key");
      }
      part.span = Span{start, p_};
      parts.push_back(std::move(part));
      std::size_t save = p_;
      skip_ws();
      if (peek() == '.') {
        ++p_;
        continue;
      }
      p_ = save;
      return true;
    }
  }

  // [a.b] and [[a.b]]
  bool header() {
    std::size_t start = p_;
    bool array = starts_with("[[");
    p_ += array ? 2 : 1;
    std::vector<KeyPart> parts;
    if (!key(parts)) return false;
    skip_ws();
    if (array ? !starts_with("]]") : peek() != ']')
      return fail_at(p_,
                     "unexpected " + found_at(p_) + ", expected `" + (array ? "]]" : "]") + "`");
    p_ += array ? 2 : 1;
    Span span{start, p_};

    Value* table = &root_;
    std::size_t depth = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Value* next = table->table().find_mut(parts[i].text);
      if (!next) {
        if (too_deep(depth + 1, parts[i].span)) return false;
        next = &table->table()
                    .insert(parts[i].text, parts[i].span, new_table(Table::Origin::Implicit, span))
                    .value;
        table = next;
        depth += 1;
        continue;
      }
      if (next->is_table()) {
        if (next->table().origin_ == Table::Origin::Inline)
          return fail(parts[i].span, "duplicate key");
        table = next;
        depth += 1;
      } else if (next->is_array() && next->array_of_tables_) {
        table = &next->array().back();
        depth += 2;
      } else {
        return fail(parts[i].span, "duplicate key");
      }
      if (too_deep(depth, parts[i].span)) return false;
    }

    const KeyPart& last = parts.back();
    Value* existing = table->table().find_mut(last.text);
    if (array) {
      if (too_deep(depth + 2, last.span)) return false;
      if (!existing) {
        Value arr(Array{}, span);
        arr.array_of_tables_ = true;
        existing = &table->table().insert(last.text, last.span, std::move(arr)).value;
      } else if (!existing->is_array() || !existing->array_of_tables_) {
        return fail(last.span, "duplicate key");
      }
      existing->array().push_back(new_table(Table::Origin::Header, span));
      current_ = &existing->array().back();
      current_depth_ = depth + 2;
      return true;
    }
    if (too_deep(depth + 1, last.span)) return false;
    if (!existing) {
      current_ = &table->table()
                      .insert(last.text, last.span, new_table(Table::Origin::Header, span))
                      .value;
    } else if (existing->is_table() && existing->table().origin_ == Table::Origin::Implicit) {
      existing->table().origin_ = Table::Origin::Header;
      existing->set_span(span);
      current_ = existing;
    } else {
      return fail(last.span, "duplicate key");
    }
    current_depth_ = depth + 1;
    return true;
  }

  // key = value, into `table` (which stands at `depth`), dotted keys creating tables on the way.
  bool keyval(Value& table, std::size_t depth) {
    std::vector<KeyPart> parts;
    if (!key(parts)) return false;
    skip_ws();
    if (peek() != '=') return fail_at(p_, "unexpected " + found_at(p_) + ", expected `=`");
    ++p_;
    skip_ws();

    Value* target = &table;
    std::size_t d = depth;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Value* next = target->table().find_mut(parts[i].text);
      d += 1;
      if (too_deep(d, parts[i].span)) return false;
      if (!next) {
        next = &target->table()
                    .insert(parts[i].text, parts[i].span,
                            new_table(Table::Origin::Dotted, parts[i].span))
                    .value;
      } else if (!next->is_table() || next->table().origin_ != Table::Origin::Dotted) {
        return fail(parts[i].span, "duplicate key");
      }
      target = next;
    }
    const KeyPart& last = parts.back();
    if (target->table().find(last.text)) return fail(last.span, "duplicate key");
    Value v;
    if (!value(v, d + 1)) return false;
    // The value may have been parsed before the duplicate could matter; inline tables cannot
    // add keys to `target`, so the check above still holds.
    target->table().insert(last.text, last.span, std::move(v));
    return true;
  }

  // ---- values ----

  bool value(Value& out, std::size_t depth) {
    std::size_t start = p_;
    if (eof() || at_newline() || peek() == '#')
      return fail_at(p_, "unexpected " + found_at(p_) + ", expected a value");
    char c = s_[p_];
    switch (c) {
      case '"': {
        std::string text;
        if (starts_with("\"\"\"") ? !ml_basic_string(text) : !basic_string(text)) return false;
        out = Value(std::move(text), Span{start, p_});
        return true;
      }
      case '\'': {
        std::string text;
        if (starts_with("'''") ? !ml_literal_string(text) : !literal_string(text)) return false;
        out = Value(std::move(text), Span{start, p_});
        return true;
      }
      case '[':
        return array(out, depth);
      case '{':
        return inline_table(out, depth);
      case 't':
      case 'f':
        return boolean(out);
      default:
        break;
    }
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number_or_date(out);
    return fail_at(p_, "unexpected " + found_at(p_) + ", expected a value");
  }

  // Whether a scalar's text ends here.
  bool at_value_end() const {
    if (eof()) return true;
    char c = s_[p_];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
           c == '#';
  }

  std::size_t token_end(std::size_t from) const {
    std::size_t e = from;
    while (e < s_.size()) {
      char c = s_[e];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
          c == '#' || c == '[' || c == '{' || c == '=' || c == '"' || c == '\'')
        break;
      ++e;
    }
    return std::max(e, from + char_len(from));
  }

  bool boolean(Value& out) {
    std::size_t start = p_;
    bool v = starts_with("true");
    if (v || starts_with("false")) p_ += v ? 4 : 5;
    if (p_ == start || !at_value_end()) {
      std::size_t e = token_end(start);
      return fail(Span{start, e},
                  "invalid value `" + std::string(s_.substr(start, e - start)) + "`");
    }
    out = Value(v, Span{start, p_});
    return true;
  }

  // The items of an array or inline table opened at `start`, each read by `item()`, then the
  // `close` after them: line feeds, comments and a trailing comma allowed between them.
  template <class F>
  bool items(std::size_t start, char close, const char* unclosed, F item) {
    for (;;) {
      if (!skip_ws_comments_newlines()) return false;
      if (eof()) return fail(Span{start, start + 1}, unclosed);
      if (s_[p_] == close) break;
      if (!item()) return false;
      if (!skip_ws_comments_newlines()) return false;
      if (eof()) return fail(Span{start, start + 1}, unclosed);
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == close) break;
      return fail_at(p_, "unexpected " + found_at(p_) + ", expected `,` or `" + close + "`");
    }
    ++p_;
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    std::size_t start = p_;
    if (too_deep(depth, Span{start, start + 1})) return false;
    ++p_;
    Array items;
    bool closed = this->items(start, ']', "unclosed array, expected `]`", [&] {
      Value item;
      if (!value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      return true;
    });
    if (!closed) return false;
    out = Value(std::move(items), Span{start, p_});
    return true;
  }

  // { a = 1, b.c = 2 }: line feeds, comments and a trailing comma allowed inside.
  bool inline_table(Value& out, std::size_t depth) {
    std::size_t start = p_;
    if (too_deep(depth, Span{start, start + 1})) return false;
    ++p_;
    Value table(Table{}, Span{start, start});
    table.table().origin_ = Table::Origin::Inline;
    if (!items(start, '}', "unclosed inline table, expected `}`",
               [&] { return keyval(table, depth); }))
      return false;
    table.set_span(Span{start, p_});
    // Dotted keys inside made tables of their own; like the inline table they are now closed.
    seal(table);
    out = std::move(table);
    return true;
  }

  static Value new_table(Table::Origin origin, Span span) {
    Table t;
    t.origin_ = origin;
    return Value(std::move(t), span);
  }

  static void seal(Value& v) {
    v.table().origin_ = Table::Origin::Inline;
    for (const Entry& e : v.table().entries()) {
      Value* child = v.table().find_mut(e.key);
      if (child->is_table() && child->table().origin_ == Table::Origin::Dotted) seal(*child);
    }
  }

  // ---- strings ----

  // An escape after a backslash at p_ (p_ at the backslash).
  bool escape(std::string& out) {
    std::size_t start = p_;
    ++p_;
    if (eof()) return fail(Span{start, start + 1}, "invalid escape sequence");
    char c = s_[p_++];
    if (char e = simple_escape(c)) {
      out.push_back(e);
      return true;
    }
    if (c != 'x' && c != 'u' && c != 'U') {
      p_ = start;
      return fail(Span{start, start + 1 + char_len(start + 1)}, "invalid escape sequence");
    }
    std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (eof() || !is_hex(s_[p_]))
        return fail(Span{start, p_ + (eof() ? 0 : char_len(p_))},
                    std::string("invalid escape sequence, expected ") + std::to_string(n) +
                        " hexadecimal digits after `\\" + c + "`");
      cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s_[p_++]));
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return fail(Span{start, p_}, "invalid unicode scalar value in escape sequence");
    utf8::append(out, cp);
    return true;
  }

  // One raw character of a string's body at p_; a line feed stands raw only in multi-line ones.
  bool string_char(std::string& out) {
    unsigned char c = static_cast<unsigned char>(s_[p_]);
    if (c == '\n') {
      out.push_back('\n');
      ++p_;
      return true;
    }
    if (c == '\r' && peek(1) == '\n') {
      out += "\r\n";
      p_ += 2;
      return true;
    }
    if (is_control(c)) return fail_at(p_, "invalid " + found_at(p_) + " in string");
    out.push_back(static_cast<char>(c));
    ++p_;
    return true;
  }

  bool basic_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    for (;;) {
      if (eof() || s_[p_] == '\n' || (s_[p_] == '\r' && peek(1) == '\n'))
        return fail(Span{start, p_}, "unterminated string, expected `\"`");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (!string_char(out)) return false;
    }
  }

  bool literal_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    for (;;) {
      if (eof() || s_[p_] == '\n' || (s_[p_] == '\r' && peek(1) == '\n'))
        return fail(Span{start, p_}, "unterminated literal string, expected `'`");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (!string_char(out)) return false;
    }
  }

  // Up to two quotes may stand right before the closing delimiter; returns true at the end.
  bool closing(char quote, std::string& out) {
    std::size_t n = 0;
    while (p_ + n < s_.size() && s_[p_ + n] == quote) ++n;
    if (n < 3) {
      out.append(n, quote);
      p_ += n;
      return false;
    }
    std::size_t take = std::min<std::size_t>(n, 5);
    out.append(take - 3, quote);
    p_ += take;
    return true;
  }

  bool ml_basic_string(std::string& out) {
    std::size_t start = p_;
    p_ += 3;
    if (at_newline()) skip_newline();
    for (;;) {
      if (eof())
        return fail(Span{start, start + 3}, "unterminated multi-line string, expected `\"\"\"`");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        if (closing('"', out)) return true;
        continue;
      }
      if (c == '\\') {
        // A backslash ending a line drops it and the white space and line feeds after it.
        std::size_t q = p_ + 1;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
        if (q < s_.size() &&
            (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          p_ = q;
          for (;;) {
            if (at_newline())
              skip_newline();
            else if (peek() == ' ' || peek() == '\t')
              ++p_;
            else
              break;
          }
          continue;
        }
        if (!escape(out)) return false;
        continue;
      }
      if (!string_char(out)) return false;
    }
  }

  bool ml_literal_string(std::string& out) {
    std::size_t start = p_;
    p_ += 3;
    if (at_newline()) skip_newline();
    for (;;) {
      if (eof())
        return fail(Span{start, start + 3},
                    "unterminated multi-line literal string, expected `'''`");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\'') {
        if (closing('\'', out)) return true;
        continue;
      }
      if (!string_char(out)) return false;
    }
  }

  // ---- numbers and dates ----

  bool digits_at(std::size_t pos, std::size_t n) const {
    if (pos + n > s_.size()) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (!is_digit(s_[pos + k])) return false;
    return true;
  }
  int num(std::size_t pos, std::size_t n) const {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s_[pos + k] - '0');
    return v;
  }

  bool number_or_date(Value& out) {
    std::size_t start = p_;
    if (digits_at(p_, 4) && peek(4) == '-') return datetime(out);
    if (digits_at(p_, 2) && peek(2) == ':') return datetime(out);
    std::size_t end = token_end(start);
    std::string_view tok = s_.substr(start, end - start);
    p_ = end;
    Span span{start, end};
    std::string_view body = tok;
    take_sign(body);
    if (!body.empty() && (body[0] == 'i' || body[0] == 'n') && body != "inf" && body != "nan")
      return fail(span, "invalid value `" + std::string(tok) + "`");
    if (body == "inf" || body == "nan") {
      Float f;
      f.text = std::string(tok);
      f.value = body == "inf" ? std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::quiet_NaN();
      if (tok[0] == '-') f.value = -f.value;
      out = Value(std::move(f), span);
      return true;
    }
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'o' || tok[1] == 'b'))
      return prefixed_integer(out, tok, span);
    bool is_float = body.find_first_of(".eE") != std::string_view::npos;
    return is_float ? float_value(out, tok, span) : decimal_integer(out, tok, span);
  }

  // Digits with single underscores between them; `valid` tells which digits count.
  template <class Pred>
  static bool digit_run(std::string_view s, Pred valid) {
    if (s.empty() || !valid(s.front()) || !valid(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!valid(s[i + 1])) return false;
      } else if (!valid(s[i])) {
        return false;
      }
    }
    return true;
  }

  bool prefixed_integer(Value& out, std::string_view tok, Span span) {
    char kind = tok[1];
    unsigned base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
    auto valid = [base](char c) {
      if (base == 16) return is_hex(c);
      if (base == 8) return c >= '0' && c <= '7';
      return c == '0' || c == '1';
    };
    std::string_view digits = tok.substr(2);
    if (!digit_run(digits, valid)) return fail(span, "invalid integer `" + std::string(tok) + "`");
    Integer i;
    i.text = std::string(tok);
    i.overflow = !accumulate(digits, base, i.magnitude);
    out = Value(std::move(i), span);
    return true;
  }

  bool decimal_integer(Value& out, std::string_view tok, Span span) {
    std::string_view body = tok;
    bool negative = take_sign(body);
    if (!digit_run(body, is_digit)) return fail(span, "invalid integer `" + std::string(tok) + "`");
    if (body.size() > 1 && body[0] == '0')
      return fail(span,
                  "invalid integer `" + std::string(tok) + "`, leading zeros are not allowed");
    Integer i;
    i.text = std::string(tok);
    i.negative = negative;
    i.overflow = !accumulate(body, 10, i.magnitude);
    // The negative side of the 128-bit range ends at -2^127.
    if (negative && !i.overflow && i.magnitude > (u128{1} << 127)) i.overflow = true;
    out = Value(std::move(i), span);
    return true;
  }

  bool float_value(Value& out, std::string_view tok, Span span) {
    auto bad = [&] { return fail(span, "invalid float `" + std::string(tok) + "`"); };
    std::string_view body = tok;
    bool negative = take_sign(body);
    std::size_t epos = body.find_first_of("eE");
    std::string_view mant = body.substr(0, epos);
    std::string_view exp =
        epos == std::string_view::npos ? std::string_view{} : body.substr(epos + 1);
    std::size_t dot = mant.find('.');
    std::string_view int_part = mant.substr(0, dot);
    std::string_view frac =
        dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
    if (!digit_run(int_part, is_digit)) return bad();
    if (int_part.size() > 1 && int_part[0] == '0') return bad();
    if (dot != std::string_view::npos && !digit_run(frac, is_digit)) return bad();
    if (epos != std::string_view::npos) {
      std::string_view e = exp;
      take_sign(e);
      if (!digit_run(e, is_digit)) return bad();
    }
    std::string clean;
    append_digits(clean, body);
    Float f;
    f.text = std::string(tok);
    double v = 0;
    auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: overflow when the leading digit stands at or above
      // the units place, else the value rounds to zero.
      std::string digits;
      append_digits(digits, int_part);
      std::size_t int_len = digits.size();
      append_digits(digits, frac);
      std::size_t first = digits.find_first_not_of('0');
      long long e10 = 0;
      std::string ex;
      append_digits(ex, exp);
      if (!ex.empty()) {
        std::string_view ev = ex;
        bool eneg = take_sign(ev);
        for (char c : ev) e10 = std::min<long long>(e10 * 10 + (c - '0'), 1'000'000'000);
        if (eneg) e10 = -e10;
      }
      long long lead = first == std::string::npos ? -1
                                                  : static_cast<long long>(int_len) - 1 -
                                                        static_cast<long long>(first) + e10;
      if (lead >= 0) {
        f.overflow = true;
        v = std::numeric_limits<double>::infinity();
      } else {
        v = 0.0;
      }
    } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
      return bad();
    }
    f.value = negative ? -v : v;
    out = Value(std::move(f), span);
    return true;
  }

  // The four date and time forms; p_ at the first digit.
  bool datetime(Value& out) {
    std::size_t start = p_;
    auto bad = [&](std::string what) {
      std::size_t e = token_end(start);
      if (e < p_) e = p_;
      return fail(Span{start, e},
                  "invalid " + what + " `" + std::string(s_.substr(start, e - start)) + "`");
    };
    Datetime dt;
    auto bad_time = [&] { return bad(dt.date ? "date-time" : "time"); };
    if (digits_at(p_, 4) && peek(4) == '-') {
      if (!digits_at(p_ + 5, 2) || peek(7) != '-' || !digits_at(p_ + 8, 2)) return bad("date");
      Date d{num(p_, 4), num(p_ + 5, 2), num(p_ + 8, 2)};
      p_ += 10;
      if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
        return bad("date");
      dt.date = d;
      // A time follows after "T", "t" or a blank (the blank only when a time really follows).
      char c = peek();
      if (c == 'T' || c == 't' || (c == ' ' && digits_at(p_ + 1, 2) && peek(3) == ':')) {
        ++p_;
        if (!digits_at(p_, 2) || peek(2) != ':') return bad("date-time");
      } else {
        if (!at_value_end()) return bad("date");
        out = Value(std::move(dt), Span{start, p_});
        return true;
      }
    }
    Time t;
    if (!digits_at(p_, 2) || peek(2) != ':' || !digits_at(p_ + 3, 2)) return bad_time();
    t.hour = num(p_, 2);
    t.minute = num(p_ + 3, 2);
    p_ += 5;
    if (peek() == ':') {
      if (!digits_at(p_ + 1, 2)) return bad_time();
      t.second = num(p_ + 1, 2);
      p_ += 3;
      if (peek() == '.') {
        ++p_;
        if (!is_digit(peek())) return bad_time();
        std::uint32_t ns = 0;
        std::size_t n = 0;
        while (is_digit(peek())) {
          if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(peek() - '0');
          ++n;
          ++p_;
        }
        for (; n < 9; ++n) ns *= 10;
        t.nanosecond = ns;
      }
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 60) return bad_time();
    dt.time = t;
    if (dt.date) {
      char c = peek();
      if (c == 'Z' || c == 'z') {
        ++p_;
        dt.offset = Offset{true, 0};
      } else if (c == '+' || c == '-') {
        if (!digits_at(p_ + 1, 2) || peek(3) != ':' || !digits_at(p_ + 4, 2))
          return bad("date-time");
        int h = num(p_ + 1, 2), m = num(p_ + 4, 2);
        if (h > 23 || m > 59) return bad("date-time");
        dt.offset = Offset{false, (c == '-' ? -1 : 1) * (h * 60 + m)};
        p_ += 6;
      }
    }
    if (!at_value_end()) return bad_time();
    out = Value(std::move(dt), Span{start, p_});
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  Value root_;
  Value* current_ = nullptr;
  std::size_t current_depth_ = 0;
  std::optional<Error> error_;
};

Result<Value> parse(std::string_view text) {
  return Parser(text).run();
}

}  // namespace vq::toml
