// Background work of the engine: ThreadGroup (threads that end by themselves, joined as new ones
// start) and Tasks, the App's own queue of quick jobs, blocking lanes and long-running tasks on
// top of one ThreadGroup. The list of every thread of the engine is below, after the classes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"

namespace tarnlink::engine {

// How a thread is started: std::thread by default; tests stand in one that fails.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Every thread of the engine starts here. Starts `fn` on a thread of its own through `starter`
// (std::thread when empty); the caller joins it. A thread the system cannot start (out of threads
// or memory) is the error "could not start <what>: <reason>", and `fn` is dropped. An exception
// that escapes `fn` ends only its thread, with the log line "<what> ended by an error: <reason>".
Result<std::thread> startThread(std::string_view what, std::function<void()> fn, const ThreadStarter& starter = {});

// Threads of their own for tasks that end by themselves. Threads of ended tasks are joined as new
// ones start, so short tasks do not pile up; joinAll() waits for the rest and refuses later ones.
// A thread that the system cannot start costs only that task: it is logged and spawn() says so.
// Thread-safe.
class ThreadGroup {
 public:
  using Starter = ThreadStarter;
  ThreadGroup() = default;
  ~ThreadGroup() { joinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `fn` on a thread of its own; false (nothing started, `fn` dropped) after joinAll() or
  // when the system cannot start another thread.
  bool spawn(std::function<void()> fn) EXCLUDES(mu_);
  // Threads not joined yet, after joining those whose task has ended.
  size_t count() EXCLUDES(mu_);
  // Refuses later threads and waits for every one started. Called on one of its own threads, it
  // leaves that one to end by itself (detached). Safe to call twice.
  void joinAll() EXCLUDES(mu_);
  void setStarter(Starter s) EXCLUDES(mu_);
  // startThread() with this group's starter, for a thread that its caller joins.
  Result<std::thread> start(std::string_view what, std::function<void()> fn) EXCLUDES(mu_);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void reapLocked() REQUIRES(mu_);
  base::Mutex mu_;
  Starter starter_ GUARDED_BY(mu_);
  std::vector<Entry> threads_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

class Tasks {
 public:
  // Jobs of later() fall due on `clock`.
  explicit Tasks(base::Clock& clock = base::realClock());
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `fn` on the worker thread, after `delay`. Never waits. Dropped after stop().
  void later(std::function<void()> fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Runs `fn` on the worker of `lane` (a thread of its own, started at first use), after the jobs
  // queued there before. Never waits. Dropped after stop(); jobs still queued then are dropped.
  void laterOn(const std::string& lane, std::function<void()> fn);
  // Starts a long-running task on a thread of its own; it must end when the App's quit is raised.
  // Threads of tasks that have ended are joined here, so short tasks (an update check, a file
  // send) do not pile up for the life of the engine. False when the task was not started: after
  // stop(), or when the system cannot start a thread (logged; the caller goes on without it).
  bool spawn(std::function<void()> fn);
  // Threads of spawn() and of the lanes not joined yet, after joining those whose task has ended.
  size_t threadCount();
  // A thread of a task's own that the task joins before it ends (a transfer's reader or
  // writer), started the way spawn() starts its threads; "could not start <what>: ..." when the
  // system cannot start it.
  Result<std::thread> startThread(std::string_view what, std::function<void()> fn);
  // How spawn() and startThread() start their threads (tests stand in one that fails).
  void setThreadStarter(ThreadGroup::Starter s);
  // Waits until every job due so far has run, on the lanes too (tests).
  void flush();
  // Runs the jobs already due, drops the rest, and joins every thread. Safe to call twice.
  void stop();

 private:
  void worker();
  base::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
  // A lane's thread is one of threads_; it ends when stop() sets stopping_.
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool busy = false;
  };
  void laneWorker(Lane& lane) EXCLUDES(mu_);
  bool lanesIdleLocked() const REQUIRES(mu_);
  std::thread worker_;
  ThreadGroup threads_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_ GUARDED_BY(mu_);  // and each lane's fields
};

// ---- every thread of the engine ---------------------------------------------------------------
// Who starts it, what it does, how it ends. "Tasks" means App::tasks.spawn(), which ends with the
// App's quit (raised by App::raiseQuit()) and is joined by tasks.stop() at the end of the shutdown.
// The threads of a transfer start through Tasks::startThread(): one that cannot start fails that
// transfer with "could not start ...", and the engine goes on.
//
//   UI thread         the thread of runEngine (app/engine_mode.cpp): start-up, the message loop,
//                     the tray window's mail, the low-level mouse and keyboard hooks (they run in
//                     the loop), then the whole shutdown once the loop ends (wmQuit).
//   Tasks worker      Tasks itself: quick jobs of later() (log lines, notifications, the zone's
//                     delayed hide, the quit after "/api/quit"). Joined by tasks.stop().
//   clipboard lane    Tasks::laterOn("clipboard") (engine/clipboard.cpp): reads and writes the
//                     clipboard, which may wait on the program that owns it. Ends at tasks.stop().
//   desk loop         Tasks, started by runEngine: every 2 s the monitors, and the cursor shown
//                     while the focus is home. Ends on quit.
//   cursor worker     Tasks, started by runEngine: hides and restores the system cursors on
//                     request. Ends when raiseQuit() closes its queue; restores them on the way out.
//   Explorer menu     Tasks, started by runEngine: writes the "Send to" entries once and ends.
//   update loop       Tasks, started by runEngine (engine/update.cpp): the check 20 s after start
//                     and then every six hours; each round spawns the check-in, a Tasks that ends
//                     after its one request. The loop ends on quit.
//   asked-for work    Tasks, from the tray menu or the local API: an update check or install, the
//                     service's stop after "/api/quit" in an agent. Each ends after its work. The
//                     quit cancels the release server's requests of these and the loop at once.
//   old-file cleanup  OldBinaryCleanup (engine/update.cpp), a thread of its own started by
//                     runEngine: removes "<program>.old*" left by an update; ends when none is left
//                     or when runEngine drops it.
//   terminate watch   Tasks, native node only: waits for SIGINT/SIGTERM and asks for the quit; ends
//                     when the shutdown calls stopTerminateWait().
//   acceptor          Tasks, startPeerNetwork (engine/admission.cpp): accepts on the shared port
//                     and starts a connection thread for each. Ends when the listener is closed.
//   supervisor        Tasks, startPeerNetwork: waits for quit, then PeerNetwork::close().
//   dial loop         Tasks, startDialLoop (engine/dialer.cpp): every 2 s a dial thread for each
//                     layout PC that needs one. Ends on quit.
//   connection,       PeerNetwork's own ThreadGroup: one thread per accepted connection (sorts it
//   dial, sender,     into peer or local HTTP client, then runs its Connection or a file
//   keep-alive        reception, whose file writer is a thread of the reception in
//                     engine/receive.cpp, joined before it returns) and per dial; per connected
//                     peer its Connection (engine/connection.cpp) starts a sender (drains its
//                     queue) and a keep-alive (a ping or the screen every 2 s) in the same group.
//                     All end when their connection closes; PeerNetwork::close() (from the
//                     shutdown, or the supervisor) closes every connection and joins them.
//   file send         Tasks, from the send queue, a drop or the send command: one whole transfer;
//                     its reply reader and its file reader (reads and seals ahead of the writes)
//                     are threads of the send (engine/transfer.cpp), joined before the send
//                     returns. Ends with the transfer (its connection closes on quit; the file
//                     reader closes it when the engine quits while a write is stalled).
//   stale partials    Tasks, installFileTransfer: removes partial files of earlier runs and ends.
//   discovery         Tasks, startDiscovery: the beacon every 3 s, ends on quit; it spawns
//                     the beacon reader, a Tasks that ends when the shutdown closes the UDP socket.
//   agent watchers    Tasks, agents only (engine/agent.cpp): the service's stop event, the input
//                     desktop, the tray helper kept running in the user's session. End on quit.
//   upgrade offer     Tasks, app/entry.cpp, after an update of a per-user engine: waits 3 s, offers
//                     the service, ends.
//   HTTP server       http::LocalServer: one thread serving the hand-over listener (ends when that
//                     closes), the server's deadline watcher, one thread per HTTP connection and
//                     the send queue's timer; all joined by LocalServer::stop() and the API's end.
//   name lookup       net::dial for a host name: a detached thread that ends when the system's
//                     lookup returns (it cannot be cancelled and touches only its own record).
//   WinHTTP request   platform/win32 (Windows only), a cancellable request of the update work: a
//                     detached thread runs it; the caller leaves at the cancel, and the thread
//                     ends by the request's own time limits, never calling back into the engine.
// The service host, the tray helper and the settings window are processes of their own.

}  // namespace tarnlink::engine
