// Traffic through the engine's proxy as a program on this machine sends it: a minimal SOCKS5
// client (no authentication, CONNECT to an IPv4 address), and a web server that records what
// reaches it.

import http from 'node:http';
import net from 'node:net';

/** A web server on 127.0.0.1 that answers every request and records its path. */
export async function startTargetServer() {
  const paths = [];
  const server = http.createServer((request, response) => {
    paths.push(request.url);
    response.end(`reached ${request.url}`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    paths,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Whether anything accepts connections on 127.0.0.1:port. */
export function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Reads exactly `size` bytes from the socket's stream, however they are split.
function reader(socket) {
  let buffered = Buffer.alloc(0);
  let waiting = null;
  const settle = () => {
    if (waiting && buffered.length >= waiting.size) {
      const chunk = buffered.subarray(0, waiting.size);
      buffered = buffered.subarray(waiting.size);
      const { resolve } = waiting;
      waiting = null;
      resolve(chunk);
    }
  };
  socket.on('data', (data) => {
    buffered = Buffer.concat([buffered, data]);
    settle();
  });
  const fail = (error) => waiting?.reject(error ?? new Error('the proxy closed the connection'));
  socket.on('error', fail);
  socket.on('close', () => fail());
  return {
    read(size) {
      return new Promise((resolve, reject) => {
        waiting = { size, resolve, reject };
        settle();
      });
    },
    rest() {
      return new Promise((resolve) => {
        const chunks = [buffered];
        socket.removeAllListeners('data');
        socket.on('data', (data) => chunks.push(data));
        socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
      });
    },
  };
}

/** GET http://127.0.0.1:targetPort/path through the SOCKS5 proxy on 127.0.0.1:socksPort. */
export async function getThroughSocks(socksPort, targetPort, path) {
  const socket = net.connect(socksPort, '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  try {
    const input = reader(socket);
    socket.write(Buffer.from([5, 1, 0])); // version 5, one method: no authentication
    const choice = await input.read(2);
    if (choice[0] !== 5 || choice[1] !== 0) throw new Error(`proxy chose method ${choice[1]}`);
    socket.write(
      Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, targetPort >> 8, targetPort & 0xff]), // CONNECT
    );
    const reply = await input.read(10);
    if (reply[1] !== 0) throw new Error(`proxy refused the connection (reply ${reply[1]})`);
    const response = input.rest();
    socket.write(`GET ${path} HTTP/1.0\r\nHost: 127.0.0.1:${targetPort}\r\n\r\n`);
    const text = await response;
    return text.slice(text.indexOf('\r\n\r\n') + 4);
  } finally {
    socket.destroy();
  }
}
