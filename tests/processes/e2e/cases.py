# SPDX-License-Identifier: GPL-3.0-or-later
"""The end-to-end cases: what a user does with the window, and what reaches the line."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import time

from harness import Session, StandIn, check, wait_until

# Pacing is judged where the program makes it: at its own write() calls, stamped by a
# preloaded library, with no tolerance (one byte per write, every gap at least 10 ms). The far
# end is judged only for content, order and "late but never early": the kernel may hand bytes
# of a pseudo-terminal over late and in bunches, never before they were written.
PAUSE_MS = 10.0
LATE_MS = 100.0


CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


@contextlib.contextmanager
def running(build, name, accessibility=False, com2="pty"):
    """A session with the program started on a fresh line and its window found."""
    session = Session(build, name, accessibility=accessibility)
    try:
        far = session.far_end()
        program = session.start(far.path if com2 == "pty" else com2)
        program.wait_for_window()
        yield session, far, program
    finally:
        session.close()


def check_paced(program, received, what):
    writes = program.writes()
    check(sum(count for _, count in writes) == len(received),
          "%s: the program wrote %d bytes, the far end got %d"
          % (what, sum(count for _, count in writes), len(received)))
    for i, (at, count) in enumerate(writes):
        check(count == 1, "%s: write %d carried %d bytes" % (what, i, count))
        if i:
            gap = (at - writes[i - 1][0]) / 1e6
            check(gap >= PAUSE_MS, "%s: writes %d and %d came %.3f ms apart" % (what, i - 1, i, gap))
    # arrival_j - j * pause never falls more than LATE_MS below its maximum over i < j.
    highest = None
    for j, (_, at) in enumerate(received):
        shifted = at - j * PAUSE_MS * 1e6
        if highest is not None:
            check(shifted >= highest[0] - LATE_MS * 1e6,
                  "%s: bytes %d to %d arrived %.3f ms apart, sooner than %d pauses"
                  % (what, highest[1], j, (at - received[highest[1]][1]) / 1e6, j - highest[1]))
        if highest is None or shifted > highest[0]:
            highest = (shifted, j)


def expect_line(program, far, expected, what, quiet=0.4):
    far.wait_for(len(expected), timeout=15)
    got = far.wait_quiet(quiet)
    check(got == expected, "%s: expected %r on the line, got %r" % (what, expected, got))
    check_paced(program, far.received(), what)


def quit_program(program):
    program.click("Button20")
    status = program.wait_exit()
    check(status == 0, "QUIT ended the program with %s, not 0" % status)


@case
def start_quiet(build):
    """Starting and ending the program puts nothing on the line."""
    with running(build, "start_quiet") as (session, far, program):
        time.sleep(1.5)
        check(far.data() == b"", "the program sent %r at start" % far.data())
        quit_program(program)
        time.sleep(0.3)
        check(far.data() == b"", "the program sent %r at its end" % far.data())


@case
def direct_button(build):
    """P1 sends D1."""
    with running(build, "direct_button") as (session, far, program):
        program.click("Button1")
        expect_line(program, far, b"D1", "P1")
        quit_program(program)


@case
def keyboard(build):
    """The keyboard as the form had it: P1 has the focus when the window opens, and Space, Return
    and keypad Enter press it; the window is listed under the application title, while the
    title bar keeps its caption."""
    with running(build, "keyboard") as (session, far, program):
        window = str(program.window)
        # Keys go where the window manager puts the focus: on the window the program opened.
        session.x("xdotool", "windowactivate", "--sync", window)
        for key, what in (("space", "Space"), ("Return", "Return"), ("KP_Enter", "keypad Enter")):
            far.clear()
            program.mark_writes()
            session.key(key)
            expect_line(program, far, b"D1", "%s with the focus as the window opened" % what)
        # The name task lists and pagers show for a window, where it differs from its title.
        names = session.x("xprop", "-id", window, "_NET_WM_ICON_NAME")
        check(re.search(r'^_NET_WM_ICON_NAME\(\w+\) = "KAVEL  Win manager"$', names, re.M),
              "the window is not listed as \"KAVEL  Win manager\": %s" % names.strip())
        caption = session.x("xdotool", "getwindowname", window).rstrip("\n")
        check(caption.startswith(" KAVELwin   v2.00" + " " * 74) and "Win manager" not in caption,
              "the title bar says %r" % caption)
        quit_program(program)


@case
def toggle(build):
    """BEEP starts checked: a click unchecks it and sends !10, the next checks it and sends !11."""
    with running(build, "toggle") as (session, far, program):
        program.click("CheckBox13")
        expect_line(program, far, b"!10", "BEEP unchecked")
        far.clear()
        program.mark_writes()
        program.click("CheckBox13")
        expect_line(program, far, b"!11", "BEEP checked again")
        quit_program(program)


@case
def text_command(build):
    """Ident page: the ID1 text goes out behind L1 and ends with CR."""
    with running(build, "text_command") as (session, far, program):
        program.show_page("Ident")
        program.type_into("Edit2", "AB 12")
        program.click("Button9")
        expect_line(program, far, b"L1AB 12\r", "ID1 send")
        quit_program(program)


@case
def checked_number(build):
    """Create page: zoom with X 4 shows "X - out of range !" and sends nothing; X 3 sends Z030."""
    with running(build, "checked_number", accessibility=True) as (session, far, program):
        program.show_page("Create")
        program.type_into("Edit15", "4")
        program.type_into("Edit16", "0")
        program.click("Button43")
        # The box is titled with the program file's name.
        box = wait_until(lambda: session.windows("^kavelwin$"), 10, "the message box")[0]
        tree = wait_until(program.accessible_tree, 20, "the accessibility tree")
        names = [node["name"] for node in tree] + [node.get("text") or "" for node in tree]
        check(any("X - out of range !" == n.strip() for n in names),
              "the message box does not say \"X - out of range !\"; it holds %r"
              % [n for n in names if n][:40])
        check(not any("Y - out of range !" == n.strip() for n in names),
              "a Y message showed although Y was 0")
        session.x("xdotool", "windowactivate", "--sync", str(box), check=False)
        session.key("Return")
        wait_until(lambda: box not in session.windows("^kavelwin$"), 10, "the message box to close")
        time.sleep(0.5)
        check(far.data() == b"", "a refused zoom sent %r" % far.data())
        check(program.alive(), "the program ended after the message box")

        program.type_into("Edit15", "3")
        program.click("Button43")
        expect_line(program, far, b"Z030", "zoom 3,0")
        quit_program(program)


@case
def free_line(build):
    """Service page: the free command line goes out as typed, with CR."""
    with running(build, "free_line") as (session, far, program):
        program.show_page("Service")
        program.type_into("Edit23", "K71 x")
        program.click("Button60")
        expect_line(program, far, b"K71 x\r", "SEND")
        quit_program(program)


def write_script(session, body):
    with open(os.path.join(session.cwd, "KAVEL1.IMG"), "wb") as f:
        f.write(body)


SCRIPT = b"L1KAVEL\r\n" + bytes(range(0x20, 0x40)) + b"\x00\xff"
SCRIPT_FILE = SCRIPT + b"\x1a" + b"never sent\r\n"


@case
def upload(build):
    """R&S page: S1 streams KAVEL1.IMG from the working directory up to its byte 26, paced."""
    with running(build, "upload") as (session, far, program):
        write_script(session, SCRIPT_FILE)
        program.show_page("R&S")
        program.click("Button66")
        far.wait_for(len(SCRIPT), timeout=30)
        got = far.wait_quiet(0.6)
        check(got == SCRIPT, "S1 sent %r, expected %r (everything before the byte 26)" % (got, SCRIPT))
        check_paced(program, far.received(), "S1 upload")
        quit_program(program)


def end_during_upload(build, name, end, then=None):
    with running(build, name) as (session, far, program):
        body = bytes(b"0123456789ABCDEF"[i % 16] for i in range(80))
        write_script(session, body)
        program.show_page("R&S")
        program.click("Button66")
        far.wait_for(5, timeout=15)
        end(session, program)
        status = program.wait_exit(60)
        ended_at = time.monotonic_ns()
        check(status == 0, "%s during an upload ended the program with %s, not 0" % (name, status))
        time.sleep(0.3)
        received = far.received()
        got = bytes(b for b, _ in received)
        check(got == body, "%s cut the upload: %d of %d bytes went out (%r)"
              % (name, len(got), len(body), got[-10:]))
        check(received[-1][1] <= ended_at, "bytes arrived after the program had ended")
        # Judged at the program's writes, so a signal case may check the pacing too.
        check_paced(program, received, name)
        if then:
            then(session)


@case
def quit_during_upload(build):
    """QUIT during an upload: the whole script goes out first, then the program ends with 0."""
    end_during_upload(build, "quit_during_upload", lambda session, program: program.click("Button20"))


@case
def close_during_upload(build):
    """Closing through the frame during an upload behaves like QUIT."""
    def close(session, program):
        # openbox turns alt+F4 into a WM_DELETE_WINDOW request, as the close box does.
        session.x("xdotool", "windowactivate", "--sync", str(program.window), "key", "alt+F4")
    end_during_upload(build, "close_during_upload", close)


def signal_during_upload(build, name, number):
    def send_signal(session, program):
        os.kill(program.pid, number)

    def guard_gone(session):
        # Only the guard's socket and lock are the program's: a desktop's runtime directory
        # holds the bus's and others' files too.
        left = [entry for entry in os.listdir(session.runtime) if entry.startswith("kavelwin.")]
        check(left == [], "%s left its %r in the runtime directory" % (name, left))
    # What a signal changes is how the program ends; the pacing is QUIT's case's to watch.
    end_during_upload(build, name, send_signal, guard_gone)


@case
def term_during_upload(build):
    """SIGTERM during an upload: like QUIT, the whole script goes out, then exit 0, no socket left."""
    signal_during_upload(build, "term_during_upload", signal.SIGTERM)


@case
def hup_during_upload(build):
    """SIGHUP (logout) during an upload behaves like SIGTERM."""
    signal_during_upload(build, "hup_during_upload", signal.SIGHUP)


@case
def second_term_ends_at_once(build):
    """A second SIGTERM while the first waits for an upload ends the program at once."""
    with running(build, "second_term_ends_at_once") as (session, far, program):
        body = bytes(b"0123456789ABCDEF"[i % 16] for i in range(400))
        write_script(session, body)
        program.show_page("R&S")
        program.click("Button66")
        far.wait_for(5, timeout=15)
        os.kill(program.pid, signal.SIGTERM)
        time.sleep(0.3)
        check(program.alive(), "the first SIGTERM ended the program before the upload was out")
        os.kill(program.pid, signal.SIGTERM)
        status = program.wait_exit(10)
        check(status == -signal.SIGTERM, "the second SIGTERM ended the program with %s" % status)
        time.sleep(0.3)
        sent = len(far.data())
        check(sent < len(body), "the whole upload went out (%d bytes) although asked twice to end" % sent)
        # Ended at once, but without a stale lock: one left in the shared lock folder would keep
        # the device's number from every other user.
        lock = "LCK.." + far.path[len("/dev/"):].replace("/", "_")
        left = [os.path.join(folder, lock) for folder in ("/var/lock", "/run/lock", "/tmp", "/var/tmp")
                if os.path.exists(os.path.join(folder, lock))]
        check(left == [], "the program left its lock file %s" % ", ".join(left))


@case
def close_idle(build):
    """Closing through the frame while idle ends the program with 0 and sends nothing."""
    with running(build, "close_idle") as (session, far, program):
        session.x("xdotool", "windowactivate", "--sync", str(program.window), "key", "alt+F4")
        status = program.wait_exit()
        check(status == 0, "closing the window ended the program with %s, not 0" % status)
        check(far.data() == b"", "closing sent %r" % far.data())


@case
def monitor(build):
    """What the unit sends is typed into the monitor: CR and NUL dropped, at the end of the text."""
    with running(build, "monitor", accessibility="try") as (session, far, program):
        initial = wait_until(program.memo_text, 20, "the monitor's text through AT-SPI")
        check(initial.startswith("KAVEL system monitor\n"), "the monitor starts with %r" % initial)
        far.send(b"AB\rCD")
        time.sleep(0.3)
        far.send(b"E\x00F")
        text = wait_until(lambda: (lambda t: t if t and t.endswith("F") else None)(program.memo_text()),
                          10, "the received bytes in the monitor (last read %r)" % program.memo_text())
        check(text == initial + "ABCDEF",
              "the monitor shows %r; expected the initial text followed by ABCDEF" % text)
        check(text.split("\n")[-2:] == ["", "ABCDEF"],
              "the received text is not on the line below the empty third line: %r" % text)
        check(far.data() == b"", "receiving made the program send %r" % far.data())
        quit_program(program)


def stand_in_version(build):
    """The version both programs print, which the stand-in's answer to "I" names too."""
    versions = {}
    for program in ("kavel-sim", "kavelwin"):
        run = subprocess.run([os.path.join(build, program), "--version"], capture_output=True, text=True,
                             timeout=30, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        # The first line names the program and its version; kavelwin's second says its pacing.
        words = run.stdout.split("\n", 1)[0].split()
        check(run.returncode == 0 and len(words) == 2 and words[0] == program,
              "%s --version printed %r" % (program, run.stdout + run.stderr))
        versions[program] = words[1]
    check(versions["kavel-sim"] == versions["kavelwin"], "the versions differ: %r" % versions)
    return versions["kavelwin"]


def stand_in_summary(sim):
    """The stand-in's machine summary as a dict of its fields."""
    lines = [f for f in sim.log_lines() if f[0] == "summary"]
    check(len(lines) == 1, "the stand-in logged the summaries %r" % lines)
    return dict(field.split("=", 1) for field in lines[0][1:])


@case
def monitor_stand_in(build):
    """With the stand-in as the unit, the version query's answer shows in the monitor, and the
    stand-in judges the program's pacing by its stamped writes, never by when bytes arrived."""
    session = Session(build, "monitor_stand_in", accessibility="try")
    sim = None
    try:
        # The session names the program's stamp log when it starts the program, after the
        # stand-in; the stand-in opens its log late, so a link made then is in time.
        stamps = os.path.join(session.root, "sender-writes.log")
        sim = StandIn(build, session.root, ["--write-stamps", stamps])
        program = session.start(sim.link)
        if program.writes_log:
            os.symlink(program.writes_log, stamps)
        program.wait_for_window()
        program.show_page("About")
        program.click("Label30")
        wanted = "[sim] KAVEL stand-in " + stand_in_version(build)
        wait_until(lambda: wanted in (program.memo_text() or ""), 15,
                   "the stand-in's answer in the monitor (last read %r)" % program.memo_text())
        text = program.memo_text()
        check(text.endswith("\n" + wanted) or text.endswith("\n" + wanted + "\n"),
              "the answer is not at the end of the monitor: %r" % text)
        quit_program(program)
        check(sim.end() == 0, "the stand-in ended badly")
        received = sim.received()
        check(bytes(b for b, _ in received) == b"I", "the stand-in got %r, expected I" % received)
        summary = stand_in_summary(sim)
        out = sim.output()
        check("FAULT" not in out, "the stand-in blamed a healthy sender:\n" + out)
        if program.writes_log:
            check((summary["writes"], summary["write_bytes"], summary["write_faults"]) == ("1", "1", "0"),
                  "the stand-in judged the writes as %r" % summary)
            check("pacing             kept" in out, "the stand-in's verdict:\n" + out)
        else:
            check(summary["writes"] == "-" and "not judged" in out, "the stand-in's summary:\n" + out)
    finally:
        if sim:
            sim.kill()
        session.close()


@case
def second_instance(build):
    """A second start restores the minimised first window and ends with 0, sending nothing."""
    with running(build, "second_instance") as (session, far, first):
        session.x("xdotool", "windowminimize", "--sync", str(first.window))
        wait_until(lambda: first.map_state() == "Iconic", 10, "the first window to be minimised")
        second = session.start(far.path)
        status = second.wait_exit(20)
        check(status == 0, "the second start ended with %s, not 0; stderr:\n%s" % (status, second.stderr()))
        wait_until(lambda: first.map_state() == "Normal", 10,
                   "the first window to be restored (state %r)" % first.map_state())
        wait_until(lambda: first._client_origin() is not None, 10, "the first window to be viewable")
        check(session.windows("KAVELwin") == [first.window],
              "windows named KAVELwin: %r, expected only the first" % session.windows("KAVELwin"))
        check(first.alive(), "the first instance ended")
        time.sleep(0.3)
        check(far.data() == b"", "the second start put %r on the line" % far.data())
        quit_program(first)


@case
def no_port(build):
    """COM2 absent: the window opens, one stderr line names the device, clicks do no harm."""
    with running(build, "no_port", com2="/nonexistent") as (session, far, program):
        wait_until(lambda: "/nonexistent" in program.stderr(), 10, "a stderr line naming /nonexistent")
        program.click("Button1")
        program.click("CheckBox13")
        program.show_page("Service")
        program.type_into("Edit23", "I")
        program.click("Button60")
        time.sleep(0.5)
        check(program.alive(), "the program ended without a port")
        lines = [line for line in program.stderr().splitlines() if "/nonexistent" in line]
        check(len(lines) == 1, "expected one stderr line about the device, got %r" % lines)
        quit_program(program)


@case
def stand_in(build):
    """The stand-in alone: logs bytes and gaps, counts commands, answers queries, judges the
    sender only by the writes it is shown, and names the way to start the program it came with."""
    import select
    import shutil
    import tempfile
    root = tempfile.mkdtemp(prefix="kavel-e2e-sim-")
    sims = []

    def start(*extra):
        sims.append(StandIn(build, root, list(extra)))
        return sims[-1]

    def sender(sim, stamps=None):
        """Writes to the stand-in's line as the program would, stamping each write like the
        preloaded library does when a stamp log is given."""
        fd = os.open(sim.link, os.O_RDWR | os.O_NOCTTY)
        log = open(stamps, "a") if stamps else None

        def write(data):
            os.write(fd, data)
            if log:
                log.write("%d %d\n" % (time.clock_gettime_ns(time.CLOCK_MONOTONIC), len(data)))
                log.flush()

        def close():
            os.close(fd)
            if log:
                log.close()
        return fd, write, close

    try:
        # Every sleep here is far from what it stands for: 60 ms inside a command against the
        # 10 ms a write must keep, 0.5 s between commands against the 250 ms that end one.
        stamps = os.path.join(root, "writes.log")
        sim = start("--quiet-ms", "250", "--write-stamps", stamps, "--strict")
        hint = wait_until(lambda: [line for line in sim.output().splitlines() if "start the program with" in line],
                          10, "the stand-in's hint")
        check(len(hint) == 1 and hint[0].split()[-2] == "KAVEL_COM2=" + sim.link,
              "the stand-in's hint names another port: %r" % hint)
        named = os.path.join(os.getcwd(), hint[0].split()[-1])
        check(os.path.exists(named) and os.path.samefile(named, os.path.join(build, "kavelwin")),
              "the hint names %r, not the program beside the stand-in" % hint[0])
        fd, write, close = sender(sim, stamps)
        try:
            for byte in b"D1":
                write(bytes([byte]))
                time.sleep(0.06)
            time.sleep(0.5)
            write(b"I")
            reply = b""
            deadline = time.monotonic() + 5
            while not reply.endswith(b"\r\n") and time.monotonic() < deadline:
                if select.select([fd], [], [], 0.2)[0]:
                    reply += os.read(fd, 256)
            wanted = ("[sim] KAVEL stand-in %s\r\n" % stand_in_version(build)).encode()
            check(reply == wanted, "the stand-in answered I with %r" % reply)
            time.sleep(0.5)
            write(b"XY")  # two bytes in one write: a pacing fault of the sender
            time.sleep(0.5)
        finally:
            close()
        check(sim.end() == 3, "--strict did not end with 3 after a write of two bytes")
        check(not os.path.lexists(sim.link), "the stand-in left its link behind")
        lines = sim.log_lines()
        rx = [f for f in lines if f[0] == "rx"]
        check([int(f[3], 16) for f in rx] == list(b"D1IXY"), "the stand-in logged %r" % rx)
        check(int(rx[1][2]) >= 10000, "the paced gap was logged as %s us" % rx[1][2])
        commands = [bytes.fromhex(f[3]) for f in lines if f[0] == "cmd"]
        check(commands == [b"D1", b"I", b"XY"], "the stand-in saw the commands %r" % commands)
        check(any(f[0] == "tx" for f in lines), "the reply is not in the log")
        verdicts = [(f[2], f[4]) for f in lines if f[0] == "wr"]
        check(verdicts == [("1", "ok"), ("1", "ok"), ("1", "ok"), ("2", "fault")],
              "the stand-in judged the writes %r" % verdicts)
        summary = stand_in_summary(sim)
        check((summary["bytes"], summary["commands"], summary["writes"], summary["write_bytes"],
               summary["write_faults"]) == ("5", "3", "4", "5", "1"), "summary %r" % summary)
        out = sim.output()
        check("SENDER FAULT: write 4 carried 2 bytes" in out and "FAULT: 1 write broke it" in out,
              "the stand-in's output:\n" + out)

        # Paced, stamped writes pass --strict; --exit-after-idle ends it.
        stamps = os.path.join(root, "paced.log")
        sim = start("--write-stamps", stamps, "--strict", "--exit-after-idle", "1.5")
        fd, write, close = sender(sim, stamps)
        for byte in b"L1AB\r":
            write(bytes([byte]))
            time.sleep(0.011)
        close()
        check(sim.process.wait(10) == 0, "--strict failed paced writes:\n" + sim.output())
        check("pacing             kept" in sim.output(), "the stand-in's output:\n" + sim.output())

        # A byte that no stamp accounts for fails --strict: the sender's pacing is unknown.
        stamps = os.path.join(root, "partial.log")
        sim = start("--write-stamps", stamps, "--strict", "--exit-after-idle", "1.5")
        fd, write, close = sender(sim, stamps)
        write(b"D")
        time.sleep(0.05)
        os.write(fd, b"2")
        close()
        check(sim.process.wait(10) == 3, "--strict passed a byte without a stamp:\n" + sim.output())

        # Without stamps a bunch of bytes is reported as it arrived, and nobody is blamed.
        sim = start("--exit-after-idle", "1.5")
        fd, write, close = sender(sim)
        write(b"AB")
        close()
        check(sim.process.wait(10) == 0, "the stand-in ended badly:\n" + sim.output())
        summary = stand_in_summary(sim)
        check(summary["short_gaps"] == "1" and summary["writes"] == "-" and summary["write_faults"] == "-",
              "summary %r" % summary)
        out = sim.output()
        check("FAULT" not in out and "under 10 ms as delivered" in out and "not judged" in out,
              "the stand-in's output:\n" + out)

        # --strict has nothing to judge without the writes.
        strict = subprocess.run([os.path.join(build, "kavel-sim"), "--strict"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        check(strict.returncode == 2 and "--write-stamps" in strict.stderr,
              "--strict alone: %s %r" % (strict.returncode, strict.stderr))

        # Installed in a prefix whose bin folder is on the PATH, its hint names the program by
        # its name.
        bin_dir = os.path.join(root, "prefix", "bin")
        os.makedirs(bin_dir)
        shutil.copy2(os.path.join(build, "kavel-sim"), bin_dir)
        shutil.copy2(os.path.join(build, "kavelwin"), bin_dir)
        link = os.path.join(root, "installed-COM2")
        installed = subprocess.run(
            [os.path.join(bin_dir, "kavel-sim"), "--link", link, "--exit-after-idle", "0.2"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30, cwd=root,
            env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "")))
        check(installed.returncode == 0 and "start the program with  KAVEL_COM2=%s kavelwin\n" % link
              in installed.stdout, "the installed stand-in said:\n" + installed.stdout + installed.stderr)
    finally:
        for sim in sims:
            sim.kill()
        shutil.rmtree(root, ignore_errors=True)


@case
def screen_reader_names(build):
    """A screen reader finds a name for every control it can move to, on every page, in words;
    buttons of one caption by the row they act on, and the hints as descriptions."""
    spaced = re.compile(r"\b\w(?: \w){2,}\b")
    with running(build, "screen_reader_names", accessibility=True) as (session, far, program):
        seen = {}
        described = {}
        for page in ("Main", "Ident", "Title", "Time", "R&S", "Create", "Service", "About"):
            program.show_page(page)
            tree = wait_until(program.accessible_tree, 20, "the accessibility tree")
            for node in tree:
                if "focusable" not in node["states"] or node["role"] == "application":
                    continue
                seen[(node["role"], node["name"])] = page
                described[node["name"]] = node.get("description", "")
                check(node["name"] != "", "on page %s a focusable %s has no name" % (page, node["role"]))
                check(node["name"] == " ".join(node["name"].split()),
                      "on page %s the %s \"%s\" is padded" % (page, node["role"], node["name"]))
                check(not spaced.search(node["name"]),
                      "on page %s the %s \"%s\" is letter-spaced" % (page, node["role"], node["name"]))
        names = [name for _, name in seen]
        for expected in ("Normal", "Beep", "Quit", "ID1", "Set RTC", "Character color", "Command line"):
            check(expected in names, "no control is named %r; the names: %r" % (expected, sorted(names)))
        push_buttons = [name for role, name in seen if role == "push button"]
        for generic in ("send", "zoom"):
            check(generic not in (name.lower() for name in push_buttons),
                  "a button is read as just %r: %r" % (generic, sorted(push_buttons)))
        for name, description in (("Send ID1", ""), ("Send Code", ""), ("Zoom L10", ""),
                                  ("Send Set RTC", "Update new date"), ("Send command line", "Send ASCII cmd"),
                                  ("Beep", "Ena/Dis Beeper"), ("P1", "Ident")):
            check(name in described and described[name] == description,
                  "%r is described as %r, not %r" % (name, described.get(name), description))
        edits = [name for role, name in seen if role in ("text", "spin button")]
        check(len(edits) >= 27 + 4, "only %d edit boxes and spin edits were found: %r" % (len(edits), edits))
        windows = [node for node in tree if node["depth"] == 1]
        check(any(node["name"] == "KAVELwin" for node in windows),
              "the window is not named KAVELwin: %r" % [(node["role"], node["name"]) for node in windows])
        quit_program(program)


def expect_content(far, expected, what, quiet=0.4):
    """What reached the line, whatever its pacing (which the other cases judge)."""
    far.wait_for(len(expected), timeout=15)
    got = far.wait_quiet(quiet)
    check(got == expected, "%s: expected %r on the line, got %r" % (what, expected, got))


@case
def unplug_and_back(build):
    """The adapter is pulled and plugged back: the title says so, and the next click goes out."""
    session = Session(build, "unplug_and_back")
    try:
        # COM2 is a link, as udev's names by id are; a replug points it at a new device.
        link = os.path.join(session.root, "ttyKAVEL")

        def point_link(target):
            fresh = link + ".new"
            os.symlink(target, fresh)
            os.replace(fresh, link)

        def notice():
            name = session.x("xdotool", "getwindowname", str(program.window)).rstrip("\n")
            return name.split(" " * 74, 1)[-1]

        before = session.far_end()
        point_link(before.path)
        program = session.start(None, extra_args=["--port", link])
        program.wait_for_window()
        wait_until(lambda: notice() == link + " open", 10, "the title to say %s open" % link)
        program.click("Button1")
        expect_content(before, b"D1", "P1 before the unplug")

        # Pulled: the far end goes away and the device node with it.
        session.far_ends.remove(before)
        before.close()
        wait_until(lambda: notice() == link + " unplugged", 10,
                   "the title to say unplugged (it says %r)" % notice())
        check(program.alive(), "the program ended when its device went away")
        program.click("Button2")  # lost: nothing is kept for later

        after = session.far_end()
        point_link(after.path)
        plugged = time.monotonic()
        wait_until(lambda: notice() == link + " open", 10,
                   "the title to say open again (it says %r)" % notice())
        print("open again %.2f s after the device came back" % (time.monotonic() - plugged))
        time.sleep(0.3)
        check(after.data() == b"", "a command from while it was away arrived: %r" % after.data())
        program.click("Button1")
        expect_content(after, b"D1", "P1 after the replug")
        lines = [line for line in program.stderr().splitlines() if link in line]
        check(len(lines) == 2 and "hung up" in lines[0] and lines[1].endswith("is back; port open"),
              "stderr about the device: %r" % lines)
        quit_program(program)
    finally:
        session.close()


@case
def shell_send_during_upload(build):
    """A shell's --send goes out whole in the middle of the window's upload; the reply shows."""
    with running(build, "shell_send_during_upload", accessibility="try") as (session, far, program):
        body = bytes(b"0123456789ABCDEF"[i % 16] for i in range(300))
        write_script(session, body)
        program.show_page("R&S")
        program.click("Button66")
        far.wait_for(5, timeout=15)
        # Three seconds of script: time enough for a shell to start on a loaded machine. It
        # finds the window through the runtime folder they share, and needs no display.
        env = {k: v for k, v in program.env.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        shell = subprocess.run([session.program_path, "--send", r"X12\r"], env=env, cwd=session.cwd,
                               capture_output=True, timeout=60)
        check(shell.returncode == 0, "the shell ended with %s: %s" % (shell.returncode, shell.stderr.decode()))
        sent_at = len(far.received())
        check(sent_at < len(body) + 4, "the shell returned only after the upload had ended")
        far.wait_for(len(body) + 4, timeout=30)
        got = far.wait_quiet(0.6)
        at = got.find(b"X12\r")
        check(0 < at < len(body), "the shell's command is not inside the upload: %r" % got)
        check(got[:at] + got[at + 4:] == body, "the upload did not go out whole around it: %r" % got)
        check_paced(program, far.received(), "upload with a shell command")
        far.send(b"X12 OK\r\n")
        wait_until(lambda: "X12 OK" in (program.memo_text() or ""), 15,
                   "the reply in the monitor (last read %r)" % program.memo_text())
        quit_program(program)


@case
def record_and_replay(build):
    """--record keeps exactly the bytes that reached the line, from clicks, a shell and an
    upload; replayed through --send-file and through S1 they go out again, paced."""
    session = Session(build, "record_and_replay")
    try:
        far = session.far_end()
        recording = os.path.join(session.cwd, "setup.img")
        program = session.start(far.path, extra_args=["--record", recording])
        program.wait_for_window()
        program.click("Button1")
        far.wait_for(2, timeout=15)
        program.click("Button5")
        far.wait_for(4, timeout=15)
        program.show_page("Ident")
        program.type_into("Edit2", "AB 12")
        program.click("Button9")
        far.wait_for(12, timeout=15)
        env = {k: v for k, v in program.env.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        shell = subprocess.run([session.program_path, "--send", r"O1261231235900\r"], env=env, cwd=session.cwd,
                               capture_output=True, timeout=60)
        check(shell.returncode == 0, "the shell ended with %s: %s" % (shell.returncode, shell.stderr.decode()))
        write_script(session, SCRIPT_FILE)
        program.show_page("R&S")
        program.click("Button66")
        expected = b"D1D5L1AB 12\rO1261231235900\r" + SCRIPT
        far.wait_for(len(expected), timeout=60)
        sent = far.wait_quiet(0.6)
        check(sent == expected, "the line got %r, expected %r" % (sent, expected))
        check_paced(program, far.received(), "the recorded session")
        # Flushed command by command: the file is whole while the window still runs.
        with open(recording, "rb") as f:
            check(f.read() == sent, "the recording while the window runs differs from the line")
        quit_program(program)
        with open(recording, "rb") as f:
            recorded = f.read()
        check(recorded == sent, "recorded %r, the line got %r" % (recorded, sent))

        # Replayed by a shell with no window, on a line of its own.
        again = session.far_end()
        replay = session.start(again.path, extra_args=["--send-file", recording])
        check(replay.wait_exit() == 0, "the replay by --send-file failed: %s" % replay.stderr())
        got = again.wait_quiet(0.6)
        check(got == recorded, "--send-file replayed %r, expected %r" % (got, recorded))
        check_paced(replay, again.received(), "the replay by --send-file")

        # Replayed by S1 in a new window, from KAVEL1.IMG.
        shutil.copyfile(recording, os.path.join(session.cwd, "KAVEL1.IMG"))
        third = session.far_end()
        window = session.start(third.path)
        window.wait_for_window()
        window.show_page("R&S")
        window.click("Button66")
        third.wait_for(len(recorded), timeout=60)
        got = third.wait_quiet(0.6)
        check(got == recorded, "S1 replayed %r, expected %r" % (got, recorded))
        check_paced(window, third.received(), "the replay by S1")
        quit_program(window)
    finally:
        session.close()
