// Reads a JSON array of URL texts from the file named by the first argument
// and prints, for each, how the WHATWG URL parser of this Node reads it:
// {href, hostname, port}, or null when it refuses the text.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = inputs.map((text) => {
  try {
    const url = new URL(text);
    return { href: url.href, hostname: url.hostname, port: url.port };
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(results));
