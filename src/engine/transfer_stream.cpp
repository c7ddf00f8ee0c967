#include "engine/transfer_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace tarnlink::engine {

using nlohmann::ordered_json;

namespace {

proto::Message withType(uint8_t type, std::string_view body) {
  proto::Message m(1 + body.size());
  m[0] = std::byte{type};
  if (!body.empty()) std::memcpy(m.data() + 1, body.data(), body.size());
  return m;
}

std::optional<ordered_json> parseObject(std::string_view json) {
  ordered_json j = ordered_json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reads an optional member of the given kind; false when it is there with another type.
template <class T>
bool member(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::string encodeFileHeader(const FileHeader& h) {
  ordered_json j;
  j["id"] = h.ID;
  j["from"] = h.From;
  ordered_json files = ordered_json::array();
  for (const FileEntry& e : h.Files) {
    ordered_json f;
    f["path"] = e.Path;
    f["size"] = e.Size;
    if (e.IsDir) f["isDir"] = true;
    files.push_back(std::move(f));
  }
  j["files"] = std::move(files);
  j["total"] = h.Total;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string encodeFileDone(const FileDone& d) {
  ordered_json j;
  j["ok"] = d.OK;
  if (!d.Folder.empty()) j["folder"] = d.Folder;
  if (!d.Error.empty()) j["error"] = d.Error;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<FileHeader> parseFileHeader(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return std::nullopt;
  FileHeader h;
  if (!member(*j, "id", h.ID) || !member(*j, "from", h.From) || !member(*j, "total", h.Total)) return std::nullopt;
  auto it = j->find("files");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    h.Files.reserve(it->size());
    for (const auto& f : *it) {
      if (!f.is_object()) return std::nullopt;
      FileEntry e;
      if (!member(f, "path", e.Path) || !member(f, "size", e.Size) || !member(f, "isDir", e.IsDir))
        return std::nullopt;
      h.Files.push_back(std::move(e));
    }
  }
  return h;
}

std::optional<FileDone> parseFileDone(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return std::nullopt;
  FileDone d;
  if (!member(*j, "ok", d.OK) || !member(*j, "folder", d.Folder) || !member(*j, "error", d.Error))
    return std::nullopt;
  return d;
}

proto::Message buildFileHeader(const FileHeader& h) { return withType(proto::msgFileHeader, encodeFileHeader(h)); }
proto::Message buildFileEnd() { return withType(proto::msgFileEnd, {}); }
proto::Message buildFileDone(const FileDone& d) { return withType(proto::msgFileDone, encodeFileDone(d)); }

std::string_view payloadText(std::span<const std::byte> msg) {
  if (msg.size() <= 1) return {};
  return std::string_view(reinterpret_cast<const char*>(msg.data()) + 1, msg.size() - 1);
}

}  // namespace tarnlink::engine
