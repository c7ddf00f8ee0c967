// The ring of one reception: the socket reader fills a few buffers with received messages and
// hands the pieces of each file to the file writer, a thread of its own, which writes them in order
// and puts each completed file under its final name.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "engine/handoff.hpp"
#include "engine/receive_names.hpp"
#include "platform/files.hpp"

namespace tarnlink::engine {

class App;
struct Transfer;

// Received messages in flight between the socket reader and the file writer of one reception.
constexpr size_t kReceiveBuffers = 4;
// Pieces queued for the writer at most; this also bounds the files opened ahead of it.
constexpr size_t kQueuedPieces = 16;

// A file of a reception from the moment its partial file exists until it has its final name.
struct PartialFile {
  std::string path;       // the partial file
  std::string dest;       // the final name
  std::string entryPath;  // as the sender named it
  PartialClaim claim;
  std::unique_ptr<platform::FileWriter> w;
  std::atomic<bool> placed{false};  // set by the writer once it is in place and no longer touched
};

// Bytes for the writer: a part of a received message (held in buffer `buf`, -1 for none) that
// belongs to one file; `last` when they complete it, and the file is then closed and renamed.
struct Piece {
  PartialFile* file = nullptr;
  std::span<const std::byte> bytes;
  int buf = -1;
  bool last = false;
};

// The ring of one reception. A buffer goes back to `free` once neither the reader nor any queued
// piece uses it any more.
struct ReceiveRing {
  std::array<std::vector<std::byte>, kReceiveBuffers> bufs;
  std::array<std::atomic<int>, kReceiveBuffers> refs{};
  Handoff<int> free{kReceiveBuffers};
  Handoff<Piece> pieces{kQueuedPieces};
  base::Mutex mu;
  std::string error GUARDED_BY(mu);  // the writer's failure, first one only

  ReceiveRing() {
    for (int i = 0; i < int(kReceiveBuffers); ++i) (void)free.push(i);
  }
  void unref(int b) {
    if (b >= 0 && refs[size_t(b)].fetch_sub(1) == 1) (void)free.push(b);
  }
  void fail(std::string text) {
    {
      base::MutexLock lk(mu);
      if (error.empty()) error = std::move(text);
    }
    // The reader waiting for a buffer or for room notices at once; what is queued stays unwritten.
    free.stop();
    pieces.stop();
  }
  std::string failure() {
    base::MutexLock lk(mu);
    return error;
  }
};

// The writing stage of a reception, on a thread of its own: writes the pieces in order, closes
// each completed file and puts it under its final name, and counts the bytes written, until the
// reader has no more or the first failure.
void writePieces(App& app, platform::Files& fs, ReceiveRing& ring, const std::shared_ptr<Transfer>& rec,
                 const std::string& machine);

}  // namespace tarnlink::engine
