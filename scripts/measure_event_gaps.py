#!/usr/bin/env python3
"""Measures how long the application's main thread goes without serving its
event queue along the whole road with five 24 MP photos, and prints the worst
gap of each stage.

It makes the photos (once, in --photos): the five frames of a bracket of the
test data scaled to 6532 x 3674 by imagemagick, their Exif copied by exiftool.
It starts the application on a display of its own (Xvfb and openbox) with
TV_EVENT_GAP_LOG (src/app/common/event_gap_log.h), drives the real windows
with xdotool as a photographer would, stage by stage, and takes a screenshot
at the end of each stage and while each long job runs (look at them: they
show that the road was gone and that the window kept repainting).

  add      the five photos named on the command line, listed and checked
  next     Next, OK in Merge Options, until Step 2 shows its preview
  methods  each factory preset of Step 2 in turn (every tone-mapping method)
  drags    slow drags of three sliders of the method shown, each pressed on
           its handle; the handle's place, read from the screen at each stop,
           shows that the drag moved it (the script fails when it did not)
  process  Process (and its question), until Step 3 shows the image
  step3    contrast and sharpening presets, and the size to save
  save     Save, a JPEG into a fresh folder, until the file is there; the
           time from the click on Save to the save panel's first frame is
           reported
  quit     SIGTERM (the ordinary quit)

Widgets are found by their names in the program's map of the widgets on
screen (TV_WIDGET_MAP), so the script follows the layouts. A gap is the time between two turns of the event loop (a 5 ms timer
on the main thread); gaps of 30 ms and more are logged and attributed to the
stage during which they ended.

usage: scripts/measure_event_gaps.py [--build BUILD] [--display :NN]
           [--out FOLDER] [--photos FOLDER] [--bracket FOLDER] [--size WxH]
           [--count N] [--screen WxH] [--perf FILE]

With --perf FILE, perf records the main thread's stacks while the road runs,
as it ran (sampled) and whenever it stopped running, and the report then
names, for each gap over 100 ms, the functions of ours the main thread spent
it in, running or waiting.
"""
import argparse
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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

class Desktop:
    """The display, read through Xvfb's screen file (-fbdir) rather than by
    asking the X server: a grab of the whole screen four times a second kept
    the server busy and made the application wait for it (its repaints wait
    for the server's replies), which the gaps then counted as ours."""

    def __init__(self, display, shots, widget_map, fbdir):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)
        self.shots = shots
        self.count = 0
        self.widget_map = widget_map
        self.screen_file = os.path.join(fbdir, "Xvfb_screen0")

    def screen(self):
        """(pixel bytes, bytes a row, bytes a pixel) of the screen, from the
        XWD file Xvfb keeps: a header of big-endian words, the window name, a
        colour map, then the rows."""
        with open(self.screen_file, "rb") as f:
            data = f.read()
        word = lambda i: int.from_bytes(data[4 * i:4 * i + 4], "big")
        header, bits_per_pixel, bytes_per_line, colours = word(0), word(11), word(12), word(19)
        return data[header + 12 * colours:], bytes_per_line, bits_per_pixel // 8

    def widgets(self, title):
        """The named widgets shown in the window whose title contains title,
        from the program's map (TV_WIDGET_MAP): name -> (class, screen rect)."""
        found = {}
        try:
            with open(self.widget_map, encoding="utf-8") as f:
                for line in f:
                    window, name, cls, rect = line.rstrip("\n").split("\t")
                    if title in window:
                        found[name] = (cls, tuple(int(v) for v in rect.split()))
        except FileNotFoundError:
            pass
        return found

    def where(self, title, name, timeout=30):
        """The screen rectangle (x, y, w, h) of a widget shown in a window,
        waiting for the map to show it."""
        end = time.time() + timeout
        while time.time() < end:
            hit = self.widgets(title).get(name)
            if hit:
                return hit[1]
            time.sleep(0.1)
        self.shot("missing-" + name)
        sys.exit("no widget '%s' shown in '%s'" % (name, title))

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

    def click(self, rect):
        """Clicks the middle of rect; returns the time of the click (ms
        since the epoch, taken just before the button is pressed)."""
        x, y, w, h = rect
        self.x("mousemove", "--sync", x + w // 2, y + h // 2)
        time.sleep(0.05)
        at = time.time() * 1000.0
        self.x("click", "1")
        return at

    def strip(self, rect):
        """The pixels of one row of a slider, a few pixels above its middle:
        the Fusion groove is thin, so only the handle reaches that row."""
        x, y, w, h = rect
        row = y + h // 2 - 5
        pixels, line, size = self.screen()
        at = row * line + x * size
        return [pixels[i:i + 3] for i in range(at, at + w * size, size)]

    def handle(self, rect):
        """The handle's centre, in pixels from the slider's left edge: the
        longest run of the row whose colour is not the row's commonest
        (the window's background). None when no handle shows."""
        pixels = self.strip(rect)
        if not pixels:
            return None
        background = max(set(pixels), key=pixels.count)
        best, start = (0, None), None
        for i, px in enumerate(pixels + [background]):
            if px != background and start is None:
                start = i
            elif px == background and start is not None:
                best = max(best, (i - start, (start + i - 1) / 2.0))
                start = None
        return best[1]

    def drag(self, wid, rect, fractions, step_s=0.04):
        """Drags a slider's handle as a hand does: presses on the handle
        where it stands (a press on the groove beside it only pages the value
        and moves nothing after), moves through the fractions of the width in
        small steps and releases. Returns where the pointer went and where
        the handle stood before and at each stop (the last after the
        release), in pixels from the slider's left edge."""
        self.x("windowactivate", "--sync", wid)
        x, y, w, h = rect
        py = y + h // 2
        before = self.handle(rect)
        if before is None:
            return [], [None]
        here_px = x + int(round(before))
        self.x("mousemove", "--sync", here_px, py)
        time.sleep(0.1)
        self.x("mousedown", "1")
        time.sleep(0.1)
        pos = lambda f: x + int(6 + f * (w - 12))
        seen = [before]
        for f in fractions:
            target = pos(f)
            n = max(1, abs(target - here_px) // 3)
            for i in range(1, n + 1):
                self.x("mousemove", here_px + (target - here_px) * i // n, py)
                time.sleep(step_s)
            here_px = target
            time.sleep(0.1)
            if len(seen) < len(fractions):
                seen.append(self.handle(rect))
        self.x("mouseup", "1")
        time.sleep(0.1)
        seen.append(self.handle(rect))
        return [pos(f) - x for f in fractions], seen

    def key(self, *keys):
        self.x("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.x("type", "--delay", "20", text)

    def grab(self):
        return self.screen()[0]

    def shot(self, name):
        self.count += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.count, name))
        subprocess.run(["convert", "xwd:" + self.screen_file, path], check=False)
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
    ap.add_argument("--count", type=int, default=5, help="photos of the bracket to use (2 to 5)")
    ap.add_argument("--screen", default="1920x1080", help="the display's size")
    ap.add_argument("--perf", help="perf data file: where the main thread spent the long gaps")
    a = ap.parse_args()

    tools = {"Xvfb": "xvfb", "openbox": "openbox", "xdotool": "xdotool",
             "convert": "imagemagick", "exiftool": "libimage-exiftool-perl"}
    missing = sorted({pkg for tool, pkg in tools.items() if not shutil.which(tool)})
    if missing:
        sys.exit("needs the Debian packages: " + " ".join(missing))
    program = os.path.join(a.build, "src", "app", "shell", "tonalvista")
    if not os.access(program, os.X_OK):
        sys.exit("no program at %s: build it first" % program)
    photos = make_photos(a.bracket, a.photos, a.size)[:max(2, a.count)]
    shutil.rmtree(a.out, ignore_errors=True)
    for sub in ("shots", "config", "tmp", "runtime", "saved"):
        os.makedirs(os.path.join(a.out, sub))
    # The display's screen file is in memory where the system has a memory
    # file system: on disk, under a disk load, the display stalled writing
    # its own pixels (300 ms measured), and the program, waiting for it to
    # take its drawing, showed gaps that were not its own.
    shm = "/dev/shm"
    screen_dir = tempfile.mkdtemp(prefix="tv-screen-", dir=shm if os.path.isdir(shm) else a.out)
    # Qt refuses a runtime folder others may read and makes one of its own in
    # the temporary folder, which the check after quit would then count.
    os.chmod(os.path.join(a.out, "runtime"), 0o700)
    gap_log = os.path.join(a.out, "gaps.log")

    children = []
    d = Desktop(a.display, os.path.join(a.out, "shots"), os.path.join(a.out, "widgets.map"), screen_dir)
    try:
        children.append(subprocess.Popen(["Xvfb", a.display, "-screen", "0", a.screen + "x24", "-nolisten", "tcp",
                                          "-fbdir", screen_dir],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        children.append(subprocess.Popen(["openbox"], env=d.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        time.sleep(1.0)
        env = dict(d.env, TV_EVENT_GAP_LOG=gap_log, TV_WIDGET_MAP=d.widget_map, XDG_CONFIG_HOME=os.path.join(a.out, "config"),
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
        recorder, clock_offset_ms = None, 0.0
        if a.perf:
            # The main thread only (its id is the process's): the workers'
            # stacks would drown it, and they are free to be busy.
            # perf's clock is the monotonic one: the offset to the wall clock
            # of the gap log, read here.
            clock_offset_ms = (time.time() - time.clock_gettime(time.CLOCK_MONOTONIC)) * 1000.0
            recorder = subprocess.Popen(["perf", "record", "-q", "-k", "mono", "-e", "cpu-clock", "-F", "499",
                                         "-e", "sched:sched_switch", "--call-graph", "dwarf,16384", "-m", "1024",
                                         "-t", str(app.pid), "-o", a.perf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.window("Step 1: Load Bracketed Photos", 120)
        d.settle(4.0)
        d.shot("step1-listed")

        stage("next")
        d.click(d.where("Step 1: Load", "btnNext"))
        d.window("Merge Options", 60)
        d.shot("merge-options")
        d.click(d.where("Merge Options", "btnOK"))
        # While the preview merge runs: Step 1 must still repaint, with the
        # progress window over it.
        time.sleep(2.0)
        d.shot("next-running")
        step2 = d.window("Step 2: Tone Mapping")
        d.settle(4.0)
        d.shot("step2")

        stage("methods")
        for k in range(8):
            d.click(d.where("Step 2: Tone Mapping", "mtrPresetCell%d" % k))
            d.settle(2.0)
            d.shot("step2-preset%d" % k)

        stage("drags")
        unmoved = 0
        # The first, second and fifth slider of whatever method the last
        # preset chose.
        sliders = sorted(((rect[1], name, rect) for name, (cls, rect) in d.widgets("Step 2: Tone Mapping").items()
                          if cls.endswith("ZQSlider")))
        for _, name, rect in [sliders[i] for i in (0, 1, 4) if i < len(sliders)]:
            wanted, seen = d.drag(step2, rect, [0.9, 0.2, 0.6])
            d.settle(2.0)
            # The handle follows the pointer (pressed at its centre), so it
            # stands within a few pixels of each place the pointer stopped.
            moved = bool(wanted) and all(h is not None and abs(h - t) <= 5 for h, t in zip(seen[1:], wanted))
            print("  drag %-22s pointer to %s px, handle %s px%s" % (
                name, wanted, [None if h is None else round(h) for h in seen], "" if moved else "  NOT FOLLOWED"),
                flush=True)
            unmoved += 0 if moved else 1
        d.shot("step2-dragged")

        stage("process")
        d.click(d.where("Step 2: Tone Mapping", "btnProcess"))
        # Process may ask about noise first: the default answer.
        time.sleep(1.0)
        active = d.x("getactivewindow", "getwindowname")
        if not any(t in active for t in ("Step 2: Tone Mapping", "Proceeding to Step 3", "Step 3: Finish")):
            d.shot("process-question")
            d.key("Return")
        time.sleep(1.0)
        d.shot("process-running")
        d.window("Step 3: Finish")
        d.settle(4.0)
        d.shot("step3")

        stage("step3")
        # The size stays full, so Save writes all the pixels.
        for combo in ("cmbContrastPreset", "cmbSharpenPreset"):
            d.click(d.where("Step 3: Finish", combo))
            time.sleep(0.5)
            d.key("Down")
            d.key("Return")
            d.settle(2.0)
        d.shot("step3-changed")

        stage("save")
        target = os.path.join(a.out, "saved", "road.jpg")
        save_clicked = d.click(d.where("Step 3: Finish", "btnSave"))
        panel = d.window("^Save( —|$)", 120)
        d.x("windowactivate", "--sync", panel)
        time.sleep(0.5)
        d.shot("save-panel")
        d.key("ctrl+a")
        d.type(target)
        d.key("Return")
        time.sleep(0.5)
        d.shot("save-running")
        end = time.time() + 600
        while not os.path.exists(target) and time.time() < end:
            time.sleep(0.2)
        d.settle(3.0)
        d.shot("saved")

        stage("quit")
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(120)
        app.send_signal(signal.SIGTERM)
        app.wait(60)
        quit_code = app.returncode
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
        shutil.rmtree(screen_dir, ignore_errors=True)

    report(gap_log, stages)
    report_first_frame(gap_log, save_clicked, "btnSave", "the save panel")
    if a.perf:
        print("perf's clock is %.3f ms behind the wall clock" % clock_offset_ms)
        report_perf(gap_log, a.perf, clock_offset_ms)
    print("saved file: %s (%d bytes); temporary folder after quit: %s; exit status %s" % (target, saved, left or "empty", quit_code))
    print("screenshots: %s" % d.shots)
    if unmoved:
        sys.exit("%d of the slider drags did not move their handle: the drags measured nothing" % unmoved)


def main_thread_events(perf_data, clock_offset_ms):
    """(time in ms since the epoch, event, [frames, innermost first]) of each
    event perf recorded of the main thread: cpu-clock samples while it ran,
    sched_switch when it stopped running."""
    text = subprocess.run(["perf", "script", "-i", perf_data, "-F", "time,event,ip,sym,dso"], capture_output=True,
                          text=True, check=False).stdout
    events = []
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith("\t"):
            when, event = line.split(":", 1)
            events.append((float(when) * 1000.0 + clock_offset_ms, event.strip().rstrip(":"), []))
        elif events:
            # "address symbol+offset (library)": the symbol and its library.
            events[-1][2].append(line.strip().split(" ", 1)[-1])
    return events


def where(frames):
    """Our innermost function, and below it the library call it was in."""
    user = [x for x in frames if "[kernel.kallsyms]" not in x]
    if not user:
        return frames[0].split(" (")[0] if frames else "?"
    ours = next((x for x in user if "tv::" in x or "/tonalvista)" in x), user[-1])
    leaf = user[0].split(" (")[0]
    return ours.split(" (")[0] if ours == user[0] else "%s  >  %s" % (ours.split(" (")[0], leaf)


def report_perf(gap_log, perf_data, clock_offset_ms, over_ms=100, top=4):
    events = main_thread_events(perf_data, clock_offset_ms)
    with open(gap_log) as f:
        gaps = [tuple(line.split(" ", 3)) for line in f if not line.startswith("#")]
    print("\nwhere the main thread spent each gap over %d ms: running (perf's samples, 2 ms each) and stopped"
          " (after a switch: waiting, or preempted when the kernel took it off)" % over_ms)
    for start, end, gap, title in gaps:
        if int(gap) <= over_ms:
            continue
        t0, t1 = float(start), float(end)
        running, stopped = {}, {}
        for i, (t, event, frames) in enumerate(events):
            if not t0 <= t <= t1:
                continue
            if event.startswith("sched:"):
                resumed = events[i + 1][0] if i + 1 < len(events) else t1
                preempted = any("irqentry_exit" in x or "preempt_schedule" in x for x in frames)
                key = ("preempted in " if preempted else "") + where(frames)
                stopped[key] = stopped.get(key, 0.0) + min(resumed, t1) - t
            else:
                key = where(frames)
                running[key] = running.get(key, 0.0) + 2.0
        print("%5s ms  %-28s running %4.0f ms, stopped %4.0f ms" % (
            gap, title.strip()[:28], sum(running.values()), sum(stopped.values())))
        for label, table in (("run ", running), ("stop", stopped)):
            for name, ms in sorted(table.items(), key=lambda kv: -kv[1])[:top]:
                if ms >= 10:
                    print("     %s %4.0f ms  %s" % (label, ms, name[:150]))


def report_first_frame(gap_log, clicked_ms, button, what):
    """The time from a click on a button to the first frame of the next
    window shown after it (the "# frame" lines of the log), counted from
    the click the script sent and from the release the program got."""
    with open(gap_log) as f:
        marks = [line.rstrip("\n").split(" ", 3) for line in f if line.startswith(("# frame ", "# release "))]
    frames = sorted((float(when), name) for _, kind, when, name in marks if kind == "frame" and float(when) >= clicked_ms)
    released = sorted(float(when) for _, kind, when, name in marks
                      if kind == "release" and name == button and float(when) >= clicked_ms)
    if not frames:
        print("%s: no window painted after the click" % what)
        return
    when, title = frames[0]
    got = " (%.0f ms after the program got it)" % (when - released[0]) if released else ""
    print("%s: first frame %.0f ms after the click%s, window '%s'" % (what, when - clicked_ms, got, title))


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
