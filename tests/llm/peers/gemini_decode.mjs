// Decodes one streamed generateContent reply with the official client
// library, for comparison with our client's decoding of the same bytes.
//
//   node gemini_decode.mjs <base URL> [--summary]
//
// The URL is the server's root: the library adds "/v1beta/models/...". Prints
// one JSON object: "events" (["text", piece] for each non-empty text part of
// the first candidate, thought parts included, in arrival order) and "calls"
// (each function call of the first candidate: id when present, name, args,
// and the part's thoughtSignature when present). With --summary it prints the
// summary llm_stream_bench compares instead:
//   {"text", "reasoning", "tool_calls": [{"id", "name", "arguments"}]}
// with each text replaced by its length and checksum (no reasoning: thought
// parts are text here as in our client), so that the benchmark measures
// decoding rather than printing.
import { createRequire } from 'node:module';

import { digest } from './digest.mjs';

// The library comes from tests/peers (npm ci there installs it).
const require = createRequire(new URL('../../peers/package.json', import.meta.url));
const { GoogleGenAI } = require('@google/genai');

const [baseUrl, mode] = process.argv.slice(2);
const ai = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl } });
const stream = await ai.models.generateContentStream({ model: 'gemini-test', contents: 'Hi' });

const events = [];
const calls = [];
let text = '';
for await (const chunk of stream) {
  const content = chunk.candidates?.[0]?.content;
  if (!content) continue;
  for (const part of content.parts ?? []) {
    if (part.text) {
      if (mode === '--summary') text += part.text;
      else events.push(['text', part.text]);
    }
    if (part.functionCall) {
      const call = { name: part.functionCall.name, args: part.functionCall.args };
      if (part.functionCall.id !== undefined) call.id = part.functionCall.id;
      if (part.thoughtSignature !== undefined) call.signature = part.thoughtSignature;
      calls.push(call);
    }
  }
}

if (mode === '--summary') {
  console.log(JSON.stringify({
    text: digest(text),
    reasoning: digest(''),
    tool_calls: calls.map((call) => ({ id: call.id, name: call.name, arguments: digest(JSON.stringify(call.args)) })),
  }));
} else {
  console.log(JSON.stringify({ events, calls }));
}
