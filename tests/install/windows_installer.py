#!/usr/bin/env python3
"""The Windows installer, end to end under Wine, as a user meets it.

Builds quellaro-<version>-win64-setup.exe with cpack, checks that it is a
64-bit program (a 32-bit one installs nothing under a 64-bit-only Wine and
still exits 0), installs it silently into a folder whose name has a blank and
non-Latin letters, and checks that every staged file arrived unchanged and
nothing else; that Tcl/Tk start from the installed libraries alone; that
the installed quellaro-scan.exe measures a generated signal with the real
ffmpeg.exe found on PATH as Debian's ffmpeg measures it; the Add/Remove
Programs entry and, with the window built, the Start-menu entry, "Open with"
and the window itself. Then it uninstalls silently and checks that nothing is
left: files, folder, Start-menu entry, registry keys. It runs in a Wine prefix
of its own, kept in the build tree, so that the other Windows tests running
beside it cannot hide its window.

  windows_installer.py BUILD_DIR VERSION CPACK MAKENSIS TCLTK_PREFIX HOST_FFMPEG
                       WINDOWS_FFMPEG_EXE WORK_DIR EMULATOR...

Exits 77 (skipped) when makensis or the Tcl/Tk prefix is missing.
"""

import hashlib
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_test import own_prefix, wine_command  # noqa: E402

SKIP = 77

# What the installer must bring, and what it must leave out of Tcl/Tk.
REQUIRED = [
    "bin/quellaro-scan.exe",
    "bin/tcl86.dll",
    "bin/tk86.dll",
    "bin/zlib1.dll",
    "lib/tcl8.6/init.tcl",
    "lib/tcl8.6/encoding/cp1252.enc",
    "lib/tcl8.6/msgs/de.msg",
    "lib/tcl8.6/license.terms",
    "lib/tk8.6/tk.tcl",
    "lib/tk8.6/ttk/ttk.tcl",
    "lib/tk8.6/msgs/de.msg",
    "lib/tk8.6/license.terms",
    "share/doc/quellaro/LICENSE.txt",
]
LEFT_OUT = [
    r"^lib/tcl8\.6/tzdata/",
    r"^lib/tk8\.6/demos/",
    r"^lib/tk8\.6/images/",
    r"\.a$",
    r"\.h$",
    r"Config\.sh$",
    r"pkgconfig",
    r"^include/",
    r"^lib/tcl8/8\.[0-9]/(?!msgcat-)",
    # Packages the program never loads, and Tcl/Tk's own shells.
    r"^lib/(dde|reg)[0-9]",
    r"^bin/(tclsh|wish)",
    r"ffmpeg",
]
INSTALL_FOLDER = "Quellaro Tëst 音"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quellaro"
REGISTRY_SNAPSHOTS = [
    r"HKLM\Software\Classes",
    r"HKCU\Software\Classes",
    r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
]


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def main():
    (build, version, cpack, makensis, tcltk, host_ffmpeg, windows_ffmpeg, work) = sys.argv[1:9]
    emulator = sys.argv[9:]
    if not tcltk or not os.path.isfile(os.path.join(tcltk, "bin", "tk86.dll")):
        print("Windows installer test skipped: no Tcl/Tk for Windows "
              "(QUELLARO_WINDOWS_TCLTK; scripts/windows-tcltk.sh makes it).")
        return SKIP
    if not makensis or not os.path.isfile(makensis):
        print("Windows installer test skipped: makensis is missing (Debian's nsis).")
        return SKIP
    wine, variables = wine_command(emulator)
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", **variables)
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    # Kept between runs, beside the work folder that each run starts afresh.
    with own_prefix(wine, env, work.parent / "installer-wine") as prefix:
        return install_and_check(build, version, cpack, tcltk, host_ffmpeg, windows_ffmpeg,
                                 work, wine, env, prefix)


def install_and_check(build, version, cpack, tcltk, host_ffmpeg, windows_ffmpeg, work, wine,
                      env, prefix):
    timings = {}

    def run_wine(args, timeout=300, **kwargs):
        return subprocess.run(wine + args, env=dict(env, **kwargs.pop("extra_env", {})),
                              capture_output=True, timeout=timeout, **kwargs)

    # --- The installer, as `cpack -G NSIS` in the build makes it.
    started = time.monotonic()
    built = subprocess.run([cpack, "-G", "NSIS", "--config",
                            os.path.join(build, "CPackConfig.cmake"), "-B", str(work / "package")],
                           cwd=build, capture_output=True, text=True, timeout=600)
    timings["cpack"] = time.monotonic() - started
    check(built.returncode == 0, "cpack failed:\n" + built.stdout + built.stderr)
    setup = work / "package" / f"quellaro-{version}-win64-setup.exe"
    check(setup.is_file(), f"cpack made no {setup.name}:\n{built.stdout}")
    staged = work / "package" / "_CPack_Packages" / "win64" / "NSIS" / setup.stem
    check(staged.is_dir(), f"no staged tree at {staged}")
    print(f"{setup.name}: {setup.stat().st_size} bytes, built in {timings['cpack']:.1f} s")

    data = setup.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "the installer is no PE program")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    check(machine == 0x8664 and magic == 0x20B,
          f"not a 64-bit installer: machine {machine:#x}, optional header {magic:#x}")

    files = staged_files(staged)
    for name in REQUIRED:
        check(name in files, f"the installer lacks {name}")
    for name in files:
        for pattern in LEFT_OUT:
            check(not re.search(pattern, name), f"the installer ships {name}")
    window = "bin/quellaro.exe" in files
    if window:
        check("share/quellaro/quellaro.ico" in files, "the window's resources are missing")

    # --- Install, silently, into a folder with a blank and non-Latin letters.
    program_files = prefix / "drive_c" / "Program Files"
    folder = program_files / INSTALL_FOLDER
    windows_folder = "C:\\Program Files\\" + INSTALL_FOLDER
    if (folder / "Uninstall.exe").is_file():
        # A run that failed half-way left its install: it goes first, so the
        # registry is seen as it was before any install.
        run_wine([str(folder / "Uninstall.exe"), "/S"])
        wait_gone(folder)
    shutil.rmtree(folder, ignore_errors=True)
    before = {key: registry(run_wine, key, work) for key in REGISTRY_SNAPSHOTS}
    started = time.monotonic()
    # /D= takes the rest of the command line as it stands, quotes and all:
    # the folder goes word by word, so that Wine joins it back unquoted.
    installed = run_wine([str(setup), "/S"] + ("/D=" + windows_folder).split(" "))
    timings["install"] = time.monotonic() - started
    check(installed.returncode == 0, f"the installer exited {installed.returncode}")
    arrived = staged_files(folder) if folder.is_dir() else {}
    check(arrived, f"the installer exited 0 but installed nothing into {folder}")
    expected = dict(files, **{"Uninstall.exe": None})
    check(sorted(arrived) == sorted(expected),
          "installed files differ from the staged ones:\n  missing "
          + str(sorted(set(expected) - set(arrived))) + "\n  extra "
          + str(sorted(set(arrived) - set(expected))))
    for name, digest in files.items():
        check(arrived[name] == digest, f"{name} arrived changed")
    print(f"installed {len(arrived)} files in {timings['install']:.1f} s")

    entry = reg_values(run_wine, UNINSTALL_KEY, work)
    check(entry.get("DisplayName") == "Quellaro", f"Add/Remove Programs entry: {entry}")
    check(entry.get("DisplayVersion") == version, f"Add/Remove Programs version: {entry}")
    check(entry.get("UninstallString") == f'"{windows_folder}\\Uninstall.exe"',
          f"Add/Remove Programs uninstall command: {entry}")
    check(entry.get("InstallLocation") == windows_folder, f"install location: {entry}")

    bin_dir = folder / "bin"
    tcl_check(run_wine, tcltk, bin_dir, env)
    scan_check(run_wine, host_ffmpeg, windows_ffmpeg, bin_dir, work)

    shortcut = prefix / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" \
        / "Programs" / "Quellaro.lnk"
    if window:
        check(shortcut.is_file(), f"no Start-menu entry at {shortcut}")
        # A shell link keeps its target as a list of names, in UTF-16.
        link = shortcut.read_bytes()
        check(all(name.encode("utf-16-le") in link for name in
                  ("Program Files", INSTALL_FOLDER, "bin", "quellaro.exe")),
              f"the Start-menu entry does not start quellaro.exe in {windows_folder}")
        open_with_check(run_wine, windows_folder, before, work)
        window_check(wine, env, bin_dir)
    else:
        check(not shortcut.exists(), "a Start-menu entry without a window to start")
        print("quellaro.exe is not built here: its Start-menu entry, \"Open with\" and "
              "window are not checked")

    # --- Uninstall, silently. The uninstaller copies itself away and returns
    # at once; its copy removes the folder, so wait for that.
    started = time.monotonic()
    removed = run_wine([str(folder / "Uninstall.exe"), "/S"])
    check(removed.returncode == 0, f"the uninstaller exited {removed.returncode}")
    wait_gone(folder)
    timings["uninstall"] = time.monotonic() - started
    left = sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) if folder.exists() else []
    check(not folder.exists(), f"the uninstaller left {folder}: {left}")
    check(not shortcut.exists(), "the uninstaller left the Start-menu entry")
    for key in REGISTRY_SNAPSHOTS:
        changed = diff(before[key], registry(run_wine, key, work))
        check(not changed, f"the uninstaller left {key} changed:\n" + "\n".join(changed[:40]))
    print(f"uninstalled in {timings['uninstall']:.1f} s; nothing left")
    return 0


def windows_path(path):
    """A Linux path as Windows programs under Wine see it (drive Z: is /)."""
    return "Z:" + str(path).replace("/", "\\")


def wait_gone(folder, seconds=120):
    deadline = time.monotonic() + seconds
    while folder.exists() and time.monotonic() < deadline:
        time.sleep(0.5)


def staged_files(root):
    """Relative path (with /) -> SHA-256 of every file under root."""
    out = {}
    for path in root.rglob("*"):
        if path.is_file():
            out[path.relative_to(root).as_posix()] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def registry(run_wine, key, work):
    """The key's subtree from `reg export`: {key path: {value name: data}},
    or None when the key is missing."""
    if run_wine(["reg", "query", key]).returncode != 0:
        return None
    out = work / "export.reg"
    exported = run_wine(["reg", "export", key, str(out), "/y"])
    check(exported.returncode == 0 and out.is_file(), f"reg export {key} failed")
    raw = out.read_bytes()
    out.unlink()
    text = raw.decode("utf-16") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
    keys = {}
    current = None
    # Long values go on over lines that end in a backslash.
    for line in re.sub(r"\\\r?\n\s*", "", text).splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif current is not None and "=" in line:
            name, _, data = line.partition("=")
            current[name] = data
    return keys


def diff(before, after):
    """What changed between two exports, one line per key or value."""
    before, after = before or {}, after or {}
    lines = []
    for key in sorted(set(before) | set(after)):
        if key not in after:
            lines.append(f"- [{key}]")
        elif key not in before:
            lines.append(f"+ [{key}] {after[key]}")
        else:
            for name in sorted(set(before[key]) | set(after[key])):
                if before[key].get(name) != after[key].get(name):
                    lines.append(f"  [{key}] {name}: {before[key].get(name)} -> "
                                 f"{after[key].get(name)}")
    return lines


def reg_values(run_wine, key, work):
    """Values of one key, name -> data as text ("(Default)" for the unnamed
    one). Read through `reg export`, whose UTF-16 keeps every letter, where
    `reg query` prints in the console's code page."""
    exported = registry(run_wine, key, work)
    check(exported, f"no registry key {key}")
    values = {}
    for name, data in next(iter(exported.values())).items():
        name = "(Default)" if name == "@" else unquote(name)
        values[name] = unquote(data) if data.startswith('"') else data
    return values


def unquote(text):
    return re.sub(r'\\(.)', r"\1", text[1:-1])


def tcl_check(run_wine, tcltk, bin_dir, env):
    """Tcl's shell, put beside the installed DLLs for a moment, finds Tcl's and
    Tk's libraries from there alone: the layout is enough for Tk to start,
    with its themes, msgcat and its message catalogs."""
    shell = bin_dir / "tclsh86.exe"
    script = bin_dir.parent / "layout_check.tcl"
    shutil.copyfile(os.path.join(tcltk, "bin", "tclsh86.exe"), shell)
    script.write_text(
        "puts [file tail [info library]]\n"
        "package require Tk\n"
        "puts [ttk::style theme use]\n"
        "package require msgcat\n"
        "::msgcat::mclocale de\n"
        "puts [namespace eval ::tk {::msgcat::mc {&Cancel}}]\n"
        "puts [scan [encoding convertfrom cp1252 \\x80] %c]\n"
        "exit 0\n", encoding="utf-8")
    try:
        if not env.get("DISPLAY"):
            print("no X display: Tk's start from the installed libraries is not checked")
            return
        result = run_wine([str(shell), str(script)], timeout=120)
        out = result.stdout.decode("utf-8", "replace").split()
        check(result.returncode == 0 and out[:1] == ["tcl8.6"] and "&Abbruch" in out and
              "8364" in out, "Tcl/Tk from the installed libraries: exit "
              f"{result.returncode}, output {out}, errors "
              + result.stderr.decode("utf-8", "replace"))
        print("Tcl/Tk start from the installed libraries: theme " + out[1])
    finally:
        shell.unlink()
        script.unlink()


def scan_check(run_wine, host_ffmpeg, windows_ffmpeg, bin_dir, work):
    """The installed quellaro-scan.exe, with the real ffmpeg.exe on PATH,
    measures a generated signal as Debian's ffmpeg does."""
    if not os.path.isfile(windows_ffmpeg):
        print(f"no real ffmpeg.exe at {windows_ffmpeg}: the installed scanner is not run "
              "(scripts/test fetches it)")
        return
    signal = work / "tone −23.wav"
    subprocess.run([host_ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=997:sample_rate=48000:duration=6", "-af", "volume=-20dB",
                    "-ac", "2", str(signal)], check=True, timeout=120)
    linux = subprocess.run([host_ffmpeg, "-nostdin", "-nostats", "-i", str(signal), "-filter_complex",
                            "ebur128=peak=true", "-f", "null", "-"],
                           capture_output=True, text=True, timeout=120)
    summary = linux.stderr[linux.stderr.rfind("Summary:"):]
    expected = [re.search(pattern + r":\s+(-?[0-9.]+)", summary).group(1)
                for pattern in ("I", "Peak", "LRA")]
    path_dir = work / "path ffmpeg"
    path_dir.mkdir()
    shutil.copyfile(windows_ffmpeg, path_dir / "ffmpeg.exe")
    csv = work / "scan.csv"
    result = run_wine([str(bin_dir / "quellaro-scan.exe"), "-o", windows_path(csv),
                       windows_path(signal)],
                      timeout=300, extra_env={"WINEPATH": windows_path(path_dir)})
    check(result.returncode == 0 and csv.is_file(),
          f"the installed quellaro-scan.exe exited {result.returncode}: "
          + result.stderr.decode("utf-8", "replace"))
    records = csv.read_bytes().decode("utf-8-sig").split("\r\n")
    fields = records[1].split(",")
    check(fields[0] == signal.name and fields[2:5] == [f"{float(v):.1f}" for v in expected]
          and fields[5] == "", f"record {records[1]!r}, Debian's ffmpeg read {expected}")
    print(f"installed quellaro-scan.exe: {records[1]}")


def open_with_check(run_wine, windows_folder, before, work):
    """Quellaro is offered for every extension it measures, beside whatever
    opens the file by default: the install only adds to the classes, and
    takes over no extension's default."""
    command = f'"{windows_folder}\\bin\\quellaro.exe" "%1"'
    for key in (r"HKCR\Applications\quellaro.exe\shell\open\command",
                r"HKCR\Quellaro.MediaFile\shell\open\command"):
        opened = reg_values(run_wine, key, work)
        check(opened.get("(Default)") == command, f"{key}: {opened}")
    types = reg_values(run_wine, r"HKCR\Applications\quellaro.exe\SupportedTypes", work)
    check(len(types) == 33, f"SupportedTypes: {sorted(types)}")
    classes = r"HKLM\Software\Classes"
    after = registry(run_wine, classes, work)
    root = "HKEY_LOCAL_MACHINE\\Software\\Classes\\"
    ours = re.compile(re.escape(root) + r"(Applications\\quellaro\.exe|Quellaro\.MediaFile)(\\|$)")
    offered = set()
    for key in sorted(set(before[classes] or {}) | set(after)):
        old, new = (before[classes] or {}).get(key), after.get(key)
        if ours.match(key):
            check(old is None, f"{key} was there before the install")
            continue
        extension = re.fullmatch(re.escape(root) + r"(\.[a-z0-9]+)(\\OpenWithProgids)?", key)
        for name in set(old or {}) | set(new or {}):
            if (old or {}).get(name) == (new or {}).get(name):
                continue
            check(extension and extension.group(2) and name == '"Quellaro.MediaFile"'
                  and (old or {}).get(name) is None,
                  f"the install changed {key} {name}: {(old or {}).get(name)} -> "
                  f"{(new or {}).get(name)}")
            offered.add(extension.group(1))
        check(new is not None, f"the install removed {key}")
    check(offered == set(types), f"OpenWithProgids for {sorted(offered)}, "
          f"SupportedTypes {sorted(types)}")
    print(f"\"Open with\" offers Quellaro for {len(types)} extensions, each default kept")


def window_check(wine, env, bin_dir):
    """The installed quellaro.exe opens its window from the installed layout:
    a window titled Quellaro, as wide as the main window is at least (a box
    about a failed start has the same title but is narrow)."""
    if not env.get("DISPLAY"):
        print("no X display: the installed window is not started")
        return
    process = subprocess.Popen(wine + [str(bin_dir / "quellaro.exe")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 90
        width = 0
        while width < 600 and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.5)
            for window in subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^Quellaro$"],
                    capture_output=True, text=True, env=env).stdout.split():
                geometry = subprocess.run(["xdotool", "getwindowgeometry", window],
                                          capture_output=True, text=True, env=env).stdout
                size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
                width = max(width, int(size.group(1)) if size else 0)
        errors = "" if process.poll() is None else process.stderr.read().decode("utf-8", "replace")
        check(width >= 600, f"the installed quellaro.exe showed no window (widest {width} px): "
              + errors)
        print(f"the installed quellaro.exe opened its window, {width} px wide")
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait(timeout=30)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as failure:
        print("FAILED: " + str(failure), file=sys.stderr)
        sys.exit(1)
