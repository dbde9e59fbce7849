"""Streaming to a callback and multipart upload against real and scripted
peers on loopback.

Starts PHP's CLI server and node's HTTP server with busboy (two real
multipart parsers that answer what they parsed; node also sends interim
replies before its answer), nginx (large files with and without a length over HTTP and HTTPS, an
upload URL behind Basic credentials passed on to PHP, one that answers 413
early and closes), Apache and lighttpd with a body limit (413 early, and
they read on) and a scripted server
(the raw upload echoed, late replies, an answer before the end of the body,
bodies in timed parts), runs the peer
tests of test_httpupload.exe under Wine against them, checks what the
scripted server received, and stops every peer.

Run by ctest inside the test bed's host namespace; by hand inside a network
namespace of your own with WINEPREFIX set and NV_BIN_DIR pointing at the
build's bin folder."""

import hashlib
import os
import random
import re
import tempfile
import unittest

import bedlib
import peers
import uploadpeers

USER, PASSWORD = "admin", "s3cret:x"
PROGRAM = "test_httpupload.exe"
# Beyond the 16 MiB limit of a collected body.
BIG = random.Random(15).randbytes(17 * 1024 * 1024 + 12345)
SMALL = BIG[:100000]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class HttpUpload(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("WINEPREFIX"):
            raise unittest.SkipTest("WINEPREFIX not set: run inside the test bed or a namespace of your own")
        if not os.path.exists(os.path.join(bedlib.BIN_DIR, PROGRAM)):
            raise RuntimeError("%s is not built in %s" % (PROGRAM, bedlib.BIN_DIR))
        assert b"@@never@@" not in BIG
        cls.tmp = tempfile.mkdtemp(prefix="nv-upload-")
        files = os.path.join(cls.tmp, "files")
        os.makedirs(files)
        cls.peers = peers.PeerSet()
        try:
            add = cls.peers.add
            certs = add(peers.Certs(cls.tmp))
            php = add(uploadpeers.PhpServer(cls.tmp))
            nginx = add(uploadpeers.UploadNginx(cls.tmp, certs, USER, PASSWORD, {"big.bin": BIG, "small.bin": SMALL},
                                                php.port))
            cls.script = add(uploadpeers.UploadScript())
            cls.script_tls = add(uploadpeers.UploadScript(tls=(certs.p("self.pem"), certs.p("self.key"))))
            node = add(peers.NodeHttp(cls.tmp))
            apache = add(uploadpeers.Apache(cls.tmp))
            lighttpd = add(uploadpeers.Lighttpd(cls.tmp))
        except Exception:
            cls.peers.stop()
            raise
        cls.env = {k: str(v) for k, v in {
            "NV_UPLOAD_SCRIPT_PORT": cls.script.port,
            "NV_UPLOAD_SCRIPT_TLS_PORT": cls.script_tls.port,
            "NV_UPLOAD_PHP_PORT": php.port,
            "NV_UPLOAD_NODE_PORT": node.port,
            "NV_UPLOAD_APACHE_PORT": apache.port,
            "NV_UPLOAD_LIGHTTPD_PORT": lighttpd.port,
            "NV_UPLOAD_NGINX_PORT": nginx.ports["plain"],
            "NV_UPLOAD_NGINX_TLS_PORT": nginx.ports["tls"],
            "NV_UPLOAD_DIR": windows_path(files),
            "NV_UPLOAD_BIG_SIZE": len(BIG),
            "NV_UPLOAD_BIG_SHA1": hashlib.sha1(BIG).hexdigest(),
            "NV_UPLOAD_SMALL_SHA1": hashlib.sha1(SMALL).hexdigest(),
        }.items()}

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        peers.cleanup_dir(cls.tmp)

    def run_peer_tests(self, pattern, count):
        bedlib.run_gtest(self, PROGRAM, pattern, count, self.env)

    def uploads(self, server, kind):
        """The records of the uploads to /echo/KIND/..."""
        return [r for r in server.wait_done() if r.get("path", "").startswith("/echo/%s/" % kind)]

    def test_items(self):
        self.run_peer_tests("UploadItems.*", 2)

    def test_upload_on_the_wire(self):
        self.run_peer_tests("UploadWire.*", 5)
        # Sent whole: the body has its Content-Length, and nothing follows it
        # on the connection, which stays open until the object closes it.
        for server in (self.script, self.script_tls):
            ok = self.uploads(server, "ok")
            self.assertTrue(ok)
            for r in ok:
                self.assertEqual(r["length"], len(r["body"]), r["path"])
                self.assertEqual(b"", r["extra"], r["path"])
                if r["head"].startswith(b"POST "):
                    self.assertNotIn(b"application/x-www-form-urlencoded", r["head"], r["path"])
        # Cut short: the device never gets a whole body.
        failed = self.uploads(self.script, "fail")
        self.assertEqual(7, len(failed), [r["path"] for r in failed])
        for r in failed:
            self.assertLess(len(r["body"]), r["length"], r["path"])
            self.assertNotIn("extra", r, r["path"])
        # Refused before a connection was made.
        self.assertEqual([], [r["path"] for r in self.uploads(self.script, "none")])

    def test_real_parsers(self):
        self.run_peer_tests("UploadPeers.*", 3)

    def test_time_outs_and_sizes(self):
        self.run_peer_tests("UploadTiming.*", 3)
        heads = [r["head"] for r in self.script.wait_done() if r.get("path") == "/head-close"]
        self.assertEqual(1, len(heads))
        boundary = re.search(rb"boundary=(\S+)\r\n", heads[0]).group(1)
        part = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"huge\"; filename=\"huge.bin\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n")
        length = len(part) + (5 << 30) + 2 + len(b"--" + boundary + b"--\r\n")
        self.assertIn(b"\r\nContent-Length: %d\r\n" % length, heads[0])

    def test_streaming_to_a_callback(self):
        self.run_peer_tests("Stream.*", 3)


if __name__ == "__main__":
    bedlib.main()
