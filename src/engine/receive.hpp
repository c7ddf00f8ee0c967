// Receiving a file stream: every announced path is checked, everything lands under the signed-in
// user's Downloads\Tarnlink, a top-level name already there is never reused (the name is reserved
// atomically, so two receptions at once never pick the same one), each file is written under a
// ".tlpart" name until it is complete, and the sender gets one verdict.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace tarnlink::net {
class Conn;
}
namespace tarnlink::proto {
class Session;
}

namespace tarnlink::engine {

class App;

// The longest wait for the next message of a reception.
inline constexpr std::chrono::seconds kReceiveWait{120};
// Suffix of a file being written.
inline constexpr std::string_view kPartialSuffix = ".tlpart";

// Handles one whole reception on the calling task (the connection's) and returns when it is over;
// the caller then closes the connection. `first` is the first message, type byte included, a
// msgFileHeader. `conn` is the session's connection, for the read deadlines.
void receiveFiles(App& app, proto::Session& sess, net::Conn& conn, std::span<const std::byte> first);

// Hands the engine's file streams to receiveFiles (App::ext.receiveFiles).
void installFileTransfer(App& app);

// The Downloads folder of the signed-in user, or "" when there is none.
std::string userDownloads(App& app);
// userDownloads joined with "Tarnlink", or "" when there is no signed-in user.
std::string receiveRoot(App& app);

// The top-level names of one reception: announced name to the one actually used.
struct TopName {
  std::string used;
  bool dir = false;
  bool written = false;  // a top-level file of this name was completed by this reception
};
using TopNames = std::map<std::string, TopName>;

// The result of uniqueTop: the name to use, and for a top-level file the partial file that
// reserves it (created exclusively, open for writing).
struct TopChoice {
  std::string name;
  std::unique_ptr<platform::FileWriter> partial;
};

// The name to use in `folder` for the announced top-level `name`: the one already chosen in this
// reception, else the first of name, "stem (2)ext", "stem (3)ext", ... that is free and could be
// reserved: a folder (`dir`) by creating it, a file by finding nothing of that name and creating
// its partial file exclusively. An error other than "the name is taken" ends the search; a name
// whose test fails otherwise counts as taken, and after 10,000 candidates the search ends with
// that failure (or "no free name for <name>").
Result<TopChoice> uniqueTop(platform::Files& files, const std::string& folder, const std::string& name,
                            TopNames& table, bool dir);

// Go-style double-quoted text: quotes, backslashes and control characters escaped, bytes that are
// not UTF-8 as \xNN.
std::string quoteText(std::string_view s);

}  // namespace tarnlink::engine
