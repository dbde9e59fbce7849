"""TLS channel end to end: the Windows test program test_security.exe runs
its peer tests against openssl s_server and scripted TLS servers on
127.0.0.1 (certificate trust and names, close-notify, records split across
reads or packed into one, large messages, a seeded randomized record run),
and its tests without peers (states, broken handshakes against servers of
its own). This driver is the program's only runner."""

import os
import shutil
import tempfile
import unittest

import bedlib
import tlspeer


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


class TlsChannel(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(bedlib.BIN_DIR, "test_security.exe")):
            raise RuntimeError("test_security.exe is not built in %s" % bedlib.BIN_DIR)
        cls.tmp = tempfile.mkdtemp(prefix="nv-tls-")
        cls.peers = []
        try:
            certs = tlspeer.make_certificates(cls.tmp)
            with open(os.path.join(cls.tmp, "hello.txt"), "w") as f:
                f.write("hello over tls\n")
            cls.self_signed = cls._peer(tlspeer.SServer(certs["self_cert"], certs["self_key"], cls.tmp))
            cls.leaf_only = cls._peer(tlspeer.ScriptedServer(certs["leaf_cert"], certs["leaf_key"], "plain"))
            cls.with_chain = cls._peer(tlspeer.SServer(certs["leaf_cert"], certs["leaf_key"], cls.tmp,
                                                       chain=certs["ca_cert"]))
            cls.cycle = cls._peer(tlspeer.SServer(certs["cycle_cert"], certs["cycle_key"], cls.tmp,
                                                  chain=certs["cycle_chain"]))
            cls.reneg = cls._peer(tlspeer.RenegotiatingServer(certs["leaf_cert"], certs["leaf_key"], cls.tmp))
            cls.scripted = {mode: cls._peer(tlspeer.ScriptedServer(certs["leaf_cert"], certs["leaf_key"], mode))
                            for mode in ("plain", "trickle", "bundle")}
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _peer(cls, peer):
        cls.peers.append(peer)
        return peer

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tests(self, gtest_filter, count, seed=None):
        """Runs the tests of `gtest_filter`, exactly `count` of them, against
        the peers, which must have seen no errors."""
        env = {
            "NV_TLS_CERT_DIR": wine_path(self.tmp),
            "NV_TLS_SELF_PORT": self.self_signed.port,
            "NV_TLS_CA_PORT": self.leaf_only.port,
            "NV_TLS_CHAIN_PORT": self.with_chain.port,
            "NV_TLS_RENEG_PORT": self.reneg.port,
            "NV_TLS_CYCLE_PORT": self.cycle.port,
            "NV_TLS_PLAIN_PORT": self.scripted["plain"].port,
            "NV_TLS_TRICKLE_PORT": self.scripted["trickle"].port,
            "NV_TLS_BUNDLE_PORT": self.scripted["bundle"].port,
        }
        if seed is not None:
            env["NV_TLS_SEED"] = seed
        out = bedlib.run_gtest(self, "test_security.exe", gtest_filter, count, env)
        for server in self.peers:
            self.assertEqual([], getattr(server, "errors", []), "scripted %s server" % getattr(server, "mode", ""))
        return out

    def test_without_peers(self):
        self.run_tests("Security*.*", 5)

    def test_peer_sessions(self):
        self.run_tests("TlsPeer.*:-TlsPeer.ProviderLoadedOnce*", 10)

    def test_provider_loaded_once(self):
        # Alone in its process: its threads are the first to load the provider.
        self.run_tests("TlsPeer.ProviderLoadedOnce*", 1)

    def test_randomized_records(self):
        # A fixed seed per run keeps failures reproducible; NV_TLS_SEED overrides it.
        seed = os.environ.get("NV_TLS_SEED", "20240611")
        self.run_tests("TlsRecords.*", 1, seed=seed)


if __name__ == "__main__":
    bedlib.main()
