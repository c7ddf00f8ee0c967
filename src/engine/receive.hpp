// Receiving a file stream: every announced path is checked, everything lands under the signed-in
// user's Downloads\Tarnlink, a top-level name already there is never reused (the name is reserved
// atomically, so two receptions at once never pick the same one), each file is written under a
// ".tlpart" name until it is complete, and the sender gets one verdict.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "base/error.hpp"
#include "engine/receive_names.hpp"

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

// Handles one whole reception on the calling task (the connection's) and returns when it is over;
// the caller then closes the connection. `first` is the first message, type byte included, a
// msgFileHeader. `conn` is the session's connection, for the read deadlines.
void receiveFiles(App& app, proto::Session& sess, net::Conn& conn, std::span<const std::byte> first);

// Hands the engine's file streams to receiveFiles (App::fileReceiver), and starts a
// background task that removes the partial files an earlier run left (removeStalePartials).
void installFileTransfer(App& app);

// The Downloads folder of the signed-in user, or "" when there is none.
std::string userDownloads(App& app);
// userDownloads joined with "Tarnlink", or "" when there is no signed-in user.
std::string receiveRoot(App& app);

}  // namespace tarnlink::engine
