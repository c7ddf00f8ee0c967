#include "http/reply.hpp"

namespace tarnlink::http {

std::string encodeJSON(const nlohmann::ordered_json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These three characters only ever occur inside strings in JSON text, so replacing them
  // everywhere changes no structure.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void writeJSON(Response& res, const nlohmann::ordered_json& value) {
  res.set("Content-Type", "application/json");
  res.body = encodeJSON(value);
  res.body.push_back('\n');
}

void writeOK(Response& res) { writeJSON(res, nlohmann::ordered_json{{"ok", true}}); }

void writeError(Response& res, std::string_view message, int status) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(message);
  res.body.push_back('\n');
}

std::optional<nlohmann::json> parseObject(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_null()) return nlohmann::json::object();  // a JSON null decodes as "nothing given"
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace tarnlink::http
