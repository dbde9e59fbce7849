"""The HTTP client against real and scripted peers on loopback.

Starts nginx (Basic credentials over HTTP and HTTPS with a self-signed
certificate, one for another name and one from a test CA), tinyproxy and squid
as CONNECT proxies with and without proxy credentials, and scripted servers
(request echo over HTTP and TLS, odd, cut, trickling and endless replies,
every charset, a CONNECT proxy that echoes the tunnel), node's own HTTP
server (interim replies, 204 and 304, a 20 MiB chunk) and Python's CGI
server (an HTTP/1.0 page without a length, written line by line), then runs the peer
tests of test_httppeers.exe under Wine against them and stops every peer.

Run by ctest inside the test bed's host namespace; by hand inside a network
namespace of your own with WINEPREFIX set and NV_BIN_DIR pointing at the
build's bin folder."""

import os
import tempfile
import unittest

import bedlib
import peers

USER, PASSWORD = "admin", "s3cret:x"
PROXY_USER, PROXY_PASSWORD = "puser", "pp4ss"
PAGES = {
    "config.txt": b"model=NV-1000\nmac=00:11:22:33:44:55\n",
    "chunked.txt": b"".join(b"line @@ %d\n" % i for i in range(2000)),
    "open/page.txt": bytes((i * 7 + 13) % 95 + 32 for i in range(4096)),
}
PROGRAM = "test_httppeers.exe"


def bed_ipv6_address():
    path = os.environ.get("NV_TESTBED_ENV")
    if not path or not os.path.exists(path):
        return None
    return bedlib.simlib.read_envfile(path).get("NV_HOST_IP6_LOOPBACK")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class HttpClient(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("WINEPREFIX"):
            raise unittest.SkipTest("WINEPREFIX not set: run inside the test bed or a namespace of your own")
        if not os.path.exists(os.path.join(bedlib.BIN_DIR, PROGRAM)):
            raise RuntimeError("%s is not built in %s" % (PROGRAM, bedlib.BIN_DIR))
        cls.tmp = tempfile.mkdtemp(prefix="nv-http-")
        cls.peers = peers.PeerSet()
        try:
            cls.start_peers()
        except Exception:
            cls.peers.stop()
            raise

    @classmethod
    def start_peers(cls):
        add = cls.peers.add
        certs = add(peers.Certs(cls.tmp))
        nginx = add(peers.Nginx(cls.tmp, certs, USER, PASSWORD, PAGES))
        cls.script = script = add(peers.ScriptedHttp())
        script_tls = add(peers.ScriptedHttp(tls=(certs.p("self.pem"), certs.p("self.key"))))
        cls.refusing_proxy = add(peers.ScriptedProxy(refuse=True))
        env = {
            "NV_HTTP_SCRIPT_PORT": script.port,
            "NV_HTTP_SCRIPT_TLS_PORT": script_tls.port,
            "NV_HTTP_SPROXY_PORT": add(peers.ScriptedProxy()).port,
            "NV_HTTP_SPROXY_REFUSE_PORT": cls.refusing_proxy.port,
            "NV_HTTP_TLS_TRICKLE_PORT": add(peers.TlsTrickle()).port,
            "NV_HTTP_CLOSED_PORT": add(peers.ClosedPort()).port,
            "NV_HTTP_NGINX_PORT": nginx.ports["plain"],
            "NV_HTTP_NGINX_TLS_SELF_PORT": nginx.ports["tls_self"],
            "NV_HTTP_NGINX_TLS_CA_PORT": nginx.ports["tls_ca"],
            "NV_HTTP_NGINX_TLS_OTHER_PORT": nginx.ports["tls_other"],
            "NV_HTTP_TEST_CA": windows_path(certs.p("ca.der")),
            "NV_HTTP_TINYPROXY_PORT": add(peers.Tinyproxy(cls.tmp, "tinyproxy")).port,
            "NV_HTTP_TINYPROXY_AUTH_PORT": add(peers.Tinyproxy(cls.tmp, "tinyproxy-auth",
                                                               (PROXY_USER, PROXY_PASSWORD))).port,
            "NV_HTTP_SQUID_PORT": add(peers.Squid(cls.tmp, "squid")).port,
            "NV_HTTP_SQUID_AUTH_PORT": add(peers.Squid(cls.tmp, "squid-auth", (PROXY_USER, PROXY_PASSWORD))).port,
            "NV_HTTP_NODE_PORT": add(peers.NodeHttp(cls.tmp)).port,
            "NV_HTTP_CGI_PORT": add(peers.CgiHttp(cls.tmp)).port,
        }
        # The bed's host namespace has one IPv6 address on its loopback;
        # elsewhere ::1 is used.
        ipv6 = bed_ipv6_address() or "::1"
        env["NV_HTTP_SCRIPT6_HOST"] = ipv6
        env["NV_HTTP_SCRIPT6_PORT"] = add(peers.ScriptedHttp(host=ipv6)).port
        cls.env = {k: str(v) for k, v in env.items()}

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        peers.cleanup_dir(cls.tmp)

    def run_peer_tests(self, pattern, count):
        bedlib.run_gtest(self, PROGRAM, pattern, count, self.env)

    def check_reply_requests(self):
        """Every request for a scripted reply, as the server received it."""
        recs = [r["rx"] for r in self.script.records if r["rx"].startswith(b"GET /reply/")]
        self.assertTrue(recs)
        for raw in recs:
            path = raw.split(b" ")[1]
            self.assertEqual(b"GET " + path + b" HTTP/1.1\r\nAccept: */*\r\nUser-Agent: YOX-HTTP Client\r\n"
                             b"Host: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n\r\n", raw)

    # The echo tests compare the bytes on the wire inside the Windows program.
    def test_request_bytes(self):
        self.run_peer_tests("ScriptedWire.*", 4)

    def test_scripted_proxy(self):
        self.run_peer_tests("ScriptedProxy.*", 2)
        heads = [r["rx"] for r in self.refusing_proxy.records]
        self.assertEqual(1, len(heads))
        self.assertEqual(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\nUser-Agent: YOX-HTTP Client\r\n"
                         b"Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: 127.0.0.1\r\n"
                         b"Pragma: no-cache\r\n\r\n" % self.script.port, heads[0])

    def test_odd_replies_and_charsets(self):
        self.run_peer_tests("ScriptedReplies.*", 2)
        self.check_reply_requests()

    def test_time_and_size_limits(self):
        self.run_peer_tests("ScriptedLimits.*", 1)
        self.check_reply_requests()

    def test_nginx(self):
        self.run_peer_tests("Nginx.*", 2)

    def test_real_proxies(self):
        self.run_peer_tests("Proxies.*", 1)

    def test_real_servers_on_both_roads(self):
        self.run_peer_tests("RealServers.*", 1)


if __name__ == "__main__":
    bedlib.main()
