// A loopback update server over TLS with a test CA made by openssl, and
// releases signed by the minisign tool, both at test time.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";

function run(cmd, args, cwd) {
  execFileSync(cmd, args, { cwd, stdio: "ignore" });
}

/** A CA and a server certificate for 127.0.0.1, in a directory of their own. */
export function makeCertificates(dir) {
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tw test ca",
    "-keyout", "ca.key", "-out", "ca.pem"], dir);
  run("openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
    "-out", "server.csr"], dir);
  writeFileSync(path.join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
  run("openssl", ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem"], dir);
  return { ca: path.join(dir, "ca.pem"), key: readFileSync(path.join(dir, "server.key")), cert: readFileSync(path.join(dir, "server.pem")) };
}

/** A minisign key pair: `pubkey` as the program carries it, `sign(bytes)` as the manifest does. */
export function makeKeyPair(dir) {
  run("minisign", ["-G", "-W", "-f", "-p", "key.pub", "-s", "key.sec"], dir);
  return {
    pubkey: readFileSync(path.join(dir, "key.pub")).toString("base64"),
    sign(bytes) {
      writeFileSync(path.join(dir, "signed.bin"), bytes);
      rmSync(path.join(dir, "signed.bin.minisig"), { force: true });
      run("minisign", ["-S", "-s", "key.sec", "-t", "tarnwick 0.6.0", "-m", "signed.bin"], dir);
      return readFileSync(path.join(dir, "signed.bin.minisig")).toString("base64");
    },
  };
}

/**
 * Serves the manifest at /api/updater/..., "no update" at /api/none/..., and
 * the release at /release.bin.
 * `release` decides each download: { bytes, chunked, holdAfter } where
 * holdAfter stops after that many bytes until `resume()`.
 */
export async function startUpdateServer({ tls, manifest }) {
  const requests = [];
  const waiters = [];
  let release = null;
  let resumeHeld = null;
  const handler = (req, res) => {
    requests.push(req.url);
    for (const w of waiters.splice(0)) w();
    // No newer version is published here.
    if (req.url.startsWith("/api/none/")) return res.writeHead(204).end();
    if (req.url.startsWith("/api/updater/")) {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(manifest(base)));
      return;
    }
    if (req.url !== "/release.bin" || !release) return res.writeHead(404).end();
    const { bytes, chunked, holdAfter } = release;
    res.writeHead(200, chunked ? { "content-type": "application/octet-stream" } : { "content-length": bytes.length });
    const cut = holdAfter ?? bytes.length;
    res.write(bytes.subarray(0, cut));
    const finish = () => res.end(bytes.subarray(cut));
    if (cut < bytes.length) resumeHeld = finish;
    else finish();
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `${tls ? "https" : "http"}://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    endpoint: `${base}/api/updater/{{target}}/{{arch}}/{{current_version}}`,
    /** Calls `callback` at the next request. */
    onRequest(callback) {
      waiters.push(callback);
    },
    serve(next) {
      release = next;
    },
    resume() {
      resumeHeld?.();
      resumeHeld = null;
    },
    async close() {
      this.resume();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

export function scratchDir(name) {
  return mkdtempSync(path.join(tmpdir(), `tw-${name}-`));
}
