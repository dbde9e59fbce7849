#!/usr/bin/python3
"""WS-Discovery (2005/04, SOAP 1.2 over UDP) responder playing many devices.

Listens on 0.0.0.0:3702 joined to 239.255.255.250 on each --bind-ip. For each
Probe it receives, every simulated device answers by unicast to the probe's
source with a ProbeMatches message. Device i has its own address (from
--device-ips, cycled), endpoint uuid, name and MAC; its reply leaves from a
socket bound to its address when that address exists in this namespace.

Example (inside a LAN namespace of the test bed):
  /usr/bin/python3 tests/sim/wsd_sim.py --bind-ip 10.77.1.254 \\
      --device-ips 10.77.1.10-10.77.1.29 --count 40 \\
      --record /tmp/rec.jsonl --ready /tmp/ready
"""

import os
import sys
import re
import time
import uuid
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

WSD_GROUP = "239.255.255.250"
WSD_PORT = 3702
NS_WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
NS_WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
PROBE_MARK = (">" + NS_WSD + "/Probe<").encode()
MESSAGE_ID_RE = re.compile(rb"<(?:[\w.-]+:)?MessageID(?:\s[^>]*)?>\s*([^<]*?)\s*</", re.S)

ENVELOPE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<SOAP-ENV:Envelope'
    ' xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"'
    ' xmlns:wsa="' + NS_WSA + '"'
    ' xmlns:d="' + NS_WSD + '"'
    ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
    '<SOAP-ENV:Header>'
    '<wsa:MessageID>urn:uuid:{msgid}</wsa:MessageID>'
    '<wsa:RelatesTo>{relates}</wsa:RelatesTo>'
    '<wsa:To SOAP-ENV:mustUnderstand="true">' + NS_WSA + '/role/anonymous</wsa:To>'
    '<wsa:Action SOAP-ENV:mustUnderstand="true">' + NS_WSD + '/ProbeMatches</wsa:Action>'
    '<d:AppSequence InstanceId="{instance}" MessageNumber="{msgno}"/>'
    '</SOAP-ENV:Header>'
    '<SOAP-ENV:Body>'
    '<d:ProbeMatches>'
    '<d:ProbeMatch>'
    '<wsa:EndpointReference><wsa:Address>urn:uuid:{epr}</wsa:Address></wsa:EndpointReference>'
    '<d:Types>dn:NetworkVideoTransmitter</d:Types>'
    '<d:Scopes>{scopes}</d:Scopes>'
    '<d:XAddrs>{xaddrs}</d:XAddrs>'
    '<d:MetadataVersion>1</d:MetadataVersion>'
    '</d:ProbeMatch>'
    '</d:ProbeMatches>'
    '</SOAP-ENV:Body>'
    '</SOAP-ENV:Envelope>'
)


class Devices:
    def __init__(self, args):
        self.args = args
        self.instance = int(time.time())
        self.msgno = 0
        self.static = []
        for i in range(args.count):
            ip = simlib.device_ip(args.device_pool, i)
            name = "%s%04d" % (args.name_prefix, i)
            mac = simlib.device_mac(args.seed, i, sep="")
            scopes = " ".join([
                "onvif://www.onvif.org/type/video_encoder",
                "onvif://www.onvif.org/Profile/Streaming",
                "onvif://www.onvif.org/name/" + name,
                "onvif://www.onvif.org/hardware/" + args.hardware,
                "onvif://www.onvif.org/location/country/nowhere",
                "onvif://www.onvif.org/mac/" + mac,
            ])
            self.static.append({
                "ip": ip,
                "epr": simlib.device_uuid(args.seed, i),
                "scopes": escape(scopes),
                "xaddrs": escape(args.xaddr.format(ip=ip, i=i)),
            })

    def probe_matches(self, i, relates):
        self.msgno += 1
        d = self.static[i]
        return ENVELOPE.format(msgid=uuid.uuid4(), relates=escape(relates),
                               instance=self.instance, msgno=self.msgno,
                               epr=d["epr"], scopes=d["scopes"],
                               xaddrs=d["xaddrs"]).encode()


def oversize_payload(devices, relates, size):
    """A ProbeMatches of device 0 (or a bare envelope) padded to `size` bytes
    with a comment before the closing tag."""
    if devices.static:
        base = devices.probe_matches(0, relates)
    else:
        base = b'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope></SOAP-ENV:Envelope>'
    tail = b"</SOAP-ENV:Envelope>"
    head = base[: len(base) - len(tail)]
    pad = size - len(base) - len(b"<!---->")
    if pad < 0:
        return base[:size]
    return head + b"<!--" + b"x" * pad + b"-->" + tail


def main():
    p = simlib.new_parser(__doc__.split("\n\n")[0])
    simlib.add_common_args(p, port=WSD_PORT)
    p.add_argument("--group", default=WSD_GROUP, help="multicast group (default %(default)s)")
    p.add_argument("--name-prefix", default="NVCam", help="device name is PREFIX + 4-digit index")
    p.add_argument("--hardware", default="NV-IPC100", help="hardware scope value")
    p.add_argument("--xaddr", default="http://{ip}/onvif/device_service",
                   help="XAddrs template; {ip} and {i} are replaced (default %(default)s)")
    p.add_argument("--oversize", type=int, nargs="?", const=9000, default=0, metavar="BYTES",
                   help="also send one datagram of BYTES (default 9000) per probe, first")
    p.add_argument("--empty", action="store_true",
                   help="also send one empty datagram per probe, first")
    p.add_argument("--record-tx", action="store_true",
                   help="also record one line per answered probe after its replies")
    args = simlib.finish_common_args(p.parse_args())

    stopper = simlib.Stopper()
    rec = simlib.Recorder(args.record)
    devices = Devices(args)
    rx = simlib.open_multicast_receiver(args.group, args.port, args.bind_ips)
    out = simlib.ReplySockets(args.device_pool)
    pacer = simlib.Pacer(args.pace_us, stopper)
    spread = simlib.Spread(args.spread_ms, stopper)
    worker = simlib.Worker(stopper)

    def answer(src, relates):
        t0 = time.time()
        sent = 0
        if args.empty:
            simlib.send_all(out.for_ip(devices.static[0]["ip"]) if devices.static else out.shared,
                            b"", src)
            sent += 1
        if args.oversize:
            s = out.for_ip(devices.static[0]["ip"]) if devices.static else out.shared
            simlib.send_all(s, oversize_payload(devices, relates, args.oversize), src)
            sent += 1
        for i in spread.indices(args.count):
            if stopper.stopped:
                break
            simlib.send_all(out.for_ip(devices.static[i]["ip"]),
                            devices.probe_matches(i, relates), src)
            sent += 1
            pacer.pause()
        if args.record_tx:
            rec.write(event="tx", t=t0, t_end=time.time(), to=src[0], dport=src[1],
                      relates=relates, sent=sent)

    def on_datagram(sock, data, src, dst):
        is_probe = PROBE_MARK in data
        m = MESSAGE_ID_RE.search(data) if is_probe else None
        relates = m.group(1).decode("utf-8", "replace") if m else ""
        rec.datagram(data, src, dst=dst, kind="probe" if is_probe else "other")
        if is_probe and not args.silent:
            worker.submit(time.monotonic() + args.delay_ms / 1000.0, answer, src, relates)

    simlib.run_until_stopped(args.ready, [rx], stopper, worker, on_datagram, (rx, out, rec))
    return 0


if __name__ == "__main__":
    sys.exit(main())
