// The summary form of a text in the peers' --summary output: its length and a
// 32-bit FNV-1a of its UTF-8 bytes, as llm_stream_bench_client prints them, so
// that llm_stream_bench compares short lines whatever the reply's size.
export function digest(text) {
  let hash = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return `${Buffer.byteLength(text, 'utf8')}:${hash.toString(16).padStart(8, '0')}`;
}
