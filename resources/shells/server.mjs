// Stand-in for a companion shell's server script, used by the tests, the benchmarks and the
// build tree. Which shell it serves follows from its own place in the resources
// (suite/apps/mirelot, suite/apps/pellucar or app/macos). It writes what it sees to
// "<name>-server.log" in the shell's data folder (or HOME), one line each: start, its
// environment, requests, the ready line, signals and the end of its standard input.
// "<name>-behaviour" in the same folder changes what it does:
//   exit-before-ready     ends with status 3 before listening
//   never-ready           stays, but neither listens nor writes its token
//   wait-for <file>       writes its token once <file> exists
//   token-twice           writes its token twice
//   chatter <bytes>       on a request for /chatter, writes that many bytes of log lines to
//                         standard output, then the same to /dev/null, and logs both times
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const apps = {
  mirelot: { name: 'mirelot', port: 3218, token: 'Mirelot ready: http://127.0.0.1:3218',
             data: 'MIRELOT_DATA_DIR', title: 'Tolvane Mirelot' },
  pellucar: { name: 'pellucar', port: 3219, token: 'Pellucar ready: http://127.0.0.1:3219',
              data: 'PELLUCAR_DATA_DIR', title: 'Tolvane Pellucar' },
  macos: { name: 'lyrrow', port: 3211, token: 'MURMUREL_READY', data: null,
           title: 'Tolvane Lyrrow' },
};
const app = apps[path.basename(path.dirname(path.resolve(process.argv[1])))];
const folder = (app.data && process.env[app.data]) || process.env.HOME;
const log = (line) => fs.appendFileSync(path.join(folder, `${app.name}-server.log`),
                                        `${Date.now()} ${line}\n`);
let behaviour = '';
try {
  behaviour = fs.readFileSync(path.join(folder, `${app.name}-behaviour`), 'utf8').trim();
} catch {}
const [verb, argument] = behaviour.split(/\s+/, 2);

log(`start pid=${process.pid} cwd=${process.cwd()} args=${JSON.stringify(process.argv.slice(1))}`);
log(`env ${JSON.stringify(process.env)}`);

let inputEnded = false;
let terminating = false;
process.stdin.on('data', () => log('stdin data'));
process.stdin.on('end', () => {
  inputEnded = true;
  log('stdin end');
  if (terminating) process.exit(0);
});
process.stdin.resume();
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    log(`signal ${signal}`);
    terminating = true;
    // The shell closes our input before it signals: both are seen before we go.
    if (inputEnded) process.exit(0);
    setTimeout(() => process.exit(0), 5000);
  });
}

if (verb === 'exit-before-ready') {
  log('exit 3');
  process.exit(3);
}


// Standard output and error are written with plain system calls: once Node.js makes a
// stream of one of them it turns the shared pipe non-blocking under the other.
function announce() {
  log('ready');
  fs.writeSync(2, `${app.token}\n`);
  if (verb === 'token-twice') fs.writeSync(1, `again: ${app.token}\n`);
}

function chatter(total) {
  // Log lines as a busy server writes them, batched as a buffered logger would.
  const run = (fd) => {
    const started = process.hrtime.bigint();
    let written = 0;
    let n = 0;
    while (written < total) {
      let batch = '';
      while (batch.length < 65536) {
        batch += `${Date.now()} GET /api/records/${n} 200 ${n % 97}ms\n`;
        n += 1;
      }
      const bytes = Buffer.from(batch.slice(0, Math.min(batch.length, total - written)));
      for (let off = 0; off < bytes.length;) off += fs.writeSync(fd, bytes, off);
      written += bytes.length;
    }
    return Number(process.hrtime.bigint() - started) / 1e6;
  };
  const throughShell = run(1);
  const devNull = fs.openSync('/dev/null', 'w');
  const intoNull = run(devNull);
  fs.closeSync(devNull);
  log(`chatter bytes=${total} shell_ms=${throughShell.toFixed(1)} null_ms=${intoNull.toFixed(1)}`);
}

const server = http.createServer((request, response) => {
  log(`request ${request.method} ${request.url}`);
  response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  response.end(`<!doctype html><html><head><meta charset="utf-8"><title>${app.title}</title>` +
               `</head><body><h1>${app.title}</h1><p>Fixture page.</p></body></html>`);
  if (verb === 'chatter' && request.url === '/chatter') {
    setImmediate(() => chatter(Number(argument)));
  }
});

if (verb === 'never-ready') {
  setInterval(() => {}, 1 << 30);  // alive and silent
} else {
  server.listen(app.port, '127.0.0.1', () => {
    log('listening');
    if (verb !== 'wait-for') {
      announce();
      return;
    }
    const poll = setInterval(() => {
      if (fs.existsSync(argument)) {
        clearInterval(poll);
        announce();
      }
    }, 50);
  });
}
