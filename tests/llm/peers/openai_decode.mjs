// Decodes one streamed chat completion with the official `openai` npm client
// and prints what it found as one JSON line:
//   {"text", "reasoning", "tool_calls": [{"id", "name", "arguments"}],
//    "finish_reason", "usage"}
// With --summary, long texts are replaced by their length and a checksum, so
// that a benchmark's output stays small.
//
// Usage: node openai_decode.mjs <base-url> [--summary]
// The client comes from tests/peers (npm ci there installs it).
import { createRequire } from 'node:module';

import { digest } from './digest.mjs';

const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { OpenAI } = require('openai');

const [baseURL, mode] = process.argv.slice(2);
if (!baseURL) {
  console.error('usage: node openai_decode.mjs <base-url> [--summary]');
  process.exit(2);
}

const client = new OpenAI({ apiKey: 'sk-peer', baseURL, maxRetries: 0 });
const stream = client.chat.completions.stream({
  model: 'm',
  messages: [{ role: 'user', content: 'Hi' }],
  stream_options: { include_usage: true },
});
// The client keeps only the last reasoning piece in its snapshot (the field is
// not part of its schema), so the pieces are collected from the raw chunks.
let reasoning = '';
stream.on('chunk', (chunk) => {
  const piece = chunk.choices?.[0]?.delta?.reasoning_content;
  if (typeof piece === 'string') reasoning += piece;
});
const completion = await stream.finalChatCompletion();
const choice = completion.choices[0];

const shown = mode === '--summary' ? digest : (text) => text;

const out = {
  text: shown(choice.message.content ?? ''),
  reasoning: shown(reasoning),
  tool_calls: (choice.message.tool_calls ?? []).map((call) => ({
    id: call.id,
    name: call.function.name,
    arguments: shown(call.function.arguments),
  })),
  finish_reason: choice.finish_reason,
  usage: completion.usage ?? null,
};
process.stdout.write(JSON.stringify(out) + '\n');
