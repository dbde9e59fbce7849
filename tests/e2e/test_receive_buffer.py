"""The receive buffers of the discovery sockets as the kernel sees them: every
UDP socket of a search of all families, and every socket of the multicast
set, holds the size asked for (8 MiB) as far as net.core.rmem_max lets Linux
grant it (twice the smaller of the two)."""

import re
import subprocess
import threading
import time

import bedlib
from test_multicast_socket import GROUP, PORT, MulticastHost

ALL_FAMILIES = 0x1 | 0x4 | 0x8 | 0x10 | 0x10000000
ASKED = 8 << 20


def granted():
    with open("/proc/sys/net/core/rmem_max") as f:
        return 2 * min(ASKED, int(f.read()))


def udp_buffers(process):
    """(local address, receive buffer) of each UDP socket of `process` here
    (ss shows the first 15 characters of a process name)."""
    out = subprocess.run(["ss", "-uampnH"], capture_output=True, text=True, check=True).stdout
    found = []
    for block in re.split(r"\n(?=UNCONN|ESTAB)", out):
        if '(("%s' % process[:15] not in block and ',("%s' % process[:15] not in block:
            continue
        m = re.search(r"skmem:\(r\d+,rb(\d+),", block)
        if m:
            found.append((block.split()[3], int(m.group(1))))
    return found


class ReceiveBuffer(bedlib.BedTest):

    def test_search_sockets_of_every_family(self):
        seen = {}
        done = threading.Event()

        def sample():
            while not done.is_set():
                for addr, rb in udp_buffers("e2e_host.exe"):
                    seen[addr] = rb
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            rc, out, err = bedlib.wine("e2e_host.exe", "bench", ALL_FAMILIES, 2500, 1)
        finally:
            done.set()
            sampler.join()
        self.assertEqual(0, rc, err)
        # Velmar's and ONVIF's per-adapter sets (two up adapters), the ACTi
        # and Sony broadcast sockets and the Axis multicast set.
        self.assertGreaterEqual(len(seen), 6, seen)
        self.assertEqual({granted()}, set(seen.values()), seen)

    def test_multicast_set_sockets(self):
        host = MulticastHost(self.tmp)
        try:
            self.assertEqual("1", host.value("open", GROUP, PORT)["result"])
            found = udp_buffers("multicast_host.exe")
            self.assertEqual("1", host.value("close").get("result", "1"))
        finally:
            host.stop()
        # One socket per address of every Ethernet adapter, the down one too.
        self.assertEqual(3, len(found), found)
        self.assertEqual({granted()}, {rb for _, rb in found}, found)


if __name__ == "__main__":
    bedlib.main()
