#!/usr/bin/env python3
"""A PostgreSQL server of the tests' own: Debian's postgresql-15 (initdb, pg_ctl) on a fresh
cluster in a temporary folder, listening on a free port of 127.0.0.1 and on a socket in that
folder. The server refuses to run as root: as root it runs as the user nobody. It is stopped on
every way out (stop(), the with block, atexit, SIGTERM) and its folder removed.

As a module: PostgresServer() (available() says why it cannot be, else None).
As a program: pg_server.py run -- COMMAND... starts a server with a role and a database, runs
COMMAND with TAVRIN_TEST_POSTGRES_URI and TAVRIN_TEST_POSTGRES_PASSWORD_FILE set, and stops the
server; where PostgreSQL is not installed it says so and runs COMMAND without them.
"""
import atexit
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

ROLE = "tavrin"
DATABASE = "plant"
SUPERUSER = "postgres"


def _bin_dir():
    chosen = os.environ.get("TAVRIN_PG_BIN")
    if chosen:
        return chosen
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    preferred = [path for path in found if "/15/" in path]
    return os.path.dirname((preferred or found or [""])[-1])


def available():
    """None when a server can be started here, else why not."""
    bin_dir = _bin_dir()
    for program in ("initdb", "pg_ctl", "psql"):
        if not bin_dir or not os.access(os.path.join(bin_dir, program), os.X_OK):
            return (f"PostgreSQL's {program} is not installed (Debian: postgresql-15, "
                    "in scripts/deps.sh's test profile)")
    if os.geteuid() == 0 and shutil.which("runuser") is None:
        return "running as root, and runuser (util-linux) is missing to run the server as nobody"
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_running = []


def _stop_every_server():
    for server in list(_running):
        server.stop()


atexit.register(_stop_every_server)


class PostgresServer:
    """A cluster of its own; start() it (or use it in a with block), then uri() for a client."""

    def __init__(self, durable=False):
        """durable: fsync on, as a plant's server has it (the tests leave it off)."""
        reason = available()
        if reason:
            raise RuntimeError(reason)
        self.bin = _bin_dir()
        self.port = _free_port()
        self.root = tempfile.mkdtemp(prefix="tavrin-pg-")
        self.data = os.path.join(self.root, "data")
        self.socket_dir = self.root
        self.log = os.path.join(self.root, "server.log")
        self.password = "pw-" + os.urandom(9).hex()
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.root, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["runuser", "-u", "nobody", "--"]
        os.chmod(self.root, 0o755)
        self.password_file = os.path.join(tempfile.mkdtemp(prefix="tavrin-pgpass-"), "password")
        with open(os.open(self.password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.password + "\n")
        self._initdb(durable)
        self.started = False

    def _run(self, *args, timeout=120):
        result = subprocess.run(self.as_user + list(args), capture_output=True, text=True,
                                timeout=timeout, cwd=self.root)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}):\n"
                               f"{result.stdout}{result.stderr}")
        return result.stdout

    def _initdb(self, durable):
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", SUPERUSER,
                  "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                  "--locale=C.UTF-8", *([] if durable else ["--no-sync"]))
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write(f"listen_addresses = '127.0.0.1'\nport = {self.port}\n"
                       f"unix_socket_directories = '{self.socket_dir}'\n"
                       f"fsync = {'on' if durable else 'off'}\nlog_connections = on\n")

    def start(self):
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", self.log, "-w",
                  "-t", "60", "start")
        self.started = True
        if self not in _running:
            _running.append(self)
        return self

    def stop(self, mode="fast"):
        """Stops the server (and, at the last stop, removes its folders)."""
        if self.started:
            try:
                self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", mode, "-w",
                          "stop")
            except (RuntimeError, subprocess.TimeoutExpired):
                self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m",
                          "immediate", "-w", "stop")
            self.started = False

    def remove(self):
        self.stop()
        if self in _running:
            _running.remove(self)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.password_file), ignore_errors=True)

    def restart(self):
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", self.log, "-m",
                  "fast", "-w", "-t", "60", "restart")

    def sql(self, statement, database=DATABASE):
        """The rows of a statement, as the superuser over the socket: lists of text cells."""
        out = self._run(os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\t",
                        "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir, "-p", str(self.port),
                        "-U", SUPERUSER, "-d", database, "-c", statement)
        return [line.split("\t") for line in out.splitlines() if line]

    def make_database(self):
        """The role the collector logs in as (with a password), and its database."""
        self.sql(f"CREATE ROLE {ROLE} LOGIN PASSWORD '{self.password}'", database="postgres")
        self.sql(f"CREATE DATABASE {DATABASE} OWNER {ROLE}", database="postgres")
        return self

    def uri(self, user=ROLE, database=DATABASE):
        return f"postgresql://{user}@127.0.0.1:{self.port}/{database}"

    def server_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.remove()


def _run_with_server(command):
    reason = available()
    if reason:
        print(f"PostgreSQL cases skipped: {reason}", flush=True)
        return subprocess.call(command)
    with PostgresServer() as server:
        server.make_database()
        env = dict(os.environ, TAVRIN_TEST_POSTGRES_URI=server.uri(),
                   TAVRIN_TEST_POSTGRES_PASSWORD_FILE=server.password_file)
        return subprocess.call(command, env=env)


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "run" or sys.argv[2] != "--":
        sys.exit("usage: pg_server.py run -- COMMAND...")
    # SIGTERM (ctest's timeout) still stops the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return _run_with_server(sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
