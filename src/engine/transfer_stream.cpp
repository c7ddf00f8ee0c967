#include "engine/transfer_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "base/json.hpp"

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
  if (!readMember(*j, "id", h.ID) || !readMember(*j, "from", h.From) || !readMember(*j, "total", h.Total)) return std::nullopt;
  auto it = j->find("files");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    h.Files.reserve(it->size());
    for (const auto& f : *it) {
      if (!f.is_object()) return std::nullopt;
      FileEntry e;
      if (!readMember(f, "path", e.Path) || !readMember(f, "size", e.Size) || !readMember(f, "isDir", e.IsDir))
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
  if (!readMember(*j, "ok", d.OK) || !readMember(*j, "folder", d.Folder) || !readMember(*j, "error", d.Error))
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
