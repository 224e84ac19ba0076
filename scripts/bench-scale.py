#!/usr/bin/env python3
"""Scale run: many clients synchronising at once through HAProxy to rovak-server processes.

    python3 scripts/bench-scale.py [--build DIR] [--clients N] [--saves N] [--kib K]

Each client is a player of its own (its own account, home and save folder of N saves of K KiB)
running the real `rovak -s`, all at the same time, through one HAProxy in front of:

  1. one server process on an SQLite file,
  2. one server process on PostgreSQL,
  3. two server processes on one PostgreSQL database,
  4. the same two, one of them killed (SIGKILL) half way through the uploads.

For each it reports saves/s and MB/s (10^6 bytes) stored over the wall-clock time of the
clients' first run, the p99 of the uploads' latency as HAProxy logged it, and the saves lost: saves of
a client's folder that the server does not hold with the same content once the clients have
run again (which must be 0). After the kill, every client runs until it succeeds and the run
checks that they converged. PostgreSQL is a server of the run's own in a temporary folder,
with its default settings (fsync on). Accounts use a cheap password derivation, so that the
figures are those of the store and not of 20 first logins.
"""

import argparse
import base64
import glob
import hashlib
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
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

    def fresh_database(self):
        self.databases += 1
        name = f"scale{self.databases}"
        subprocess.run([os.path.join(self.bin, "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U",
                        "postgres", name], check=True)
        return f"postgresql://postgres@127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.run("pg_ctl", "-D", f"{self.dir}/data", "-m", "fast", "stop")


class Server:
    def __init__(self, build, db, folder):
        os.makedirs(folder, exist_ok=True)
        self.out = os.path.join(folder, "out")
        with open(self.out, "w") as out, open(os.path.join(folder, "log"), "w") as log:
            self.process = subprocess.Popen([f"{build}/rovak-server", "serve", "--listen", "127.0.0.1:0", "--db", db],
                                            stdout=out, stderr=log)
        self.port = None

        def listening():
            with open(self.out) as f:
                for line in f:
                    if line.startswith("rovak-server: escoltant a 127.0.0.1:"):
                        self.port = int(line.rsplit(":", 1)[1])
                        return True
            if self.process.poll() is not None:
                sys.exit(f"bench-scale: rovak-server ended: {open(os.path.join(folder, 'log')).read()}")
            return False

        wait_for(listening, "rovak-server listening")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait()


class Balancer:
    """HAProxy in front of the servers, logging each request's total time (%Tt, ms)."""

    def __init__(self, folder, servers):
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
frontend saves
    bind 127.0.0.1:{self.port}
    default_backend rovak
backend rovak
    balance roundrobin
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
                if len(parts) == 3 and parts[0] == "POST" and parts[1].startswith("2") and parts[2].isdigit():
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

    def lost(self, url):
        """Saves of the folder that the server does not hold with the same content."""
        request = urllib.request.Request(f"{url}/api/v1/videojocs/Joc/partides")
        token = base64.b64encode(f"{self.name}:{PASSWORD}".encode()).decode()
        request.add_header("Authorization", f"Basic {token}")
        with urllib.request.urlopen(request, timeout=30) as r:
            held = {p["nom"]: p["hash"] for p in json.load(r)}
        lost = 0
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as f:
                if held.get(name) != hashlib.sha256(f.read()).hexdigest():
                    lost += 1
        return lost


def add_accounts(build, db, clients):
    for c in clients:
        subprocess.run([f"{build}/rovak-server", "account", "add", c.name, "--db", db, "--pbkdf2-iterations", "1000"],
                       input=PASSWORD + "\n", text=True, check=True, stdout=subprocess.DEVNULL)


def run_setup(args, work, label, db, processes, kill_half_way):
    folder = os.path.join(work, label.replace(" ", "-"))
    os.makedirs(folder)
    servers = [Server(args.build, db, os.path.join(folder, f"server{i}")) for i in range(processes)]
    balancer = Balancer(folder, servers)
    url = f"http://127.0.0.1:{balancer.port}"
    clients = [Client(folder, i, url, args.saves, args.kib) for i in range(args.clients)]
    add_accounts(args.build, db, clients)
    total = args.clients * args.saves

    results = [None] * len(clients)

    def sync(i):
        results[i] = clients[i].sync(args.build)

    threads = [threading.Thread(target=sync, args=(i,)) for i in range(len(clients))]
    start = time.time()
    for t in threads:
        t.start()
    if kill_half_way:
        wait_for(lambda: len(balancer.uploads()) >= total // 2, "half of the uploads", timeout=600)
        servers[0].stop(signal.SIGKILL)
    for t in threads:
        t.join()
    elapsed = time.time() - start
    failed = sum(1 for r in results if r.returncode != 0)
    errors = sorted({r.stderr.strip().splitlines()[-1] for r in results if r.returncode != 0 and r.stderr.strip()})
    latencies = sorted(balancer.uploads())
    refused = balancer.refusals()

    # The clients' next runs: each until it succeeds (a run that met the killed process ends
    # with an error and the next one finishes the job), then all of them once more.
    for c in clients:
        for _ in range(5):
            if c.sync(args.build).returncode == 0:
                break
    quiet = sum(1 for c in clients if c.sync(args.build).returncode != 0)
    lost = sum(c.lost(url) for c in clients)

    balancer.stop()
    for s in servers:
        s.stop()
    megabytes = sum(c.bytes for c in clients) / 1e6
    p99 = latencies[max(0, int(len(latencies) * 0.99) - 1)] if latencies else float("nan")
    return {
        "setup": label,
        "saves_s": len(latencies) / elapsed,
        "mb_s": megabytes * len(latencies) / total / elapsed,
        "p99_ms": p99,
        "uploads": len(latencies),
        "failed_runs": failed,
        "failed_reruns": quiet,
        "lost": lost,
        "seconds": elapsed,
        "errors": errors,
        "refused": refused,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--saves", type=int, default=200)
    parser.add_argument("--kib", type=int, default=16)
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    for tool in (f"{args.build}/rovak", f"{args.build}/rovak-server"):
        if not os.access(tool, os.X_OK):
            sys.exit(f"bench-scale: missing {tool}: build it first")
    if shutil.which("haproxy") is None:
        sys.exit("bench-scale: HAProxy is not installed (apt-get install haproxy)")

    work = tempfile.mkdtemp(prefix="rovak-bench-scale.")
    postgres = None
    try:
        postgres = Postgres(work)
        rows = [
            run_setup(args, work, "SQLite, 1 process", os.path.join(work, "sqlite.db"), 1, False),
            run_setup(args, work, "PostgreSQL, 1 process", postgres.fresh_database(), 1, False),
            run_setup(args, work, "PostgreSQL, 2 processes", postgres.fresh_database(), 2, False),
            run_setup(args, work, "PostgreSQL, 2 processes, 1 killed", postgres.fresh_database(), 2, True),
        ]
    finally:
        if postgres is not None:
            postgres.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.clients} clients x {args.saves} saves of {args.kib} KiB, through HAProxy, {os.cpu_count()} CPUs\n")
    print("| setup | saves/s | MB/s | p99 upload (ms) | 5xx answers | runs failed | saves lost |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['setup']} | {r['saves_s']:.0f} | {r['mb_s']:.1f} | {r['p99_ms']} | "
              f"{r['refused']} | {r['failed_runs']} | {r['lost']} |")
    for r in rows:
        for error in r["errors"]:
            print(f"{r['setup']}: a failed run said: {error}")
    bad = [r["setup"] for r in rows if r["lost"] != 0 or r["failed_reruns"] != 0]
    if bad:
        sys.exit(f"bench-scale: lost saves or no convergence in: {', '.join(bad)}")


if __name__ == "__main__":
    main()
