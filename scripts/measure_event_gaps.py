#!/usr/bin/env python3
"""Measures how long the application's main thread goes without serving its
event queue along the whole road with five 24 MP photos, and prints the worst
gap of each stage.

It makes the photos (once, in --photos): the five frames of a bracket of the
test data scaled to 6532 x 3674 by imagemagick, their Exif copied by exiftool.
It starts the application on a display of its own (Xvfb and openbox) with
TV_EVENT_GAP_LOG (src/app/common/event_gap_log.h), drives the real windows
with xdotool as a photographer would, stage by stage, and takes a screenshot
at the end of each stage (look at them: they show that the road was gone).

  add      the five photos named on the command line, listed and checked
  next     Next, OK in Merge Options, until Step 2 shows its preview
  methods  each factory preset of Step 2 in turn (every tone-mapping method)
  drags    slow drags along three sliders of the method shown
  process  Process (and its question), until Step 3 shows the image
  step3    contrast and sharpening presets, and the size to save
  save     Save, a JPEG into a fresh folder, until the file is there
  quit     SIGTERM (the ordinary quit)

Widgets are found by their names in resources/ui, so the script follows the
layouts. A gap is the time between two turns of the event loop (a 5 ms timer
on the main thread); gaps of 30 ms and more are logged and attributed to the
stage during which they ended.

usage: scripts/measure_event_gaps.py [--build BUILD] [--display :NN]
           [--out FOLDER] [--photos FOLDER] [--bracket FOLDER] [--size WxH]
"""
import argparse
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


def out(args):
    return subprocess.run(args, check=False, capture_output=True, text=True).stdout.strip()


# --- the photos --------------------------------------------------------------------------

def make_photos(bracket, folder, size):
    sources = sorted(glob.glob(os.path.join(bracket, "*.JPG")) + glob.glob(os.path.join(bracket, "*.jpg")))[:5]
    if len(sources) < 2:
        sys.exit("no JPEG bracket in %s" % bracket)
    os.makedirs(folder, exist_ok=True)
    made = []
    for src in sources:
        dst = os.path.join(folder, os.path.basename(src).rsplit(".", 1)[0] + "-%s.jpg" % size)
        if not os.path.exists(dst):
            part = dst + ".part.jpg"
            run(["convert", src, "-resize", size + "!", "-quality", "92", part])
            w, h = size.split("x")
            run(["exiftool", "-q", "-overwrite_original", "-TagsFromFile", src, "-all:all",
                 "-ExifImageWidth=" + w, "-ExifImageHeight=" + h, part], stdout=subprocess.DEVNULL)
            os.rename(part, dst)
        made.append(dst)
    return made


# --- the windows -------------------------------------------------------------------------

def ui_geometry(form):
    """Every named widget of resources/ui/<form>.ui: (x, y, w, h) in the
    window's coordinates."""
    top = ET.parse(os.path.join(ROOT, "resources", "ui", form + ".ui")).getroot().find("widget")
    found = {}

    def walk(w, ox, oy, depth):
        g = w.find("property[@name='geometry']/rect")
        x = y = wd = h = 0
        if g is not None:
            x, y, wd, h = (int(g.find(k).text) for k in ("x", "y", "width", "height"))
        if depth == 0:
            x = y = wd = h = 0
        ax, ay = ox + x, oy + y
        found[w.get("name")] = (ax, ay, wd, h)
        for c in w.findall("widget"):
            walk(c, ax, ay, depth + 1)

    # A main window's menu bar (made in code) pushes its central widget down.
    menu = 21 if top.get("class") == "QMainWindow" else 0
    walk(top, 0, menu, 0)
    return found


class Desktop:
    def __init__(self, display, shots):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)
        self.shots = shots
        self.count = 0

    def x(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=False,
                              capture_output=True, text=True).stdout.strip()

    def window(self, title, timeout=600):
        """The id of the visible window whose title contains title, waiting
        for it."""
        end = time.time() + timeout
        while time.time() < end:
            ids = self.x("search", "--onlyvisible", "--name", title).split()
            if ids:
                return ids[-1]
            time.sleep(0.2)
        self.shot("missing-" + title.replace(" ", "_").replace(":", ""))
        sys.exit("window '%s' did not appear" % title)

    def gone(self, title, timeout=600):
        end = time.time() + timeout
        while time.time() < end:
            if not self.x("search", "--onlyvisible", "--name", title):
                return
            time.sleep(0.2)
        sys.exit("window '%s' stayed" % title)

    def origin(self, wid):
        # xwininfo, not xdotool: under a reparenting window manager xdotool
        # counts the title bar twice.
        info = subprocess.run(["xwininfo", "-id", wid], env=self.env, capture_output=True, text=True).stdout
        pos = {}
        for line in info.splitlines():
            if "Absolute upper-left" in line:
                key, value = line.split(":")
                pos[key.strip()[-1]] = int(value)
        return pos["X"], pos["Y"]

    def click(self, wid, rect, dx=None, dy=None):
        ox, oy = self.origin(wid)
        x, y, w, h = rect
        px = ox + x + (w // 2 if dx is None else dx)
        py = oy + y + (h // 2 if dy is None else dy)
        self.x("mousemove", "--sync", px, py)
        time.sleep(0.05)
        self.x("click", "1")

    def drag(self, wid, rect, fractions, step_s=0.04):
        """Presses on the slider's groove at the first fraction of its width
        and moves through the others in small steps, as a hand does."""
        ox, oy = self.origin(wid)
        x, y, w, h = rect
        py = oy + y + h // 2
        pos = lambda f: ox + x + int(6 + f * (w - 12))
        self.x("mousemove", "--sync", pos(fractions[0]), py)
        self.x("mousedown", "1")
        here = fractions[0]
        for f in fractions[1:]:
            n = max(1, int(abs(f - here) * 60))
            for i in range(1, n + 1):
                self.x("mousemove", pos(here + (f - here) * i / n), py)
                time.sleep(step_s)
            here = f
        self.x("mouseup", "1")

    def key(self, *keys):
        self.x("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.x("type", "--delay", "20", text)

    def grab(self):
        return subprocess.run(["import", "-window", "root", "ppm:-"], env=self.env, capture_output=True).stdout

    def shot(self, name):
        self.count += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.count, name))
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False)
        return path

    def settle(self, quiet_s=3.0, timeout=600):
        """Waits until the screen has not changed for quiet_s seconds."""
        end = time.time() + timeout
        last, since = None, time.time()
        while time.time() < end:
            digest = hashlib.sha1(self.grab()).digest()
            if digest != last:
                last, since = digest, time.time()
            elif time.time() - since >= quiet_s:
                return
            time.sleep(0.25)


# --- the road ----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--display", default=":42")
    ap.add_argument("--out", default="/tmp/tv-event-gaps")
    ap.add_argument("--photos", default="/tmp/tv-event-gaps-photos")
    ap.add_argument("--bracket", default=os.path.join(ROOT, "..", "shared", "testdata", "brackets", "phone-building1"))
    ap.add_argument("--size", default="6532x3674")
    a = ap.parse_args()

    tools = {"Xvfb": "xvfb", "openbox": "openbox", "xdotool": "xdotool", "xwininfo": "x11-utils",
             "import": "imagemagick", "convert": "imagemagick", "exiftool": "libimage-exiftool-perl"}
    missing = sorted({pkg for tool, pkg in tools.items() if not shutil.which(tool)})
    if missing:
        sys.exit("needs the Debian packages: " + " ".join(missing))
    program = os.path.join(a.build, "src", "app", "shell", "tonalvista")
    if not os.access(program, os.X_OK):
        sys.exit("no program at %s: build it first" % program)
    photos = make_photos(a.bracket, a.photos, a.size)
    shutil.rmtree(a.out, ignore_errors=True)
    for sub in ("shots", "config", "tmp", "runtime", "saved"):
        os.makedirs(os.path.join(a.out, sub))
    gap_log = os.path.join(a.out, "gaps.log")

    children = []
    d = Desktop(a.display, os.path.join(a.out, "shots"))
    try:
        children.append(subprocess.Popen(["Xvfb", a.display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        children.append(subprocess.Popen(["openbox"], env=d.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        time.sleep(1.0)
        env = dict(d.env, TV_EVENT_GAP_LOG=gap_log, XDG_CONFIG_HOME=os.path.join(a.out, "config"),
                   TMPDIR=os.path.join(a.out, "tmp"), XDG_RUNTIME_DIR=os.path.join(a.out, "runtime"))
        env.pop("QT_QPA_PLATFORM", None)
        stages = []

        def stage(name):
            stages.append((time.time() * 1000.0, name))
            print("stage %-8s %s" % (name, time.strftime("%H:%M:%S")), flush=True)

        stage("add")
        app = subprocess.Popen([program] + photos, env=env, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(a.out, "app.log"), "w"))
        children.append(app)
        step1 = d.window("Step 1: Load Bracketed Photos", 120)
        d.settle(4.0)
        d.shot("step1-listed")

        stage("next")
        s1 = ui_geometry("ImageSelection")
        d.click(step1, s1["btnNext"])
        mo = ui_geometry("MergeOptions")
        options = d.window("Merge Options", 60)
        d.shot("merge-options")
        d.click(options, mo["btnOK"])
        step2 = d.window("Step 2: Tone Mapping")
        d.settle(4.0)
        d.shot("step2")

        stage("methods")
        s2 = ui_geometry("ImageAdjustment")
        for k in range(8):
            d.click(step2, s2["mtrPresetCell%d" % k])
            d.settle(2.0)
            d.shot("step2-preset%d" % k)

        stage("drags")
        # Every method's sliders lie in the same rows: the first, second and
        # fifth of whatever method the last preset chose.
        for name in ("sldEnhancerLuminosity", "sldEnhancerStrength", "sldEnhancerBrightness"):
            d.drag(step2, s2[name], [0.5, 0.9, 0.2, 0.6])
            d.settle(2.0)
        d.shot("step2-dragged")

        stage("process")
        d.click(step2, s2["btnProcess"])
        # Process may ask about noise first: the default answer.
        time.sleep(1.0)
        active = d.x("getactivewindow", "getwindowname")
        if not any(t in active for t in ("Step 2: Tone Mapping", "Proceeding to Step 3", "Step 3: Finish")):
            d.shot("process-question")
            d.key("Return")
        step3 = d.window("Step 3: Finish")
        d.settle(4.0)
        d.shot("step3")

        stage("step3")
        s3 = ui_geometry("Finish")
        # The contrast options start folded: the tools below them move up by
        # their height. The size stays full, so Save writes all 24 MP.
        x, y, w, h = s3["cmbSharpenPreset"]
        sharpen = (x, y - s3["boxContrastSettings"][3], w, h)
        for combo in (s3["cmbContrastPreset"], sharpen):
            d.click(step3, combo)
            time.sleep(0.5)
            d.key("Down")
            d.key("Return")
            d.settle(2.0)
        d.shot("step3-changed")

        stage("save")
        target = os.path.join(a.out, "saved", "road.jpg")
        d.click(step3, s3["btnSave"])
        panel = d.window("^Save$", 120)
        d.x("windowactivate", "--sync", panel)
        time.sleep(0.5)
        d.shot("save-panel")
        d.key("ctrl+a")
        d.type(target)
        d.key("Return")
        end = time.time() + 600
        while not os.path.exists(target) and time.time() < end:
            time.sleep(0.2)
        d.settle(3.0)
        d.shot("saved")

        stage("quit")
        app.send_signal(signal.SIGTERM)
        app.wait(60)
        stage("end")
        saved = os.path.getsize(target) if os.path.exists(target) else 0
        left = os.listdir(os.path.join(a.out, "tmp"))
    finally:
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(10)
                except subprocess.TimeoutExpired:
                    c.kill()

    report(gap_log, stages)
    print("saved file: %s (%d bytes); temporary folder after quit: %s" % (target, saved, left or "empty"))
    print("screenshots: %s" % d.shots)


def report(gap_log, stages):
    gaps = []
    with open(gap_log) as f:
        for line in f:
            if line.startswith("#"):
                continue
            start, end, gap, title = line.rstrip("\n").split(" ", 3)
            gaps.append((float(start), float(end), int(gap), title))
    print("\nworst gap of the main thread's event loop, by stage (gaps of 30 ms and more are logged):")
    print("%-8s %9s %7s %8s  %s" % ("stage", "worst ms", "> 100", "stage s", "window at the worst"))
    overall = 0
    for i, (t0, name) in enumerate(stages[:-1]):
        t1 = stages[i + 1][0]
        mine = [g for g in gaps if t0 <= g[1] < t1]
        worst = max(mine, key=lambda g: g[2]) if mine else None
        over = sum(1 for g in mine if g[2] > 100)
        overall = max(overall, worst[2] if worst else 0)
        print("%-8s %9s %7d %8.1f  %s" % (name, worst[2] if worst else "< 30", over, (t1 - t0) / 1000.0,
                                           worst[3] if worst else ""))
    print("worst overall: %d ms" % overall)


if __name__ == "__main__":
    main()
