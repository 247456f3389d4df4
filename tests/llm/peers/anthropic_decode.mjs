// Decodes one streamed Messages API reply with the official client library,
// for comparison with our client's decoding of the same bytes.
//
//   node anthropic_decode.mjs <base URL> [--summary]
//
// Prints one JSON object: "events" (["text", piece] and ["thinking", piece]
// in arrival order) and "blocks" (the final message's content: text,
// thinking with its signature, redacted_thinking with its data, tool_use with
// its parsed input), or "events" and "error" when the reply fails. With
// --summary it prints the summary llm_stream_bench compares instead:
//   {"text", "reasoning", "tool_calls": [{"id", "name", "arguments"}]}
// with each text replaced by its length and checksum, so that the benchmark
// measures decoding rather than printing.
import { createRequire } from 'node:module';

import { digest } from './digest.mjs';

// The library comes from tests/peers (npm ci there installs it).
const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { Anthropic } = require('@anthropic-ai/sdk');

const [baseURL, mode] = process.argv.slice(2);
const client = new Anthropic({ apiKey: 'test-key', baseURL, maxRetries: 0 });
const stream = client.messages.stream({
  model: 'claude-test',
  max_tokens: 16000,
  messages: [{ role: 'user', content: 'Hi' }],
});

const events = [];
let eventBytes = 0;
if (mode === '--summary') {
  // A listener that looks at every piece, as the benchmark's own client has.
  stream.on('text', (piece) => { eventBytes += piece.length; });
  stream.on('thinking', (piece) => { eventBytes += piece.length; });
} else {
  stream.on('text', (piece) => events.push(['text', piece]));
  stream.on('thinking', (piece) => events.push(['thinking', piece]));
}
let message;
try {
  message = await stream.finalMessage();
} catch (error) {
  // A reply that fails (an error event, a body cut before message_stop) is
  // reported with the events that came before the failure.
  console.log(JSON.stringify({ events, error: String(error.message) }));
  process.exit(0);
}

if (mode === '--summary') {
  const of = (type, key) => message.content.filter((b) => b.type === type).map((b) => b[key]).join('');
  console.log(JSON.stringify({
    text: digest(of('text', 'text')),
    reasoning: digest(of('thinking', 'thinking')),
    tool_calls: message.content.filter((b) => b.type === 'tool_use').map((b) => ({
      id: b.id,
      name: b.name,
      arguments: digest(JSON.stringify(b.input)),
    })),
  }));
} else {
  const blocks = message.content.map((block) => {
    switch (block.type) {
      case 'text': return { type: 'text', text: block.text };
      case 'thinking': return { type: 'thinking', thinking: block.thinking, signature: block.signature };
      case 'redacted_thinking': return { type: 'redacted_thinking', data: block.data };
      case 'tool_use': return { type: 'tool_use', id: block.id, name: block.name, input: block.input };
      default: return { type: block.type };
    }
  });
  console.log(JSON.stringify({ events, blocks }));
}
