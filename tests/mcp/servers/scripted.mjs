// A small MCP server built on @modelcontextprotocol/sdk whose tools misbehave
// on purpose, over stdio or streamable HTTP.
//
// Usage: node scripted.mjs [--http PORT] [--json] [--page-size N]
//                          [--count-file FILE] [--hang-if FILE]
//   --http PORT      streamable HTTP on 127.0.0.1:PORT at /mcp (else stdio)
//   --json           HTTP answers as JSON bodies instead of event streams
//   --page-size N    "tools/list" pages of N tools, with a cursor
//   --count-file F   appends a line to F each time the server starts
//   --hang-if F      when F exists at start, never answer anything
//   --no-tools       lists no tools
//
// Tools: echo {text} -> text; boom -> isError "boom"; slow {ms} -> "slept";
// mixed -> a text and a PNG image; blob -> an embedded blob without MIME type;
// empty -> no content at all; noisy {bytes} -> writes that many bytes to
// standard error first; expire (HTTP) -> forgets the session as it answers,
// so that the next request gets 404.
import { createRequire } from 'node:module';
import { appendFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const httpPort = option('--http');
const jsonResponses = args.includes('--json');
const pageSize = Number(option('--page-size') ?? 0);
const countFile = option('--count-file');
const hangIf = option('--hang-if');
const noTools = args.includes('--no-tools');

if (countFile) appendFileSync(countFile, `${process.pid}\n`);
if (hangIf && existsSync(hangIf)) {
  process.stdin.resume();  // read and ignore everything
  setInterval(() => {}, 1 << 30);
} else if (httpPort) {
  serveHttp(Number(httpPort));
} else {
  makeServer(() => {}).connect(new StdioServerTransport());
}

const object = (properties = {}) => ({ type: 'object', properties });
const TOOLS = [
  { name: 'echo', description: 'Echoes its text', inputSchema: object({ text: { type: 'string' } }) },
  { name: 'boom', description: 'Always fails', inputSchema: object() },
  { name: 'slow', description: 'Sleeps', inputSchema: object({ ms: { type: 'number' } }) },
  { name: 'mixed', description: 'Text and an image', inputSchema: object() },
  { name: 'blob', description: 'A blob without MIME type', inputSchema: object() },
  { name: 'empty', description: 'No content', inputSchema: object() },
  { name: 'noisy', description: 'Writes to standard error', inputSchema: object({ bytes: { type: 'number' } }) },
  { name: 'expire', inputSchema: object() },
];
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function makeServer(expire) {
  const server = new Server({ name: 'scripted', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (noTools) return { tools: [] };
    if (!pageSize) return { tools: TOOLS };
    const start = Number(request.params?.cursor ?? 0);
    const page = { tools: TOOLS.slice(start, start + pageSize) };
    if (start + pageSize < TOOLS.length) page.nextCursor = String(start + pageSize);
    return page;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const input = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'echo':
        return { content: [{ type: 'text', text: `echo: ${JSON.stringify(request.params.arguments ?? null)}` }] };
      case 'boom':
        return { content: [{ type: 'text', text: 'boom' }], isError: true };
      case 'slow':
        await new Promise((resolve) => setTimeout(resolve, input.ms ?? 1000));
        return { content: [{ type: 'text', text: 'slept' }] };
      case 'mixed':
        return { content: [{ type: 'text', text: 'look' }, { type: 'image', data: PNG, mimeType: 'image/png' }] };
      case 'blob':
        return { content: [{ type: 'resource', resource: { uri: 'mem://b', blob: 'AAAA' } }] };
      case 'empty':
        return { content: [] };
      case 'noisy':
        process.stderr.write('x'.repeat(input.bytes ?? 1 << 20));
        return { content: [{ type: 'text', text: 'still here' }] };
      case 'expire':
        expire();
        return { content: [{ type: 'text', text: 'expiring' }] };
      default:
        throw new Error(`no tool ${request.params.name}`);
    }
  });
  return server;
}

function serveHttp(port) {
  const sessions = new Map();
  createServer(async (req, res) => {
    if (!req.url.startsWith('/mcp')) {
      res.writeHead(404).end();
      return;
    }
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
    const id = req.headers['mcp-session-id'];
    if (id && !sessions.has(id)) {
      res.writeHead(404, { 'content-type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
      return;
    }
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: jsonResponses,
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      const current = transport;
      await makeServer(() => sessions.delete(current.sessionId)).connect(transport);
    }
    await transport.handleRequest(req, res, body);
  }).listen(port, '127.0.0.1', () => console.error(`listening on ${port}`));
}
