// Node.js's http module for the interop suite. Serves the files of the directory given first:
// /chunked/<name> in chunks of every size class (each write a chunk of its own), and
// /close/<name> without a length, ended by closing the connection. Prints its port.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = process.argv[2];
let seed = 12345;
function random(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}

const server = http.createServer((request, response) => {
  const match = /^\/(chunked|close)\/([\w.-]+)$/.exec(request.url);
  let data = null;
  try {
    if (match) data = fs.readFileSync(path.join(root, match[2]));
  } catch (error) {
    data = null;
  }
  if (data === null) {
    response.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Length': 9 });
    response.end('not found');
    return;
  }
  if (match[1] === 'close') {
    response.useChunkedEncodingByDefault = false;
    response.shouldKeepAlive = false;
    response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
  } else {
    response.writeHead(200, { 'Content-Type': 'application/octet-stream',
                              'Transfer-Encoding': 'chunked' });
  }
  const classes = [1, 16, 255, 4096, 65536, 1 << 20];
  let at = 0;
  function more() {
    while (at < data.length) {
      const size = Math.min(data.length - at, 1 + random(classes[random(classes.length)]));
      const flushed = response.write(data.subarray(at, at + size));
      at += size;
      if (!flushed) {
        response.once('drain', more);
        return;
      }
    }
    response.end();
  }
  more();
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
