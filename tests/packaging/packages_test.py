#!/usr/bin/env python3
"""The packages as a user gets them, each tried in a throwaway folder that is removed after.

  packages_test.py deb DIST --source DIR      the four .deb files: lintian, the hardening of
                                              their binaries (readelf), installed with dpkg -i
                                              (as root; else unpacked into a folder), the
                                              C example of docs/c-api.md built with pkg-config and with
                                              find_package, the programs (collect among them),
                                              their man pages and completion, import tavrin and
                                              python3 -m tavrin; then removed again
  packages_test.py wheel WHEEL --source DIR   the wheel: its tag and files, installed into a
                                              fresh venv, the script of docs/python.md run
                                              against the simulator it carries, from outside the
                                              sources
Exit status 0 when every check holds, 1 with the failing check otherwise.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Dict, List, Optional

VERSION = "1.8.0"
PACKAGES = ("libtavrin1", "libtavrin-dev", "tavrin-tools", "python3-tavrin")
PYTHON_DIR = "usr/lib/python3/dist-packages"
RUN_TIMEOUT = 60


class Failure(Exception):
    pass


def check(condition: bool, what: str, detail: object = "") -> None:
    if not condition:
        raise Failure(f"{what}\n{detail}" if detail != "" else what)
    print(f"ok: {what}")


def run(command: List[str], **kwargs) -> subprocess.CompletedProcess:
    kwargs.setdefault("timeout", 300)
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def shown(result: subprocess.CompletedProcess) -> str:
    return f"$ {shlex.join(result.args)}\nexit {result.returncode}\n{result.stdout}{result.stderr}"


def manual_blocks(page: Path, heading: str) -> Dict[str, List[str]]:
    """The fenced blocks of a section of a page of the manual, by language."""
    text = page.read_text()
    start = text.find("\n## " + heading + "\n")
    check(start >= 0, f"{page.name} has a section {heading}")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    blocks: Dict[str, List[str]] = {}
    for lang, body in re.findall(r"\n```(\w*)\n(.*?)\n```", section, re.S):
        blocks.setdefault(lang, []).append(body + "\n")
    return blocks


class Simulator:
    """A tavrin-sim program serving a pty behind a symlink, for as long as the block runs."""

    def __init__(self, program: str, link: Path, options: List[str], env=None) -> None:
        self.link = link
        self.command = [program, "--link", str(link), *options]
        self.env = env

    def __enter__(self) -> "Simulator":
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env)
        deadline = time.monotonic() + 20
        while not self.link.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                out, err = self.process.communicate(timeout=5)
                raise Failure(f"the simulator did not start: {self.command}\n{out}\n{err}")
            time.sleep(0.02)
        return self

    def __exit__(self, *_: object) -> None:
        self.process.terminate()
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


# ---------------------------------------------------------------------------------------------
# Debian packages


def deb_files(dist: Path) -> Dict[str, Path]:
    files = {}
    for name in PACKAGES:
        found = sorted(dist.glob(f"{name}_{VERSION}-*_*.deb"))
        check(len(found) == 1, f"dist holds one {name} package", sorted(os.listdir(dist)))
        files[name] = found[0]
    return files


def check_lintian(debs: Dict[str, Path]) -> None:
    if not shutil.which("lintian"):
        raise Failure("lintian is missing (Debian package lintian)")
    result = run(["lintian", "--fail-on", "error", *map(str, debs.values())], timeout=600)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    check(result.returncode == 0 and not errors, "lintian finds no error", shown(result))
    warnings = [line for line in result.stdout.splitlines() if line.startswith("W:")]
    print("lintian warnings:", "none" if not warnings else "\n  " + "\n  ".join(warnings))


def check_contents(debs: Dict[str, Path]) -> None:
    listing = {name: run(["dpkg-deb", "-c", str(path)]).stdout for name, path in debs.items()}
    expected = {
        "libtavrin1": [r"/usr/lib/[^/]+/libtavrin\.so\.1\.8\.0$", r"/usr/lib/[^/]+/libtavrin\.so\.1 ->",
                       r"/usr/share/doc/libtavrin1/copyright$"],
        "libtavrin-dev": [r"/usr/include/tavrin\.h$", r"/usr/lib/[^/]+/libtavrin\.so ->",
                          r"/usr/lib/[^/]+/pkgconfig/tavrin\.pc$",
                          r"/usr/lib/[^/]+/cmake/tavrin/tavrinConfig\.cmake$",
                          r"/usr/share/doc/libtavrin-dev/html/index\.html$"],
        "tavrin-tools": [r"/usr/bin/tavrin$", r"/usr/bin/tavrin-sim$",
                         r"/usr/share/man/man1/tavrin\.1\.gz$", r"/usr/share/man/man1/tavrin-sim\.1\.gz$",
                         r"/usr/share/bash-completion/completions/tavrin$"],
        "python3-tavrin": [rf"/{PYTHON_DIR}/tavrin/__init__\.py$",
                           rf"/{PYTHON_DIR}/tavrin/meter\.py$",
                           rf"/{PYTHON_DIR}/tavrin/_version\.py$",
                           rf"/{PYTHON_DIR}/tavrin/tavrin_messages\.def$",
                           rf"/{PYTHON_DIR}/tavrin/_panel/index\.html$",
                           r"/usr/share/doc/python3-tavrin/copyright$"],
    }
    for name, patterns in expected.items():
        for pattern in patterns:
            check(re.search(pattern, listing[name], re.M) is not None,
                  f"{name} holds {pattern}", listing[name])
    control = {name: run(["dpkg-deb", "-f", str(path)]).stdout for name, path in debs.items()}
    check(re.search(r"^Depends: .*libc6", control["libtavrin1"], re.M) is not None,
          "libtavrin1 depends on libc6 (shlibdeps)", control["libtavrin1"])
    check(re.search(r"^Depends: .*libtavrin1 \(= ", control["libtavrin-dev"], re.M) is not None,
          "libtavrin-dev depends on its libtavrin1", control["libtavrin-dev"])
    for library in ("libmosquitto1", "libsqlite3-0", "libpq5"):
        check(re.search(rf"^Depends: .*\b{library}\b", control["tavrin-tools"], re.M) is not None,
              f"tavrin-tools (the fleet) depends on Debian's {library}", control["tavrin-tools"])
    python = control["python3-tavrin"]
    check(re.search(r"^Architecture: all$", python, re.M) is not None
          and re.search(r"^Depends: .*libtavrin1 \(= ", python, re.M) is not None
          and re.search(r"^Depends: .*\bpython3\b", python, re.M) is not None,
          "python3-tavrin is for every architecture and depends on python3 and its libtavrin1",
          python)
    check(not re.search(r"libtavrin\.so|tavrin-sim", listing["python3-tavrin"]),
          "python3-tavrin carries no library or simulator of its own", listing["python3-tavrin"])
    shlibs = run(["sh", "-c", f"dpkg-deb --ctrl-tarfile {shlex.quote(str(debs['libtavrin1']))}"
                  " | tar -xO ./shlibs"]).stdout
    check(shlibs.startswith("libtavrin 1 libtavrin1"), "libtavrin1 declares its shlibs", shlibs)
    copyright_text = run(["sh", "-c", f"dpkg-deb --fsys-tarfile {shlex.quote(str(debs['libtavrin1']))}"
                          " | tar -xO ./usr/share/doc/libtavrin1/copyright"]).stdout
    check("License: Expat" in copyright_text and "MIT License" in copyright_text
          and "Permission is hereby granted" in copyright_text,
          "the copyright file names the MIT (Expat) licence and carries its text", copyright_text)


def elf_files(root: Path) -> List[Path]:
    found = []
    for path in sorted(root.rglob("*")):
        if path.is_file() and not path.is_symlink():
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def hardening(binary: Path) -> Dict[str, object]:
    """What readelf shows of Debian's hardening flags in one binary."""
    dynamic = run(["readelf", "-dW", str(binary)]).stdout
    segments = run(["readelf", "-lW", str(binary)]).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", str(binary)]).stdout
    imported = set(re.findall(r"\sUND\s+([^\s@]+)", symbols))
    return {
        "BIND_NOW": re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic) is not None,
        "GNU_RELRO": re.search(r"^\s*GNU_RELRO\b", segments, re.M) is not None,
        "stack protector": "__stack_chk_fail" in imported,
        "fortified calls": sorted(name for name in imported
                                  if re.fullmatch(r"__\w+_chk", name) and name != "__stack_chk_fail"),
    }


def check_hardening(debs: Dict[str, Path], tmp: Path) -> None:
    """Every binary of the packages is built with dpkg-buildflags' hardening: linked with -z relro
    -z now, with the stack protector and _FORTIFY_SOURCE (seen in the checked functions it calls)."""
    if not shutil.which("readelf"):
        raise Failure("readelf is missing (Debian package binutils)")
    binaries = {}
    for name, path in debs.items():
        unpacked = tmp / "hardening" / name
        unpacked.mkdir(parents=True)
        result = run(["dpkg-deb", "-x", str(path), str(unpacked)])
        check(result.returncode == 0, f"dpkg-deb -x {path.name}", shown(result))
        for binary in elf_files(unpacked):
            binaries[f"{name}: /{binary.relative_to(unpacked)}"] = hardening(binary)
    names = {where.rsplit("/", 1)[1] for where in binaries}
    check({"libtavrin.so.1.8.0", "tavrin", "tavrin-sim"} <= names,
          "the packages' binaries are the library, the tool and the simulator", sorted(binaries))
    for where, found in binaries.items():
        print(f"hardening of {where}: " + ", ".join(
            f"{what} {', '.join(value) if isinstance(value, list) else value}"
            for what, value in found.items()))
        for what, value in found.items():
            check(bool(value), f"{where} has {what}", found)


def dpkg(*args: str) -> subprocess.CompletedProcess:
    """dpkg, waiting up to five minutes while another dpkg or apt holds its lock."""
    deadline = time.monotonic() + 300
    while True:
        result = run(["dpkg", *args])
        if "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(2)


class Installed:
    """The packages installed with dpkg -i (as root), or unpacked into a folder otherwise (not
    root, the packages installed already, or TAVRIN_DEB_TEST=unpack)."""

    def __init__(self, debs: Dict[str, Path], tmp: Path) -> None:
        self.debs = debs
        self.as_root = (os.geteuid() == 0 and os.environ.get("TAVRIN_DEB_TEST") != "unpack"
                        and not any(self._installed(p) for p in PACKAGES))
        self.root = Path("/") if self.as_root else tmp / "root"
        self.env = dict(os.environ)

    @staticmethod
    def _installed(package: str) -> bool:
        status = run(["dpkg-query", "-W", "-f=${Status}", package]).stdout
        return "installed" in status and "not-installed" not in status

    def __enter__(self) -> "Installed":
        if self.as_root:
            result = dpkg("-i", *map(str, self.debs.values()))
            try:
                check(result.returncode == 0, "dpkg -i installs the four packages", shown(result))
                for package in PACKAGES:
                    check(self._installed(package), f"{package} is installed")
            except Failure:
                self.__exit__()
                raise
        else:
            print("not root (or the packages are installed already): unpacking into a folder")
            for path in self.debs.values():
                result = run(["dpkg-deb", "-x", str(path), str(self.root)])
                check(result.returncode == 0, f"dpkg-deb -x {path.name}", shown(result))
            multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
            lib = self.root / "usr" / "lib" / multiarch
            self.env.update(PATH=f"{self.root}/usr/bin:{self.env['PATH']}",
                            LD_LIBRARY_PATH=str(lib), PKG_CONFIG_PATH=str(lib / "pkgconfig"),
                            PKG_CONFIG_SYSROOT_DIR=str(self.root),
                            PYTHONPATH=str(self.root / PYTHON_DIR),
                            MANPATH=f"{self.root}/usr/share/man")
        return self

    def __exit__(self, *_: object) -> None:
        if self.as_root:
            result = dpkg("--purge", *reversed(PACKAGES))
            if result.returncode != 0:
                print(shown(result), file=sys.stderr)

    def removed(self) -> None:
        if not self.as_root:
            return
        for package in PACKAGES:
            check(not self._installed(package), f"{package} is removed again")
        check(not Path("/usr/bin/tavrin").exists() and not glob.glob("/usr/lib/*/libtavrin.so*")
              and not Path("/", PYTHON_DIR, "tavrin").exists(),
              "its files are gone (the Python package's compiled files too)")


def check_programs(installed: Installed) -> None:
    env = installed.env
    tool = shutil.which("tavrin", path=env["PATH"])
    check(tool == str(installed.root / "usr/bin/tavrin").replace("//", "/"),
          "tavrin comes from the package", tool)
    for program in ("tavrin", "tavrin-sim"):
        version = run([program, "--version"], env=env)
        check(version.returncode == 0 and version.stdout.strip() == f"{program} {VERSION}",
              f"{program} --version", shown(version))
        page = run(["man", "-w", program], env=env)
        check(page.returncode == 0 and page.stdout.strip().startswith(str(installed.root)
                                                                      .rstrip("/") + "/usr/share/man/"),
              f"man -w {program} finds the packaged page", shown(page))
        text = run(["man", "-P", "cat", program], env=dict(env, MANWIDTH="80"))
        check(text.returncode == 0 and "--help" in text.stdout,
              f"man {program} shows its options", shown(text))
        wide = [line for line in text.stdout.splitlines() if len(line) > 80]
        check(not wide, f"man {program} fits 80 columns", "\n".join(wide))
        check("\nEXIT STATUS\n" in text.stdout, f"man {program} has EXIT STATUS", text.stdout)
    page = run(["man", "-P", "cat", "tavrin"], env=dict(env, MANWIDTH="80")).stdout
    for heading, words in (("COMMANDS", ["   collect", "--db FILE", "--publish"]),
                           ("EXIT STATUS", ["130, 143"]),
                           ("ENVIRONMENT", ["TAVRIN_COM1", "TAVRIN_MQTT_PASSWORD"]),
                           ("EXAMPLES", ["tavrin measure --simulate", "tavrin collect"])):
        # From the heading to the next line that starts at the margin.
        section = re.split(r"\n(?=\S)", page.split(f"\n{heading}\n", 1)[1])[0] \
            if f"\n{heading}\n" in page else ""
        check(all(word in section for word in words),
              f"man tavrin: {heading} holds {', '.join(words)}", page)
    check_completion(installed)


def check_completion(installed: Installed) -> None:
    """bash-completion loads the packaged completion on demand, as an interactive shell does."""
    loader = Path("/usr/share/bash-completion/bash_completion")
    if not loader.exists():
        raise Failure("bash-completion is missing (Debian package bash-completion)")
    completions = installed.root / "usr/share/bash-completion/completions"
    script = f"""
        source {loader}
        BASH_COMPLETION_USER_DIR={shlex.quote(str(installed.root / 'usr/share/bash-completion'))}
        complete_words() {{
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${{#COMP_LINE}}
            _completion_loader "$1"
            local func; func=$(complete -p "$1" | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')
            COMPREPLY=(); "$func" "$1" "${{COMP_WORDS[-1]}}" "${{COMP_WORDS[-2]}}"
            echo "${{COMPREPLY[*]}}"
        }}
        complete_words tavrin me
        complete_words tavrin measure --c
        complete_words tavrin-sim --corrupt-m
        complete_words tavrin co
        complete_words tavrin measure --port ""
        complete_words tavrin measure --record ru
        complete_words tavrin collect --db ru
        complete_words tavrin-sim --corrupt-mode b
    """
    with tempfile.TemporaryDirectory(prefix="tavrin-completion-") as folder:
        Path(folder, "run.trace").write_text("")
        result = run(["bash", "-c", script], env=installed.env, cwd=folder)
    lines = result.stdout.splitlines()
    check(result.returncode == 0 and lines == ["measure",
                                                "--count --csv --confirm-timeout --confirm --ca-file",
                                                "--corrupt-mode", "collect", "1 2 3 4 5 6 7 8",
                                                "run.trace", "run.trace", "bit7"],
          f"bash completes subcommands, flags, files and ports from {completions}", shown(result))


def check_c_example(installed: Installed, source: Path, tmp: Path) -> None:
    blocks = manual_blocks(source / "docs" / "c-api.md", "Using the library from C")
    check(len(blocks.get("c", [])) == 1 and len(blocks.get("cmake", [])) == 1,
          "docs/c-api.md shows one C program and one CMakeLists.txt")
    env = installed.env
    program = tmp / "measure.c"
    program.write_text(blocks["c"][0])
    flags = run(["pkg-config", "--cflags", "--libs", "tavrin"], env=env)
    check(flags.returncode == 0, "pkg-config knows tavrin", shown(flags))
    check("/.." not in flags.stdout, "tavrin.pc gives plain paths", shown(flags))
    cc = os.environ.get("CC", "cc")
    built = run([cc, "-Wall", "-Wextra", "-Werror", str(program), *flags.stdout.split(), "-o",
                 str(tmp / "measure-pc")], env=env)
    check(built.returncode == 0, "the C example builds with pkg-config", shown(built))

    project = tmp / "project"
    project.mkdir()
    shutil.copy(program, project)
    (project / "CMakeLists.txt").write_text(blocks["cmake"][0])
    configure = ["cmake", "-S", str(project), "-B", str(tmp / "project-build")]
    if not installed.as_root:
        configure.append(f"-DCMAKE_PREFIX_PATH={installed.root}/usr")
    for command in (configure, ["cmake", "--build", str(tmp / "project-build")]):
        step = run(command, env=env)
        check(step.returncode == 0, "the C example builds with find_package(tavrin)", shown(step))

    printed = re.findall(r"# prints: (.*)$", "".join(blocks.get("sh", [])), re.M)
    sim_line = [line for sh in blocks.get("sh", []) for line in sh.splitlines()
                if line.startswith("tavrin-sim ")]
    check(len(printed) == 1 and len(sim_line) == 1, "docs/c-api.md shows the run and its output")
    refused = re.findall(r"^TAVRIN_COM1=\S+ \./measure +# prints on stderr: (.*)$",
                         "".join(blocks.get("sh", [])), re.M)
    check(len(refused) == 1, "docs/c-api.md shows what the program prints without a meter")
    options = shlex.split(sim_line[0].split("&")[0])[1:]
    if "--link" in options:
        del options[options.index("--link"):options.index("--link") + 2]
    sim = shutil.which("tavrin-sim", path=env["PATH"])
    with Simulator(sim, tmp / "meter", options, env=env):
        for binary in (tmp / "measure-pc", tmp / "project-build" / "measure"):
            result = run([str(binary)], env=dict(env, TAVRIN_COM1=str(tmp / "meter")),
                         timeout=RUN_TIMEOUT)
            check(result.returncode == 0 and result.stdout == printed[0] + "\n",
                  f"{binary.name} measures the simulated meter: {printed[0]}", shown(result))
            absent = run([str(binary)], env=dict(env, TAVRIN_COM1=str(tmp / "no-meter")),
                         timeout=RUN_TIMEOUT)
            check(absent.returncode == 1 and absent.stderr == refused[0] + "\n",
                  f"{binary.name} names the status where no meter is: {refused[0]}",
                  shown(absent))


def listening(port: int) -> bool:
    with socket.socket() as client:
        return client.connect_ex(("127.0.0.1", port)) == 0


def check_fleet(installed: Installed, tmp: Path) -> None:
    """The packaged tool has the fleet: collect stores into SQLite; with a broker on this machine
    (Debian's mosquitto), a station's readings go through it into the database."""
    env = installed.env
    for words in (["collect", "--help"], ["measure", "--help"]):
        result = run(["tavrin", *words], env=env)
        check(result.returncode == 0 and ("--db" in result.stdout if words[0] == "collect"
                                          else "--publish" in result.stdout),
              f"tavrin {' '.join(words)} (the fleet is built in)", shown(result))
    db = tmp / "fleet.db"
    mosquitto = shutil.which("mosquitto", path="/usr/sbin:/usr/bin")
    if mosquitto is None:
        print("no mosquitto here (Debian package mosquitto): publish and collect through a broker "
              "not tried")
        return
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    conf = tmp / "mosquitto.conf"
    conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker = subprocess.Popen([mosquitto, "-c", str(conf)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    url = f"mqtt://127.0.0.1:{port}/plant"
    try:
        deadline = time.monotonic() + 20
        while not listening(port):
            check(time.monotonic() < deadline and broker.poll() is None, "mosquitto starts")
            time.sleep(0.05)
        collector = subprocess.Popen(["tavrin", "collect", url, "--db", str(db)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started = ""
        try:
            # Its first line says it has subscribed; what is published before is not its.
            while "collecting" not in started and collector.poll() is None:
                started += collector.stderr.readline()
            time.sleep(0.2)
            station = run(["tavrin", "measure", "--simulate", "--count", "3", "--interval", "0",
                           "--publish", url, "--station", "packaged"], env=env,
                          timeout=RUN_TIMEOUT)
            check(station.returncode == 0 and "published: 3 of 3 readings" in station.stdout,
                  "tavrin measure --publish sends its readings", shown(station))
        finally:
            collector.terminate()
            out, err = collector.communicate(timeout=30)
        check(collector.returncode == 0 and "collected 3 readings" in err,
              "tavrin collect stores them", f"exit {collector.returncode}\n{out}{started}{err}")
    finally:
        broker.terminate()
        broker.wait(timeout=10)
    summary = run(["tavrin", "collect", "--db", str(db), "--summary"], env=env)
    check(summary.returncode == 0 and "packaged" in summary.stdout,
          "the summary names the station", shown(summary))


def check_python(installed: Installed, tmp: Path, python: str) -> None:
    """python3-tavrin imports from Debian's folder (into Debian's python3) and uses the packaged
    libtavrin1 and tavrin-sim."""
    env = installed.env
    where = run([python, "-c", "import tavrin, tavrin._library as l; print(tavrin.__file__); "
                 "print(l.library()._name); print(tavrin.__version__)"], env=env, cwd=tmp)
    lines = where.stdout.split()
    check(where.returncode == 0 and len(lines) == 3
          and lines[0] == str(installed.root / PYTHON_DIR / "tavrin/__init__.py").replace("//", "/")
          and lines[1] == "libtavrin.so.1" and lines[2] == VERSION,
          "import tavrin takes the packaged modules and loads libtavrin.so.1 from the system's "
          "library path", shown(where))
    measure = run([python, "-m", "tavrin", "measure", "--simulate", "--count", "2",
                   "--interval", "0"], env=env, cwd=tmp, timeout=RUN_TIMEOUT)
    check(measure.returncode == 0 and "readings: 2, failures: 0" in measure.stdout,
          "python3 -m tavrin measure --simulate runs the packaged tavrin-sim", shown(measure))


def case_deb(args: argparse.Namespace) -> None:
    debs = deb_files(args.path)
    check_lintian(debs)
    check_contents(debs)
    with tempfile.TemporaryDirectory(prefix="tavrin-deb-") as name:
        tmp = Path(name)
        check_hardening(debs, tmp)
        installed = Installed(debs, tmp)
        with installed:
            check_programs(installed)
            check_c_example(installed, args.source, tmp)
            check_fleet(installed, tmp)
            check_python(installed, tmp, args.python)
        installed.removed()


# ---------------------------------------------------------------------------------------------
# The wheel


def check_wheel_files(wheel: Path) -> None:
    check(wheel.name == f"tavrin-{VERSION}-py3-none-linux_x86_64.whl", "the wheel's name", wheel)
    with zipfile.ZipFile(wheel) as archive:
        infos = {info.filename: info for info in archive.infolist()}
        meta = archive.read(f"tavrin-{VERSION}.dist-info/METADATA").decode()
        tags = archive.read(f"tavrin-{VERSION}.dist-info/WHEEL").decode()
        entry_points = archive.read(f"tavrin-{VERSION}.dist-info/entry_points.txt").decode()
    print("wheel files:\n  " + "\n  ".join(sorted(infos)))
    check("Tag: py3-none-linux_x86_64" in tags and "Root-Is-Purelib: false" in tags,
          "the wheel is tagged py3-none-linux_x86_64", tags)
    for name in ("tavrin/__init__.py", "tavrin/meter.py", "tavrin/tavrin_messages.def",
                 "tavrin/panel.py", "tavrin/_panel/index.html", "tavrin/_panel/panel.js",
                 "tavrin/libtavrin.so.1", "tavrin/tavrin-sim", f"tavrin-{VERSION}.dist-info/LICENSE"):
        check(name in infos, f"the wheel holds {name}")
    for name in ("tavrin/libtavrin.so.1", "tavrin/tavrin-sim"):
        mode = infos[name].external_attr >> 16
        check(mode & 0o111 != 0, f"{name} is executable in the wheel", oct(mode))
    check(not any(n.endswith((".pyc", ".so")) or "/tests/" in n for n in infos),
          "no compiled modules, unversioned library or tests in it")
    check("License: MIT" in meta and "License :: OSI Approved :: MIT License" in meta,
          "its metadata names the MIT licence", meta)
    check("tavrin/pytest_plugin.py" in infos and "[pytest11]" in entry_points
          and "tavrin.pytest_plugin = tavrin.pytest_plugin" in entry_points,
          "the wheel registers its pytest plugin", entry_points)
    check("[console_scripts]" in entry_points
          and "tavrin-sim = tavrin._simulator:main" in entry_points,
          "the wheel puts tavrin-sim on PATH (a console script)", entry_points)
    check("Provides-Extra: pymeasure" in meta and "Provides-Extra: plot" in meta,
          "its metadata offers the pymeasure and plot extras", meta)


def case_wheel(args: argparse.Namespace) -> None:
    wheel = args.path.resolve()
    check_wheel_files(wheel)
    blocks = manual_blocks(args.source / "docs" / "python.md", "Using the library from Python")
    check(len(blocks.get("python", [])) == 1 and len(blocks.get("", [])) >= 1,
          "docs/python.md shows one script and what it prints")
    script, printed = blocks["python"][0], blocks[""][0]
    # The simulator as the section starts it, without its --link (this test links its own).
    page = args.source / "docs" / "python.md"
    text = page.read_text().split("## Using the library from Python")[1]
    started = re.findall(r"`(tavrin-sim[^`]*?)\s*&`", text.split("\n## ")[0])
    check(len(started) == 1, "the section says how it starts the simulator", started)
    sim_options = shlex.split(started[0])[1:]
    if "--link" in sim_options:
        del sim_options[sim_options.index("--link"):sim_options.index("--link") + 2]
    with tempfile.TemporaryDirectory(prefix="tavrin-wheel-") as name:
        tmp = Path(name)
        venv = tmp / "venv"
        made = run([args.python, "-m", "venv", str(venv)])
        check(made.returncode == 0, "python3 -m venv (no system site packages)", shown(made))
        python = str(venv / "bin" / "python")
        # Nothing of the build or the sources may help: no PYTHONPATH, no TAVRIN_*, PATH without
        # the build folders, the working folder outside the sources.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TAVRIN_", "PYTHON")) and k != "LD_LIBRARY_PATH"}
        env["PATH"] = f"{venv}/bin:/usr/bin:/bin"
        pip = run([python, "-m", "pip", "install", "--no-index", str(wheel)], env=env, cwd=tmp)
        check(pip.returncode == 0, "pip installs the wheel offline", shown(pip))
        where = run([python, "-c", "import sys, tavrin; print(tavrin.__file__);"
                     "print(any('dist-packages' in p for p in sys.path))"], env=env, cwd=tmp)
        lines = where.stdout.split()
        check(where.returncode == 0 and lines[0].startswith(str(venv)) and lines[1] == "False",
              "tavrin is imported from the venv, without system site packages", shown(where))
        package = Path(lines[0]).parent

        # docs/python.md starts tavrin-sim by name: the wheel's console script, on the venv's PATH.
        sim = shutil.which("tavrin-sim", path=env["PATH"])
        check(sim == str(venv / "bin" / "tavrin-sim"), "tavrin-sim is on PATH from the wheel", sim)
        version = run([sim, "--version"], env=env, cwd=tmp)
        check(version.returncode == 0 and version.stdout.strip() == f"tavrin-sim {VERSION}",
              "the console script runs the simulator the wheel carries", shown(version))
        check((package / "tavrin-sim").is_file(), "the simulator program sits in the package")
        (tmp / "readme.py").write_text(script)
        with Simulator(sim, tmp / "meter", sim_options, env=env):
            result = run([python, "readme.py"], env=dict(env, TAVRIN_COM1=str(tmp / "meter")),
                         cwd=tmp, timeout=RUN_TIMEOUT)
        print("the script of docs/python.md in the venv:\n" + result.stdout)
        check(result.returncode == 0 and result.stdout == printed,
              "the script prints what docs/python.md says", shown(result))

        measure = run([python, "-m", "tavrin", "measure", "--simulate", "--count", "3",
                       "--interval", "0.1", "--noise", "0.001"], env=env, cwd=tmp,
                      timeout=RUN_TIMEOUT)
        print("python -m tavrin measure --simulate:\n" + measure.stdout + measure.stderr)
        readings = re.findall(r"^\d{4}-\d\d-\d\d [\d:.]+  [\d.]+ mOHM  \[simulated\]$",
                              measure.stdout, re.M)
        check(measure.returncode == 0 and len(readings) == 3
              and "readings: 3, failures: 0" in measure.stdout,
              "python -m tavrin measure --simulate uses the wheel's own simulator", shown(measure))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=("deb", "wheel"))
    parser.add_argument("path", type=Path, help="the dist folder (deb) or the wheel file")
    parser.add_argument("--source", type=Path, required=True, help="the source folder")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="the interpreter that makes the venv (default Debian's)")
    args = parser.parse_args()
    try:
        {"deb": case_deb, "wheel": case_wheel}[args.case](args)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print(f"packages_test.py {args.case}: every check holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
