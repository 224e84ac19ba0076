#!/usr/bin/env python3
"""Scale run: many clients synchronising at once through HAProxy to rovak-server processes.

    python3 scripts/bench-scale.py [--build DIR] [--clients N] [--saves N] [--kib K] [--only REGEX]
                                   [--server-arg=--OPTION=VALUE ...]

Each client is a player of its own (its own account, home and save folder of N saves of K KiB)
running the real `rovak -s`, all at the same time, through one HAProxy in front of:

  1. one server process on an SQLite file,
  2. one server process on PostgreSQL,
  3. two server processes on one PostgreSQL database,
  4. the same two, one of them killed (SIGKILL) half way through the uploads, then started again,
  5. the same two, one of them stopped with SIGTERM (and --drain 4) half way, then started again,
  6. two processes on PostgreSQL while guessers flood them with wrong passwords (and, with
     `--only`, one process on SQLite under the same flood),
  7. two processes on PostgreSQL while idle connections trickle their headers in.

Throughput is saves (and MB, 10^6 bytes) the server holds after the clients' first run, over
that run's wall-clock time: Rovak sends small saves in batches, so requests are not saves. The
table also gives the runs that failed (the kill's and the SIGTERM's are the figures to read:
SIGTERM with a drain should fail none), the p99 of the upload requests' latency as HAProxy
logged it, the largest resident memory of a server process (VmHWM), and the saves lost: saves
of a client's folder that the server does not hold with the same content once the clients have
run again (which must be 0). Every client runs until it succeeds after a fault, and the run
checks that they converged. Before the clients start (and, with a nuisance, once it has gone on
for a few seconds), one more account signs in for the first time, honouring 429 and Retry-After
as the client does: its time is the "first login"; the clients' runs give the players' own times,
and /healthz is asked every half second while they run. PostgreSQL is a server of the run's own in a temporary folder, with
its default settings (fsync on). Accounts use the production password derivation; each client
pays for it once per server process, which then remembers the check.
"""

import argparse
import base64
import glob
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.error
import urllib.request

PASSWORD = "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=60):
    deadline = time.time() + timeout
    while not predicate():
        if time.time() > deadline:
            sys.exit(f"bench-scale: {what} did not happen in time")
        time.sleep(0.05)


class Postgres:
    """A PostgreSQL server in a folder of its own, as the `postgres` user when we are root."""

    def __init__(self, work):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not bins:
            sys.exit("bench-scale: PostgreSQL is not installed (bash scripts/install-deps.sh)")
        self.bin = os.path.dirname(bins[-1])
        self.dir = os.path.join(work, "pg")
        os.makedirs(self.dir)
        self.as_user = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(work, user.pw_uid, user.pw_gid)
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.port = free_port()
        self.run("initdb", "-D", f"{self.dir}/data", "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C")
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log", "-w", "-o",
                 f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1", "start")
        self.databases = 0

    def run(self, program, *args):
        subprocess.run(self.as_user + [os.path.join(self.bin, program), *args], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def count_saves(self, db):
        """The saves the database holds now, every account's."""
        out = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-A", "-t", "-d", db, "-c",
                              "SELECT count(*) FROM partides"], capture_output=True, text=True)
        return int(out.stdout.strip()) if out.returncode == 0 and out.stdout.strip().isdigit() else 0

    def waits(self, db):
        """What the server processes' connections wait on now, as pg_stat_activity shows it."""
        out = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-A", "-t", "-d", db, "-c",
                              "SELECT coalesce(wait_event_type || ':' || wait_event, 'on the processor') || ' (' || "
                              "state || ')' FROM pg_stat_activity WHERE datname = current_database() AND "
                              "pid <> pg_backend_pid() AND state <> 'idle'"],
                             capture_output=True, text=True)
        return out.stdout.splitlines() if out.returncode == 0 else []

    def fresh_database(self):
        self.databases += 1
        name = f"scale{self.databases}"
        subprocess.run([os.path.join(self.bin, "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U",
                        "postgres", name], check=True)
        return f"postgresql://postgres@127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-m", "fast", "stop")


class Server:
    def __init__(self, build, db, folder, port=0, extra=()):
        os.makedirs(folder, exist_ok=True)
        self.args = (build, db, folder, list(extra))
        self.out = os.path.join(folder, "out")
        self.port_file = os.path.join(folder, "port")
        self.peak_kib = 0
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        with open(self.out, "w") as out, open(os.path.join(folder, "log"), "a") as log:
            self.process = subprocess.Popen([f"{build}/rovak-server", "serve", "--listen", f"127.0.0.1:{port}",
                                             "--db", db, "--port-file", self.port_file, *extra],
                                            stdout=out, stderr=log)
        self.port = None

        def listening():
            # Written whole once the server listens: there or not at all.
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    self.port = int(f.read())
                return True
            if self.process.poll() is not None:
                sys.exit(f"bench-scale: rovak-server ended: {open(os.path.join(folder, 'log')).read()}")
            return False

        wait_for(listening, "rovak-server listening")

    def sample_memory(self):
        """Keeps the process's resident peak so far (VmHWM), read while it still runs."""
        try:
            with open(f"/proc/{self.process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak_kib = max(self.peak_kib, int(line.split()[1]))
        except OSError:
            pass

    def stop(self, sig=signal.SIGTERM):
        self.sample_memory()
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait()

    def started_again(self):
        """A new process on the same port, database and options, as systemd restarts one."""
        build, db, folder, extra = self.args
        again = Server(build, db, folder, self.port, extra)
        again.peak_kib = self.peak_kib
        return again


class Balancer:
    """HAProxy in front of the servers, logging each request's total time (%Tt, ms)."""

    def __init__(self, folder, servers, balance):
        self.port = free_port()
        self.log = os.path.join(folder, "haproxy.log")
        backends = "\n".join(
            f"    server s{i} 127.0.0.1:{s.port} check inter 1s fall 3 rise 2" for i, s in enumerate(servers))
        config = f"""global
    log stdout format raw local0
    maxconn 4096
defaults
    mode http
    log global
    log-format "%HM %ST %Tt"
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    timeout check 10s
    retries 3
    option redispatch
    retry-on conn-failure empty-response
    option forwardfor
frontend saves
    bind 127.0.0.1:{self.port}
    default_backend rovak
backend rovak
    balance {balance}
    option httpchk GET /healthz
{backends}
"""
        path = os.path.join(folder, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(config)
        self.logfile = open(self.log, "w")
        self.process = subprocess.Popen(["haproxy", "-db", "-f", path], stdout=self.logfile,
                                        stderr=subprocess.STDOUT)
        wait_for(self.ready, "HAProxy listening")

    def ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def uploads(self):
        """The latency of every upload stored so far, in ms."""
        out = []
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] in ("POST", "PUT") and parts[1].startswith("2") and parts[2].isdigit():
                    out.append(int(parts[2]))
        return out

    def refusals(self):
        """How many requests HAProxy answered with an error of its own or passed one on (5xx)."""
        with open(self.log) as f:
            return sum(1 for line in f if len(line.split()) == 3 and line.split()[1].startswith("5"))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.logfile.close()


class Client:
    def __init__(self, work, index, url, saves, kib):
        self.name = f"player{index:02d}"
        self.home = os.path.join(work, self.name)
        self.folder = os.path.join(self.home, "saves", "Joc")
        os.makedirs(self.folder)
        os.makedirs(os.path.join(self.home, "xdg", "rovak"))
        with open(os.path.join(self.home, "xdg", "rovak", "config.toml"), "w") as f:
            f.write(f'[server]\nurl = "{url}"\nusuari = "{self.name}"\ncontrasenya = "{PASSWORD}"\n\n'
                    f'[videojocs_habilitats]\n\n[[videojocs_habilitats.list]]\nnom = "Joc"\n'
                    f'path = "{self.folder}"\npartides_guardades = []\n')
        self.bytes = 0
        for n in range(saves):
            content = os.urandom(kib * 1024)
            self.bytes += len(content)
            with open(os.path.join(self.folder, f"slot{n:04d}.sav"), "wb") as f:
                f.write(content)

    def sync(self, build):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "xdg"))
        return subprocess.run([f"{build}/rovak", "-s"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)

    def held(self, url):
        """The server's saves of this player: name -> hash."""
        request = urllib.request.Request(f"{url}/api/v1/videojocs/Joc/partides")
        token = base64.b64encode(f"{self.name}:{PASSWORD}".encode()).decode()
        request.add_header("Authorization", f"Basic {token}")
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return {p["nom"]: p["hash"] for p in json.load(r)}
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return {}
            raise

    def lost(self, url):
        """Saves of the folder that the server does not hold with the same content."""
        held = self.held(url)
        lost = 0
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as f:
                if held.get(name) != hashlib.sha256(f.read()).hexdigest():
                    lost += 1
        return lost


def add_accounts(build, db, clients):
    for c in clients:
        subprocess.run([f"{build}/rovak-server", "account", "add", c.name, "--db", db],
                       input=PASSWORD + "\n", text=True, check=True, stdout=subprocess.DEVNULL)


class Nuisance:
    """Threads that bother the servers directly (not through HAProxy, which would shield them)
    while the clients run: `flood` guesses passwords as fast as the answers come, `trickle` opens
    connections that send a header byte now and then. Counts what it got back."""

    def __init__(self, kind, servers):
        self.kind = kind
        self.ports = [s.port for s in servers]
        self.stopping = threading.Event()
        self.answers = {}
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.flood if kind == "flood" else self.trickle, args=(i,))
                        for i in range(16 if kind == "flood" else 64)]
        for t in self.threads:
            t.start()

    def count(self, what):
        with self.lock:
            self.answers[what] = self.answers.get(what, 0) + 1

    def flood(self, i):
        token = base64.b64encode(f"guesser{i}:guess".encode()).decode()
        port = self.ports[i % len(self.ports)]
        while not self.stopping.is_set():
            request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/videojocs")
            request.add_header("Authorization", f"Basic {token}")
            request.add_header("X-Forwarded-For", f"198.51.100.{i}")
            try:
                with urllib.request.urlopen(request, timeout=30) as r:
                    self.count(r.status)
            except urllib.error.HTTPError as e:
                self.count(e.code)
            except OSError:
                self.count("error")

    def trickle(self, i):
        port = self.ports[i % len(self.ports)]
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    for byte in b"GET /api/v1/videojocs HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000:
                        s.sendall(bytes([byte]))
                        if self.stopping.wait(0.5):
                            return
                self.count("held to the end")
            except OSError:
                self.count("closed by the server")

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return ", ".join(f"{k}: {v}" for k, v in sorted(self.answers.items(), key=str))


def first_login_seconds(url, name):
    """How long an account's first login takes, answered 429 and told when to come back or not."""
    token = base64.b64encode(f"{name}:{PASSWORD}".encode()).decode()
    start = time.time()
    while time.time() - start < 120:
        request = urllib.request.Request(f"{url}/api/v1/videojocs")
        request.add_header("Authorization", f"Basic {token}")
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                if r.status == 200:
                    return time.time() - start
        except urllib.error.HTTPError as e:
            if e.code != 429:
                sys.exit(f"bench-scale: the first login got {e.code}")
            time.sleep(max(1, int(e.headers.get("Retry-After", "1"))))
    return float("nan")


class HealthSampler:
    """Asks a server's /healthz every half second; `stop` gives the slowest answer, in ms."""

    def __init__(self, port):
        self.port = port
        self.slowest = 0.0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopping.wait(0.5):
            start = time.time()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=30) as r:
                    r.read()
            except OSError:
                pass
            self.slowest = max(self.slowest, (time.time() - start) * 1000)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.slowest


def run_setup(args, work, label, db, processes, fault=None, nuisance=None, postgres=None):
    """One setup's run; `fault` is "kill" or "term" (the first server, half way), `nuisance` is
    "flood" or "trickle"."""
    folder = os.path.join(work, label.replace(" ", "-").replace(",", ""))
    os.makedirs(folder)
    # The drain outlasts HAProxy's verdict below (inter 1s fall 3), as docs/server.md asks; the
    # guessers of the flood come from addresses of their own, through a trusted proxy.
    extra = (["--drain", "4"] if fault == "term" else []) + args.server_arg
    if nuisance == "flood":
        extra += ["--trusted-proxy", "127.0.0.1"]
    servers = []
    balancer = None
    bother = None
    try:
        for i in range(processes):
            servers.append(Server(args.build, db, os.path.join(folder, f"server{i}"), extra=extra))
        balancer = Balancer(folder, servers, args.balance)
        url = f"http://127.0.0.1:{balancer.port}"
        clients = [Client(folder, i, url, args.saves, args.kib) for i in range(args.clients)]
        owner = types.SimpleNamespace(name="owner")
        add_accounts(args.build, db, clients + [owner])
        total = args.clients * args.saves
        if nuisance:
            bother = Nuisance(nuisance, servers)
            time.sleep(3)
        first_login = first_login_seconds(url, owner.name)

        results = [None] * len(clients)
        times = [0.0] * len(clients)

        def sync(i):
            started = time.time()
            results[i] = clients[i].sync(args.build)
            times[i] = time.time() - started

        health = HealthSampler(servers[0].port)

        threads = [threading.Thread(target=sync, args=(i,)) for i in range(len(clients))]
        start = time.time()
        for t in threads:
            t.start()
        waits = {}
        faulted = False
        while any(t.is_alive() for t in threads):
            for s in servers:
                s.sample_memory()
            if postgres is not None:
                for w in postgres.waits(db):
                    waits[w] = waits.get(w, 0) + 1
                if fault and not faulted and postgres.count_saves(db) >= total // 2:
                    servers[0].stop(signal.SIGKILL if fault == "kill" else signal.SIGTERM)
                    faulted = True
            time.sleep(0.5)
        for t in threads:
            t.join()
        elapsed = time.time() - start
        health_ms = health.stop()
        nuisance_said = bother.stop() if bother else ""
        bother = None
        stored = sum(len(c.held(url)) for c in clients)
        failed = sum(1 for r in results if r.returncode != 0)
        errors = sorted({r.stderr.strip().splitlines()[-1] for r in results if r.returncode != 0 and r.stderr.strip()})
        latencies = sorted(balancer.uploads())
        refused = balancer.refusals()
        if faulted:
            servers[0] = servers[0].started_again()
            wait_for(balancer.ready, "HAProxy seeing the server again")

        # The clients' next runs: each until it succeeds (a run that met the stopped process ends
        # with an error and the next one finishes the job), then all of them once more.
        for c in clients:
            for _ in range(5):
                if c.sync(args.build).returncode == 0:
                    break
        quiet = sum(1 for c in clients if c.sync(args.build).returncode != 0)
        lost = sum(c.lost(url) for c in clients)
    finally:
        if bother is not None:
            bother.stop()
        if balancer is not None:
            balancer.stop()
        for s in servers:
            s.stop()
    megabytes = stored * args.kib * 1024 / 1e6
    p99 = latencies[max(0, int(len(latencies) * 0.99) - 1)] if latencies else float("nan")
    top_waits = sorted(waits.items(), key=lambda kv: -kv[1])[:5]
    return {
        "setup": label,
        "saves_s": stored / elapsed,
        "mb_s": megabytes / elapsed,
        "p99_ms": p99,
        "stored": stored,
        "total": total,
        "failed_runs": failed,
        "failed_reruns": quiet,
        "lost": lost,
        "seconds": elapsed,
        "errors": errors,
        "refused": refused,
        "peak_mib": max(s.peak_kib for s in servers) / 1024,
        "nuisance": nuisance_said,
        "waits": top_waits,
        "first_login_s": first_login,
        "client_s": sorted(times),
        "health_ms": health_ms,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--saves", type=int, default=200)
    parser.add_argument("--kib", type=int, default=16)
    parser.add_argument("--balance", default="leastconn",
                        help="HAProxy's balance algorithm (packaging/haproxy.cfg: leastconn), e.g. "
                             "'hdr(Authorization)' to keep each player on one process")
    parser.add_argument("--server-arg", action="append", default=[],
                        help="an option for every server process, e.g. --server-arg=--new-login-checks=0")
    parser.add_argument("--only", default=".*", help="run only the setups whose whole name this regular expression matches")
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    for tool in (f"{args.build}/rovak", f"{args.build}/rovak-server"):
        if not os.access(tool, os.X_OK):
            sys.exit(f"bench-scale: missing {tool}: build it first")
    if shutil.which("haproxy") is None:
        sys.exit("bench-scale: HAProxy is not installed (apt-get install haproxy)")

    work = tempfile.mkdtemp(prefix="rovak-bench-scale.")
    os.chmod(work, 0o755)
    postgres = None
    rows = []
    try:
        postgres = Postgres(work)
        if re.fullmatch(args.only, "SQLite, 1 process"):
            rows.append(run_setup(args, work, "SQLite, 1 process", os.path.join(work, "sqlite.db"), 1))
        # Asked for by name only, so that the usual run keeps its setups.
        if args.only != ".*" and re.fullmatch(args.only, "SQLite, 1 process, flood"):
            rows.append(run_setup(args, work, "SQLite, 1 process, flood", os.path.join(work, "sqlite-flood.db"), 1,
                                  nuisance="flood"))
        for label, processes, fault, nuisance in [
            ("PostgreSQL, 1 process", 1, None, None),
            ("PostgreSQL, 2 processes", 2, None, None),
            ("PostgreSQL, 2 processes, 1 killed", 2, "kill", None),
            ("PostgreSQL, 2 processes, 1 SIGTERM", 2, "term", None),
            ("PostgreSQL, 2 processes, flood", 2, None, "flood"),
            ("PostgreSQL, 2 processes, trickle", 2, None, "trickle"),
        ]:
            if not re.fullmatch(args.only, label):
                continue
            rows.append(run_setup(args, work, label, postgres.fresh_database(), processes, fault, nuisance, postgres))
    finally:
        if postgres is not None:
            postgres.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.clients} clients x {args.saves} saves of {args.kib} KiB, through HAProxy (balance "
          f"{args.balance}), {os.cpu_count()} CPUs\n")
    print("| setup | saves/s | MB/s | p99 upload request (ms) | 5xx answers | runs failed | peak RSS (MiB) | saves lost |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['setup']} | {r['saves_s']:.0f} | {r['mb_s']:.1f} | {r['p99_ms']} | "
              f"{r['refused']} | {r['failed_runs']} | {r['peak_mib']:.0f} | {r['lost']} |")
    print("\n| setup | first login (s) | player runs, median / slowest (s) | slowest /healthz (ms) |")
    print("|---|---:|---:|---:|")
    for r in rows:
        median = r["client_s"][len(r["client_s"]) // 2] if r["client_s"] else float("nan")
        slowest = r["client_s"][-1] if r["client_s"] else float("nan")
        print(f"| {r['setup']} | {r['first_login_s']:.1f} | {median:.1f} / {slowest:.1f} | {r['health_ms']:.0f} |")
    by = {r["setup"]: r for r in rows}
    two = by.get("PostgreSQL, 2 processes")
    for other in ("PostgreSQL, 1 process", "SQLite, 1 process"):
        if two and other in by:
            print(f"\nPostgreSQL 2 processes / {other}: {two['saves_s'] / by[other]['saves_s']:.2f}x", end="")
    print()
    for r in rows:
        if r["nuisance"]:
            print(f"{r['setup']}: the nuisance got {r['nuisance']}")
        if r["waits"]:
            print(f"{r['setup']}: server connections seen waiting on " +
                  ", ".join(f"{w} x{n}" for w, n in r["waits"]))
        for error in r["errors"]:
            print(f"{r['setup']}: a failed run said: {error}")
    bad = [r["setup"] for r in rows if r["lost"] != 0 or r["failed_reruns"] != 0]
    if bad:
        sys.exit(f"bench-scale: lost saves or no convergence in: {', '.join(bad)}")


if __name__ == "__main__":
    main()
