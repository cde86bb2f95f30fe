#!/usr/bin/env python3
"""Checks of what ships beside the binaries, one mode per CTest test:

  deploy_test.py static    env file, Dockerfile, dashboard JSON, man pages, version files
  deploy_test.py unit      the systemd unit through systemd-analyze verify
  deploy_test.py stop      the unit's stop helper against real processes
  deploy_test.py notify    the built service's READY=1 / STOPPING=1 to a NOTIFY_SOCKET, and the
                           service image's HEALTHCHECK command against it
  deploy_test.py journal   the built service under a stand-in journal: each entry's level as its
                           priority, standard error's lines with a priority prefix
  deploy_test.py package   builds the .deb from the build tree, installs it into a
                           temporary root (dpkg -x) and starts the installed service

Exit status 77 means skipped (CTest SKIP_RETURN_CODE), with the reason printed.
Needs SIPTRANSLATOR_SOURCE_DIR and, for "package", SIPTRANSLATOR_BUILD_DIR.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SRC = os.environ["SIPTRANSLATOR_SOURCE_DIR"]
BUILD = os.environ.get("SIPTRANSLATOR_BUILD_DIR", "")
SKIP = 77
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


def version():
    return read(SRC, "VERSION").strip()


def config_keys():
    """Every environment key the configuration reads, from its table."""
    keys = re.findall(r'^\s*(?:INT|INT64|TEXT|BOOL|LIST|DUR)\("([A-Z0-9_]+)"', read(SRC, "src/config/config.cpp"), re.M)
    assert len(keys) >= 40, keys
    return keys


def env_assignments(text):
    """KEY -> (value, commented) for every KEY=value line, commented or not."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"^(#\s*)?([A-Z][A-Z0-9_]*)=(.*)$", line)
        if m:
            out[m.group(2)] = (m.group(3), bool(m.group(1)))
    return out


# ---------------------------------------------------------------- static

def static():
    env = read(SRC, "deploy/debian/siptranslator.env")
    assigned = env_assignments(env)
    for key in config_keys():
        check(key in assigned, f"siptranslator.env lacks {key}")
    # Keys other parts of the service read beyond the configuration table.
    for key in ("MAX_OUTPUTS", "MAX_CPU_LOAD", "DRAIN_TIMEOUT_SEC"):
        check(key in assigned, f"siptranslator.env lacks {key}")
    for key, (value, commented) in assigned.items():
        if "/" in value and not value.startswith(("http://", "https://")) and not commented:
            check(value.startswith("/"), f"siptranslator.env: {key}={value} is not an absolute path")
    check(assigned["SIPTRANSLATOR_VERSION"][0] == "v@PROJECT_VERSION@", "SIPTRANSLATOR_VERSION comes from VERSION")
    # The drain must end before systemd gives up on the stop.
    unit = read(SRC, "deploy/systemd/siptranslator.service")
    stop_timeout = int(re.search(r"^TimeoutStopSec=(\d+)$", unit, re.M).group(1))
    check(int(assigned["DRAIN_TIMEOUT_SEC"][0]) + 30 <= stop_timeout, "TimeoutStopSec leaves room after DRAIN_TIMEOUT_SEC")

    dockerfile = read(SRC, "deploy/docker/Dockerfile")
    transcoder = read(SRC, "tools/transcoder/Dockerfile")
    froms = re.findall(r"^FROM\s+(\S+)", dockerfile, re.M)
    check(froms and set(froms) == set(re.findall(r"^FROM\s+(\S+)", transcoder, re.M)),
          f"service image uses the transcoder's base images: {froms}")
    check(re.search(r"^USER\s+(?!root\b|0\b)\S+", dockerfile, re.M) is not None, "service image runs unprivileged")
    check(re.search(r"^HEALTHCHECK\s.*\n?.*/ping", dockerfile, re.M) is not None, "service image checks /ping")
    check(re.search(r'^ENTRYPOINT \["/usr/local/bin/siptranslator"\]', dockerfile, re.M) is not None,
          "service image runs the service")
    check(re.search(r"^ARG VERSION", dockerfile, re.M) is not None, "service image takes the VERSION")
    check("siptranslator.env" not in dockerfile.split("ENTRYPOINT")[1], "service image is configured by environment")
    # Every instruction is one Docker knows; continuation lines end in "\".
    known = {"FROM", "RUN", "COPY", "ARG", "ENV", "LABEL", "USER", "WORKDIR", "EXPOSE", "HEALTHCHECK",
             "STOPSIGNAL", "ENTRYPOINT", "CMD", "VOLUME", "ADD", "SHELL", "ONBUILD"}
    continued = False
    for line in dockerfile.splitlines():
        if not continued and line.strip() and not line.startswith("#"):
            check(line.split()[0] in known, f"Dockerfile instruction: {line}")
        continued = line.rstrip().endswith("\\")
    def build_stage(text):
        return re.search(r"^FROM debian:bookworm AS build\n(.*?)^FROM ", text, re.M | re.S).group(1)
    check(build_stage(dockerfile) == build_stage(transcoder), "one build stage serves all images (same text)")
    stages = {m.group(1): m.group(2) for m in
              re.finditer(r"^FROM \S+ AS (\S+)\n(.*?)(?=^FROM |\Z)", dockerfile, re.M | re.S)}
    check(set(stages) == {"build", "service", "all-in-one"}, f"stages: {sorted(stages)}")
    if "service" in stages:
        check(" podman " in stages["service"] and "/build/docker " in stages["service"],
              "the service image carries podman and the docker client")
        check("ENV HTTP_PORT" in stages["service"] and "CONTAINER_MANAGER=podman" in stages["service"],
              "the service image runs transcoders through podman by default")
    if "all-in-one" in stages:
        aio = stages["all-in-one"]
        for want in ("siptranslator-localctr", "siptranslator-transcoder", "chromium", "xserver-xorg-video-dummy",
                     "CONTAINER_MANAGER=/usr/local/bin/siptranslator-localctr"):
            check(want in aio, f"the all-in-one image has {want}")
    for name, text in stages.items():
        if name != "build":
            check(re.search(r"^HEALTHCHECK\s", text, re.M) is not None, f"{name} image has a HEALTHCHECK")
    check("GIT_DESCRIBE" in build_stage(dockerfile), "the build stage takes the git description")
    deps = read(SRC, "scripts/install-deps.sh")
    build_pkgs = re.search(r"^BUILD_PACKAGES=\((.*?)\)", deps, re.M | re.S).group(1).split()
    for extra in ("libgtest-dev", "libgmock-dev", "libbenchmark-dev", "prometheus", "lintian", "clang", "xvfb",
                  "gstreamer1.0-tools", "socat", "gnuplot-nox"):
        check(extra not in build_pkgs, f"the build stage installs {extra}, which only tests and demos use")
    # The git description given to a tree without .git is what -version prints.
    with tempfile.TemporaryDirectory() as tree:
        out = os.path.join(tree, "build_info_gen.h")
        for given, want in (("v1.0.0-3-gabcdef0", '"v1.0.0-3-gabcdef0"'), ("", '""')):
            subprocess.run(["cmake", f"-DSOURCE_DIR={tree}", f"-DOUT={out}", "-DVERSION=1.0.0", f"-DDESCRIBE={given}",
                            "-P", os.path.join(SRC, "cmake/build_info.cmake")], check=True)
            check(f"#define SIPTRANSLATOR_BUILD_DESCRIBE {want}" in read(out), f"describe {given!r}: {read(out)}")

    script = read(SRC, "scripts/transcoder-image.sh")
    r = subprocess.run([os.path.join(SRC, "scripts/transcoder-image.sh"), "build-flags"], capture_output=True,
                       text=True, env=dict(os.environ, CONTAINER_MANAGER="podman"))
    check(r.returncode == 0 and "--format=docker" in r.stdout.split(), f"podman builds keep HEALTHCHECK: {r.stdout}")
    check("deploy/docker/Dockerfile" in script and "service)" in script, "transcoder-image.sh builds the service image")
    r = subprocess.run(["bash", "-n", os.path.join(SRC, "scripts/transcoder-image.sh")])
    check(r.returncode == 0, "transcoder-image.sh parses")
    r = subprocess.run([os.path.join(SRC, "scripts/transcoder-image.sh"), "nonsense"], capture_output=True, text=True)
    check(r.returncode == 2 and "usage" in r.stderr, "transcoder-image.sh refuses an unknown image")

    with open(os.path.join(SRC, "deploy/monitoring/siptranslator-dashboard.json"), encoding="utf-8") as f:
        dash = json.load(f)
    exprs = [t["expr"] for p in dash["panels"] for t in p["targets"]]
    check(len(exprs) >= 15 and all(e.strip() for e in exprs), "dashboard has its queries")
    check(len({p["id"] for p in dash["panels"]}) == len(dash["panels"]), "dashboard panel ids are unique")

    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, os.path.join(SRC, "deploy/man/mkman.py"), "--version", version(), "--out", out,
                        os.path.join(SRC, "deploy/man/pages.txt")], check=True)
        check(sorted(os.listdir(out)) == ["siptranslator-localctr.1", "siptranslator-transcoder.1", "siptranslator.8",
                                          "siptranslatorctl.1"], f"a man page per program: {os.listdir(out)}")
        for page in os.listdir(out):
            text = read(out, page)
            check(f'"siptranslator {version()}"' in text, f"{page} carries the version")
            if shutil.which("man"):
                r = subprocess.run(["man", "--warnings", "-l", os.path.join(out, page)], capture_output=True,
                                   text=True, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
                check(r.returncode == 0 and r.stderr.strip() == "", f"man {page}: {r.stderr}")
    check(f"## [{version()}]" in read(SRC, "CHANGELOG.md"), "CHANGELOG.md has the current version")


# ---------------------------------------------------------------- unit

def verify_unit(root):
    """systemd-analyze verify of the unit inside `root`: what it reported, empty when clean."""
    unit = os.path.join(root, "lib/systemd/system/siptranslator.service")
    # The root sees the host's own units (sysinit.target and the like).
    os.makedirs(os.path.join(root, "usr/lib/systemd"), exist_ok=True)
    link = os.path.join(root, "usr/lib/systemd/system")
    if not os.path.exists(link):
        os.symlink("/lib/systemd/system", link)
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}", unit], capture_output=True, text=True)
    # Unknown keys and bad values are warnings with status 0: any output counts.
    if r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip():
        return ""
    return f"status {r.returncode}\n{r.stdout}{r.stderr}"


def unit():
    if not shutil.which("systemd-analyze"):
        print("SKIP: systemd-analyze is not installed (Debian package systemd)")
        return SKIP
    text = read(SRC, "deploy/systemd/siptranslator.service")
    for want in ("Type=notify", "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes", "ProtectHome=yes",
                 "CapabilityBoundingSet=", "LimitNOFILE=", "ExecStop=", "TimeoutStopSec=", "User=siptranslator",
                 "SystemCallFilter=@system-service", "ProtectProc=invisible", "PrivateDevices=yes",
                 "RestrictNamespaces=yes"):
        check(re.search(rf"^{re.escape(want)}", text, re.M) is not None, f"unit has {want}")
    with tempfile.TemporaryDirectory() as root:
        # The unit as the package places it, with stand-ins for its programs.
        for path, mode in (("lib/systemd/system/siptranslator.service", 0o644), ("usr/bin/siptranslator", 0o755),
                           ("usr/libexec/siptranslator/siptranslator-stop", 0o755)):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text if path.endswith(".service") else "#!/bin/sh\n")
            os.chmod(os.path.join(root, path), mode)
        report = verify_unit(root)
        check(report == "", f"systemd-analyze verify: {report}")
        # The sandbox's exposure as systemd rates it, from the unit file alone.
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                            "/lib/systemd/system/siptranslator.service"], capture_output=True, text=True)
        m = re.search(r"Overall exposure level for siptranslator\.service: (\d+\.\d+)", r.stdout)
        if m is None and "--offline" in r.stderr:
            print(f"systemd-analyze security --offline is not supported here: {r.stderr.strip()}")
        else:
            check(m is not None and float(m.group(1)) <= 2.0, f"exposure at most 2.0:\n{r.stdout[-3000:]}{r.stderr}")
            print(f"systemd-analyze security: {m.group(1) if m else '?'}")
        # The check itself must catch a broken unit.
        with open(os.path.join(root, "lib/systemd/system/siptranslator.service"), "a") as f:
            f.write("\n[Service]\nNoSuchSetting=1\n")
        check("NoSuchSetting" in verify_unit(root), "systemd-analyze verify reports an unknown setting")
    return 0


# ---------------------------------------------------------------- stop

def stop():
    helper = os.path.join(SRC, "deploy/systemd/siptranslator-stop")
    # A process catching SIGUSR1 (a build with the drain) gets SIGUSR1; one
    # that does not gets SIGTERM; the helper returns only after it is gone.
    # Like the service: every thread blocks the signals, one thread waits for
    # them (a thread inside sigwait shows them unblocked in /proc).
    waits_for_usr1 = ("import os, signal, threading, time\n"
                      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})\n"
                      "def wait():\n"
                      "    sig = signal.sigwait({signal.SIGUSR1, signal.SIGTERM})\n"
                      "    time.sleep(0.5)\n"
                      "    os._exit(int(sig))\n"
                      "threading.Thread(target=wait).start()\n"
                      "print('up', flush=True)\n"
                      "time.sleep(600)\n")
    loop = "echo up; while :; do sleep 0.1; done"
    cases = [
        ("catches SIGUSR1", ["sh", "-c", f'trap "sleep 0.5; exit 10" USR1; trap "exit 15" TERM; {loop}'], 10),
        ("waits for SIGUSR1", [sys.executable, "-c", waits_for_usr1], 10),
        ("default SIGUSR1", ["sh", "-c", f'trap "sleep 0.5; exit 15" TERM; {loop}'], 15),
    ]
    for name, argv, want in cases:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE)
        p.stdout.readline()  # the traps are set
        # A zombie still answers kill -0: reap it as soon as it ends.
        reaper = threading.Thread(target=p.wait)
        reaper.start()
        r = subprocess.run([helper, str(p.pid)], timeout=60)
        ended = p.returncode is not None
        reaper.join(timeout=30)
        if p.returncode is None:
            p.kill()
            p.wait()
        check(r.returncode == 0, f"{name}: helper status {r.returncode}")
        check(ended, f"{name}: helper returned before the process ended")
        check(p.returncode == want, f"{name}: process ended with {p.returncode}, want {want}")
    for args in ([], ["999999999"]):
        r = subprocess.run([helper, *args], timeout=10)
        check(r.returncode == 0, f"helper with {args}: status {r.returncode}")
    return 0


# ---------------------------------------------------------------- package

def child_env(**extra):
    """A service manager's bare environment, keeping the sanitizers' settings
    of a sanitizer build (suppressions, report paths)."""
    env = {"PATH": "/usr/bin:/bin"}
    for key in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra)
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_env_file(path, template, bin_dir, ports):
    """Writes the shipped env file to `path`, adjusted to this host: free
    ports, the loopback interface, the given programs, no platform TLS and no
    Consul agent (a start must not depend on them to serve /ping)."""
    text = template
    changes = {"HTTP_PORT": ports[0], "GRPC_PORT": ports[1], "PPROF_PORT": ports[2],
               "NET_INTERFACE_NAME": "lo", "CONSUL_ENABLED": "false", "CAPI_GW_USE_TLS": "false",
               "MK_GW_USE_TLS": "false", "CONTAINER_MANAGER": os.path.join(bin_dir, "siptranslator-localctr")}
    for key, value in changes.items():
        text, n = re.subn(rf"^{key}=.*$", f"{key}={value}", text, flags=re.M)
        check(n == 1, f"env file sets {key} once")
    with open(path, "w") as f:
        f.write(text)


def ping(port):
    """The status /ping answers (400 without this instance's identity), or None."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=5) as res:
            return res.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def healthcheck_command():
    """The shell command of the service image's HEALTHCHECK."""
    text = read(SRC, "deploy/docker/Dockerfile").replace("\\\n", " ")
    m = re.search(r"^HEALTHCHECK .*?\bCMD (.*)$", text, re.M)
    return m.group(1).strip()


# ---------------------------------------------------------------- notify

def notify():
    binary = os.path.join(BUILD, "siptranslator")
    if not os.path.exists(binary):
        print("SKIP: the service is not built")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        sock_path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        sock.settimeout(60)
        ports = (free_port(), free_port(), free_port())
        env_path = os.path.join(tmp, "siptranslator.env")
        service_env_file(env_path, read(SRC, "deploy/debian/siptranslator.env").replace("@PROJECT_VERSION@", version()),
                         os.path.join(BUILD, "tools/containerd-local"), ports)
        env = child_env(HOME=tmp, NOTIFY_SOCKET=sock_path)
        p = subprocess.Popen([binary, "-env", env_path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            msg = sock.recv(4096).decode()
            # At READY=1 both listeners must already serve.
            check("READY=1" in msg.split("\n"), f"first notice is READY=1: {msg!r}")
            check(ping(ports[0]) in (204, 400), "HTTP endpoints serve at READY=1")
            check(accepts(ports[1]), "control service accepts at READY=1")
            cmd = healthcheck_command()
            for port, healthy in ((ports[0], True), (free_port(), False)):
                r = subprocess.run(["sh", "-c", cmd], env={"PATH": "/usr/bin:/bin", "HTTP_PORT": str(port)},
                                   capture_output=True, timeout=30)
                check((r.returncode == 0) == healthy, f"HEALTHCHECK on port {port}: status {r.returncode}")
            p.send_signal(signal.SIGTERM)
            msg = sock.recv(4096).decode()
            check("STOPPING=1" in msg.split("\n"), f"SIGTERM gives STOPPING=1: {msg!r}")
            check(p.wait(timeout=60) == 0, "exit 0 after SIGTERM")
        except (socket.timeout, subprocess.TimeoutExpired) as e:
            check(False, f"no notice in time: {e}")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            sock.close()
    return 0


# ---------------------------------------------------------------- journal

def journal_fields(data):
    """The fields of one native-protocol journal entry."""
    out = {}
    while data:
        end = data.index(b"\n")
        field = data[:end]
        if b"=" in field:
            key, value = field.split(b"=", 1)
            data = data[end + 1:]
        else:
            key = field
            n = int.from_bytes(data[end + 1:end + 9], "little")
            value = data[end + 9:end + 9 + n]
            data = data[end + 9 + n + 1:]
        out[key.decode()] = value.decode()
    return out


def journal():
    """Re-runs itself in a mount namespace of its own, where a stand-in for
    journald owns /run/systemd/journal/socket."""
    binary = os.path.join(BUILD, "siptranslator")
    if not os.path.exists(binary):
        print("SKIP: the service is not built")
        return SKIP
    if not shutil.which("unshare") or subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
        print("SKIP: no mount namespace can be made here (unshare --mount needs root or user namespaces)")
        return SKIP
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, __file__, "journal-inner"],
                       timeout=240)
    return r.returncode


def run_under_journal(argv, env, journal_sock, stream_env=True, meanwhile=None):
    """Runs the service with standard output and error on one stream socket,
    as systemd connects them to the journal, calling meanwhile(process) while
    it runs. Returns (exit status, what the stream received, the journal
    entries)."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    st = os.fstat(theirs.fileno())
    if stream_env:
        env = dict(env, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    p = subprocess.Popen(argv, env=env, stdout=theirs.fileno(), stderr=theirs.fileno())
    theirs.close()
    stream = []
    reader = threading.Thread(target=lambda: stream.extend(iter(lambda: ours.recv(65536), b"")))
    reader.start()
    try:
        if meanwhile:
            meanwhile(p)
        status = p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
    reader.join(timeout=30)
    ours.close()
    entries = []
    journal_sock.setblocking(False)
    while True:
        try:
            entries.append(journal_fields(journal_sock.recv(1 << 20)))
        except BlockingIOError:
            break
    return status, b"".join(stream).decode(errors="replace"), entries


def journal_inner():
    # Only this namespace sees the stand-in.
    base = "/run/systemd" if os.path.isdir("/run/systemd") else "/run"
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", base], check=True)
    os.makedirs("/run/systemd/journal", exist_ok=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/run/systemd/journal/socket")
    binary = os.path.join(BUILD, "siptranslator")
    with tempfile.TemporaryDirectory() as tmp, socket.socket() as taken:
        env = child_env(HOME=tmp)
        template = read(SRC, "deploy/debian/siptranslator.env").replace("@PROJECT_VERSION@", version())
        env_path = os.path.join(tmp, "siptranslator.env")
        localctr = os.path.join(BUILD, "tools/containerd-local")

        # A start and an orderly stop: info entries.
        ports = (free_port(), free_port(), free_port())
        service_env_file(env_path, template, localctr, ports)

        def stop_when_serving(p):
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None and ping(ports[0]) is None:
                time.sleep(0.2)
            p.send_signal(signal.SIGTERM)

        status, stream, entries = run_under_journal([binary, "-env", env_path], env, sock, meanwhile=stop_when_serving)
        check(status == 0, f"exit 0 after SIGTERM, got {status}\n{stream}")
        # The HTTP port is taken: the HTTP endpoints end the service at fatal level.
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        service_env_file(env_path, template, localctr, (taken.getsockname()[1], free_port(), free_port()))
        status, stream2, entries2 = run_under_journal([binary, "-env", env_path], env, sock)
        check(status == 1, f"a listener that cannot listen ends the service with 1, got {status}\n{stream2}")
        stream += stream2
        entries += entries2
        by_level = {}
        for e in entries:
            try:
                line = json.loads(e.get("MESSAGE", ""))
            except ValueError:
                check(False, f"journal message is a JSON line: {e}")
                continue
            by_level.setdefault(line["level"], set()).add(e.get("PRIORITY"))
            check(e.get("SYSLOG_IDENTIFIER") == "siptranslator", f"identifier: {e}")
        check(by_level.get("[INFO]") == {"6"}, f"info entries at priority 6: {by_level}")
        check(by_level.get("[FATAL]") == {"2"}, f"the fatal entry at priority 2: {by_level}")
        # Entries go to the journal only, not a second time through the stream.
        check('"level":' not in stream, f"no JSON line on the stream as well:\n{stream}")
        check(f"\nversion: v{version()}\n" in "\n" + stream, f"plain start lines stay as they were:\n{stream}")
        check(re.search(r"^<6>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d discovered Host from network ", stream, re.M)
              is not None, f"informational standard-error line at priority 6:\n{stream}")

        # A start error on standard error carries the error priority, where
        # standard error is the journal stream, and only there.
        missing = os.path.join(tmp, "missing.env")
        for under_journal, prefix in ((True, "<3>"), (False, "")):
            status, stream, _ = run_under_journal([binary, "-env", missing], env, sock, stream_env=under_journal)
            check(status == 1, f"missing env file: status {status}")
            check(re.search(rf"^{re.escape(prefix)}\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d env parse err ", stream, re.M)
                  is not None, f"start error with prefix {prefix!r}:\n{stream}")
    sock.close()
    return 0


# ---------------------------------------------------------------- package

def lintian_report(deb):
    """lintian on the package: every error or warning fails, but those the
    README lists as accepted (a line "lintian accepts: TAG, TAG")."""
    if not shutil.which("lintian"):
        print("lintian is not installed (Debian package lintian): the package is not linted")
        return
    r = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True, text=True,
                       env=dict(os.environ, LC_ALL="C.UTF-8"))
    m = re.search(r"^lintian accepts: (.*)$", read(SRC, "README.md"), re.M)
    accepted = {t.strip(" `.") for t in m.group(1).split(",")} if m else set()
    tags = re.findall(r"^([EW]): siptranslator: (\S+)", r.stdout, re.M)
    bad = [f"{kind}: {tag}" for kind, tag in tags if tag not in accepted]
    check(not bad, f"lintian: {bad}\n{r.stdout}{r.stderr}")
    check(r.returncode == 0 or tags, f"lintian ran: status {r.returncode}\n{r.stderr}")


def package():
    if not BUILD or not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
        print("SKIP: no configured build directory (SIPTRANSLATOR_BUILD_DIR)")
        return SKIP
    if os.environ.get("SIPTRANSLATOR_SANITIZED") == "1":
        print("SKIP: packages are made from the default build, not from a sanitizer build")
        return SKIP
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        # The package of this build tree, made the way `make package` makes it.
        t0 = time.monotonic()
        r = subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", tmp],
                           capture_output=True, text=True, cwd=BUILD)
        print(f"cpack: {time.monotonic() - t0:.1f} s")
        if r.returncode != 0:
            check(False, f"cpack failed:\n{r.stdout}{r.stderr}")
            return 0
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        deb = os.path.join(tmp, f"siptranslator_{version()}_{arch}.deb")
        check(os.path.exists(deb), f"package named {os.path.basename(deb)}: {os.listdir(tmp)}")
        if not os.path.exists(deb):
            return 0
        print(f"package: {os.path.getsize(deb) / 1e6:.1f} MB")

        info = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True).stdout
        check(re.search(rf"^Version: {re.escape(version())}$", info, re.M) is not None, f"package version\n{info}")
        check(re.search(r"^Depends: .*libgrpc", info, re.M) is not None, f"shared library dependencies\n{info}")
        ctl = os.path.join(tmp, "control")
        subprocess.run(["dpkg-deb", "-e", deb, ctl], check=True)
        check(read(ctl, "conffiles").split() == ["/etc/siptranslator/siptranslator.env"], "the env file is a conffile")
        for script in ("postinst", "prerm", "postrm"):
            check(os.access(os.path.join(ctl, script), os.X_OK), f"{script} is executable")
            r = subprocess.run(["sh", "-n", os.path.join(ctl, script)])
            check(r.returncode == 0, f"{script} parses")
        check("useradd --system" in read(ctl, "postinst"), "postinst makes the system user")

        for script in ("postinst", "prerm", "postrm"):
            text = read(ctl, script)
            check(re.search(r"^\s*systemctl (?!--system daemon-reload)", text, re.M) is None,
                  f"{script} starts and stops units through deb-systemd-invoke/deb-systemd-helper only")
        check("--add-subuids" in read(ctl, "postinst") and "--add-subgids" in read(ctl, "postinst"),
              "postinst gives the system user subordinate ids")
        check(re.search(r"^Maintainer: .*<[^@<>]+@[^@<>.]+\.[^@<>]+>$", info, re.M) is not None
              and "@localhost" not in info, f"maintainer address\n{info}")
        check(re.search(r"^Recommends: .*xserver-xorg-video-dummy", info, re.M) is not None,
              f"recommends Xorg's dummy driver\n{info}")
        lintian_report(deb)

        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        changelog = subprocess.run(["zcat", os.path.join(root, "usr/share/doc/siptranslator/changelog.gz")],
                                   capture_output=True, text=True).stdout
        check(changelog.startswith(f"siptranslator ({version()}) "), f"Debian changelog starts at {version()}")
        for path in ("usr/bin/siptranslator", "usr/bin/siptranslatorctl", "usr/bin/siptranslator-localctr",
                     "usr/bin/siptranslator-transcoder", "usr/libexec/siptranslator/siptranslator-stop",
                     "lib/systemd/system/siptranslator.service", "etc/siptranslator/siptranslator.env",
                     "usr/share/man/man8/siptranslator.8.gz", "usr/share/man/man1/siptranslatorctl.1.gz",
                     "usr/share/man/man1/siptranslator-localctr.1.gz",
                     "usr/share/man/man1/siptranslator-transcoder.1.gz", "usr/share/doc/siptranslator/CHANGELOG.md",
                     "usr/share/doc/siptranslator/copyright", "usr/share/doc/siptranslator/changelog.gz"):
            check(os.path.exists(os.path.join(root, path)), f"package holds /{path}")
        if shutil.which("systemd-analyze"):
            report = verify_unit(root)
            check(report == "", f"systemd-analyze verify of the installed unit: {report}")
        else:
            print("systemd-analyze is not installed: the installed unit is not verified")

        r = subprocess.run([os.path.join(root, "usr/bin/siptranslator"), "-version"], capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout.startswith(f"siptranslator {version()}\n"), f"-version: {r.stdout}")

        # The installed env file, adjusted to this host.
        env_path = os.path.join(root, "etc/siptranslator/siptranslator.env")
        text = read(env_path)
        check(f"SIPTRANSLATOR_VERSION=v{version()}\n" in text, "the env file carries the package version")
        http_port = free_port()
        service_env_file(env_path, text, os.path.join(root, "usr/bin"), (http_port, free_port(), free_port()))
        # Only what a service manager would give it: no variable of this test run.
        env = child_env(HOME=tmp)
        p = subprocess.Popen([os.path.join(root, "usr/bin/siptranslator"), "-env", env_path], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = []
        threading.Thread(target=lambda: out.extend(p.stdout), daemon=True).start()
        try:
            answer = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None and answer is None:
                answer = ping(http_port)
                if answer is None:
                    time.sleep(0.2)
            check(answer in (204, 400), f"/ping of the installed service answers: {answer}\n{''.join(out)}")
            with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/service-info", timeout=5) as res:
                body = json.load(res)
            check(body.get("rawVersion") == f"v{version()}" and body.get("stand") == "prod", f"/service-info {body}")
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                status = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                status = p.wait()
        check(status == 0, f"installed service exits 0 on SIGTERM, got {status}\n{''.join(out)}")
    return 0


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    modes = {"static": static, "unit": unit, "stop": stop, "notify": notify, "journal": journal,
             "journal-inner": journal_inner, "package": package}
    if mode not in modes:
        print(__doc__)
        return 2
    rc = modes[mode]() or 0
    if rc == SKIP:
        return SKIP
    if rc:
        return rc
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
