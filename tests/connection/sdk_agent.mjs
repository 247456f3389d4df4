// An ACP agent written with the official SDK (tests/peers), over this
// process's stdio: what the remote connection's client side is checked
// against besides our own agent. One session; each prompt streams a chunk,
// asks the client for a permission, streams the answer and ends the turn.
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const acp = await import(path.join(here, "..", "peers", "node_modules", "@agentclientprotocol/sdk/dist/v1/stable/acp.js"));

const app = acp.agent({ name: "sdk-agent" });
app.onRequest("initialize", () => ({ protocolVersion: 1, agentCapabilities: { loadSession: true } }));
app.onRequest("session/new", (ctx) => ({ sessionId: `sdk-${JSON.stringify(ctx.params._meta ?? null).length}` }));
app.onRequest("session/load", () => ({}));
app.onRequest("session/set_config_option", (ctx) => ({
  configOptions: [{ id: "model", name: "Model", type: "select", currentValue: ctx.params.value,
                    options: [{ value: ctx.params.value, name: ctx.params.value }] }],
}));
app.onNotification("session/cancel", () => {});
app.onRequest("session/prompt", async (ctx) => {
  const sessionId = ctx.params.sessionId;
  const say = (text) => ctx.client.notify("session/update", {
    sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
  await say("from the SDK; ");
  const answer = await ctx.client.request("session/request_permission", {
    sessionId,
    toolCall: { toolCallId: "sdk-call", title: "write_file", rawInput: { path: "x" } },
    options: [{ optionId: "allow_once", name: "Allow", kind: "allow_once" },
              { optionId: "reject_once", name: "Reject", kind: "reject_once" }],
  });
  await say(`answer ${answer.outcome.optionId}`);
  return { stopReason: "end_turn" };
});
app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
