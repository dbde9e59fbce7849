"""Helpers for the end-to-end tests: the test bed's environment, simulators in
its LAN namespaces and Windows programs under Wine in its host namespace.

ctest runs these tests inside the bed's host namespace (scripts/test.sh), with
WINEPREFIX pointing at a prefix whose wineserver was started there.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("NV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "sim"))
import simlib  # noqa: E402

BIN_DIR = os.environ.get("NV_BIN_DIR", os.path.join(SOURCE_DIR, "build", "x64", "bin"))
PYTHON = "/usr/bin/python3"


def bed():
    path = os.environ.get("NV_TESTBED_ENV")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("no test bed (run through scripts/test.sh)")
    return simlib.read_envfile(path)


class Sim:
    """One simulator process in a LAN namespace, recording what it receives."""

    def __init__(self, ns, script, args, workdir):
        self.record = os.path.join(workdir, "%s-%s-%d.jsonl" % (script, ns[-4:], id(self)))
        ready = self.record + ".ready"
        cmd = ["ip", "netns", "exec", ns, PYTHON, os.path.join(SOURCE_DIR, "tests", "sim", script),
               "--record", self.record, "--ready", ready] + list(args)
        self.log = open(self.record + ".log", "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("simulator %s did not start: %s" % (script, open(self.record + ".log").read()))
            time.sleep(0.02)

    def records(self, kind=None):
        recs = [r for r in simlib.read_records(self.record) if r.get("event") == "rx"]
        if kind:
            recs = [r for r in recs if r.get("kind") == kind]
        return recs

    def stop(self):
        simlib.stop_process(self.proc)
        self.log.close()


class BedTest(unittest.TestCase):
    """Base class: a temporary folder and simulators stopped after each test."""

    def setUp(self):
        self.env = bed()
        self.tmp = tempfile.mkdtemp(prefix="nv-e2e-")
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()

    def sim(self, lan, script, *args):
        ns = self.env["NV_NS_LAN%d" % lan]
        s = Sim(ns, script, args, self.tmp)
        self.sims.append(s)
        return s


def wine(program, *args, timeout=120):
    """Runs a Windows program of the build under Wine; answers (rc, stdout, stderr)."""
    cmd = ["wine", os.path.join(BIN_DIR, program)] + [str(a) for a in args]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout,
                              cwd=BIN_DIR)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read().decode("latin-1"), err.read().decode("latin-1")


def key_values(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def cli_lines(stdout):
    """nivora-cli search output -> list of (vendor bit, text)."""
    out = []
    for line in stdout.splitlines():
        if not line.startswith("0x"):
            continue
        vendor, _, text = line.partition(" ")
        text = re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), text)
        out.append((int(vendor, 16), text))
    return out


def main():
    unittest.main(verbosity=2)
