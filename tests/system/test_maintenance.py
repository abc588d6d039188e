"""Maintenance requests from velmarctl reach the running service: a 0x708 request switches
the maintenance account, an event 16 runs a local command file."""
import os
import unittest

from harness import SandboxRoot, Velmar, velmarctl, wait_until


class MaintenanceAccountTest(unittest.TestCase):
    def setUp(self):
        self.root = SandboxRoot()
        self.velmar = Velmar(self.root)
        self.velmar.start()
        self.assertTrue(self.velmar.wait_log("Velmar Start", 15), self.velmar.log())

    def tearDown(self):
        try:
            self.velmar.stop()
        finally:
            self.root.remove()

    def test_server_request_switches_the_account(self):
        r = velmarctl(self.root, "server", "--server", "ftp://maint2:s3cret@127.0.0.1:2100/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.velmar.wait_log("FTP Update [maint2 s3cret 127.0.0.1 2100]", 10),
                        self.velmar.log())
        self.assertTrue(self.velmar.alive())

    def test_remote_command_file_runs_its_user_commands(self):
        marker = self.root.under("/from-event-16")
        cmd = self.root.under("/cmd.xml")
        with open(cmd, "w") as f:
            f.write("<UsrDefineCmd><CMDITEM>echo ran &gt; %s</CMDITEM></UsrDefineCmd>" % marker)
        r = velmarctl(self.root, "command", "--file", cmd)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 10), self.velmar.log())
        with open(marker) as f:
            self.assertEqual(f.read(), "ran\n")
        self.assertIn("Cmd: echo ran > %s, (null)" % marker, self.velmar.log())


if __name__ == "__main__":
    unittest.main()
