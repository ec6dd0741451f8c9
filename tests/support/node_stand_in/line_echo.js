'use strict';
// Echoes every line of standard input back on standard output: the floor a
// line protocol over pipes with node can reach (benchmarks).
const fs = require('fs');
let buf = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buf += chunk;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    fs.writeSync(1, buf.slice(0, nl + 1));
    buf = buf.slice(nl + 1);
  }
});
