"""velmarctl talks to the real service: tasks land in the current disk's database, transfer
control rewrites them, a command file runs its user commands, and watch sees heartbeats. (The
server switch is shown by the maintenance cycle test.) Both are one program, chosen by name."""
import json
import os
import subprocess
import tempfile
import unittest

from harness import (BUILD_DIR, EXEC_PREFIX, FtpServer, ServiceTest, Watch, db_rows, read,
                     velmarctl, wait_until, write)


class ProgramNameTest(unittest.TestCase):
    def test_a_name_ending_in_velmarctl_is_the_control_tool(self):
        # A link's name, its arguments, the exit code and the usage it prints (tool or service).
        with tempfile.TemporaryDirectory(prefix="velmar-names-") as links:
            for name, args, code, usage in [("armhf-velmarctl", ["bogus"], 2, "usage: velmarctl"),
                                            ("velmar", ["-h"], 0, "usage: velmar\n"),
                                            ("velmarctl-old", ["status"], 2, "usage: velmar\n")]:
                os.symlink(os.path.join(BUILD_DIR, "velmar"), os.path.join(links, name))
                r = subprocess.run(EXEC_PREFIX + [os.path.join(links, name)] + args,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, usage in r.stdout + r.stderr), (code, True), name)


class RequestTest(ServiceTest):
    def setUp(self):
        super().setUp()
        self.start()
        self.sd1 = self.root.under("/mnt/sd1")

    def test_upload_trans_and_watch(self):
        # A real local file and a server nobody listens on: the task stays queued (its
        # connections fail for about 40 s) while the test looks at the database.
        local = self.root.under("/data/clip one.bin")
        write(local, b"x" * 100)
        self.ctl("upload", "--file", local, "--seq", "41", "--dir", "cam1", "--net", "1,4",
                 "--server", "ftp://bob:p%40ss@127.0.0.1:2121/incoming", "--delete")
        self.ctl("upload", "--recording", "/0001_0000002a_1_1700000000_1700000060_0_30000000.avi",
                 "--seq", "7", "--name", "front.avi", "--server", "ftp://[::1]/rec")
        self.assertTrue(wait_until(lambda: len(db_rows(self.sd1)) == 2, 10))
        plain, rec = db_rows(self.sd1)
        self.assertEqual((plain["seq"], plain["type"], plain["fullpath"], plain["dir"],
                          plain["filename"], plain["valid"], plain["net"], plain["trans"]),
                         (41, 0, local, "cam1", "clip one.bin", 1, 5, 1))
        self.assertEqual((plain["host"], plain["port"], plain["user"], plain["password"],
                          plain["path"]), ("127.0.0.1", 2121, "bob", "p@ss", "/incoming"))
        self.assertEqual((rec["seq"], rec["type"], rec["filename"], rec["host"], rec["port"]),
                         (7, 1, "front.avi", "::1", 21))

        self.ctl("trans", "off", "--seq", "7")
        self.assertTrue(wait_until(
            lambda: [row["trans"] for row in db_rows(self.sd1)] == [1, 0], 10),
            db_rows(self.sd1))

        r = self.ctl("watch", "--count", "1", "--seconds", "12", timeout=20)
        self.assertIn("heartbeat value=2 service=velmar", r.stdout)

    def test_command_files_never_hold_up_intake(self):
        # A FIFO (no writer ever comes) and a slow command go first; a task sent after them is
        # still taken at once, and the next command file runs its user commands.
        fifo, slow, cmd = (self.root.under(p) for p in ("/fifo.xml", "/slow.xml", "/cmd.xml"))
        marker = self.root.under("/from-event-16")
        os.mkfifo(fifo)
        write(slow, "<UsrDefineCmd><CMDITEM>sleep 20</CMDITEM></UsrDefineCmd>")
        write(cmd, "<UsrDefineCmd><CMDITEM>echo ran &gt; %s</CMDITEM></UsrDefineCmd>" % marker)
        for path in (fifo, slow):
            self.ctl("command", "--file", path)
        self.ctl("upload", "--file", cmd, "--seq", "3", "--server", "ftp://127.0.0.1:2121/x")
        self.assertTrue(wait_until(lambda: [row["seq"] for row in db_rows(self.sd1)] == [3], 10),
                        self.velmar.log()[-3000:])
        self.assertIn("fifo.xml refused: not a regular file", self.velmar.log())
        self.ctl("command", "--file", cmd)
        # The shell makes the file before it writes into it: wait for what it writes.
        self.assertTrue(wait_until(lambda: os.path.exists(marker) and read(marker) == "ran\n", 40),
                        self.velmar.log())

    def test_queue_and_status_follow_the_sends(self):
        # Five files to a server that reads 1 MiB/s (the first of 24 MiB, so that its send is
        # still under way when the test looks): queue lists them in order, status shows the
        # first one's bytes growing, and the queue is empty at the end.
        server = FtpServer(self.root.under("/served"), throttle=1 << 20).start()
        self.addCleanup(server.stop)
        watch = Watch(self.root, 180)
        self.addCleanup(watch.stop)
        for seq in range(1, 6):
            local = self.root.under("/data/f%d.bin" % seq)
            write(local, bytes([seq]) * ((24 if seq == 1 else 1) << 20))
            # "localhost" may name ::1 first, where nothing listens: the next address is tried.
            self.ctl("upload", "--file", local, "--seq", str(seq),
                     "--server", server.url("/up", host="localhost"))
        queue = self.ctl("queue")
        listed = [line.split()[0] for line in queue.stdout.splitlines()[1:]]
        self.assertEqual(listed, ["1", "2", "3", "4", "5"], queue.stdout)

        def task():  # the task being sent; {} while there is none (the exit code is not
            # looked at: on a busy machine the service may publish late)
            r = velmarctl(self.root, "status", "--json")
            return (json.loads(r.stdout)["task"] if r.stdout.startswith("{") else None) or {}
        self.assertTrue(wait_until(lambda: task().get("onServer", 0) > 0, 60))
        first = task()
        self.assertTrue(wait_until(lambda: task().get("onServer", 0) > first["onServer"], 60))
        self.assertEqual((first["seq"], first["total"]), (1, 24 << 20))
        queue = self.ctl("queue")  # sends ended/failed connections: the held task's
        attempts = [line.split()[4] for line in queue.stdout.splitlines()[1:]]
        self.assertEqual(attempts, ["0/0", "-", "-", "-", "-"], queue.stdout)
        self.assertTrue(wait_until(lambda: len(watch.task_status()) == 5, 150, step=0.5),
                        self.velmar.log()[-3000:])
        self.assertEqual(self.ctl("queue").stdout.splitlines()[1:], [])


if __name__ == "__main__":
    unittest.main()
