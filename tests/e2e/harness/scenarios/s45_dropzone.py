import os

from ..common import Fail, wait_for
from ..display import screenshot
from . import scenario

ZONE_W, ZONE_H = 340, 104


def window(pc, cls):
    return pc.helper.command("win", cls)


def zone_at(pc, y):
    """Where the zone goes for a drag that met pc's right edge at height y (one monitor)."""
    top = max(0, min(pc.screen.h - ZONE_H, y - ZONE_H // 2))
    return pc.screen.w - ZONE_W, top


def check_zone(pc, y, what):
    z = wait_for(f"{pc.name}'s drop zone shown ({what})", lambda: (lambda w: w if w["visible"] else None)(
        window(pc, "TarnlinkDropZone")), 5, 0.1)
    left, top = zone_at(pc, y)
    got = (z["left"], z["top"], z["right"], z["bottom"])
    if got != (left, top, left + ZONE_W, top + ZONE_H):
        raise Fail(f"{pc.name}'s zone at {got}, expected {(left, top, left + ZONE_W, top + ZONE_H)}")
    if z["front"]:
        raise Fail(f"{pc.name}'s zone took the focus")


def check_hidden(pc, what):
    # The zone goes 800 ms after the release, so well within a second and a half.
    wait_for(f"{pc.name}'s drop zone hidden after {what}",
             lambda: not window(pc, "TarnlinkDropZone")["visible"], 1.5, 0.05)


@scenario("drop zone at the edge of a held drag on A and on B")
def sc_dropzone(r):
    """A drag held against A's right edge shows A's zone for B without switching; on B (A's focus
    there) the same at B's right edge shows B's zone for C. Releasing hides each."""
    a, b = r.pcs["A"], r.pcs["B"]
    r.require_connected([("A", "B"), ("B", "A"), ("B", "C"), ("C", "B")])
    r.go_home()
    a.helper.command("focus")
    y = 500
    a.xdo("mousemove", a.screen.w - 300, y)
    a.xdo("mousedown", 1)
    try:
        a.xdo("mousemove", a.screen.w - 100, y)
        a.xdo("mousemove", a.screen.w - 1, y)
        check_zone(a, y, "naming B")
        if r.focus() != "":
            raise Fail(f"a held drag crossed to {r.focus()!r}")
        screenshot(a.display, os.path.join(r.results_dir, "drop-zone-a.png"))
        # Away from the edge before letting go: Wine reports a release as a move to the pointer,
        # which at the edge with no button held would rightly cross.
        a.xdo("mousemove", a.screen.w - 200, y)
    finally:
        a.xdo("mouseup", 1)
    check_hidden(a, "the release on A")
    if r.focus() != "":
        raise Fail(f"the release moved the focus to {r.focus()!r}")

    cur = r.enter_b(y=400)
    a.xdo("mousedown", 1)
    try:
        hit = cur.push(400)
        if hit != "right":
            raise Fail(f"B's cursor hit {hit!r}, not its right edge")
        check_zone(b, cur.y, "naming C")
        if r.focus() != "B":
            raise Fail(f"the held drag on B moved the focus to {r.focus()!r}")
        screenshot(b.display, os.path.join(r.results_dir, "drop-zone-b.png"))
    finally:
        a.xdo("mouseup", 1)
    check_hidden(b, "the release on B")
    r.go_home()


@scenario("tray icon menu on a right click")
def sc_traymenu(r):
    """A right click on A's notification icon (the bar at the bottom right of its desktop) opens the
    menu; with the game lock on its status line says so and "Game lock" is checked (the screen is
    kept as tray-menu.png in the results). Clicking "Game lock" turns the lock off."""
    a = r.pcs["A"]
    r.require_connected([("A", "B")])
    r.go_home()
    a.api("POST", "/api/gamelock", {"on": True})
    wait_for("A's game lock on", lambda: a.state().get("gameLock") is True, 5)
    try:
        a.helper.command("focus")
        a.helper.command("depth", "back")  # the helper's window covers the icon bar
        a.xdo("mousemove", a.screen.w - 8, a.screen.h - 10)
        a.xdo("click", 3)
        try:
            menu = wait_for("A's tray menu open", lambda: (lambda w: w if w["visible"] else None)(
                window(a, "#32768")), 5, 0.1)
        finally:
            screenshot(a.display, os.path.join(r.results_dir, "tray-menu.png"))
        # "Game lock" is the fifth line: status, separator, Open, Bring back, Game lock (under this
        # Wine's menu font: 70 pixels below the menu's top).
        a.xdo("mousemove", (menu["left"] + menu["right"]) // 2, menu["top"] + 70)
        a.xdo("click", 1)
        wait_for("A's tray menu closed", lambda: not window(a, "#32768")["visible"], 5, 0.1)
        wait_for("A's game lock off through the menu", lambda: a.state().get("gameLock") is False, 5)
    finally:
        a.helper.command("depth", "front")
        if a.state().get("gameLock"):
            a.api("POST", "/api/gamelock", {"on": False})
