// A scripted model provider on loopback: it speaks the OpenAI-compatible chat
// completions stream, playing one script per request in order, and keeps every
// request body so tests can see what the agent sent.
import http from "node:http";
import { within } from "./within.mjs";

/**
 * A script is a list of steps:
 *   { reasoning: "..." } | { text: "..." } | { tool: { id, name, arguments } }
 *   | { hold: true }  (stop writing until release() or the client hangs up)
 * followed implicitly by finish_reason "tool_calls" when it called a tool, else "stop".
 * A script { status, body } instead answers the request with that status and JSON body.
 */
export async function startProvider() {
  const scripts = [];
  const requests = [];
  const waiters = [];
  const held = new Set();

  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const parsed = body ? JSON.parse(body) : null;
      requests.push({ url: req.url, body: parsed });
      for (const w of waiters.splice(0)) w();
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404).end();
        return;
      }
      const script = scripts.shift() ?? [{ text: "(no script left)" }];
      if (!Array.isArray(script)) {
        res.writeHead(script.status, { "content-type": "application/json" }).end(script.body);
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      const send = (delta, finish = null) =>
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      let toolIndex = 0;
      for (const step of script) {
        if (res.destroyed) return;
        if (step.hold) {
          await new Promise((resolve) => {
            held.add(resolve);
            res.on("close", resolve);
          });
          if (res.destroyed) return;
        } else if (step.reasoning !== undefined) send({ reasoning_content: step.reasoning });
        else if (step.text !== undefined) send({ content: step.text });
        else if (step.tool) {
          send({
            tool_calls: [
              {
                index: toolIndex++,
                id: step.tool.id,
                type: "function",
                function: { name: step.tool.name, arguments: JSON.stringify(step.tool.arguments) },
              },
            ],
          });
        }
      }
      send({}, toolIndex > 0 ? "tool_calls" : "stop");
      res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 1200, completion_tokens: 34 } })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    /** Queues the scripts of the next requests, in order. */
    script(...list) {
      scripts.push(...list);
    },
    /** Drops the scripts still queued and lets held streams go: what a test left behind. */
    reset() {
      scripts.length = 0;
      this.release();
    },
    /** Lets every held stream go on. */
    release() {
      for (const r of [...held]) r();
      held.clear();
    },
    /** Resolves once `count` requests have arrived. */
    waitForRequests(count) {
      return within(`${count} requests at the provider`, async () => {
        while (requests.length < count) await new Promise((r) => waiters.push(r));
        return requests;
      });
    },
    async close() {
      this.release();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
