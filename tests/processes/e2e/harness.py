# SPDX-License-Identifier: GPL-3.0-or-later
"""Out-of-process harness: the real program on a real X server, driven like a user drives it.

Each session gets its own Xvfb display (picked by the server itself, so sessions can run side
by side), openbox as window manager, a fresh XDG_RUNTIME_DIR (so the single-instance guard
never meets another test) and a fresh working directory. The serial line is a pseudo-terminal
whose far end the test reads with timestamps.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))

# Where the layout puts things, in client coordinates of the main window.
NOTEBOOK = (248, 256, 361, 161)
PAGE_ORIGIN = (NOTEBOOK[0] + 5, NOTEBOOK[1] + 26)
PAGES = ["Main", "Ident", "Title", "Time", "R&S", "Create", "Service", "About"]

# name: (page or None for the window itself, left, top, width, height)
CONTROLS = {
    "Memo1": (None, 9, 0, 598, 225),
    "Button1": (None, 8, 232, 41, 33),       # P1
    "Button2": (None, 48, 232, 41, 33),      # P2
    "Button5": (None, 48, 264, 41, 33),      # P5
    "CheckBox13": (None, 408, 232, 57, 17),  # BEEP
    "Button20": (None, 536, 232, 65, 18),    # QUIT
    "Edit2": ("Ident", 40, 8, 105, 17),
    "Button9": ("Ident", 144, 8, 41, 17),    # send ID1
    "Button66": ("R&S", 280, 24, 33, 33),    # S1
    "Edit15": ("Create", 280, 8, 17, 17),
    "Edit16": ("Create", 296, 8, 17, 17),
    "Button43": ("Create", 312, 8, 33, 17),  # zoom L 0
    "Button25": ("Service", 272, 32, 73, 17),  # CMD's ?
    "Edit23": ("Service", 8, 104, 281, 17),
    "Button60": ("Service", 288, 104, 57, 17),  # SEND
    "Label30": ("About", 96, 16, 121, 32),   # version query
}

# A check box reacts to a click on its box as well as on its caption; the box is the safe spot.
CHECK_BOXES = {"CheckBox13"}


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# How long a session waits for a helper of its own (the X server, the window manager, the bus)
# to answer. A loaded machine answers late, never not at all: the waits are long so that a
# slow machine makes a case slower, not red.
HELPER_DEADLINE = 120


def ask_until_answered(ask, answered, timeout, what, every=1.0):
    """Asks, and asks again every `every` seconds until answered: a request that reached a
    helper before it was ready to take it is lost, and waiting for its answer would wait on."""
    deadline = time.monotonic() + timeout
    while True:
        ask()
        again = min(time.monotonic() + every, deadline)
        while time.monotonic() < again:
            value = answered()
            if value:
                return value
            time.sleep(0.05)
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.1f s waiting for %s" % (timeout, what))


def require_tools(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise Skip("missing tools: " + ", ".join(missing))


def control_point(name):
    """Centre of a control (the box of a check box), in client coordinates."""
    page, left, top, width, height = CONTROLS[name]
    if name in CHECK_BOXES:
        x, y = left + 7, top + height // 2
    else:
        x, y = left + width // 2, top + height // 2
    if page is not None:
        x += PAGE_ORIGIN[0]
        y += PAGE_ORIGIN[1]
    return x, y


def tab_point(page):
    """The notebook shows its eight tabs in one row of equal widths across its width."""
    index = PAGES.index(page)
    return int(NOTEBOOK[0] + NOTEBOOK[2] * (index + 0.5) / len(PAGES)), NOTEBOOK[1] + 10


class FarEnd:
    """The unit's end of the line: a raw pseudo-terminal pair read by a thread with timestamps."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        # The program sets its own line settings; raw here keeps the slave from echoing what
        # the test sends before the program has opened it.
        tty.setraw(self.slave, termios.TCSANOW)
        self.path = os.ttyname(self.slave)
        self._lock = threading.Lock()
        self._bytes = []  # (value, monotonic ns)
        self._reads = 0
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    def _read_loop(self):
        import select
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        poller.register(self._stop_r, select.POLLIN)
        while True:
            events = poller.poll()
            if any(fd == self._stop_r for fd, _ in events):
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                time.sleep(0.001)
                continue
            at = time.monotonic_ns()
            with self._lock:
                self._reads += 1
                self._bytes.extend((b, at) for b in chunk)

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(2)
        for fd in (self.master, self.slave, self._stop_r, self._stop_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def send(self, data):
        os.write(self.master, data)

    def received(self):
        with self._lock:
            return list(self._bytes)

    def data(self):
        return bytes(b for b, _ in self.received())

    def clear(self):
        with self._lock:
            self._bytes = []

    def wait_for(self, count, timeout=10):
        wait_until(lambda: len(self.received()) >= count, timeout,
                   "%d bytes on the line (have %r)" % (count, self.data()))
        return self.data()

    def wait_quiet(self, quiet=0.3, timeout=60):
        """Waits until nothing has arrived for `quiet` seconds; returns what arrived."""
        deadline = time.monotonic() + timeout
        last = len(self.received())
        still_since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.02)
            now = len(self.received())
            if now != last:
                last, still_since = now, time.monotonic()
            elif time.monotonic() - still_since >= quiet:
                return self.data()
        raise Failure("the line never went quiet")


def gaps_ms(received):
    return [(b[1] - a[1]) / 1e6 for a, b in zip(received, received[1:])]


class SessionBus:
    """A session D-Bus of the session's own, as a desktop gives its programs. Without one, a
    program on a machine with dbus-x11 autolaunches a bus of its own, which outlives the test
    and leaves its files in the runtime directory. Where the machine has no bus daemon,
    autolaunch is turned off instead."""

    def __init__(self, workdir, env):
        self.process = None
        if shutil.which("dbus-daemon") is None:
            self.address = "disabled:"
            return
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
            stdout=subprocess.PIPE, stderr=open(os.path.join(workdir, "dbus.log"), "w"),
            start_new_session=True)
        self.address = self.process.stdout.readline().decode().strip()
        if not self.address:
            raise Failure("the session D-Bus did not start")

    def close(self):
        if self.process is None:
            return
        # What the bus activated (the AT-SPI launcher, its own bus, the registry) is the bus's,
        # not the program's: those detach from the bus process but stay in its process group,
        # get its SIGTERM, and under load take their time to go. They are waited for here, so
        # they are not mistaken for something the program left behind.
        group = self.process.pid
        stop(self.process)
        deadline = time.monotonic() + 20  # then they are ended; being slow is no fault of theirs
        while group_members(group) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass


def group_members(group):
    """The live processes of a process group, read from /proc; zombies count as gone."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members


class Accessibility:
    """The accessibility tree the program publishes over the session's bus (the AT-SPI bus is
    started on demand by at-spi-bus-launcher), read as a screen reader reads it, through a
    helper run by a Python that has pyatspi."""

    def __init__(self, env):
        require_tools("dbus-daemon", "dbus-send")
        self.python = self._find_python()
        if self.python is None:
            raise Skip("no Python with pyatspi (Debian package python3-pyatspi)")
        if not os.path.exists("/usr/share/dbus-1/services/org.a11y.Bus.service"):
            raise Skip("no AT-SPI bus launcher (Debian package at-spi2-core)")
        # The accessibility bus must be up before the program starts, or the program finds
        # no bus to register on and stays invisible to assistive technology. The launcher
        # inherits the bus's environment: its socket goes to the session's own runtime
        # directory and its address onto the session's own display.
        ask = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                             env=env, capture_output=True, timeout=60)
        if ask.returncode != 0:
            raise Failure("the AT-SPI bus did not start: " + ask.stderr.decode(errors="replace"))

    @staticmethod
    def _find_python():
        for candidate in (sys.executable, "/usr/bin/python3"):
            if candidate and os.path.exists(candidate):
                probe = subprocess.run([candidate, "-c", "import pyatspi"], capture_output=True)
                if probe.returncode == 0:
                    return candidate
        return None

    @staticmethod
    def env():
        return {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1", "NO_AT_BRIDGE": "0"}

    def tree(self, pid, base_env):
        env = dict(base_env)
        env.update(self.env())
        run = subprocess.run([self.python, os.path.join(HERE, "atspi_dump.py"), str(pid)],
                             capture_output=True, env=env, timeout=60)
        if run.returncode != 0:
            return None
        return json.loads(run.stdout.decode("utf-8"))


def stop(process, timeout=5):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout)


class Session:
    """One X server with a window manager, a runtime directory and a working directory."""

    def __init__(self, build_dir, name, accessibility=False):
        """accessibility: False, True (skip the case without it) or "try" (use it if there)."""
        require_tools("Xvfb", "openbox", "xdotool", "xwininfo", "xprop")
        self.build_dir = build_dir
        self.program_path = os.path.join(build_dir, "kavelwin")
        if not os.access(self.program_path, os.X_OK):
            raise Failure("no program at %s" % self.program_path)
        self.root = tempfile.mkdtemp(prefix="kavel-e2e-%s-" % name)
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.cwd = os.path.join(self.root, "cwd")
        os.mkdir(self.cwd)
        self.processes = []
        self.far_ends = []
        self.accessibility = None
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("KAVEL_COM", "DBUS_", "XDG_", "WAYLAND", "QT_"))}
        # KAVEL_E2E_SESSION marks every process the session starts, and what those start, so
        # that none outlives it unseen.
        self.env.update({"XDG_RUNTIME_DIR": self.runtime, "QT_QPA_PLATFORM": "xcb",
                         "HOME": self.root, "NO_AT_BRIDGE": "1", "KAVEL_E2E_SESSION": self.root})
        self.bus = None
        # Sound has nowhere to go in CI; a null device of our own keeps ALSA quiet.
        with open(os.path.join(self.root, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\n")
        try:
            self._start_x()
            # After the X server: the bus takes the session's display for what it starts.
            self.bus = SessionBus(self.root, self.env)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            if accessibility:
                try:
                    self.accessibility = Accessibility(self.env)
                    self.env.update(self.accessibility.env())
                except Skip:
                    if accessibility != "try":
                        raise
        except BaseException:
            self.close()
            raise

    def _start_x(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "xvfb.log"), "w"), start_new_session=True)
        self.processes.append(xvfb)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode()
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(self.root, "openbox.log"), "w"),
                              start_new_session=True)
        self.processes.append(wm)
        # The window manager is ready once it announces itself on the root window.
        wait_until(lambda: "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False),
                   HELPER_DEADLINE, "openbox", interval=0.1)
        # openbox reloads its key bindings on the first synthetic key; a key of a test that
        # lands in that gap is lost. Spend the first key here, then wait for openbox to answer
        # a request of its own, which it does only once it has handled what came before.
        self.x("xdotool", "key", "shift")
        desktops = self.x("xprop", "-root", "_NET_NUMBER_OF_DESKTOPS", check=False)
        count = int(desktops.split("=")[-1]) if "=" in desktops else 1
        for desktop in ([1, 0] if count > 1 else [0]):
            ask_until_answered(
                lambda: self.x("xdotool", "set_desktop", str(desktop)),
                lambda: self.x("xprop", "-root", "_NET_CURRENT_DESKTOP", check=False).strip()
                .endswith("= %d" % desktop), HELPER_DEADLINE, "openbox on desktop %d" % desktop)

    def x(self, *command, check=True):
        run = subprocess.run(list(command), env=self.env, capture_output=True, timeout=30)
        if check and run.returncode != 0:
            raise Failure("%s failed: %s" % (" ".join(command), run.stderr.decode(errors="replace")))
        return run.stdout.decode(errors="replace")

    def far_end(self):
        far = FarEnd()
        self.far_ends.append(far)
        return far

    def start(self, com2, extra_env=None, extra_args=()):
        env = dict(self.env)
        if com2 is not None:
            env["KAVEL_COM2"] = com2
        if extra_env:
            env.update(extra_env)
        index = len([p for p in self.processes if isinstance(p, Program)])
        writes_log = None
        preload = os.environ.get("KAVEL_E2E_PRELOAD") or os.path.join(self.build_dir, "tests",
                                                                      "libkavel_writestamp.so")
        if com2 is not None and os.path.exists(preload):
            # Stamps the program's own writes to the line, and only the program's.
            writes_log = os.path.join(self.root, "writes-%d.log" % index)
            env.update({"LD_PRELOAD": preload, "KAVEL_STAMP_DEVICE": com2, "KAVEL_STAMP_LOG": writes_log})
        program = Program(self, env, index, writes_log, extra_args)
        self.processes.append(program)
        return program

    def windows(self, name):
        out = self.x("xdotool", "search", "--onlyvisible", "--name", name, check=False)
        return [int(w) for w in out.split()]

    def click(self, x, y):
        # No --sync: it waits for the pointer to move, forever when it is already there. The
        # server takes the move and the click in order anyway.
        self.x("xdotool", "mousemove", str(x), str(y), "click", "1")

    def type(self, text):
        self.x("xdotool", "type", "--delay", "40", text)

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "40", *keys)

    def close(self):
        for far in self.far_ends:
            far.close()
        for process in reversed(self.processes):
            if isinstance(process, Program):
                process.kill()
            else:
                stop(process)
        if self.bus:
            self.bus.close()
        left = self._outliving()
        if os.environ.get("KAVEL_E2E_KEEP"):
            print("kept", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        # A case that failed already says so; a leftover is news only on a case that passed.
        if left and sys.exc_info()[0] is None:
            raise Failure("processes outlived the session: " + "; ".join(left))

    def _outliving(self):
        """Ends and names what still carries the session's mark (a bus's activated service, a
        daemon that detached from its group)."""
        mark = ("KAVEL_E2E_SESSION=%s" % self.root).encode()
        left = []
        for _ in range(50):
            found = []
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == os.getpid():
                    continue
                try:
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if mark not in f.read().split(b"\0"):
                            continue
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                except OSError:
                    continue
                if not command:
                    continue  # a zombie on its way out
                found.append((int(entry), command))
            if not found:
                return left
            for pid, command in found:
                if command not in left:
                    left.append(command)
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        return left


class Program:
    """One run of build/kavelwin."""

    def __init__(self, session, env, index, writes_log=None, extra_args=()):
        self.session = session
        self.env = env
        self.writes_log = writes_log
        self.writes_seen = 0
        self.stderr_path = os.path.join(session.root, "kavelwin-%d.stderr" % index)
        self.process = subprocess.Popen([session.program_path] + list(extra_args), env=env, cwd=session.cwd,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(self.stderr_path, "w"), start_new_session=True)
        self.window = None
        self.origin = None
        self.memo_read_by = None

    def writes(self):
        """The program's writes to the line since the last mark: (monotonic ns, byte count)."""
        if not self.writes_log:
            raise Failure("the program's writes are not stamped (no preload library)")
        try:
            with open(self.writes_log, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            text = b""
        # The records end at the zeros the stamping library grows its log by; one being
        # written as we read is left for the next read.
        text = text.split(b"\0", 1)[0]
        lines = text[:text.rfind(b"\n") + 1].decode().splitlines()
        return [tuple(int(x) for x in line.split()) for line in lines[self.writes_seen:]]

    def mark_writes(self):
        """Later calls of writes() see only what is written from now on."""
        self.writes_seen += len(self.writes())

    @property
    def pid(self):
        return self.process.pid

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait_for_window(self, timeout=20):
        def found():
            if self.process.poll() is not None:
                raise Failure("the program ended with %s before its window showed; stderr:\n%s"
                              % (self.process.returncode, self.stderr()))
            for window in self.session.windows("KAVELwin"):
                owner = self.session.x("xdotool", "getwindowpid", str(window), check=False).strip()
                if owner == str(self.pid):
                    return window
            return None
        self.window = wait_until(found, timeout, "the main window")
        self.origin = wait_until(self._stable_origin, 10, "the window to settle")
        # Qt has mapped the window; give it the moment to paint and take input.
        time.sleep(0.5)
        self.origin = self._client_origin()
        return self.window

    def _client_origin(self):
        info = self.session.x("xwininfo", "-id", str(self.window))
        values = {}
        for line in info.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X:", "Absolute upper-left Y:", "Map State:"):
                if line.startswith(key):
                    values[key] = line[len(key):].strip()
        if values.get("Map State:") != "IsViewable":
            return None
        return int(values["Absolute upper-left X:"]), int(values["Absolute upper-left Y:"])

    def _stable_origin(self):
        first = self._client_origin()
        time.sleep(0.1)
        second = self._client_origin()
        return second if first is not None and first == second else None

    def point(self, name):
        x, y = control_point(name)
        return self.origin[0] + x, self.origin[1] + y

    def click(self, name):
        self.session.click(*self.point(name))

    def show_page(self, page):
        x, y = tab_point(page)
        self.session.click(self.origin[0] + x, self.origin[1] + y)
        # The page's controls are live once the notebook has switched.
        time.sleep(0.3)

    def type_into(self, name, text):
        self.click(name)
        self.session.key("ctrl+a", "BackSpace")
        self.session.type(text)

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s" % timeout)

    def map_state(self):
        """'Normal' or 'Iconic' from the ICCCM WM_STATE the window manager keeps."""
        out = self.session.x("xprop", "-id", str(self.window), "WM_STATE", check=False)
        for line in out.splitlines():
            if "window state:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def accessible_tree(self):
        return self.session.accessibility.tree(self.pid, self.env)

    def memo_text(self):
        """The monitor's text, read the way assistive technology reads it where the monitor
        offers it that way, otherwise through the clipboard as a user would copy it."""
        if self.session.accessibility is not None:
            tree = self.accessible_tree() or []
            for node in tree:
                if node.get("text") is not None and {"multi line", "multi-line"} & set(node.get("states", [])) \
                        and node["text"].startswith("KAVEL system monitor"):
                    self.memo_read_by = "AT-SPI"
                    print("read the monitor through AT-SPI")
                    return node["text"]
        return self.memo_text_by_clipboard()

    def memo_text_by_clipboard(self):
        require_tools("xclip")
        self.click("Memo1")
        # Select all, copy, and put the caret back at the end, where received bytes belong.
        self.session.key("ctrl+a", "ctrl+c", "ctrl+End")
        run = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.session.env,
                             capture_output=True, timeout=10)
        self.memo_read_by = "clipboard"
        print("read the monitor through the clipboard")
        if run.returncode != 0:
            return None
        return run.stdout.decode("utf-8", errors="replace")

    def kill(self):
        stop(self.process)


class StandIn:
    """The stand-in unit tools/kavel-sim on its own pseudo-terminal, with its machine log."""

    def __init__(self, build_dir, root, extra=()):
        self.path = os.path.join(build_dir, "kavel-sim")
        if not os.access(self.path, os.X_OK):
            raise Failure("no stand-in at %s" % self.path)
        self.log_path = os.path.join(root, "sim.log")
        self.link = os.path.join(root, "COM2")
        self.out_path = os.path.join(root, "sim.out")
        self.process = subprocess.Popen(
            [self.path, "--link", self.link, "--log", self.log_path] + list(extra),
            stdin=subprocess.PIPE, stdout=open(self.out_path, "w"), stderr=subprocess.STDOUT,
            start_new_session=True)
        wait_until(lambda: os.path.islink(self.link) or self.process.poll() is not None, 10,
                   "the stand-in's device link")
        if self.process.poll() is not None:
            raise Failure("the stand-in ended at once:\n" + self.output())
        self.device = os.readlink(self.link)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def log_lines(self):
        try:
            with open(self.log_path) as f:
                return [line.split() for line in f if line.strip() and not line.startswith("#")]
        except FileNotFoundError:
            return []

    def received(self):
        return [(int(fields[3], 16), int(fields[1])) for fields in self.log_lines() if fields[0] == "rx"]

    def end(self, timeout=10):
        """Ends it the gentle way, by closing its standard input; returns its exit status."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the stand-in did not end at the end of its input")

    def kill(self):
        stop(self.process)
