// Rewrites each named file with CRLF line ends (every line end, with any CRs before the LF,
// becomes one CRLF). The page and the bridge script are shipped that way.
import { readFileSync, writeFileSync } from 'node:fs';

for (const file of process.argv.slice(2)) {
  const text = readFileSync(file, 'utf8');
  writeFileSync(file, text.replace(/\r*\n/g, '\r\n'));
}
