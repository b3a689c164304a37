// Stand-in for a companion shell's server script, used by the tests, the benchmarks and the
// build tree. Which shell it serves follows from its own place in the resources
// (suite/apps/mirelot, suite/apps/pellucar or app/macos). It writes what it sees to
// "<name>-server.log" in the shell's data folder (or HOME), one line each: start, its
// environment, requests, the ready line, signals (those that come after the shell ended
// marked so) and the end of its standard input.
// "<name>-behaviour" in the same folder changes what it does, one behaviour a line:
//   exit-before-ready     ends with status 3 before listening
//   never-ready           stays, but neither listens nor writes its token
//   wait-for <file>       writes its token once <file> exists
//   token-twice           writes its token twice
//   slow-exit             ends 3 seconds after the first signal, as a server that saves first
//   chatter <bytes>       on a request for /chatter, writes that many bytes of log lines to
//                         standard output, then the same to /dev/null, and logs both times
//   read-key              once ready, runs "$MURMUREL_NATIVE --keychain-read" and logs what
//                         it printed and its status
// The page asks the server for commands ("<name>-commands" in the same folder, one a line,
// each taken once) and reports what happened through /report, which is logged. The command
// "picture" spreads a file input (which asks for several files) over the page, so that the
// next click on the page opens it; the files it gets are sent to /upload, which logs each
// one's name and size, and the page reports how many it got or that it was cancelled.
import { spawnSync } from 'node:child_process';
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
const behaviours = new Map();
try {
  for (const line of fs.readFileSync(path.join(folder, `${app.name}-behaviour`), 'utf8').split('\n')) {
    const [name, argument] = line.trim().split(/\s+/, 2);
    if (name) behaviours.set(name, argument);
  }
} catch {}

log(`start pid=${process.pid} cwd=${process.cwd()} args=${JSON.stringify(process.argv.slice(1))}`);
log(`env ${JSON.stringify(process.env)}`);

let inputEnded = false;
let terminating = false;
process.stdin.on('data', () => log('stdin data'));
process.stdin.on('end', () => {
  inputEnded = true;
  log('stdin end');
  if (terminating && !behaviours.has('slow-exit')) process.exit(0);
});
process.stdin.resume();
// A signal that comes once the shell is gone (the parent-death signal) is told apart.
const shell = process.ppid;
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    log(`signal ${signal}${process.ppid === shell ? '' : ' after its shell ended'}`);
    if (behaviours.has('slow-exit')) {
      if (!terminating) setTimeout(() => process.exit(0), 3000);
      terminating = true;
      return;
    }
    terminating = true;
    // The shell closes our input before it signals: both are seen before we go.
    if (inputEnded) process.exit(0);
    setTimeout(() => process.exit(0), 5000);
  });
}

if (behaviours.has('exit-before-ready')) {
  log('exit 3');
  process.exit(3);
}


// Standard output and error are written with plain system calls: once Node.js makes a
// stream of one of them it turns the shared pipe non-blocking under the other.
function announce() {
  log('ready');
  fs.writeSync(2, `${app.token}\n`);
  if (behaviours.has('token-twice')) fs.writeSync(1, `again: ${app.token}\n`);
  if (behaviours.has('read-key')) {
    const run = spawnSync(process.env.MURMUREL_NATIVE, ['--keychain-read'], { env: process.env });
    log(`key ${JSON.stringify(String(run.stdout))} status=${run.status}`);
  }
}

// The page, remote-controlled by the test through the commands file.
const page = `<!doctype html><html><head><meta charset="utf-8"><title>${app.title}</title></head>
<body><h1>${app.title}</h1><p>Fixture page.</p>
<p><a id="local" href="/export.json" download>Export</a>
<a id="broken" href="/broken.json" download>Broken export</a>
<a id="blob" download="notes.txt">Notes</a>
<a id="cancelled" href="/?after-cancel" download>Cancelled export</a>
<a id="external" href="https://example.org/outside">Outside</a>
<a id="rules" href="/api/srd/source.pdf?ruleset=srd-5.1&amp;page=2">Rules</a></p>
<iframe id="frame" src="/frame" width="300" height="60"></iframe>
<input id="picture" type="file" multiple hidden
  style="position:fixed;left:0;top:0;width:100%;height:100%;opacity:0.01;cursor:pointer">
<script>
const report = (what) => fetch('/report?' + encodeURIComponent(what));
report('loaded ' + location.search + ' ' + location.hash);
report('size ' + innerWidth + 'x' + innerHeight);
// The page takes this link's clicks for itself.
document.getElementById('cancelled').addEventListener('click', (e) => e.preventDefault());
document.getElementById('blob').href =
  URL.createObjectURL(new Blob(['blob data\\n'], { type: 'text/plain' }));
const media = (kind, constraints) => navigator.mediaDevices.getUserMedia(constraints)
  .then(() => report(kind + ' allowed'), (e) => report(kind + ' ' + e.name));
const actions = {
  click: (id) => document.getElementById(id).click(),
  alert: () => { alert('Saved.'); report('alert returned'); },
  confirm: () => report('confirm ' + confirm('Delete this entry?')),
  unsaved: () => {
    window.mirelotHasUnsavedChanges = window.pellucarHasUnsavedChanges = () => true;
    report('unsaved');
  },
  // The question before quitting is answered after 0.8 s of work.
  slow: () => {
    window.mirelotHasUnsavedChanges = window.pellucarHasUnsavedChanges = () => {
      for (const end = Date.now() + 800; Date.now() < end;) {}
      return true;
    };
    report('slow');
  },
  // The question before quitting never gets an answer.
  hang: () => {
    window.mirelotHasUnsavedChanges = window.pellucarHasUnsavedChanges = () => { for (;;) {} };
    report('hangs');
  },
  go: (where) => { location.href = where; },
  microphone: () => media('microphone', { audio: true }),
  camera: () => media('camera', { video: true }),
  frame: () => document.getElementById('frame').contentWindow.postMessage('microphone', '*'),
  // A file input opens only on the user's own click, which the test gives.
  picture: () => {
    picture.value = '';
    picture.hidden = false;
    report('picture armed');
  },
  // Bytes the page made, saved through a link that is never part of the document, clicked
  // by click() or by a dispatched event.
  made: (how) => {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(
      new Blob([JSON.stringify({ made: how }) + '\\n'], { type: 'application/json' }));
    link.download = 'made.json';
    if (how === 'dispatch') link.dispatchEvent(new MouseEvent('click', { cancelable: true }));
    else link.click();
  },
  download: (bytes) => {
    const link = document.createElement('a');
    link.href = '/big?bytes=' + bytes;
    link.download = 'big.bin';
    document.body.appendChild(link);
    link.click();
  },
};
const picture = document.getElementById('picture');
picture.addEventListener('change', async () => {
  picture.hidden = true;
  for (const file of picture.files) {
    await fetch('/upload?name=' + encodeURIComponent(file.name), { method: 'POST', body: file });
  }
  report('picture files ' + picture.files.length);
});
picture.addEventListener('cancel', () => {
  picture.hidden = true;
  report('picture cancelled files ' + picture.files.length);
});
(async function poll() {
  for (;;) {
    const command = await (await fetch('/command')).text();
    if (command) {
      const [name, arg] = command.split(' ');
      try { actions[name](arg); } catch (e) { report('error ' + e); }
    }
    await new Promise((done) => setTimeout(done, 100));
  }
})();
</script></body></html>`;
const framePage = `<!doctype html><html><body>frame<script>
window.addEventListener('message', () => navigator.mediaDevices.getUserMedia({ audio: true })
  .then(() => fetch('/report?frame%20microphone%20allowed'),
        (e) => fetch('/report?frame%20microphone%20' + e.name)));
</script></body></html>`;

let commandsTaken = 0;
function nextCommand() {
  let lines = [];
  try {
    lines = fs.readFileSync(path.join(folder, `${app.name}-commands`), 'utf8').split('\n');
  } catch {}
  if (commandsTaken >= lines.length || !lines[commandsTaken]) return '';
  log(`command ${lines[commandsTaken]}`);
  return lines[commandsTaken++];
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
  const url = new URL(request.url, 'http://127.0.0.1');
  if (url.pathname === '/command') {
    response.end(nextCommand());
    return;
  }
  if (url.pathname === '/report') {
    log(`report ${decodeURIComponent(url.search.slice(1))}`);
    response.end();
    return;
  }
  if (url.pathname === '/upload') {
    let bytes = 0;
    request.on('data', (chunk) => { bytes += chunk.length; });
    request.on('end', () => {
      log(`upload ${url.searchParams.get('name')} ${bytes} bytes`);
      response.end();
    });
    return;
  }
  log(`request ${request.method} ${request.url}`);
  if (url.pathname === '/export.json') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end('{"creatures":["goblin"]}\n');
  } else if (url.pathname === '/broken.json') {
    // Promises far more than it sends, and breaks off once "<name>-break" exists.
    response.writeHead(200, { 'content-type': 'application/json', 'content-length': '1000000' });
    // Enough for the first look at the content, so that the download starts.
    response.write('{"partial":"' + 'x'.repeat(8192));
    const breakOff = setInterval(() => {
      if (!fs.existsSync(path.join(folder, `${app.name}-break`))) return;
      clearInterval(breakOff);
      log('breaking off');
      request.socket.destroy();
    }, 50);
  } else if (url.pathname === '/big') {
    // A large download, written as fast as the reader takes it.
    const total = Number(url.searchParams.get('bytes'));
    response.writeHead(200, { 'content-type': 'application/octet-stream',
                              'content-length': String(total),
                              'content-disposition': 'attachment; filename="big.bin"' });
    const block = Buffer.alloc(1 << 20, 120);
    let sent = 0;
    const more = () => {
      while (sent < total) {
        const part = block.subarray(0, Math.min(block.length, total - sent));
        sent += part.length;
        if (!response.write(part)) return response.once('drain', more);
      }
      response.end();
    };
    more();
  } else if (url.pathname === '/frame') {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(framePage);
  } else {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(page);
  }
  if (behaviours.has('chatter') && request.url === '/chatter') {
    setImmediate(() => chatter(Number(behaviours.get('chatter'))));
  }
});

if (behaviours.has('never-ready')) {
  setInterval(() => {}, 1 << 30);  // alive and silent
} else {
  server.listen(app.port, '127.0.0.1', () => {
    log('listening');
    if (!behaviours.has('wait-for')) {
      announce();
      return;
    }
    const poll = setInterval(() => {
      if (fs.existsSync(behaviours.get('wait-for'))) {
        clearInterval(poll);
        announce();
      }
    }, 50);
  });
}
