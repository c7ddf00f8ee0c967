// How the local API writes its replies: JSON through writeJSON, refusals as plain text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnlink::http {

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, so a reply can never be
// read as markup. Invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string encodeJSON(const nlohmann::ordered_json& value);

// Sets Content-Type "application/json" and writes the value followed by one line feed.
void writeJSON(Response& res, const nlohmann::ordered_json& value);

// The reply of every action endpoint: {"ok":true}.
void writeOK(Response& res);

// A plain-text refusal: the message and a line feed, with the status code.
void writeError(Response& res, std::string_view message, int status);

// Reads a request body as a JSON object (null counts as an empty one); nullopt when it is not JSON
// or not an object.
std::optional<nlohmann::json> parseObject(std::string_view body);

}  // namespace tarnlink::http
