#!/usr/bin/python3
"""Axis devices published by python3-zeroconf (Debian), the responder that
the multicast DNS tests ask: one Zeroconf object per responder address, each
publishing the "_axis-video._tcp" services of the devices given for it.

--devices FILE: JSON list, one object per device:
  {"ip": "10.77.1.10", "instance": "AXIS X1 - 00408C000001", "port": 80,
   "host": "cam0", "txt": [["path", "/axis-media"], ["macaddress", "00408C000001"]],
   "addresses": ["10.77.1.10"]}
"ip" is the responder's address: devices with the same "ip" share one
responder (as a recorder or gateway publishes its cameras), each service with
its own host name and its A records from "addresses" (default [ip]). TXT
strings are published in the given order.

--record FILE: every datagram seen on 224.0.0.251:5353 in this namespace, the
responders' own included (kind "query" for the 40-byte "_axis-video._tcp.local"
PTR query, else "other"), and {"event":"goodbye","t":..} when the services
leave. --goodbye: two seconds after the first such query (time enough to
answer it), every service is unregistered: its goodbyes go out (records with
TTL 0) and later queries get no answer.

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
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

SERVICE = "_axis-video._tcp.local."
GROUP = "224.0.0.251"
PORT = 5353
GOODBYE_AFTER_S = 2.0
QUERY = bytes.fromhex("000000000001000000000000" "0b5f617869732d766964656f045f746370056c6f63616c00" "000c0001")


def service_info(dev):
    return ServiceInfo(SERVICE, dev["instance"] + "." + SERVICE,
                       addresses=[socket.inet_aton(x) for x in dev.get("addresses", [dev["ip"]])],
                       port=dev.get("port", 80), properties={k: v for k, v in dev.get("txt", [])},
                       server=dev["host"] + ".local.")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--devices", required=True)
    p.add_argument("--ready")
    p.add_argument("--record")
    p.add_argument("--goodbye", action="store_true", help="unregister every service after the first query")
    a = p.parse_args()
    with open(a.devices) as f:
        devices = json.load(f)
    responders = {}
    for dev in devices:
        responders.setdefault(dev["ip"], []).append(dev)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    rec = simlib.Recorder(a.record)
    # The responders' addresses lie on one adapter: one membership.
    listener = simlib.open_multicast_receiver(GROUP, PORT, list(responders)[:1])
    first_query = threading.Event()

    def listen():
        while not stop.is_set():
            try:
                data, src, dst = simlib.recv_with_dst(listener)
            except OSError:
                return
            kind = "query" if data == QUERY else "other"
            rec.datagram(data, src, dst=dst, kind=kind)
            if kind == "query":
                first_query.set()

    threading.Thread(target=listen, daemon=True).start()

    published = {}
    errors = []

    def publish(zc, dev):
        try:
            zc.register_service(service_info(dev))
        except Exception as e:  # reported below
            errors.append("%s: %r" % (dev["instance"], e))

    try:
        for ip in responders:
            published[ip] = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
    except Exception as e:
        errors.append("%s: %r" % (ip, e))
    threads = [threading.Thread(target=publish, args=(published[dev["ip"]], dev))
               for dev in devices if not errors]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print("zeroconf_devices: " + "; ".join(errors), file=sys.stderr, flush=True)
        for zc in published.values():
            zc.close()
        return 1
    simlib.touch_ready(a.ready)

    if a.goodbye:
        while not stop.is_set() and not first_query.wait(0.1):
            pass
        # A responder may hold its answer back for up to a second (RFC 6762
        # section 6) and sends it even when the service leaves meanwhile.
        if not stop.wait(GOODBYE_AFTER_S):
            rec.write(event="goodbye", t=time.time())
            for zc in published.values():
                zc.unregister_all_services()
    stop.wait()
    for zc in published.values():
        try:
            zc.close()
        except Exception:
            pass
    listener.close()
    rec.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
