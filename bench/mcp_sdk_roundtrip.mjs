// The SDK's own client against server-everything over stdio: the same calls
// mcp_bench makes with ours. Prints one JSON line per payload:
//   {"payload", "calls", "mean_us", "median_us", "cpu_us_per_call"}
// (CPU time of this process only; the server is a child of its own.)
//
// Usage: node mcp_sdk_roundtrip.mjs <server-everything index.js> <calls> <payload bytes>...
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/peers/package.json', import.meta.url));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [server, callsText, ...payloads] = process.argv.slice(2);
const calls = Number(callsText);
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: 'node', args: [server, 'stdio'], stderr: 'ignore' }));

for (const bytes of payloads.map(Number)) {
  const message = 'x'.repeat(bytes);
  for (let i = 0; i < 50; ++i) await client.callTool({ name: 'echo', arguments: { message } });
  const times = [];
  const cpu = process.cpuUsage();
  for (let i = 0; i < calls; ++i) {
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: 'echo', arguments: { message } });
    times.push(Number(process.hrtime.bigint() - start) / 1000);
    if (result.content[0].text.length !== bytes + 6) throw new Error('wrong echo');
  }
  const used = process.cpuUsage(cpu);
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({
    payload: bytes,
    calls,
    mean_us: times.reduce((a, b) => a + b, 0) / calls,
    median_us: times[Math.floor(calls / 2)],
    cpu_us_per_call: (used.user + used.system) / calls,
  }));
}
await client.close();
