"""A 0x708 request from velmarctl switches the maintenance account of the running service."""
import unittest

from harness import SandboxRoot, Velmar, velmarctl


class MaintenanceAccountTest(unittest.TestCase):
    def setUp(self):
        self.root = SandboxRoot()
        self.velmar = Velmar(self.root)
        self.velmar.start()
        self.assertTrue(self.velmar.wait_log("Velmar Start", 15), self.velmar.log())

    def tearDown(self):
        self.velmar.stop()
        self.root.remove()

    def test_server_request_switches_the_account(self):
        r = velmarctl(self.root, "server", "--server", "ftp://maint2:s3cret@127.0.0.1:2100/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.velmar.wait_log("FTP Update [maint2 s3cret 127.0.0.1 2100]", 10),
                        self.velmar.log())
        self.assertTrue(self.velmar.alive())


if __name__ == "__main__":
    unittest.main()
