"""Helpers for the end-to-end tests: the test bed's environment, simulators in
its LAN namespaces and Windows programs under Wine in its host namespace.

ctest runs these tests inside the bed's host namespace (scripts/test.sh), with
WINEPREFIX pointing at a prefix whose wineserver was started there.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("NV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "sim"))
import simlib  # noqa: E402

BIN_DIR = os.environ.get("NV_BIN_DIR", os.path.join(SOURCE_DIR, "build", "x64", "bin"))
# The Wine loader of the build's width (the "wine" launcher prefers the 32-bit
# one whenever it is installed).
WINE = os.environ.get("NV_WINE", "/usr/lib/wine/wine64")
PYTHON = "/usr/bin/python3"


def bed():
    path = os.environ.get("NV_TESTBED_ENV")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("no test bed (run through scripts/test.sh)")
    return simlib.read_envfile(path)


def require_wine(*programs, unset=RuntimeError):
    """For tests that run built Windows programs: a Wine prefix, and the
    programs built."""
    if not os.environ.get("WINEPREFIX"):
        raise unset("WINEPREFIX not set: run inside the test bed")
    for name in programs:
        if not os.path.exists(os.path.join(BIN_DIR, name)):
            raise RuntimeError("%s is not built in %s" % (name, BIN_DIR))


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

    def check_stop_during_wait_and_restart(self, mask, second_note=None):
        """A stop while the thread waits between probes, then a second start
        on a started driver (e2e_host.exe stopwait, restart)."""
        rc, out, err = wine("e2e_host.exe", "stopwait", mask)
        self.assertEqual(0, rc, err)
        kv = key_values(out)
        self.assertEqual("1", kv["got_reply"], out)
        self.assertEqual("0", kv["stop_result"])
        self.assertLess(int(kv["stop_ms"]), 1000, "a stop during the wait returns at once")
        self.assertEqual("0", kv["calls_after_stop"])
        self.assertEqual("0", kv["late"])

        rc, out, err = wine("e2e_host.exe", "restart", mask)
        self.assertEqual(0, rc, err)
        kv = key_values(out)
        self.assertEqual("0", kv["first_result"])
        self.assertEqual("0", kv["second_result"], second_note)
        self.assertEqual(kv["threads_before"], kv["threads_after"], "no second discovery thread")

    def check_start_stop_cycles(self, mask, cycles):
        """e2e_host.exe stress: no late callback, no thread or handle left."""
        rc, out, err = wine("e2e_host.exe", "stress", mask, cycles, timeout=400)
        self.assertEqual(0, rc, err + out)
        kv = key_values(out)
        self.assertEqual(str(cycles), kv["cycles"])
        self.assertGreater(int(kv["calls"]), 0, "devices answered during the cycles")
        self.assertEqual("0", kv["late"], "no callback after Nivora_Stop returned")
        self.assertEqual(kv["threads_before"], kv["threads_after"])
        self.assertEqual(kv["handles_before"], kv["handles_after"])


def wine(program, *args, timeout=120, env=None):
    """Runs a Windows program of the build under Wine, with env's variables
    added to the environment; answers (rc, stdout, stderr)."""
    return run_windows([WINE, os.path.join(BIN_DIR, program)] + [str(a) for a in args], BIN_DIR, timeout, env=env)


def run_gtest(case, program, gtest_filter, count, env, timeout=300):
    """Runs the tests of gtest_filter in a test program of the build, with
    env's variables added to the environment -> its stdout. They must pass,
    none skipped, and be exactly `count`: a renamed suite or a mistyped filter
    fails."""
    rc, out, err = wine(program, "--gtest_filter=" + gtest_filter, timeout=timeout,
                        env={k: str(v) for k, v in env.items()})
    case.assertEqual(0, rc, "%s failed:\n%s\n%s" % (gtest_filter, out, err))
    case.assertNotIn("[  SKIPPED ]", out, out)
    case.assertRegex(out, r"\[  PASSED  \] %d tests?\." % count)
    return out


# Wine's err channel alone: what a failed run's second run adds to its stderr.
FAILURE_WINEDEBUG = "-all,err+all"


def run_windows(cmd, cwd, timeout, winedebug=None, env=None):
    """Runs the command of a Windows program, with env's variables added to the
    environment -> (exit code, stdout, stderr) as text. When the program fails,
    stderr goes on with its exit code and with Wine's err channel from a second
    run of the same command, which leaves the exit code of the first."""
    run_env = dict(os.environ, **(env or {}))
    if winedebug:
        run_env["WINEDEBUG"] = winedebug
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout, cwd=cwd,
                              env=run_env)
        out.seek(0)
        err.seek(0)
        rc, text, errors = proc.returncode, out.read().decode("latin-1"), err.read().decode("latin-1")
    if rc != 0 and not winedebug:
        errors += "\n[exit code %d; %s] " % (rc, wineservers())
        try:
            rc2, _text, errors2 = run_windows(cmd, cwd, min(timeout, 120), FAILURE_WINEDEBUG, env)
            errors += "[run again with WINEDEBUG=%s: exit code %d, stderr:]\n%s" % (
                FAILURE_WINEDEBUG, rc2, errors2[-6000:])
        except subprocess.TimeoutExpired:
            errors += "[run again with WINEDEBUG=%s: no end within %d s]" % (FAILURE_WINEDEBUG, min(timeout, 120))
    return rc, text, errors


def wineservers():
    """The wineservers of this network namespace and their server folders (a
    program that finds no server starts one of its own)."""
    here = os.stat("/proc/self/ns/net").st_ino
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
            if os.stat("/proc/%s/ns/net" % pid).st_ino == here:
                found.append("%s in %s" % (pid, os.readlink("/proc/%s/cwd" % pid)))
        except OSError:
            continue
    return "wineservers here: " + (", ".join(found) or "none")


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


ATTR_RE = re.compile(r' (\w+)="([^"]*)"')


def xml_escape(text):
    """A text as an XML attribute value."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def attributes(text):
    """The attributes of a search result record -> dict."""
    return dict(ATTR_RE.findall(text))


def attributes_by_mac(texts):
    """The attributes of each record, grouped by their MAC, in order."""
    out = {}
    for text in texts:
        attrs = attributes(text)
        out.setdefault(attrs["mac"], []).append(attrs)
    return out


class FamilySearch(BedTest):
    """Search tests of one broadcast family: its simulator (recording what it
    sends), `nivora-cli search` and the records the host must have been told.

    Subclasses set FAMILY (the CLI's word), VENDOR (its bit), SIM (the
    simulator script), PROBE_HEX, PROBE_NOTE (its bytes, for a reader) and
    SOURCE_PORT (the host's), reported (datagram -> fields or None) and
    result_text (fields -> record)."""

    FAMILY = VENDOR = SIM = PROBE_HEX = PROBE_NOTE = SOURCE_PORT = None

    def family_sim(self, lan, *args):
        return self.sim(lan, self.SIM, "--record-tx", *args)

    def search(self, seconds):
        rc, out, err = wine("nivora-cli.exe", "search", self.FAMILY, "--seconds", seconds)
        self.assertEqual(0, rc, err)
        lines = cli_lines(out)
        for vendor, _text in lines:
            self.assertEqual(self.VENDOR, vendor)
        return [text for _vendor, text in lines]

    def sent(self, sim):
        """The datagrams the simulator sent, as (device label, bytes)."""
        return [(r["device"], bytes.fromhex(r["hex"]))
                for r in simlib.read_records(sim.record) if r.get("event") == "tx"]

    def check_probes(self, recs, src, what="a probe", length=None, src_note=None):
        """Three probes and nothing else: PROBE_HEX from src, port
        SOURCE_PORT, to 255.255.255.255, 2.8 to 3.6 s apart."""
        self.assertEqual(3, len(recs), "%s at once and every 3 s, nothing else: %s" % (what, recs))
        for r in recs:
            self.assertEqual("probe", r["kind"])
            if length is not None:
                self.assertEqual(length, r["len"])
            self.assertEqual(self.PROBE_HEX, r["hex"], self.PROBE_NOTE)
            self.assertEqual(src, r["src"], src_note)
            self.assertEqual(self.SOURCE_PORT, r["sport"])
            self.assertEqual("255.255.255.255", r["dst"])
        for a, b in zip(recs, recs[1:]):
            gap = b["t"] - a["t"]
            self.assertTrue(2.8 <= gap <= 3.6, "probe interval %.2f s" % gap)

    def expected_texts(self, *sims):
        out = []
        for sim in sims:
            for _label, data in self.sent(sim):
                fields = self.reported(data)
                if fields is not None:
                    out.append(self.result_text(fields))
        return sorted(out)

    def search_with_changes(self, sim, control, changes, seconds=7, devices=2):
        """Searches for `seconds` while writing changes[n - 1] to the control
        file once the `devices` have answered probe n, before probe n + 1;
        answers the search's texts."""
        result = {}

        def run():
            try:
                result["texts"] = self.search(seconds)
            except BaseException as e:  # reported below
                result["error"] = e

        search = threading.Thread(target=run)
        search.start()
        try:
            for n, change in enumerate(changes, 1):
                deadline = time.time() + 15
                while len(self.sent(sim)) < devices * n and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(n, len(sim.records("probe")), "change %d goes in before probe %d" % (n, n + 1))
                tmp = control + ".tmp"
                with open(tmp, "w") as f:
                    json.dump(change, f)
                os.replace(tmp, control)
        finally:
            search.join(60)
        if "error" in result:
            raise result["error"]
        return result["texts"]


# The exit code of a driver whose tests skipped outside the test bed; ctest
# reports the driver as skipped (SKIP_RETURN_CODE in tests/CMakeLists.txt).
SKIP_EXIT_CODE = 77


def main():
    """Runs the module's tests. A run with skipped tests exits with
    SKIP_EXIT_CODE outside the test bed and fails inside it (NV_TESTBED_ENV
    set), where nothing may be missing; the skips' reasons go to stderr."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        reasons = "; ".join(sorted({reason for _test, reason in result.skipped}))
        if os.environ.get("NV_TESTBED_ENV"):
            print("FAILED: %d skipped inside the test bed: %s" % (len(result.skipped), reasons), file=sys.stderr)
            sys.exit(1)
        print("SKIPPED: %d skipped: %s" % (len(result.skipped), reasons), file=sys.stderr)
        sys.exit(SKIP_EXIT_CODE)
    sys.exit(0)
