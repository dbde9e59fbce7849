// node's own HTTP server as a peer of the HTTP client tests: interim replies
// (writeContinue, writeProcessing, writeEarlyHints) together and apart,
// 204 and 304 on a connection kept open, a 20 MiB body written as one chunk,
// and uploads parsed by busboy, answered with what it parsed.
//
// Usage: node server.js PORTFILE. Listens on 127.0.0.1, writes its port to
// PORTFILE and runs until it is killed.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const busboy = require("busboy");

const HINTS = { link: "</style.css>; rel=preload; as=style" };
// 5125 bytes, every byte value.
const PAGE = Buffer.alloc(5125, 0).map((_, i) => (i * 7 + 3) & 0xff);
// One chunk above the client's 16 MiB bound for a held chunk.
const HUGE = Buffer.alloc(20 * 1024 * 1024, 0).map((_, i) => (i * 13 + 5) & 0xff);

function hex(s) {
  return Buffer.from(s, "utf8").toString("hex");
}

function later(ms, fn) {
  setTimeout(fn, ms);
}

// What busboy parsed, one line per field and file: names and texts in hex,
// a file's size and SHA-1.
function parseUpload(req, res, reply) {
  const lines = [];
  const files = [];
  let bb;
  try {
    bb = busboy({ headers: req.headers, defParamCharset: "utf8" });
  } catch (e) {
    res.writeHead(400, { "Content-Type": "text/plain" });
    res.end("no multipart: " + e.message + "\n");
    return;
  }
  bb.on("field", (name, value, info) => {
    lines.push("field " + hex(name) + " " + hex(value) + (info.valueTruncated ? " truncated" : ""));
  });
  bb.on("file", (name, stream, info) => {
    const hash = crypto.createHash("sha1");
    let size = 0;
    const entry = { name, info, line: null };
    files.push(entry);
    lines.push(entry);
    stream.on("data", (d) => {
      size += d.length;
      hash.update(d);
    });
    stream.on("close", () => {
      entry.line = "file " + hex(name) + " " + hex(info.filename) + " " + size + " " + hash.digest("hex");
    });
  });
  bb.on("error", (e) => {
    res.writeHead(400, { "Content-Type": "text/plain" });
    res.end("busboy: " + e.message + "\n");
  });
  bb.on("close", () => {
    const text = lines.map((l) => (typeof l === "string" ? l : l.line)).join("\n") + "\n";
    reply(Buffer.from(text, "utf8"));
  });
  req.pipe(bb);
}

const routes = {
  // One interim reply, the final one 100 ms later.
  "/early-hints": (req, res) => {
    res.writeEarlyHints(HINTS);
    later(100, () => {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": PAGE.length });
      res.end(PAGE);
    });
  },
  // Three interim replies and the final one in one go.
  "/interim-together": (req, res) => {
    res.socket.cork();
    res.writeContinue();
    res.writeProcessing();
    res.writeEarlyHints(HINTS);
    res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": 8 });
    res.end("together");
    process.nextTick(() => res.socket && res.socket.uncork());
  },
  // The same, 50 ms apart, the final one chunked.
  "/interim-apart": (req, res) => {
    res.writeContinue();
    later(50, () => {
      res.writeProcessing();
      later(50, () => {
        res.writeEarlyHints(HINTS);
        later(50, () => {
          res.writeHead(200, { "Content-Type": "text/plain" });
          res.write("apart ");
          res.end("chunked");
        });
      });
    });
  },
  "/no-content": (req, res) => {
    res.writeHead(204);
    res.end();
  },
  "/not-modified": (req, res) => {
    res.writeHead(304, { ETag: '"v1"' });
    res.end();
  },
  // res.write() of one buffer is one chunk.
  "/huge-chunk": (req, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    res.write(HUGE);
    res.end();
  },
  // Uploads: 100 Continue at once, the reply once busboy is done.
  "/upload": (req, res) => {
    res.writeContinue();
    parseUpload(req, res, (body) => {
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": body.length });
      res.end(body);
    });
  },
  // 100 Continue and the reply together, after the whole body.
  "/upload-together": (req, res) => {
    parseUpload(req, res, (body) => {
      res.socket.cork();
      res.writeContinue();
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": body.length });
      res.end(body);
      process.nextTick(() => res.socket && res.socket.uncork());
    });
  },
};

const server = http.createServer((req, res) => {
  const route = routes[req.url.split("?")[0]];
  if (route) {
    route(req, res);
    return;
  }
  res.writeHead(404, { "Content-Type": "text/plain" });
  res.end("no such route\n");
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(process.argv[2], String(server.address().port));
});
