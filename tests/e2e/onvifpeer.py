"""The ONVIF device simulator (tests/sim/onvif_sim.py) for the end-to-end
tests: a control file of device profiles, the simulator's record of requests,
and a minimal SOAP client of our own for checks of the simulator itself."""

import base64
import datetime
import hashlib
import http.client
import json
import os
import time

import bedlib

NS_TDS = "http://www.onvif.org/ver10/device/wsdl"
SOAP_TYPE = 'application/soap+xml; charset=utf-8; action="%s/%s"'
PASSWORD_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
                   "#PasswordDigest")


def write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.replace(tmp, path)


class OnvifSim:
    """onvif_sim.py in a LAN namespace with a control file of its own."""

    def __init__(self, env, lan, workdir, control, args=()):
        self.control_path = os.path.join(workdir, "onvif-control-%d-%d.json" % (lan, id(self)))
        write_json(self.control_path, control)
        self.sim = bedlib.Sim(env["NV_NS_LAN%d" % lan], "onvif_sim.py",
                              ["--control", self.control_path] + list(args), workdir)

    def set_control(self, control):
        write_json(self.control_path, control)

    def requests(self, dev=None, since=0.0, op=None):
        out = []
        for r in bedlib.simlib.read_records(self.sim.record):
            if r.get("event") != "request" or r["t"] < since:
                continue
            if dev is not None and r["dev"] != dev:
                continue
            if op is not None and r["op"] != op:
                continue
            out.append(r)
        return sorted(out, key=lambda r: r["t"])

    def stop(self):
        self.sim.stop()


def created_text(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def wsse_header(user, password, created, nonce=None):
    nonce = os.urandom(16) if nonce is None else nonce
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode("utf-8")).digest()).decode()
    return ('<s:Header><wsse:Security s:mustUnderstand="1" xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/'
            'oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/'
            'oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
            '<wsse:Password Type="%s">%s</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security></s:Header>'
            % (user, PASSWORD_DIGEST, digest, base64.b64encode(nonce).decode(), created))


def soap(op, inner="", header="", ns="http://www.w3.org/2003/05/soap-envelope"):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s">%s<s:Body>'
            '<tds:%s xmlns:tds="%s">%s</tds:%s></s:Body></s:Envelope>' % (ns, header, op, NS_TDS, inner, op)).encode()


def post(ip, body, content_type=None, op="GetDeviceInformation", headers=None, port=80, timeout=10):
    """One POST to a simulated device: -> (status, headers, body bytes)."""
    conn = http.client.HTTPConnection(ip, port, timeout=timeout)
    try:
        h = {"Content-Type": content_type or SOAP_TYPE % (NS_TDS, op)}
        h.update(headers or {})
        conn.request("POST", "/onvif/device_service", body=body, headers=h)
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def wait_for(cond, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    return cond()
