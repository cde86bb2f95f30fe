#!/usr/bin/env python3
"""Checks of the built container images, one mode per CTest test:

  image_test.py format      a podman build with the flags of scripts/transcoder-image.sh keeps
                            HEALTHCHECK; the built images carry it, run unprivileged and print
                            the git line in -version
  image_test.py sibling     one H.264 output of the browser page end to end through the service
                            image, which runs the transcoder image on the host's podman through
                            its socket
  image_test.py sibling-docker  the same on a docker engine (DOCKER_HOST or /var/run/docker.sock),
                            through docker's socket; skips where no docker engine answers
  image_test.py all-in-one  the same through the all-in-one image (local manager and reference
                            transcoder inside)
  image_test.py clean-root  the package's maintainer scripts in a clean Debian 12 root without
                            systemd (the images' base image): install, purge, install again
  image_test.py unit        the Debian package of this build tree under systemd, in a privileged
                            container made from the all-in-one image (seconds: it adds systemd
                            only): install, start, one browser output under the unit's sandbox,
                            upgrade, stop, purge; each entry's priority read back from journald

They build no image: they skip (exit 77, with the reason) where podman does not
work or an image of this version is missing; `scripts/transcoder-image.sh
service|all-in-one|transcoder` builds them (minutes).
Needs SIPTRANSLATOR_SOURCE_DIR and SIPTRANSLATOR_BUILD_DIR.
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

SRC = os.environ["SIPTRANSLATOR_SOURCE_DIR"]
BUILD = os.environ.get("SIPTRANSLATOR_BUILD_DIR", "")
SKIP = 77
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def version():
    with open(os.path.join(SRC, "VERSION"), encoding="utf-8") as f:
        return f.read().strip()


def skip(why):
    print(f"SKIP: {why}")
    return SKIP


def podman_works():
    """None when podman runs containers here, else why not."""
    if not shutil.which("podman"):
        return "podman is not installed (Debian package podman)"
    r = subprocess.run(["podman", "info"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return f"podman does not work here: {r.stderr.strip()[:200]}"
    return None


def build_flags():
    r = subprocess.run([os.path.join(SRC, "scripts/transcoder-image.sh"), "build-flags"], capture_output=True,
                       text=True, check=True, env=dict(os.environ, CONTAINER_MANAGER="podman"))
    return r.stdout.split()


def run_flags():
    """The flags of the build that containers on this host need to run too."""
    return [f for f in build_flags() if f.startswith(("--runtime=", "--ulimit="))]


def has_image(name):
    return subprocess.run(["podman", "image", "inspect", name], capture_output=True).returncode == 0


def inspect(name):
    r = subprocess.run(["podman", "image", "inspect", name], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)[0]


def healthcheck_of(info):
    return info.get("Healthcheck") or info.get("Config", {}).get("Healthcheck") or {}


# ---------------------------------------------------------------- format

def format_():
    why = podman_works()
    if why:
        return skip(why)
    flags = build_flags()
    with tempfile.TemporaryDirectory() as ctx:
        # FROM scratch: no base image and no RUN, so the build takes a second.
        with open(os.path.join(ctx, "Dockerfile"), "w") as f:
            f.write("FROM scratch\nCOPY marker /marker\n"
                    "HEALTHCHECK --interval=7s --timeout=2s CMD [\"/healthy\"]\n")
        with open(os.path.join(ctx, "marker"), "w") as f:
            f.write("x\n")
        tag = f"localhost/siptranslator-format-test:{uuid.uuid4().hex[:12]}"
        try:
            r = subprocess.run(["podman", "build", "-q", *[f for f in flags if f.startswith("--format")],
                                "-t", tag, ctx], capture_output=True, text=True, timeout=120)
            check(r.returncode == 0, f"build of a tiny image: {r.stderr}")
            if r.returncode == 0:
                hc = healthcheck_of(inspect(tag))
                check(hc.get("Test") == ["CMD", "/healthy"], f"the build flags keep HEALTHCHECK: {hc}")
        finally:
            subprocess.run(["podman", "rmi", "-f", tag], capture_output=True)

    checked = 0
    for shape in ("service", "all-in-one"):
        image = f"siptranslator/{shape}:{version()}"
        if not has_image(image):
            print(f"{image} is not built (scripts/transcoder-image.sh {shape}): not inspected")
            continue
        checked += 1
        info = inspect(image)
        hc = healthcheck_of(info)
        check("/ping" in " ".join(hc.get("Test", [])), f"{image} has the HEALTHCHECK on /ping: {hc}")
        config = info.get("Config", {})
        check(config.get("User") == "siptranslator", f"{image} runs as siptranslator: {config.get('User')}")
        r = subprocess.run(["podman", "run", "--rm", *run_flags(), image, "-version"], capture_output=True,
                           text=True, timeout=120)
        check(r.returncode == 0 and r.stdout.startswith(f"siptranslator {version()}\n"), f"{image} -version: {r.stdout}")
        check("\ngit: " in r.stdout, f"{image} -version has the git line:\n{r.stdout}")
    print(f"{checked} service image(s) inspected")
    return 0


# ---------------------------------------------------------------- one output end to end

def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def demo_env():
    """The keys of examples/demo.env: a configuration for one host without TLS or Consul."""
    out = {}
    with open(os.path.join(SRC, "examples/demo.env"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                out[key] = value
    return out


def http_status(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as res:
            return res.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


class Receiver:
    """The SIP side: counts RTP datagrams of one payload type."""

    def __init__(self, payload_type):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.payload_type = payload_type
        self.count = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                continue
            if len(d) >= 12 and d[0] >> 6 == 2 and d[1] & 0x7F == self.payload_type:
                self.count += 1

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def docker_socket():
    """The docker engine's socket when one answers here, else None."""
    host = os.environ.get("DOCKER_HOST", "unix:///var/run/docker.sock")
    if not host.startswith("unix://") or not shutil.which("docker"):
        return None
    r = subprocess.run(["docker", "version", "--format", "{{.Server.Version}}"], capture_output=True, text=True,
                       timeout=30)
    return host[len("unix://"):] if r.returncode == 0 and r.stdout.strip() else None


def image_ref(engine, name):
    """How the engine knows an image: as built by podman (localhost/...) or by that name."""
    for ref in (name, "localhost/" + name):
        if subprocess.run([engine, "image", "inspect", ref], capture_output=True).returncode == 0:
            return ref
    return None


def containers_of(image, engine="podman"):
    """Containers of the image, running or not, by id (the filter takes the image's id)."""
    image_id = subprocess.run([engine, "image", "inspect", "--format", "{{.Id}}", image], capture_output=True,
                              text=True).stdout.strip()
    if not image_id:
        return set()
    r = subprocess.run([engine, "ps", "-a", "-q", "--no-trunc", "--filter", f"ancestor={image_id}"],
                       capture_output=True, text=True)
    return set(r.stdout.split())


def one_output(shape, engine="podman"):
    if engine == "podman":
        why = podman_works()
        if why:
            return skip(why)
        engine_sock = None
    else:
        engine_sock = docker_socket()
        if engine_sock is None:
            return skip("no docker engine answers here (DOCKER_HOST or /var/run/docker.sock)")
    if os.environ.get("SIPTRANSLATOR_SANITIZED") == "1":
        return skip("the images do not depend on a sanitizer build: they are tried from the default build only")
    image = image_ref(engine, f"siptranslator/{shape}:{version()}")
    transcoder = image_ref(engine, f"siptranslator/transcoder:{version()}")
    for ref, what in ((image, shape), (transcoder if shape == "service" else "-", "transcoder")):
        if ref is None:
            return skip(f"{engine} has no siptranslator/{what}:{version()} "
                        f"(CONTAINER_MANAGER={engine} scripts/transcoder-image.sh {what}, a few minutes)")
    for tool in ("fake-platform", "siptranslatorctl"):
        if not os.path.exists(os.path.join(BUILD, tool)):
            return skip(f"{tool} is not built")

    procs = []
    name = f"siptranslator-image-test-{uuid.uuid4().hex[:12]}"
    before = containers_of(transcoder, engine) if shape == "service" else set()
    receiver = Receiver(96)
    tmp = tempfile.mkdtemp()
    try:
        platform, addr, page = start_platform(procs)
        if not (addr and page):
            return 0

        http, grpc, pprof = free_port(), free_port(), free_port()
        low = 30000 + random.randrange(250) * 100
        env = demo_env()
        env.update({"HTTP_PORT": str(http), "GRPC_PORT": str(grpc), "PPROF_PORT": str(pprof),
                    "TRANSCODER_MIN_PORT": str(low), "TRANSCODER_MAX_PORT": str(low + 99),
                    "FRONT_RECORD_URL": page, "CAPI_GW_ADDRESSES": addr, "MK_GW_ADDRESSES": addr,
                    "SIPTRANSLATOR_HOST": "127.0.0.1", "SIP_TRANSLATOR_MAX_PING_TIME_SEC": "30"})
        # The image's own defaults for the manager and the image name.
        for key in ("CONTAINER_MANAGER", "TRANSCODER_CONTAINER_NAME", "CONTAINER_EXTRA_FLAGS"):
            env.pop(key, None)
        limits = [f for f in run_flags() if f.startswith("--ulimit=")] if engine == "podman" else []
        run = [engine, "run", "-d", "--name", name, "--network=host", "--shm-size=1g",
               *(run_flags() if engine == "podman" else [])]
        if shape == "service" and engine == "docker":
            run += ["-v", f"{engine_sock}:/var/run/docker.sock", "--group-add", str(os.stat(engine_sock).st_gid),
                    "-e", "CONTAINER_MANAGER=docker"]
            env["TRANSCODER_CONTAINER_NAME"] = transcoder
            env["CONTAINER_EXTRA_FLAGS"] = "--network=host,--shm-size=1g,-e,TRANSCODER_SOURCE=browser"
        elif shape == "service":
            # The host's engine, through its socket, as the README shows it.
            sock = os.path.join(tmp, "podman.sock")
            service = subprocess.Popen(["podman", "system", "service", "--time=0", f"unix://{sock}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(service)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not os.path.exists(sock):
                time.sleep(0.1)
            check(os.path.exists(sock), "podman's API socket is up")
            # As podman.socket makes it (SocketMode=0660): the socket's group may use it.
            os.chmod(sock, 0o660)
            run += ["-v", f"{sock}:/run/podman/podman.sock", "--group-add", str(os.stat(sock).st_gid),
                    "-e", "CONTAINER_HOST=unix:///run/podman/podman.sock"]
            env["TRANSCODER_CONTAINER_NAME"] = transcoder
            # A remote podman takes the service's runtime; it has no --runtime.
            env["CONTAINER_EXTRA_FLAGS"] = ",".join(["--network=host", "--shm-size=1g", *limits,
                                                     "-e", "TRANSCODER_SOURCE=browser"])
        else:
            # The shipped env file's manager and image, as an operator's --env-file made from it has them.
            shipped = {}
            with open(os.path.join(SRC, "deploy/debian/siptranslator.env"), encoding="utf-8") as f:
                for line in f:
                    if "=" in line and not line.startswith("#"):
                        key, value = line.strip().split("=", 1)
                        shipped[key] = value
            env["CONTAINER_MANAGER"] = shipped["CONTAINER_MANAGER"]
            env["TRANSCODER_CONTAINER_NAME"] = shipped["TRANSCODER_CONTAINER_NAME"]
            env["CONTAINER_EXTRA_FLAGS"] = "-e,TRANSCODER_SOURCE=browser"
        for key, value in env.items():
            run += ["-e", f"{key}={value}"]
        r = subprocess.run(run + [image], capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, f"{image} starts: {r.stderr}")
        if r.returncode != 0:
            return 0

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and http_status(http, "/ping") is None:
            time.sleep(0.3)
        check(http_status(http, "/ping") == 400, "the service in the image answers /ping")

        ctl = [os.path.join(BUILD, "siptranslatorctl"), "--addr", f"127.0.0.1:{grpc}", "--timeout", "20s"]
        ids = ["--event-id", "image-event", "--output-id", "image-output"]
        r = subprocess.run(ctl + ["add-output", "--event-id", "image-event", "--session-id", "s", "--org-id", "o",
                                  "--id", "image-output", "--video-addr", f"127.0.0.1:{receiver.port}",
                                  "--codec", "H264", "--payload", "96", "--video-type", "ALL", "--width", "640",
                                  "--height", "360", "--bitrate", "500", "--framerate", "15"],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"AddOutput: {r.stdout}{r.stderr}")
        live = subprocess.Popen(ctl + ["live", *ids, "--repeat", "2s"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(live)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and receiver.count < 100:
            time.sleep(0.5)
        print(f"{shape}: {receiver.count} RTP datagrams of payload type 96 reached the SIP side")
        logs = subprocess.run([engine, "logs", name], capture_output=True, text=True)
        if receiver.count < 100:
            print("\n".join(line for line in (logs.stdout + logs.stderr).splitlines()
                            if "SetOutputLive" not in line)[-8000:])
        check(receiver.count >= 100, f"video reached the SIP side through {image}")
        # The picture is the page in the browser, not a fallback test picture.
        check("page painted" in logs.stdout + logs.stderr, "the transcoder captured the painted page")
        if shape == "service":
            started = containers_of(transcoder, engine) - before
            check(len(started) >= 1, f"the transcoder ran as a container of the host's {engine}")
        r = subprocess.run(ctl + ["remove-output", *ids], capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"RemoveOutput: {r.stdout}{r.stderr}")
        live.terminate()

        r = subprocess.run([engine, "stop", "-t", "60", name], capture_output=True, text=True, timeout=120)
        status = subprocess.run([engine, "inspect", "--format", "{{.State.ExitCode}}", name],
                                capture_output=True, text=True).stdout.strip()
        check(status == "0", f"the service ends with 0 on SIGTERM, got {status}")
        if shape == "service":
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and containers_of(transcoder, engine) - before:
                time.sleep(0.5)
            check(not (containers_of(transcoder, engine) - before), "no transcoder container is left")
    finally:
        subprocess.run([engine, "rm", "-f", name], capture_output=True)
        if shape == "service":
            for c in containers_of(transcoder, engine) - before:
                subprocess.run([engine, "rm", "-f", c], capture_output=True)
        stop_all(procs)
        receiver.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


# ---------------------------------------------------------------- the unit under systemd

UNIT_DOCKERFILE = """\
FROM {base}
USER root
RUN apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends systemd \\
 && rm -rf /var/lib/apt/lists/*
STOPSIGNAL SIGRTMIN+3
ENTRYPOINT ["/lib/systemd/systemd"]
"""


def build_deb(out):
    """The .deb of this build tree, as `make package` makes it; its path or None."""
    r = subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       capture_output=True, text=True, cwd=BUILD)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")] if r.returncode == 0 else []
    check(len(debs) == 1, f"cpack made the package: {r.stdout[-2000:]}{r.stderr[-2000:]}")
    return os.path.join(out, debs[0]) if len(debs) == 1 else None


def unit():
    """The Debian package under a real systemd, as an operator installs it:
    PID 1 of a privileged container made from the all-in-one image (whose
    libraries the package needs; the package's own files replace nothing of
    it). Install, configure, start, one browser output, stop, upgrade, purge;
    and each log entry's priority read back from journald."""
    why = podman_works()
    if why:
        return skip(why)
    if os.environ.get("SIPTRANSLATOR_SANITIZED") == "1":
        return skip("packages are made from the default build, not from a sanitizer build")
    base = f"siptranslator/all-in-one:{version()}"
    if not has_image(base):
        return skip(f"{base} is not built (scripts/transcoder-image.sh all-in-one, a few minutes)")
    for tool in ("fake-platform", "siptranslatorctl", "CPackConfig.cmake"):
        if not os.path.exists(os.path.join(BUILD, tool)):
            return skip(f"{tool} is not in the build tree")
    if not shutil.which("cpack"):
        return skip("cpack is not installed")
    tag = f"localhost/siptranslator-unit-test:{uuid.uuid4().hex[:12]}"
    name = f"siptranslator-unit-test-{uuid.uuid4().hex[:12]}"
    tmp = tempfile.mkdtemp()
    procs = []
    receiver = Receiver(96)
    try:
        deb = build_deb(os.path.join(tmp, "deb"))
        if deb is None:
            return 0
        # systemd on top of the all-in-one image: seconds, no browser build.
        with open(os.path.join(tmp, "Dockerfile"), "w") as f:
            f.write(UNIT_DOCKERFILE.format(base=base))
        r = subprocess.run(["podman", "build", "-q", *build_flags(), "-t", tag, "-f", os.path.join(tmp, "Dockerfile"),
                            tmp], capture_output=True, text=True, timeout=300)
        check(r.returncode == 0, f"systemd on the all-in-one image: {r.stderr[-2000:]}")
        if r.returncode != 0:
            return 0
        platform, addr, page = start_platform(procs)
        if not (addr and page):
            return 0
        http, grpc = free_port(), free_port()
        low = 30000 + random.randrange(250) * 100
        # The site's values (step 2 of the README's install), over the shipped file.
        site = {"HTTP_PORT": str(http), "GRPC_PORT": str(grpc), "PPROF_PORT": str(free_port()),
                "TRANSCODER_MIN_PORT": str(low), "TRANSCODER_MAX_PORT": str(low + 99),
                "FRONT_RECORD_URL": page, "CAPI_GW_ADDRESSES": addr, "MK_GW_ADDRESSES": addr,
                "CAPI_GW_USE_TLS": "false", "MK_GW_USE_TLS": "false", "CONSUL_ENABLED": "false",
                "NET_INTERFACE_NAME": "lo", "SIPTRANSLATOR_HOST": "127.0.0.1", "COOKIE_DOMAIN": "127.0.0.1",
                "SIP_TRANSLATOR_MAX_PING_TIME_SEC": "30", "CONTAINER_EXTRA_FLAGS": "-e,TRANSCODER_SOURCE=browser",
                "DRAIN_TIMEOUT_SEC": "5"}
        edit = os.path.join(tmp, "site.sh")
        with open(edit, "w") as f:
            f.write("set -e\nf=/etc/siptranslator/siptranslator.env\n")
            for key, value in site.items():
                f.write(f"sed -i -e '/^#* *{key}=/d' \"$f\"\necho '{key}={value}' >> \"$f\"\n")
        # Privileged: systemd sets up each unit's namespaces and filters itself.
        r = subprocess.run(["podman", "run", "-d", "--name", name, "--privileged", "--systemd=always",
                            "--network=host", "--shm-size=1g", *run_flags(), "-v", f"{tmp}:/t:ro", tag],
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, f"systemd container starts: {r.stderr}")
        if r.returncode != 0:
            return 0

        def in_box(*argv, timeout=120):
            return subprocess.run(["podman", "exec", name, *argv], capture_output=True, text=True, timeout=timeout)

        def journal(*args):
            return in_box("journalctl", "-u", "siptranslator", "--no-pager", *args).stdout

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and in_box("systemctl", "is-system-running").stdout.strip() not in (
                "running", "degraded"):
            time.sleep(0.3)
        pkg = "/t/deb/" + os.path.basename(deb)
        r = in_box("dpkg", "-i", pkg)
        check(r.returncode == 0, f"dpkg -i: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        check(in_box("systemctl", "is-enabled", "siptranslator").stdout.strip() == "disabled",
              "installed, not enabled: the env file needs the site's values first")
        check(in_box("sh", "-e", "/t/site.sh").returncode == 0, "the env file takes the site's values")
        r = in_box("systemctl", "enable", "--now", "siptranslator")
        check(r.returncode == 0, f"systemctl enable --now: {r.stdout}{r.stderr}\n{journal('-n', '30')}")

        ctl = [os.path.join(BUILD, "siptranslatorctl"), "--addr", f"127.0.0.1:{grpc}", "--timeout", "20s"]
        ids = ["--event-id", "image-event", "--output-id", "image-output"]
        r = subprocess.run(ctl + ["add-output", "--event-id", "image-event", "--session-id", "s", "--org-id", "o",
                                  "--id", "image-output", "--video-addr", f"127.0.0.1:{receiver.port}",
                                  "--codec", "H264", "--payload", "96", "--video-type", "ALL", "--width", "640",
                                  "--height", "360", "--bitrate", "500", "--framerate", "15"],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"AddOutput: {r.stdout}{r.stderr}")
        live = subprocess.Popen(ctl + ["live", *ids, "--repeat", "2s"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(live)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and receiver.count < 100:
            time.sleep(0.5)
        print(f"unit: {receiver.count} RTP datagrams of payload type 96 reached the SIP side")
        check(receiver.count >= 100, f"video reached the SIP side from the installed service\n{journal('-n', '40')}")
        # A request for an output nobody has: a warning entry.
        subprocess.run(ctl + ["remove-output", "--event-id", "no-such-event", "--output-id", "none"],
                       capture_output=True, timeout=60)
        r = subprocess.run(ctl + ["remove-output", *ids], capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"RemoveOutput: {r.stdout}{r.stderr}")
        live.terminate()

        # An upgrade restarts the running service with the new files.
        pid = in_box("systemctl", "show", "-p", "MainPID", "--value", "siptranslator").stdout.strip()
        r = in_box("dpkg", "-i", pkg)
        check(r.returncode == 0, f"dpkg -i over itself: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        again = in_box("systemctl", "show", "-p", "MainPID", "--value", "siptranslator").stdout.strip()
        check(again not in ("", "0", pid), f"the upgrade restarted the service: {pid} -> {again}")
        r = in_box("systemctl", "stop", "siptranslator", timeout=180)
        check(r.returncode == 0, f"systemctl stop: {r.stderr}")
        state = in_box("systemctl", "show", "-p", "Result", "--value", "siptranslator").stdout.strip()
        check(state == "success", f"the unit stopped cleanly: {state}")

        entries = [json.loads(line) for line in journal("-o", "json").splitlines() if line.startswith("{")]
        text = "\n".join(str(e.get("MESSAGE", "")) for e in entries)
        check("page painted" in text, "the transcoder captured the painted page under the unit")
        levels = {}
        for e in entries:
            msg = e.get("MESSAGE")
            if isinstance(msg, str) and msg.startswith('{"level":"['):
                levels.setdefault(msg[11:msg.index("]")], set()).add((e.get("PRIORITY"), e.get("_TRANSPORT")))
        print(f"journal: {levels}")
        check(levels.get("INFO") == {("6", "journal")}, f"info entries at priority 6, natively: {levels}")
        check(levels.get("WARN") == {("4", "journal")}, f"warn entries at priority 4, natively: {levels}")
        check(levels.get("ERROR", {("3", "journal")}) == {("3", "journal")}, f"error entries at priority 3: {levels}")

        r = in_box("dpkg", "--purge", "siptranslator")
        check(r.returncode == 0, f"dpkg --purge: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        check(in_box("getent", "passwd", "siptranslator").returncode != 0, "purge removes the system user")
        check(in_box("grep", "-q", "^siptranslator:", "/etc/subuid").returncode != 0, "and its subordinate ids")
        check(in_box("test", "-e", "/etc/systemd/system/multi-user.target.wants/siptranslator.service").returncode
              != 0, "and the enabling link")
    finally:
        subprocess.run(["podman", "rm", "-f", "-t", "0", name], capture_output=True)
        subprocess.run(["podman", "rmi", "-f", tag], capture_output=True)
        stop_all(procs)
        receiver.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def clean_root():
    """The package's maintainer scripts in a clean Debian 12 root without a
    running systemd (the images' base): install, purge, install again."""
    why = podman_works()
    if why:
        return skip(why)
    if os.environ.get("SIPTRANSLATOR_SANITIZED") == "1":
        return skip("packages are made from the default build, not from a sanitizer build")
    base = "docker.io/library/debian:bookworm"
    if not has_image(base):
        return skip(f"{base} is not here (scripts/transcoder-image.sh makes it)")
    if not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")) or not shutil.which("cpack"):
        return skip("no package can be made from this build tree")
    tmp = tempfile.mkdtemp()
    try:
        deb = build_deb(os.path.join(tmp, "deb"))
        if deb is None:
            return 0
        # The libraries are not in the base: dpkg is told to go on without
        # them, which runs every maintainer script as apt would.
        pkg = "/t/" + os.path.basename(deb)
        script = f"""set -u
dpkg --force-depends -i {pkg} >/tmp/log 2>&1; echo "install=$?"
getent passwd siptranslator >/dev/null && echo user
grep -q '^siptranslator:' /etc/subuid && grep -q '^siptranslator:' /etc/subgid && echo subids
stat -c '%a %U:%G' /etc/siptranslator/siptranslator.env
dpkg --force-depends --purge siptranslator >>/tmp/log 2>&1; echo "purge=$?"
getent passwd siptranslator >/dev/null || echo no-user
grep -q '^siptranslator:' /etc/subuid || echo no-subids
test -e /etc/siptranslator || echo no-etc
dpkg --force-depends -i {pkg} >>/tmp/log 2>&1; echo "reinstall=$?"
cat /tmp/log >&2
"""
        r = subprocess.run(["podman", "run", "--rm", *run_flags(), "-v", f"{os.path.dirname(deb)}:/t:ro", base,
                            "sh", "-c", script], capture_output=True, text=True, timeout=180)
        want = ["install=0", "user", "subids", "640 root:siptranslator", "purge=0", "no-user", "no-subids", "no-etc",
                "reinstall=0"]
        check(r.stdout.split("\n")[:len(want)] == want, f"maintainer scripts:\n{r.stdout}\n{r.stderr[-3000:]}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def start_platform(procs):
    """The stand-in platform and its conference page: (process, address, page URL)."""
    platform = subprocess.Popen(
        [os.path.join(BUILD, "fake-platform"), "--listen", "127.0.0.1:0", "--page", "127.0.0.1:0",
         "--slug", "image-event=image-conference", "--access-token", "a", "--refresh-token", "r"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(platform)
    addr = page = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (addr is None or page is None):
        line = platform.stdout.readline()
        if not line:
            break
        if line.startswith("listening on "):
            addr = line.split()[-1]
        elif line.startswith("conference page on "):
            page = line.split()[-1]
    threading.Thread(target=lambda: [None for _ in platform.stdout], daemon=True).start()
    check(addr and page, "the stand-in platform started")
    return platform, addr, page


def stop_all(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    modes = {"format": format_, "sibling": lambda: one_output("service"), "all-in-one": lambda: one_output("all-in-one"),
             "sibling-docker": lambda: one_output("service", "docker"),
             "unit": unit, "clean-root": clean_root}
    if mode not in modes:
        print(__doc__)
        return 2
    rc = modes[mode]() or 0
    if rc == SKIP:
        return SKIP
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
