# SPDX-License-Identifier: GPL-3.0-or-later
"""What a user gets from `cmake --install` and from the Debian package: the two programs and the
window's module the first loads from where it was installed, a valid
menu entry with its icon at every size, valid metainfo that names the licence, the manual pages,
a machine-readable copyright file, and a package that lintian finds no error in, whose
programs are hardened as the distribution's are, and whose dependencies cover what the program
opens at run time.

Exit code 77 means a tool this needs is missing (scripts/test.sh installs them)."""

import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

APP_ID = "org.example.kavelwin"
VERSION = "2.0.0"
PREFIX = "/usr"
ICON_SIZES = (48, 128, 256)
LICENCE = "GPL-3.0-or-later"
# The same licence under the name the copyright format gives it.
COPYRIGHT_LICENCE = "GPL-3+"
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# An address of the documentation domains stands for a site that does not exist; a validator
# that goes online rejects it.
PLACEHOLDER_URL = re.compile(r"https?://[^\s\"'<>]*\bexample\.(?:org|com|net)\b")
# What the program opens by name (dlopen) or draws with, which no linker sees.
RUN_TIME_PACKAGES = ("libcanberra0", "libasound2", "sound-theme-freedesktop", "fonts-terminus",
                     "fonts-liberation2", "fonts-wine", "fonts-league-spartan", "fonts-kaushanscript",
                     "fonts-dejavu-core")
# Linked libraries, found by the package's library scan.
LINKED_PACKAGES = ("libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6serialport6", "libqt6dbus6", "libc6")

# The window, loaded by the program only for a window, so a relay or a shell needs no widgets.
WINDOW_MODULE = "usr/libexec/kavelwin/kavelwin-window.so"
# The system bus's client for real-time, loaded only by a process the system refuses it.
REALTIME_MODULE = "usr/libexec/kavelwin/kavelwin-realtime.so"

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
    return condition


def need(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print("SKIP: missing " + ", ".join(missing) + " (scripts/test.sh installs them)")
        sys.exit(77)


def run(*command, env=None):
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=240)


def png_size(path):
    with open(path, "rb") as image:
        head = image.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def relative_files(root):
    found = set()
    for folder, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def expected_files():
    files = {"usr/bin/kavelwin", "usr/bin/kavel-sim", WINDOW_MODULE, REALTIME_MODULE,
             "usr/share/applications/%s.desktop" % APP_ID,
             "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
             "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
             "usr/share/man/man1/kavelwin.1.gz", "usr/share/man/man1/kavel-sim.1.gz",
             "usr/share/doc/kavelwin/changelog.gz", "usr/share/doc/kavelwin/copyright"}
    for size in ICON_SIZES:
        files.add("usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID))
    return files


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


def control_paragraphs(text):
    """The paragraphs of a file in Debian's control syntax, each as its fields; a continuation
    line is kept under its field, after a newline."""
    paragraphs = []
    for block in re.split(r"\n[ \t]*\n", text.strip("\n")):
        fields = {}
        name = None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and name is not None:
                fields[name] += "\n" + line.strip()
            elif re.match(r"[!-9;-~]+:", line):
                name, value = line.split(":", 1)
                check(name not in fields, "the copyright file has %s twice in a paragraph" % name)
                fields[name] = value.strip()
            else:
                check(False, "the copyright file has a line that is no field: %r" % line)
        paragraphs.append(fields)
    return paragraphs


def check_copyright(path):
    if not check(os.path.exists(path), "no copyright file %s" % path):
        return
    with open(path, encoding="utf-8") as text:
        body = text.read()
    if not check(body.startswith("Format: %s\n" % COPYRIGHT_FORMAT),
                 "the copyright file is not in the machine-readable format: it starts %r" % body[:80]):
        return
    paragraphs = control_paragraphs(body)
    files = [paragraph for paragraph in paragraphs[1:] if "Files" in paragraph]
    texts = {paragraph["License"].split("\n")[0]: paragraph["License"]
             for paragraph in paragraphs[1:] if "Files" not in paragraph and "License" in paragraph}
    everything = [paragraph for paragraph in files if paragraph["Files"].split() == ["*"]]
    if check(len(everything) == 1, "the copyright file has %d paragraphs for all files" % len(everything)):
        check(everything[0].get("License", "").split("\n")[0] == COPYRIGHT_LICENCE,
              "the copyright file licenses all files under %r, not %s"
              % (everything[0].get("License"), COPYRIGHT_LICENCE))
    for paragraph in files:
        check(paragraph.get("Copyright"), "the copyright file names no holder for %s" % paragraph["Files"])
        licence = paragraph.get("License", "")
        name = licence.split("\n")[0]
        # A licence is spelled out where it is named, or in a paragraph of its own.
        check("\n" in licence or "\n" in texts.get(name, ""),
              "the copyright file names the licence %r for %s but gives no text for it" % (name, paragraph["Files"]))


def check_tree(root):
    files = relative_files(root)
    for path in sorted(expected_files()):
        check(path in files, "the install puts no %s on disk" % path)
    for program in ("kavelwin", "kavel-sim"):
        path = os.path.join(root, "usr/bin", program)
        check(os.path.isfile(path) and os.access(path, os.X_OK), "%s is not an executable program" % path)

    usr = os.path.join(root, "usr")
    desktop = os.path.join(usr, "share/applications/%s.desktop" % APP_ID)
    if os.path.exists(desktop):
        result = run("desktop-file-validate", desktop)
        check(result.returncode == 0 and not result.stdout.strip(),
              "desktop-file-validate: " + (result.stdout + result.stderr).strip())
        entry = desktop_entry(desktop)
        check(entry.get("Exec", "").split()[0:1] == ["kavelwin"], "the menu entry starts %r" % entry.get("Exec"))
        check(entry.get("Icon") == APP_ID, "the menu entry's icon is %r, not %s" % (entry.get("Icon"), APP_ID))
        categories = entry.get("Categories", "").split(";")
        check("Electronics" in categories, "the menu entry is not under Electronics: %r" % categories)

    for size in ICON_SIZES:
        path = os.path.join(usr, "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID))
        if os.path.exists(path):
            check(png_size(path) == (size, size), "%s is %r, not %dx%d" % (path, png_size(path), size, size))
    svg = os.path.join(usr, "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID)
    if os.path.exists(svg):
        with open(svg, encoding="utf-8") as text:
            check("<svg" in text.read(), "%s is not an SVG picture" % svg)

    metainfo = os.path.join(usr, "share/metainfo/%s.metainfo.xml" % APP_ID)
    if os.path.exists(metainfo):
        result = run("appstreamcli", "validate", "--no-net", "--no-color", metainfo)
        check(result.returncode == 0, "appstreamcli validate: " + (result.stdout + result.stderr).strip())
        with open(metainfo, encoding="utf-8") as text:
            body = text.read()
        check('<release version="%s"' % VERSION in body, "the metainfo has no release %s" % VERSION)
        check("<launchable type=\"desktop-id\">%s.desktop</launchable>" % APP_ID in body,
              "the metainfo does not launch the menu entry")
        check(ElementTree.fromstring(body).findtext("project_license") == LICENCE,
              "the metainfo does not give the licence as %s" % LICENCE)
        placeholders = PLACEHOLDER_URL.findall(body)
        check(not placeholders, "the metainfo points at placeholders: %s" % ", ".join(placeholders))

    check_copyright(os.path.join(usr, "share/doc/kavelwin/copyright"))

    check_manual(os.path.join(usr, "share/man/man1/kavelwin.1.gz"),
                 ("--help", "--version", "--port", "--log", "KAVEL_COM2", "/dev/ttyS1", "KAVEL_COM",
                  "kavelwin.conf", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "QT_SCALE_FACTOR", "KAVEL1.IMG",
                  "KAVEL6.IMG"))
    check_manual(os.path.join(usr, "share/man/man1/kavel-sim.1.gz"),
                 ("--link", "--log", "--exit-after-idle", "--quiet-ms", "--silent", "--strict", "--help",
                  "--version"))

    # The synopsis shows every option the program knows.
    program = os.path.join(usr, "bin/kavelwin")
    if os.path.exists(program):
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", run(program, "--help").stdout)) - {"--help-all"}
        synopsis = manual_section(os.path.join(usr, "share/man/man1/kavelwin.1.gz"), "SYNOPSIS")
        missing = sorted(option for option in options if not re.search(r"(?<![\w-])%s(?![\w-])" % option, synopsis))
        check(not missing, "the manual's synopsis leaves out %s" % ", ".join(missing))

    # The program finds its window where it was installed: with no display the window itself
    # says so, where a program without its module could not say more than that.
    if os.path.exists(program):
        bare = {name: value for name, value in os.environ.items()
                if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        with tempfile.TemporaryDirectory() as runtime:
            bare["XDG_RUNTIME_DIR"] = runtime
            result = run(program, env=bare)
        check(result.returncode == 1 and "no display could be opened" in result.stderr,
              "the installed kavelwin does not reach its window (exit code %d): %s"
              % (result.returncode, result.stderr.strip()))

    # The stand-in unit runs from where it was installed.
    sim = os.path.join(usr, "bin/kavel-sim")
    if os.path.exists(sim):
        result = run(sim, "--version")
        check(result.returncode == 0 and "kavel-sim" in result.stdout,
              "the installed kavel-sim --version: %s" % (result.stdout + result.stderr).strip())


def rendered_manual(path):
    """The page as a reader sees it, hyphens and all, and what man said on standard error."""
    with gzip.open(path, "rt", encoding="utf-8") as page:
        rendered = page.read()
    if not shutil.which("man"):
        return rendered, ""
    result = run("man", "--warnings", "-E", "UTF-8", "-l", path,
                 env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0"))
    said = result.stderr.strip() if result.returncode == 0 else "exit code %d %s" % (result.returncode, result.stderr)
    return re.sub(r".\x08", "", result.stdout).replace("\u2010", "-").replace("\u2212", "-"), said


def manual_section(path, name):
    """One section of a rendered manual page, from its heading to the next one."""
    if not os.path.exists(path):
        return ""
    rendered, _ = rendered_manual(path)
    match = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+$)" % name, rendered, re.M | re.S)
    return match.group(1) if match else ""


def check_manual(path, words):
    if not check(os.path.exists(path), "no manual page %s" % path):
        return
    rendered, said = rendered_manual(path)
    check(not said, "man %s: %s" % (os.path.basename(path), said))
    for word in words:
        check(word in rendered, "%s does not mention %s" % (os.path.basename(path), word))


def check_package(build, work):
    result = run("cpack", "-G", "DEB", "-B", work, "--config", os.path.join(build, "CPackConfig.cmake"))
    if not check(result.returncode == 0, "cpack -G DEB failed: " + (result.stdout + result.stderr)[-2000:]):
        return
    packages = [name for name in os.listdir(work) if name.endswith(".deb")]
    if not check(len(packages) == 1, "cpack made %r" % packages):
        return
    package = os.path.join(work, packages[0])
    check(packages[0] == "kavelwin_%s_%s.deb" % (VERSION, run("dpkg", "--print-architecture").stdout.strip()),
          "the package is named %s" % packages[0])

    field = lambda name: run("dpkg-deb", "--field", package, name).stdout.strip()
    check(field("Package") == "kavelwin", "the package is called %r" % field("Package"))
    check(field("Version") == VERSION, "the package's version is %r" % field("Version"))
    check(not PLACEHOLDER_URL.search(field("Homepage")), "the package's home page is %r" % field("Homepage"))
    depends = [part.strip().split()[0] for part in field("Depends").split(",") if part.strip()]
    for name in RUN_TIME_PACKAGES + LINKED_PACKAGES:
        check(name in depends, "the package does not depend on %s; it depends on %r" % (name, depends))

    listing = run("dpkg-deb", "--contents", package).stdout.splitlines()
    files = set()
    for line in listing:
        fields = line.split(None, 5)
        if len(fields) == 6 and fields[0].startswith("-"):
            files.add(fields[5].lstrip("./"))
            check(fields[1] == "root/root", "%s belongs to %s" % (fields[5], fields[1]))
    check(files == expected_files(), "the package holds %r more and lacks %r"
          % (sorted(files - expected_files()), sorted(expected_files() - files)))
    check_lintian(package)


def check_lintian(package):
    # Everything lintian can say, down to its pedantic notes and its information.
    result = run("lintian", "--pedantic", "--display-info", package)
    tags = result.stdout.splitlines()
    errors = [tag for tag in tags if tag.startswith("E: ")]
    check(result.returncode == 0 and not errors,
          "lintian (exit code %d): %s" % (result.returncode, "; ".join(errors) or result.stderr.strip()))
    # A binary built without the distribution's hardening is a fault of the build, whatever
    # level lintian gives it.
    hardening = [tag for tag in tags if lintian_tag(tag).startswith("hardening-")]
    check(not hardening, "lintian finds the build unhardened: " + "; ".join(hardening))
    # Warnings are worth a look but no reason to fail: a newer lintian adds new ones.
    for tag in tags:
        if tag.startswith("W: "):
            print("lintian warns: " + tag)


def lintian_tag(line):
    """The tag's name in a line of lintian's, "I: kavelwin: hardening-no-bindnow [usr/bin/kavelwin]"."""
    fields = line.split(": ", 2)
    return fields[2].split()[0] if len(fields) == 3 and fields[2].split() else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    build = os.path.abspath(parser.parse_args().build_dir)
    need("cmake", "cpack", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli", "lintian")

    work = tempfile.mkdtemp(prefix="tst_package.")
    try:
        root = os.path.join(work, "root")
        result = run("cmake", "--install", build, "--prefix", PREFIX, env=dict(os.environ, DESTDIR=root))
        if check(result.returncode == 0, "cmake --install failed: " + result.stderr):
            check_tree(root)
        package_dir = os.path.join(work, "package")
        os.makedirs(package_dir)
        check_package(build, package_dir)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in FAILURES:
        print("FAIL: " + failure)
    if not FAILURES:
        print("PASS: the install tree and the package")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
