#!/usr/bin/python3
"""Axis devices published by python3-zeroconf (Debian), the responder that
the multicast DNS tests ask: one Zeroconf object per device, each on its own
address with its own host name, publishing one "_axis-video._tcp" service.

--devices FILE: JSON list, one object per device:
  {"ip": "10.77.1.10", "instance": "AXIS X1 - 00408C000001", "port": 80,
   "host": "cam0", "txt": [["path", "/axis-media"], ["macaddress", "00408C000001"]],
   "addresses": ["10.77.1.10"]}
TXT strings are published in the given order; "addresses" defaults to [ip].
The ready file is written once every service is registered (probed and
announced). Runs inside a LAN namespace with /usr/bin/python3.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE = "_axis-video._tcp.local."


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--devices", required=True)
    p.add_argument("--ready")
    p.add_argument("--record", help="accepted for the simulators' common options; unused")
    a = p.parse_args()
    with open(a.devices) as f:
        devices = json.load(f)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    published = []
    errors = []

    def publish(dev):
        try:
            zc = Zeroconf(interfaces=[dev["ip"]], ip_version=IPVersion.V4Only)
            props = {k: v for k, v in dev.get("txt", [])}
            info = ServiceInfo(SERVICE, dev["instance"] + "." + SERVICE,
                               addresses=[socket.inet_aton(x) for x in dev.get("addresses", [dev["ip"]])],
                               port=dev.get("port", 80), properties=props, server=dev["host"] + ".local.")
            zc.register_service(info)
            published.append((zc, info))
        except Exception as e:  # reported below
            errors.append("%s: %r" % (dev.get("ip"), e))

    threads = [threading.Thread(target=publish, args=(d,)) for d in devices]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print("zeroconf_devices: " + "; ".join(errors), file=sys.stderr, flush=True)
        return 1
    if a.ready:
        with open(a.ready + ".tmp", "w") as f:
            f.write("ok\n")
        os.replace(a.ready + ".tmp", a.ready)
    stop.wait()
    for zc, info in published:
        try:
            zc.close()
        except Exception:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
