#include "cli/org/output.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/text.hpp"

namespace vq::cli::org {
namespace {

namespace st = ui::styles;
using nlohmann::json;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The shape of an RFC 3339 timestamp's start: "YYYY-MM-DDT" and at least 20 bytes.
bool looks_like_timestamp(std::string_view s) {
  return s.size() >= 20 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
         s[4] == '-' && s[7] == '-' && s[10] == 'T';
}

std::string raw_cell(const json* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (looks_like_timestamp(s)) return s.substr(0, 10);
    return s;
  }
  if (value->is_number_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value->get<double>());
    return buf;
  }
  return vq::json::to_compact(*value);
}

const json* at_pointer(const json& row, const std::string& pointer) {
  // A column names one member of an object row ("/title"): looked up directly, without parsing
  // a pointer for every cell. Pointers with more steps, escapes or into arrays take the long way.
  if (row.is_object() && pointer.size() > 1 && pointer[0] == '/' &&
      pointer.find_first_of("/~", 1) == std::string::npos) {
    auto it = row.find(std::string_view(pointer).substr(1));
    return it == row.end() ? nullptr : &*it;
  }
  try {
    const json::json_pointer ptr(pointer);
    if (!row.contains(ptr)) return nullptr;
    return &row.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void write_out(const Ui& ui, const ui::Styled& text) {
  ui::write_text(platform::Stream::Out, text, *ui.terminal);
}

}  // namespace

std::string cell_text(const json* value, std::size_t max_chars) {
  std::string text = utf8::replace_controls_one_line(raw_cell(value));
  if (utf8::count_scalars(text) <= max_chars) return text;
  std::string cut(utf8::first_scalars(text, max_chars == 0 ? 0 : max_chars - 1));
  cut += "…";
  return cut;
}

std::string text_member(const json& value, const char* key, std::string fallback) {
  if (value.is_object() && value.contains(key) && value[key].is_string())
    return utf8::replace_controls_one_line(value[key].get<std::string>());
  return fallback;
}

ui::Styled table_row(const std::vector<ui::Styled>& cells, const std::vector<std::size_t>& widths) {
  ui::Styled line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    if (i + 1 < cells.size()) {
      line += ui::pad_right(cells[i], i < widths.size() ? widths[i] : 0);
    } else {
      line += cells[i];
    }
  }
  // Only blanks of padding can trail: the last cell is never padded, so a line ends in
  // blanks only when its last cells are blank themselves.
  auto pieces = line.pieces();
  ui::Styled trimmed;
  while (!pieces.empty()) {
    auto& back = pieces.back();
    const auto end = back.text.find_last_not_of(' ');
    if (end != std::string::npos) {
      back.text.resize(end + 1);
      break;
    }
    pieces.pop_back();
  }
  for (auto& piece : pieces) trimmed += ui::paint(piece.style, std::move(piece.text));
  return trimmed;
}

ui::Styled render_table(const std::vector<const json*>& rows,
                        const std::vector<OrgColumn>& columns) {
  struct Cell {
    std::string text;
    std::size_t width;
  };
  std::vector<Cell> cells;
  cells.reserve(rows.size() * columns.size());
  std::vector<std::size_t> widths;
  for (const auto& column : columns) widths.push_back(column.header.size());
  for (const json* row : rows) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const json* value = row ? at_pointer(*row, columns[c].pointer) : nullptr;
      std::string text = cell_text(value, columns[c].max_chars);
      const std::size_t width = ui::display_width(text);
      widths[c] = std::max(widths[c], width);
      cells.push_back({std::move(text), width});
    }
  }
  std::vector<ui::Styled> headers;
  for (const auto& column : columns) headers.push_back(ui::paint(st::dim, column.header));
  ui::Styled out = table_row(headers, widths) + "\n";
  // The rows are plain text (cell_text has made each cell safe to show), so they are laid out
  // as table_row would lay them out, in one text, rather than as styled pieces cell by cell.
  std::string body;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t start = body.size();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const Cell& cell = cells[r * columns.size() + c];
      if (c > 0) body += "  ";
      body += cell.text;
      if (c + 1 < columns.size() && cell.width < widths[c])
        body.append(widths[c] - cell.width, ' ');
    }
    while (body.size() > start && body.back() == ' ') body.pop_back();
    body += '\n';
  }
  out += ui::Styled(std::move(body));
  return out;
}

int print_list(const Ui& ui, const json& answer, const std::vector<OrgColumn>& columns) {
  if (ui.json) {
    cmds::print_json(answer, *ui.terminal);
    return 0;
  }
  std::vector<const json*> rows;
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_array()) {
      for (const auto& row : *data) rows.push_back(&row);
    }
  }
  if (rows.empty()) {
    write_out(ui, ui::glyph(ui, ui::GlyphKind::Bullet) + " " + ui::paint(st::dim, "Nothing here.") +
                      "\n");
    return 0;
  }
  ui::Styled out = render_table(rows, columns);
  auto cursor = answer.find("next_cursor");
  if (cursor != answer.end() && cursor->is_string()) {
    out += "\n";
    out += ui::paint(st::dim, "More: add --cursor " +
                                  utf8::replace_controls_one_line(cursor->get<std::string>()));
    out += "\n";
  }
  write_out(ui, out);
  return 0;
}

ui::Styled render_record(const json& value) {
  if (!value.is_object()) return ui::Styled(vq::json::to_compact(value) + "\n");
  std::size_t longest = 0;
  for (const auto& [key, member] : value.items()) longest = std::max(longest, key.size());
  const std::size_t k = std::min<std::size_t>(longest, 20) + 2;

  ui::Styled out;
  std::vector<std::pair<std::string, const json*>> sub_tables;
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    if (member.is_array()) {
      if (member.empty()) continue;
      if (member.front().is_object()) {
        sub_tables.emplace_back(key, &member);
        continue;
      }
    }
    if (member.is_object()) {
      for (const auto& [name, inner] : member.items()) {
        if (!(inner.is_boolean() || inner.is_number() || inner.is_string())) continue;
        out += ui::pad_right(ui::paint(st::dim, utf8::replace_controls_one_line(key + "." + name)),
                             k + 8);
        out += cell_text(&inner, 80) + "\n";
      }
      continue;
    }
    out += ui::pad_right(ui::paint(st::dim, utf8::replace_controls_one_line(key)), k);
    out += cell_text(&member, 100) + "\n";
  }
  for (const auto& [key, array] : sub_tables) {
    out += "\n";
    out += ui::paint(st::accent_heading, utf8::replace_controls_one_line(key));
    out += "\n";
    std::vector<OrgColumn> columns;
    for (const auto& [name, unused] : array->front().items()) {
      std::string header;
      for (char c : name) header += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      columns.push_back({utf8::replace_controls_one_line(header), "/" + name, 30});
    }
    std::vector<const json*> rows;
    for (const auto& element : *array) rows.push_back(&element);
    out += render_table(rows, columns);
  }
  return out;
}

int print_record(const Ui& ui, const json& value) {
  if (ui.json) {
    cmds::print_json(value, *ui.terminal);
    return 0;
  }
  write_out(ui, render_record(value));
  return 0;
}

int print_dry_run(const Ui& ui, bool as_json, std::string_view what, const json& request) {
  if (as_json) {
    cmds::print_json(json{{"dry_run", true}, {"request", request}}, *ui.terminal);
    return 0;
  }
  write_out(ui, ui::glyph(ui, ui::GlyphKind::Bullet) + " Would " + std::string(what) + ":\n" +
                    render_record(request));
  return 0;
}

std::size_t count_failed(const std::vector<json>& items) {
  std::size_t failed = 0;
  for (const auto& item : items) {
    if (item.is_object() && item.contains("error")) ++failed;
  }
  return failed;
}

}  // namespace vq::cli::org
