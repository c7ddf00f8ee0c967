// SHA-256 fed piece by piece, for files streamed from the network or the disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnlink::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view data);
  // The digest of everything added, as 64 lower-case hexadecimal digits. Ends the digest: call once.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of one piece of memory, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// True when two texts are equal ignoring ASCII letter case (hexadecimal digests).
bool equalHexFold(std::string_view a, std::string_view b);

}  // namespace tarnlink::update
