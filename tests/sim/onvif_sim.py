#!/usr/bin/python3
"""ONVIF device-management service (SOAP 1.2 over HTTP) playing many devices.

Device i has the address, MAC and name that tests/sim/wsd_sim.py gives it for
the same --device-ips, --count and --seed, so the XAddrs of its ProbeMatches
(http://IP/onvif/device_service) lead here. One HTTP server on --http-port
(and with --cert/--key one HTTPS server on --https-port) listens on each
address of --bind-ip (default: the device addresses); a request is answered by
the device that holds the address it came to, or refused with 404.

Operations: GetSystemDateAndTime (never needs a login), GetServices,
GetCapabilities, GetDeviceInformation, GetNetworkInterfaces,
SetNetworkInterfaces (moves the device to its new fixed address when that is
one of --bind-ip), GetNetworkProtocols, SystemReboot, SetSystemFactoryDefault;
any other gets a Receiver fault ter:ActionNotSupported.

What a request must be: POST to /onvif/device_service, Content-Type
application/soap+xml (else 415) with charset utf-8 and an action parameter
naming the operation, a well-formed SOAP 1.2 envelope (else a Sender fault),
and no Basic credentials. Deviations are recorded in "checks".

Login (per device "auth"):
  wsse    WS-Security UsernameToken with PasswordDigest, Nonce and Created;
          Created within max_skew seconds of the device clock; a nonce
          accepted once per device. Missing or wrong: Sender fault
          ter:NotAuthorized with status 400.
  digest  HTTP Digest (RFC 7616, qop auth, one challenge per entry of
          digest_algorithms, each its own WWW-Authenticate line). Missing:
          401 with the challenges; wrong: 401 again. A UsernameToken that
          comes along is recorded, not judged.
  any     a valid UsernameToken or valid Digest credentials; nothing: 401
          with the challenges; a wrong token: ter:NotAuthorized.
  none    no login.

Every request is one JSON line (--record):
  {"event":"request","t":..,"dev":IP,"device":I,"port":N,"tls":bool,
   "client":IP,"method":..,"path":..,"headers":[[name,value],..],"body_hex":..,
   "content_type":..,"media_type":..,"charset":..,"action":..,
   "op":<local name of the body's first element>,"op_ns":..,
   "fields":{"A/B/C": text, ..},          leaves of that element
   "basic":bool,"wsse":{..}|null,"digest":{..}|null,"login":"ok"|"refused"|"none",
   "checks":[..],"status":N,"reply":"ok"|"fault:.."|"<fault kind>",
   "doctype":kind (only when the reply carried one)}
with "fields" paths of local names ("NetworkInterface/IPv4/Manual/Address";
a repeated leaf gets "[k]" from its second occurrence on).

--control FILE (JSON, read again whenever it changed; replace it atomically)
gives each device its profile on top of the command-line defaults; "*"
applies to every device, "<ip>" (the device's first address) to one:

  user, password        login (UTF-8)
  auth                  wsse | digest | any | none
  digest_algorithms     ["MD5"], ["SHA-256", "MD5"], ...
  clock_offset          seconds the device clock is ahead of UTC
  max_skew              seconds a Created may differ from the device clock
  manufacturer, model, firmware, serial, hardware_id
  interfaces            [{"token": "eth0", "enabled": true,
                          "info": true | false | {"name", "hw", "mtu"},
                          "ipv4": null | {"enabled": true, "dhcp": false,
                                          "manual": [["10.77.1.10", 24], ..],
                                          "from_dhcp": ["10.77.1.10", 24],
                                          "config": true}}]
                        (default: one interface eth0 with Info and the
                        device address as its one fixed address, prefix 24);
                        incomplete entries: "hw", "name", "mtu", "enabled"
                        (of the interface or of ipv4) or "dhcp" null leave
                        that element out, "config" false the whole Config
  mac_separator         ":" (default) or "-" between the pairs of the
                        device's own HwAddress
  protocols             [["HTTP", true, [80]], ["RTSP", true, [554]], ..]
                        (enabled null: no Enabled element)
  faults                {"<Operation>" | "*": kind}, kind one of
                        receiver        500, Receiver fault ter:Action
                        sender          400, Sender fault ter:InvalidArgVal
                        notauthorized   400, Sender fault ter:NotAuthorized
                        notauthorized500  the same fault with status 500
                        empty500        500 without a body
                        close           closes without a reply
                        silent          reads the request, never answers
                                        (holds the connection 60 s)
                        malformed       200, a cut envelope
                        notsoap         200, well-formed XML of another kind
                        html            200, text/html page
  slow                  {"<Operation>" | "*": seconds} before the reply
  doctype               {"<Operation>" | "*": kind}: the logged-in reply
                        carries a document type declaration, kind one of
                        internal        an internal subset with an entity
                                        (the reply reads the same)
                        external        an external entity naming a local
                                        file of the client's machine
                                        (file:///C:/windows/win.ini), which
                                        the Model, Message or HwAddress
                                        text is made of
  bom                   true: replies start with a UTF-8 byte order mark
  reboot_needed         RebootNeeded of SetNetworkInterfaces (default false)

Example (inside a LAN namespace of the test bed):
  /usr/bin/python3 tests/sim/onvif_sim.py --device-ips 10.77.1.10-12 \\
      --count 3 --record /tmp/onvif.jsonl --ready /tmp/ready
"""

import argparse
import base64
import calendar
import datetime
import hashlib
import os
import re
import secrets
import socket
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_TDS = "http://www.onvif.org/ver10/device/wsdl"
NS_TT = "http://www.onvif.org/ver10/schema"
NS_TER = "http://www.onvif.org/ver10/error"
NS_WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
NS_WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
PASSWORD_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
                   "#PasswordDigest")
SERVICE_PATH = "/onvif/device_service"
REALM = "ONVIF device"
NO_LOGIN = {"GetSystemDateAndTime"}
SILENT_SECONDS = 60
HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}


def defaults(args, i, ip):
    return {
        "user": args.user,
        "password": args.password,
        "auth": args.auth,
        "digest_algorithms": args.digest_algorithms,
        "clock_offset": args.clock_offset,
        "max_skew": args.max_skew,
        "manufacturer": "Nivora Sim",
        "model": args.model,
        "firmware": "1.0.%d" % i,
        "serial": "SN%08d" % i,
        "hardware_id": args.hardware,
        "mac": simlib.device_mac(args.seed, i),
        "name": "%s%04d" % (args.name_prefix, i),
        "interfaces": None,
        "protocols": [["HTTP", True, [80]], ["HTTPS", False, [443]], ["RTSP", True, [554]]],
        "mac_separator": ":",
        "faults": {},
        "slow": {},
        "doctype": {},
        "bom": False,
        "reboot_needed": False,
    }


class Devices:
    """The devices, their current addresses and their control-file profiles."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.control = simlib.JsonFile(args.control)
        self.home = []          # first address of device i: its key in the control file
        self.by_ip = {}         # current address -> device index
        self.moved = {}         # device index -> fixed address set by SetNetworkInterfaces
        self.nonces = {}        # device index -> WS-Security nonces accepted
        self.digest_nonces = {}  # our Digest nonces -> device index
        self.counters = {}      # device index -> {"reboot": n, "factory": n}
        for i in range(args.count):
            ip = simlib.device_ip(args.device_pool, i)
            self.home.append(ip)
            self.by_ip.setdefault(ip, i)

    def at(self, ip):
        """-> (device index, profile) of the device at `ip`, or (None, None)."""
        with self.lock:
            i = self.by_ip.get(ip)
            if i is None:
                return None, None
            control = self.control.read()
            home = self.home[i]
            prof = defaults(self.args, i, home)
            prof.update(control.get("*", {}))
            prof.update(control.get(home, {}))
            prof["address"] = self.moved.get(i, (home, 24))
            return i, prof

    def move(self, i, ip, prefix, listening):
        with self.lock:
            self.moved[i] = (ip, prefix)
            if ip in listening:
                for k in [k for k, v in self.by_ip.items() if v == i]:
                    del self.by_ip[k]
                self.by_ip[ip] = i

    def fresh_nonce(self, i, nonce):
        with self.lock:
            seen = self.nonces.setdefault(i, set())
            if nonce in seen:
                return False
            if len(seen) > 100000:
                seen.clear()
            seen.add(nonce)
            return True

    def new_digest_nonce(self, i):
        n = secrets.token_hex(16)
        with self.lock:
            if len(self.digest_nonces) > 100000:
                self.digest_nonces.clear()
            self.digest_nonces[n] = i
        return n

    def digest_nonce_of(self, nonce):
        with self.lock:
            return self.digest_nonces.get(nonce)

    def count(self, i, what):
        with self.lock:
            c = self.counters.setdefault(i, {})
            c[what] = c.get(what, 0) + 1
            return c[what]


# ------------------------------------------------------------------ request parsing

def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def namespace(tag):
    return tag[1:].split("}", 1)[0] if isinstance(tag, str) and tag.startswith("{") else ""


def leaves(elem, prefix=""):
    """Leaves below `elem` as {"A/B": text}; attributes as "A/@name"."""
    out = {}
    counts = {}

    def put(key, value):
        n = counts.get(key, 0)
        counts[key] = n + 1
        out[key if n == 0 else "%s[%d]" % (key, n)] = value

    def walk(e, path):
        for name, value in e.attrib.items():
            put(path + "/@" + local(name), value)
        kids = list(e)
        if not kids:
            put(path, (e.text or ""))
            return
        for k in kids:
            walk(k, path + "/" + local(k.tag) if path else local(k.tag))

    for name, value in elem.attrib.items():
        put("@" + local(name), value)
    for k in elem:
        walk(k, (prefix + "/" if prefix else "") + local(k.tag))
    return out


def parse_content_type(value):
    """-> (media type, {param: value}) with lower-case names, quotes removed."""
    parts = [p.strip() for p in (value or "").split(";")]
    params = {}
    for p in parts[1:]:
        if "=" in p:
            k, v = p.split("=", 1)
            v = v.strip()
            if len(v) >= 2 and v[0] == v[-1] == '"':
                v = v[1:-1]
            params[k.strip().lower()] = v
    return parts[0].lower(), params


def parse_created(text):
    """xsd:dateTime in UTC ("...Z", optional fractions) -> epoch seconds or None."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?Z", text.strip())
    if not m:
        return None
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    try:
        t = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    except (ValueError, OverflowError):
        return None
    return t + (float(m.group(7)) if m.group(7) else 0.0)


def check_wsse(header, prof, devices, i, now):
    """The UsernameToken of a SOAP header -> a record dict, or None without one."""
    if header is None:
        return None
    token = header.find("{%s}Security/{%s}UsernameToken" % (NS_WSSE, NS_WSSE))
    if token is None:
        return None
    get = lambda ns, name: token.find("{%s}%s" % (ns, name))
    user_e, pw_e, nonce_e, created_e = (get(NS_WSSE, "Username"), get(NS_WSSE, "Password"),
                                        get(NS_WSSE, "Nonce"), get(NS_WSU, "Created"))
    rec = {"username": user_e.text if user_e is not None else None,
           "password_type": pw_e.get("Type") if pw_e is not None else None,
           "nonce": nonce_e.text if nonce_e is not None else None,
           "nonce_encoding": nonce_e.get("EncodingType") if nonce_e is not None else None,
           "created": created_e.text if created_e is not None else None,
           "must_understand": header.find("{%s}Security" % NS_WSSE).get("{%s}mustUnderstand" % NS_SOAP),
           "skew": None, "verdict": None}
    if pw_e is None or rec["password_type"] != PASSWORD_DIGEST:
        rec["verdict"] = "password-type"
        return rec
    if rec["nonce"] is None or rec["created"] is None:
        rec["verdict"] = "no-nonce-or-created"
        return rec
    created = parse_created(rec["created"])
    if created is None:
        rec["verdict"] = "created-format"
        return rec
    rec["skew"] = round(created - (now + prof["clock_offset"]), 3)
    try:
        raw_nonce = base64.b64decode(rec["nonce"].strip(), validate=True)
    except ValueError:
        rec["verdict"] = "nonce-encoding"
        return rec
    want = base64.b64encode(hashlib.sha1(raw_nonce + rec["created"].encode("utf-8") +
                                         prof["password"].encode("utf-8")).digest()).decode()
    if rec["username"] != prof["user"] or (pw_e.text or "").strip() != want:
        rec["verdict"] = "wrong"
    elif abs(rec["skew"]) > prof["max_skew"]:
        rec["verdict"] = "skew"
    elif not devices.fresh_nonce(i, raw_nonce):
        rec["verdict"] = "replay"
    else:
        rec["verdict"] = "ok"
    return rec


def parse_digest(value):
    """'Digest k=v, k="v"' -> dict, or None for another scheme."""
    if not value or not value[:7].lower() == "digest ":
        return None
    out = {}
    for m in re.finditer(r'\s*([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^,\s]*)\s*,?', value[7:]):
        out[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return out


def check_digest(auth, prof, devices, i, method, path):
    d = parse_digest(auth)
    if d is None:
        return None
    rec = {k: d.get(k) for k in ("username", "realm", "nonce", "uri", "qop", "nc", "cnonce", "algorithm")}
    alg = (d.get("algorithm") or "MD5").upper()
    alg = {"SHA256": "SHA-256"}.get(alg, alg)
    rec["verdict"] = "ok"
    if alg not in [a.upper() for a in prof["digest_algorithms"]] or alg not in HASHES:
        rec["verdict"] = "algorithm"
    elif devices.digest_nonce_of(d.get("nonce")) != i or d.get("realm") != REALM:
        rec["verdict"] = "nonce-or-realm"
    elif d.get("uri") != path:
        rec["verdict"] = "uri"
    elif d.get("qop") != "auth" or not d.get("nc") or not d.get("cnonce"):
        rec["verdict"] = "qop"
    else:
        h = lambda s: HASHES[alg](s.encode("utf-8")).hexdigest()
        ha1 = h("%s:%s:%s" % (prof["user"], REALM, prof["password"]))
        ha2 = h("%s:%s" % (method, d.get("uri")))
        want = h(":".join([ha1, d["nonce"], d["nc"], d["cnonce"], d["qop"], ha2]))
        if d.get("username") != prof["user"] or d.get("response") != want:
            rec["verdict"] = "wrong"
    return rec


# ------------------------------------------------------------------ replies

def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tds="%s" xmlns:tt="%s" xmlns:ter="%s">'
            '%s<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (NS_SOAP, NS_TDS, NS_TT, NS_TER, header, body))


def fault(code, subcode, reason):
    return envelope('<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:%s</SOAP-ENV:Value>'
                    '<SOAP-ENV:Subcode><SOAP-ENV:Value>%s</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>'
                    '<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang="en">%s</SOAP-ENV:Text></SOAP-ENV:Reason>'
                    '</SOAP-ENV:Fault>' % (code, subcode, escape(reason)))


def xbool(v):
    return "true" if v else "false"


def date_time(t):
    g = time.gmtime(t)
    return ("<tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>"
            % (g.tm_hour, g.tm_min, g.tm_sec, g.tm_year, g.tm_mon, g.tm_mday))


def default_interfaces(prof):
    ip, prefix = prof["address"]
    return [{"token": "eth0", "enabled": True, "info": True,
             "ipv4": {"enabled": True, "dhcp": False, "manual": [[ip, prefix]]}}]


def flag(name, value):
    """<tt:name>true|false</tt:name>, nothing for None."""
    return "" if value is None else "<tt:%s>%s</tt:%s>" % (name, xbool(value), name)


def interfaces_xml(prof, hw_text=None):
    out = []
    own_mac = prof["mac"].replace(":", prof.get("mac_separator") or ":")
    for nic in prof["interfaces"] if prof["interfaces"] is not None else default_interfaces(prof):
        x = '<tds:NetworkInterfaces token="%s">%s' % (
            escape(str(nic.get("token", "eth0")), {'"': "&quot;"}), flag("Enabled", nic.get("enabled", True)))
        info = nic.get("info", True)
        if info:
            info = info if isinstance(info, dict) else {}
            name, mtu, hw = info.get("name", nic.get("token", "eth0")), info.get("mtu", 1500), info.get("hw", own_mac)
            x += "<tt:Info>"
            if name is not None:
                x += "<tt:Name>%s</tt:Name>" % escape(str(name))
            if hw is not None:
                x += "<tt:HwAddress>%s</tt:HwAddress>" % (hw_text or escape(str(hw)))
            if mtu is not None:
                x += "<tt:MTU>%d</tt:MTU>" % int(mtu)
            x += "</tt:Info>"
        ipv4 = nic.get("ipv4")
        if ipv4 is not None:
            x += "<tt:IPv4>%s" % flag("Enabled", ipv4.get("enabled", True))
            if ipv4.get("config", True):
                x += "<tt:Config>"
                for addr, prefix in ipv4.get("manual", []):
                    x += ("<tt:Manual><tt:Address>%s</tt:Address><tt:PrefixLength>%d</tt:PrefixLength></tt:Manual>"
                          % (escape(str(addr)), int(prefix)))
                if ipv4.get("from_dhcp"):
                    addr, prefix = ipv4["from_dhcp"]
                    x += ("<tt:FromDHCP><tt:Address>%s</tt:Address><tt:PrefixLength>%d</tt:PrefixLength>"
                          "</tt:FromDHCP>" % (escape(str(addr)), int(prefix)))
                x += flag("DHCP", ipv4.get("dhcp", False)) + "</tt:Config>"
            x += "</tt:IPv4>"
        out.append(x + "</tds:NetworkInterfaces>")
    return "".join(out)


def protocols_xml(prof):
    out = []
    for name, enabled, ports in prof["protocols"]:
        out.append("<tds:NetworkProtocols><tt:Name>%s</tt:Name>%s%s</tds:NetworkProtocols>"
                   % (escape(name), flag("Enabled", enabled), "".join("<tt:Port>%d</tt:Port>" % int(p) for p in ports)))
    return "".join(out)


LOCAL_FILE = "file:///C:/windows/win.ini"


def with_doctype(text, kind, op, prof):
    """The reply `text` of `op` with a document type declaration after its
    XML declaration; for "external" the texts a client reads come from the
    external entity."""
    decl, rest = text.split("?>", 1)
    if kind == "internal":
        return '%s?><!DOCTYPE SOAP-ENV:Envelope [<!ENTITY nv "NV">]>%s' % (decl, rest)
    subset = '<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY local SYSTEM "%s">]>' % LOCAL_FILE
    if op == "GetDeviceInformation":
        rest = re.sub(r"<tds:Model>.*?</tds:Model>", "<tds:Model>&local;</tds:Model>", rest)
    elif op == "GetNetworkInterfaces":
        rest = envelope("<tds:GetNetworkInterfacesResponse>%s</tds:GetNetworkInterfacesResponse>"
                        % interfaces_xml(prof, "&local;")).split("?>", 1)[1]
    elif op == "SystemReboot":
        rest = re.sub(r"<tds:Message>.*?</tds:Message>", "<tds:Message>&local;</tds:Message>", rest)
    return "%s?>%s%s" % (decl, subset, rest)


def operation_reply(op, fields, prof, ctx):
    """-> (status, body text) of a logged-in operation."""
    now = time.time() + prof["clock_offset"]
    if op == "GetSystemDateAndTime":
        return 200, envelope(
            "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
            "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
            "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
            "<tt:UTCDateTime>%s</tt:UTCDateTime><tt:LocalDateTime>%s</tt:LocalDateTime>"
            "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>" % (date_time(now), date_time(now)))
    if op == "GetServices":
        # Two entries: a client that sees a single one may take it for no list.
        svc = "".join("<tds:Service><tds:Namespace>%s</tds:Namespace><tds:XAddr>%s</tds:XAddr>"
                      "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>"
                      % (ns, escape(ctx["xaddr"]))
                      for ns in (NS_TDS, "http://www.onvif.org/ver10/deviceIO/wsdl"))
        return 200, envelope("<tds:GetServicesResponse>%s</tds:GetServicesResponse>" % svc)
    if op == "GetCapabilities":
        return 200, envelope(
            "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>%s</tt:XAddr>"
            "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
            "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network>"
            "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>false</tt:DiscoveryBye>"
            "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
            "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
            "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tt:SupportedVersions>"
            "</tt:System></tt:Device></tds:Capabilities></tds:GetCapabilitiesResponse>" % escape(ctx["xaddr"]))
    if op == "GetDeviceInformation":
        return 200, envelope(
            "<tds:GetDeviceInformationResponse><tds:Manufacturer>%s</tds:Manufacturer><tds:Model>%s</tds:Model>"
            "<tds:FirmwareVersion>%s</tds:FirmwareVersion><tds:SerialNumber>%s</tds:SerialNumber>"
            "<tds:HardwareId>%s</tds:HardwareId></tds:GetDeviceInformationResponse>"
            % tuple(escape(str(prof[k])) for k in ("manufacturer", "model", "firmware", "serial", "hardware_id")))
    if op == "GetNetworkInterfaces":
        return 200, envelope("<tds:GetNetworkInterfacesResponse>%s</tds:GetNetworkInterfacesResponse>"
                             % interfaces_xml(prof))
    if op == "GetNetworkProtocols":
        return 200, envelope("<tds:GetNetworkProtocolsResponse>%s</tds:GetNetworkProtocolsResponse>"
                             % protocols_xml(prof))
    if op == "SetNetworkInterfaces":
        addr = fields.get("NetworkInterface/IPv4/Manual/Address")
        prefix = fields.get("NetworkInterface/IPv4/Manual/PrefixLength")
        tokens = [str(n.get("token", "eth0")) for n in (prof["interfaces"] or default_interfaces(prof))]
        if fields.get("InterfaceToken") not in tokens:
            return 400, fault("Sender", "ter:InvalidArgVal", "No such interface token")
        if addr is not None:
            try:
                socket.inet_aton(addr)
                n = int(prefix)
            except (OSError, TypeError, ValueError):
                return 400, fault("Sender", "ter:InvalidArgVal", "Invalid IPv4 address")
            ctx["move"](addr, n)
        return 200, envelope("<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>%s</tds:RebootNeeded>"
                             "</tds:SetNetworkInterfacesResponse>" % xbool(prof["reboot_needed"]))
    if op == "SystemReboot":
        ctx["count"]("reboot")
        return 200, envelope("<tds:SystemRebootResponse><tds:Message>Rebooting in 30 seconds</tds:Message>"
                             "</tds:SystemRebootResponse>")
    if op == "SetSystemFactoryDefault":
        if fields.get("FactoryDefault") not in ("Hard", "Soft"):
            return 400, fault("Sender", "ter:InvalidArgVal", "FactoryDefault must be Hard or Soft")
        ctx["count"]("factory")
        return 200, envelope("<tds:SetSystemFactoryDefaultResponse/>")
    return 500, fault("Receiver", "ter:ActionNotSupported", "Optional action not implemented")


FAULT_REPLIES = {
    "receiver": (500, lambda: fault("Receiver", "ter:Action", "The device failed to carry out the request")),
    "sender": (400, lambda: fault("Sender", "ter:InvalidArgVal", "Argument value invalid")),
    "notauthorized": (400, lambda: fault("Sender", "ter:NotAuthorized", "Sender not authorized")),
    "notauthorized500": (500, lambda: fault("Sender", "ter:NotAuthorized", "Sender not authorized")),
    "malformed": (200, lambda: envelope("<tds:GetNetworkInterfacesResponse>")[:-40]),
    "notsoap": (200, lambda: '<?xml version="1.0" encoding="UTF-8"?><html><body>OK</body></html>'),
    "html": (200, lambda: "<html><body><h1>Camera</h1>"),
}


# ------------------------------------------------------------------ server

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "NivoraOnvifSim/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def reply(self, status, body, extra=(), content_type="application/soap+xml; charset=utf-8"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        if data and self.prof and self.prof.get("bom"):
            data = b"\xef\xbb\xbf" + data
        self.send_response_only(status)
        for k, v in extra:
            self.send_header(k, v)
        if data:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def serve(self, method):
        srv = self.server
        now = time.time()
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if 0 < n <= (4 << 20) else b""
        i, self.prof = srv.devices.at(srv.listen_ip)
        rec = {"event": "request", "t": now, "dev": srv.listen_ip, "device": i, "port": srv.server_address[1],
               "tls": srv.tls is not None, "client": self.client_address[0], "method": method, "path": self.path,
               "headers": [[k, v] for k, v in self.headers.items()], "body_len": len(raw), "body_hex": raw.hex(),
               "content_type": None, "media_type": None, "charset": None, "action": None, "op": None,
               "op_ns": None, "fields": {}, "basic": False, "wsse": None, "digest": None, "login": "none",
               "checks": [], "status": None, "reply": None}
        try:
            self.handle_soap(method, raw, now, i, rec)
        finally:
            if not rec.pop("written", False):
                srv.recorder.write(**rec)

    def finish_with(self, rec, status, body, kind, extra=(), content_type="application/soap+xml; charset=utf-8"):
        rec["status"], rec["reply"] = status, kind
        self.reply(status, body, extra, content_type)

    def handle_soap(self, method, raw, now, i, rec):
        srv = self.server
        prof = self.prof
        checks = rec["checks"]
        if prof is None:
            return self.finish_with(rec, 404, "", "no-device")
        if method != "POST" or self.path.split("?")[0] != SERVICE_PATH:
            return self.finish_with(rec, 404, "", "not-found")

        ctype = self.headers.get("Content-Type")
        rec["content_type"] = ctype
        media, params = parse_content_type(ctype)
        rec["media_type"], rec["charset"], rec["action"] = media, params.get("charset"), params.get("action")
        auth = self.headers.get("Authorization") or ""
        rec["basic"] = auth[:6].lower() == "basic "
        if rec["basic"]:
            checks.append("basic-credentials")
        if len(self.headers.get_all("Authorization") or []) > 1:
            checks.append("several-authorization-lines")
        if media != "application/soap+xml":
            checks.append("media-type")
            return self.finish_with(rec, 415, "", "unsupported-media-type")
        if (rec["charset"] or "").lower() != "utf-8":
            checks.append("charset")

        try:
            root = ET.fromstring(raw)
        except ET.ParseError:
            checks.append("xml")
            return self.finish_with(rec, 400, fault("Sender", "ter:WellFormed", "Not well-formed XML"),
                                    "fault:WellFormed")
        if root.tag != "{%s}Envelope" % NS_SOAP:
            checks.append("envelope")
            return self.finish_with(rec, 400, fault("VersionMismatch", "ter:VersionMismatch",
                                                    "A SOAP 1.2 envelope is expected"), "fault:VersionMismatch")
        header = root.find("{%s}Header" % NS_SOAP)
        body = root.find("{%s}Body" % NS_SOAP)
        op_elem = list(body)[0] if body is not None and len(body) else None
        if op_elem is None:
            checks.append("no-operation")
            return self.finish_with(rec, 400, fault("Sender", "ter:InvalidArgs", "Empty body"), "fault:InvalidArgs")
        op, op_ns = local(op_elem.tag), namespace(op_elem.tag)
        rec["op"], rec["op_ns"], rec["fields"] = op, op_ns, leaves(op_elem)
        if op_ns != NS_TDS:
            checks.append("operation-namespace")
        if rec["action"] is None:
            checks.append("no-action")
        elif rec["action"] != "%s/%s" % (op_ns, op):
            checks.append("action")

        faults, slow = prof.get("faults", {}), prof.get("slow", {})
        delay = float(slow.get(op, slow.get("*", 0)))
        if delay > 0:
            time.sleep(delay)
        kind = faults.get(op, faults.get("*"))
        if kind:
            return self.fault_reply(rec, kind)

        # Login.
        rec["wsse"] = check_wsse(header, prof, srv.devices, i, now)
        rec["digest"] = check_digest(auth, prof, srv.devices, i, method, self.path)
        mode = prof["auth"]
        wsse_ok = rec["wsse"] is not None and rec["wsse"]["verdict"] == "ok"
        digest_ok = rec["digest"] is not None and rec["digest"]["verdict"] == "ok"
        if op not in NO_LOGIN and mode != "none":
            refuse = None
            if mode == "wsse" and not wsse_ok:
                refuse = "wsse"
            elif mode == "digest" and not digest_ok:
                refuse = "digest"
            elif mode == "any" and not (wsse_ok or digest_ok):
                refuse = "wsse" if rec["wsse"] is not None and rec["digest"] is None else "digest"
            if refuse == "wsse":
                rec["login"] = "refused"
                return self.finish_with(rec, 400, fault("Sender", "ter:NotAuthorized", "Sender not authorized"),
                                        "fault:NotAuthorized")
            if refuse == "digest":
                rec["login"] = "refused" if rec["digest"] is not None else "challenged"
                extra = [("WWW-Authenticate", 'Digest realm="%s", qop="auth", nonce="%s", algorithm=%s' % (
                    REALM, srv.devices.new_digest_nonce(i), alg)) for alg in prof["digest_algorithms"]]
                return self.finish_with(rec, 401, "", "unauthorized", extra)
            rec["login"] = "ok"

        scheme = "https" if srv.tls is not None else "http"
        port = srv.server_address[1]
        host = srv.listen_ip if port == (443 if srv.tls is not None else 80) else "%s:%d" % (srv.listen_ip, port)
        ctx = {"xaddr": "%s://%s%s" % (scheme, host, SERVICE_PATH),
               "move": lambda addr, n: srv.devices.move(i, addr, n, srv.listening),
               "count": lambda what: srv.devices.count(i, what)}
        status, text = operation_reply(op, rec["fields"], prof, ctx)
        m = re.search(r"<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:(\w+)<", text) if status != 200 else None
        doctype = prof.get("doctype", {})
        kind = doctype.get(op, doctype.get("*"))
        if kind and status == 200:
            text = with_doctype(text, kind, op, prof)
            rec["doctype"] = kind
        self.finish_with(rec, status, text, "fault:" + m.group(1) if m else "ok")

    def fault_reply(self, rec, kind):
        rec["reply"] = kind
        if kind == "close":
            self.close_connection = True
            return
        if kind == "silent":
            # Holds the connection, whether or not the client half-closes it.
            self.close_connection = True
            self.server.recorder.write(**rec)
            rec["written"] = True
            time.sleep(SILENT_SECONDS)
            return
        if kind == "empty500":
            return self.finish_with(rec, 500, b"", kind)
        status, make = FAULT_REPLIES[kind]
        ctype = "text/html" if kind == "html" else "application/soap+xml; charset=utf-8"
        self.finish_with(rec, status, make(), kind, content_type=ctype)


class DeviceServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, ip, port, tls, devices, recorder, listening):
        self.listen_ip = ip
        self.tls = tls
        self.devices = devices
        self.recorder = recorder
        self.listening = listening
        super().__init__((ip, port), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread.
        request.settimeout(60)
        if self.tls is not None:
            request = simlib.accept_tls(self.tls, request)
            if request is None:
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--device-ips", action="append", default=[], metavar="POOL",
                   help="device address pool, cycled when --count exceeds it")
    p.add_argument("--count", type=int, default=None, help="number of devices (default: the pool's size)")
    p.add_argument("--bind-ip", action="append", default=[], metavar="POOL",
                   help="addresses to listen on (default: the device addresses)")
    p.add_argument("--seed", default=None, help="identity seed (default: the device pool, as wsd_sim.py)")
    p.add_argument("--name-prefix", default="NVCam")
    p.add_argument("--hardware", default="NV-IPC100", help="hardware id (default %(default)s)")
    p.add_argument("--model", default="NV-IPC100", help="model (default %(default)s)")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="1234")
    p.add_argument("--auth", choices=("wsse", "digest", "any", "none"), default="wsse")
    p.add_argument("--digest-algorithms", default="MD5", help="comma list, in the order of the challenges")
    p.add_argument("--clock-offset", type=float, default=0.0, help="seconds the device clocks are ahead")
    p.add_argument("--max-skew", type=float, default=60.0)
    p.add_argument("--http-port", type=int, default=80)
    p.add_argument("--https-port", type=int, default=443)
    p.add_argument("--cert", help="PEM certificate of the HTTPS servers (none: no HTTPS)")
    p.add_argument("--key", help="its private key")
    p.add_argument("--control", metavar="FILE")
    p.add_argument("--record", metavar="FILE")
    p.add_argument("--ready", metavar="FILE")
    args = p.parse_args()
    args.device_pool = simlib.parse_ip_pool(args.device_ips)
    if not args.device_pool:
        raise SystemExit("at least one --device-ips address is needed")
    if args.count is None:
        args.count = len(args.device_pool)
    if args.seed is None:
        args.seed = ",".join(args.device_pool)
    args.digest_algorithms = [a.strip() for a in args.digest_algorithms.split(",") if a.strip()]
    listen = simlib.parse_ip_pool(args.bind_ip) or list(dict.fromkeys(args.device_pool))

    tls = simlib.tls_server_context(args.cert, args.key)

    recorder = simlib.Recorder(args.record)
    devices = Devices(args)
    listening = set(listen)
    servers = []
    for ip in listen:
        servers.append(DeviceServer(ip, args.http_port, None, devices, recorder, listening))
        if tls is not None:
            servers.append(DeviceServer(ip, args.https_port, tls, devices, recorder, listening))
    simlib.run_servers(servers, args.ready, (recorder,))


if __name__ == "__main__":
    main()
