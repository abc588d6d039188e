"""Helpers for system tests: a velmar process in its own sandbox root, and bus receivers."""
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time

SOURCE_DIR = os.environ.get("VELMAR_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD_DIR = os.environ.get("VELMAR_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))

class SandboxRoot:
    """A temporary root filled from the example profile."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="velmar-sys-")
        shutil.copytree(os.path.join(SOURCE_DIR, "profile"), self.path, dirs_exist_ok=True)

    def under(self, device_path):
        return self.path + device_path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Velmar:
    """The real velmar binary running in root; its output goes to files in the root."""

    def __init__(self, root):
        self.root = root
        self.proc = None
        self.out_path = root.under("/velmar.out")
        self.err_path = root.under("/velmar.err")

    def start(self):
        env = dict(os.environ)
        env["VELMAR_ROOT"] = self.root.path
        env["PATH"] = os.path.join(BUILD_DIR, "busybox-bin") + ":" + env.get("PATH", "")
        # User commands from a maintenance server run in the service's working directory:
        # the root, never the source tree.
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen([os.path.join(BUILD_DIR, "velmar")], env=env,
                                         stdout=out, stderr=err, cwd=self.root.path,
                                         start_new_session=True)

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Kills the service; raises AssertionError when a sanitizer of an instrumented build
        reported something on its error output (the test then fails, also from tearDown)."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)
        reports = sanitizer_reports(self.log())
        if reports:
            raise AssertionError("velmar: sanitizer report:\n" + "\n".join(reports))


SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:")


def sanitizer_reports(text):
    """The lines of text, with a few after each, where a sanitizer reported a fault."""
    lines = text.splitlines()
    out = []
    for i, line in enumerate(lines):
        if any(mark in line for mark in SANITIZER_MARKS):
            out.extend(lines[i:i + 12])
    return out


def velmarctl(root, *args, timeout=30):
    """Runs velmarctl in root; returns the CompletedProcess."""
    env = dict(os.environ)
    env["VELMAR_ROOT"] = root.path
    return subprocess.run([os.path.join(BUILD_DIR, "velmarctl")] + list(args), env=env,
                          capture_output=True, text=True, timeout=timeout)


def db_rows(mount_dir):
    """The rows of the task database in mount_dir as dicts, in queue order."""
    import sqlite3
    path = os.path.join(mount_dir, "new_file_op.db")
    if not os.path.exists(path):
        return []
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    con.text_factory = lambda b: b.decode("utf-8", "replace")  # names may hold any bytes
    try:
        rows = con.execute("SELECT seq, type, fullpath, dir, filename, valid, net, trans, "
                           "result, server FROM ftp_log ORDER BY id").fetchall()
    finally:
        con.close()
    out = []
    for r in rows:
        server = r[9]
        out.append({"seq": r[0], "type": r[1], "fullpath": r[2], "dir": r[3], "filename": r[4],
                    "valid": r[5], "net": r[6], "trans": r[7], "result": r[8],
                    "port": struct.unpack_from("<H", server)[0],
                    "host": server[2:34].split(b"\0")[0].decode(errors="replace"),
                    "user": server[34:66].split(b"\0")[0].decode(errors="replace"),
                    "password": server[66:98].split(b"\0")[0].decode(errors="replace"),
                    "path": server[98:226].split(b"\0")[0].decode(errors="replace")})
    return out


def wait_until(predicate, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class FtpServer:
    """pyftpdlib on 127.0.0.1 serving root_dir for user/secret; restartable on its port.
    events() gives the upload commands and finished uploads it saw (tests/servers/ftpd.py)."""

    def __init__(self, root_dir, throttle=0, lifetime=600):
        self.root_dir = root_dir
        os.makedirs(root_dir, exist_ok=True)
        self.events_path = root_dir.rstrip("/") + ".events"
        self.throttle = throttle
        self.lifetime = lifetime
        self.port = 0
        self.proc = None

    def start(self):
        cmd = ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "servers", "ftpd.py"),
               "--root", self.root_dir, "--port", str(self.port),
               "--lifetime", str(self.lifetime), "--events", self.events_path]
        if self.throttle:
            cmd += ["--throttle", str(self.throttle)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        return self

    def events(self):
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path) as f:
            return f.read().splitlines()

    def url(self, path="/"):
        return "ftp://user:secret@127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc is not None:
            self.proc.stdout.close()
        self.proc = None


class Watch:
    """velmarctl watch in the background; lines() gives what it printed so far."""

    def __init__(self, root, seconds):
        env = dict(os.environ)
        env["VELMAR_ROOT"] = root.path
        self.out_path = root.under("/watch.out")
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen([os.path.join(BUILD_DIR, "velmarctl"), "watch",
                                          "--seconds", str(seconds)], env=env, stdout=out)

    def lines(self):
        with open(self.out_path) as f:
            return f.read().splitlines()

    def task_status(self):
        return [l for l in self.lines() if l.startswith("task-status")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


def make_recording(root, seconds, start=1700000000, large=False):
    """A frame-store recording of ffmpeg's test source on the profile's partition; returns its
    virtual name. large adds noise at 12 Mbit/s, so that it is 1.5 MB a second."""
    es = root.under("/src.h264")
    source = "testsrc=size=640x480:rate=25"
    quality = []
    if large:
        source += ",noise=alls=60:allf=t"
        quality = ["-b:v", "12M", "-maxrate", "12M", "-bufsize", "12M"]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t",
                    str(seconds), "-c:v", "libx264"] + quality +
                   ["-g", "50", "-bsf:v", "h264_mp4toannexb", "-f", "h264", es], check=True)
    part = root.under("/mnt/sd1/record")
    os.makedirs(part, exist_ok=True)
    made = subprocess.run([os.path.join(BUILD_DIR, "velmar-mkrec"), "--fps", "25",
                           "--resolution", "3", "--start", str(start), es,
                           os.path.join(part, "0001_0000000a.vfs")],
                          check=True, capture_output=True, text=True).stdout
    info = dict(line.split("=", 1) for line in made.split())
    return "/0001_0000000a_1_%d_%d_1_%s.avi" % (start, start + seconds, info["record_size"])


def velmar_avi(root, name, out):
    env = dict(os.environ)
    env["VELMAR_ROOT"] = root.path
    subprocess.run([os.path.join(BUILD_DIR, "velmar-avi"), name, out], env=env, check=True,
                   capture_output=True)
