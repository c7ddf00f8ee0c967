// The file stream: a connection of its own, after the usual handshake, carrying
//   msgFileHeader (JSON FileHeader) -> msgFileData* (raw bytes, 1 to 1 MiB) -> msgFileEnd
// from the sender, and one msgFileDone (JSON FileDone) back from the receiver. Data messages carry
// the files' bytes in header order; a receiver does not rely on them ending at file boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.hpp"

namespace tarnlink::engine {

// The largest content of one msgFileData.
inline constexpr size_t kChunkSize = 1'048'576;
// The most entries a header may announce.
inline constexpr size_t kMaxHeaderEntries = 1'000'000;

// One file or folder. JSON keys "path", "size", "isDir" (left out when false).
struct FileEntry {
  std::string Path;  // relative, "/" separated; the first segment is the chosen item's name
  int64_t Size = 0;  // 0 for folders
  bool IsDir = false;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// JSON keys "id", "from", "files", "total".
struct FileHeader {
  std::string ID;
  std::string From;
  std::vector<FileEntry> Files;
  int64_t Total = 0;
  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// The receiver's verdict. JSON keys "ok", "folder" and "error" (each left out when empty).
struct FileDone {
  bool OK = false;
  std::string Folder;
  std::string Error;
  friend bool operator==(const FileDone&, const FileDone&) = default;
};

std::string encodeFileHeader(const FileHeader& h);
std::string encodeFileDone(const FileDone& d);
// nullopt when the JSON does not decode into the record (wrong types included).
std::optional<FileHeader> parseFileHeader(std::string_view json);
std::optional<FileDone> parseFileDone(std::string_view json);

proto::Message buildFileHeader(const FileHeader& h);
proto::Message buildFileEnd();
proto::Message buildFileDone(const FileDone& d);

// The JSON after the type byte of a message, as text.
std::string_view payloadText(std::span<const std::byte> msg);

}  // namespace tarnlink::engine
