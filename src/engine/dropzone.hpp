// The drop zone: the panel at a screen edge that files are dropped on to send them to the PC behind
// that edge. Its state (App::zone, App::pendingDrop) changes under `mu` on any thread
// (App::requestZone, App::hideZoneSoon, the handling of msgDrop); the window is driven only on the
// UI thread, through the tray window's wmShowZone, wmHideZone and wmApplyDrop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "geom/geom.hpp"

namespace tarnlink::engine {

class App;

// Where the zone window goes for a pointer that met the edge `dir` at (x, y): on the monitor
// nearest that point, flush with that edge, centred on the point along it, and kept wholly on the
// monitor. Any direction other than left, right and up is taken as down.
geom::Point zonePlacement(const geom::Desk& desk, geom::Dir dir, int32_t x, int32_t y);

// The zone's text: "Drop to send to " and the target.
std::string zoneText(const std::string& target);

// UI thread (checked: App::ui), without `mu`.
// wmShowZone: places and shows the window for the current zone, if it is to be shown.
void uiShowZone(App& app);
// wmHideZone: hides the zone unless a newer request came since (showCount is the count the hide
// was asked at).
void uiHideZone(App& app, int64_t showCount);
// A drop on the zone: hides it, sends the files in the background and moves the focus (local
// zone) or tells the controller (remote zone).
void onFilesDropped(App& app, std::vector<std::string> paths);
// wmApplyDrop on the controller: the PC with the focus reported a drop; the focus follows the
// files to their target (this PC included).
void uiApplyDropped(App& app);

// Makes the zone the handler of the tray window's wmShowZone, wmHideZone and wmApplyDrop (App::mail).
void installDropZone(App& app);
// Creates the zone window on the UI thread, its drops going to onFilesDropped.
void createDropZoneWindow(App& app);

}  // namespace tarnlink::engine
