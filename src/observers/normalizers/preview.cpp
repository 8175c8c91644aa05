#include "observers/normalizers/preview.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace vq::observers {

namespace preview {

std::string clean_path(std::string_view raw) {
  const std::size_t cut = raw.find_first_of("?#");
  if (cut != std::string_view::npos) raw = raw.substr(0, cut);
  std::string path;
  std::size_t kept = 0;
  std::size_t pos = 0;
  char32_t c = 0;
  while (kept < 512 && utf8::next(raw, pos, c)) {
    if (utf8::is_control(c)) continue;
    utf8::append(path, c);
    ++kept;
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace preview

std::vector<schema::Event> PreviewNormalizer::normalize(const schema::Envelope& envelope,
                                                        NormalizerState&) const {
  std::vector<schema::Event> events;
  const json::Value& record = envelope.payload;
  if (!record.is_object()) return events;
  auto port_member = record.find("port");
  if (port_member == record.end()) return events;
  const std::optional<std::uint64_t> number = lib::unsigned_value(*port_member);
  if (!number || *number < 1 || *number > 65535) return events;
  const auto port = static_cast<std::uint16_t>(*number);
  const std::optional<std::string> type = lib::get_str(record, "type");
  if (!type) return events;

  schema::Actor actor = schema::Actor::Human;
  schema::EventKind kind;
  if (*type == "open" || *type == "navigate") {
    const std::string path = preview::clean_path(lib::get_str(record, "path").value_or(""));
    if (*type == "open") {
      kind = schema::events::PreviewOpen{port, path};
    } else {
      kind = schema::events::PreviewNavigate{port, path};
    }
  } else if (*type == "close") {
    kind = schema::events::PreviewClose{port};
  } else if (*type == "port") {
    auto listening = record.find("listening");
    if (listening == record.end() || !listening->is_boolean()) return events;
    kind = schema::events::PreviewPort{port, listening->get<bool>()};
    actor = schema::Actor::System;
  } else {
    return events;
  }
  events.push_back(lib::make_event(envelope, actor, std::move(kind)));
  return events;
}

}  // namespace vq::observers
