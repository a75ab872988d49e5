// What the web page's tests share: the places of the builds and the real
// demos, running the command-line tool, and the tally of checks.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const repo = path.resolve(__dirname, '..', '..');
const build = process.env.QUORLAN_BUILD || path.join(repo, 'build');
const webBuild = process.env.QUORLAN_WEB_BUILD || path.join(build, 'web');
const data = process.env.QUORLAN_DATA || path.join(repo, '..', 'shared', 'data');
const quorlan = path.join(build, 'cli', 'quorlan');
const demogen = path.join(build, 'tools', 'demogen', 'demogen');

let passed = 0;
let failed = 0;

// Records one check: ok, or a failure with what was found.
function check(name, ok, detail) {
  if (ok) {
    passed++;
    console.log('PASS ' + name);
  } else {
    failed++;
    console.log('FAIL ' + name + (detail ? ': ' + detail : ''));
  }
}

// Prints the closing line and sets the exit status.
function summary() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

// The real demos, by name.
function realDemos() {
  return fs.readdirSync(data).filter((name) => name.endsWith('.dem')).sort();
}

// A new empty folder for one test's files.
function scratchFolder(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quorlan-web-' + tag + '-'));
}

// What `quorlan split NAMES... -o ARCHIVE` (run in folder, so that failure
// lines name the demos as the page does) gives: exit status, its failure
// and warning lines, the archive (null when none), and the rows of
// `quorlan list --json` when the split succeeded.
function toolResult(folder, names, extra = []) {
  const archive = path.join(scratchFolder('tool'), 'pak0.pak');
  const split = spawnSync(quorlan, ['split', ...names, '-o', archive, '-q', ...extra],
                          { cwd: folder, encoding: 'utf8' });
  const result = {
    status: split.status,
    stderr: split.stderr.trim(),
    archive: fs.existsSync(archive) ? fs.readFileSync(archive) : null,
    rows: null,
  };
  if (split.status === 0) {
    const list = spawnSync(quorlan, ['list', ...names, '--json', '-q', ...extra],
                           { cwd: folder, encoding: 'utf8' });
    result.rows = JSON.parse(list.stdout);
  }
  fs.rmSync(path.dirname(archive), { recursive: true, force: true });
  return result;
}

// Compares rows the page gave ({map, demo, time, lengthJson, file}) with
// the tool's JSON rows; '' when they agree, else the first difference.
function rowDifference(pageRows, toolRows) {
  if (pageRows.length !== toolRows.length)
    return `${pageRows.length} rows, the tool ${toolRows.length}`;
  for (let i = 0; i < pageRows.length; i++) {
    const page = pageRows[i], tool = toolRows[i];
    const expected = {
      map: tool.map,
      demo: tool.demo,
      time: tool.time === null ? '-' : tool.time,
      lengthJson: JSON.stringify(tool.length),
    };
    if ('file' in tool) expected.file = tool.file;
    for (const key of Object.keys(expected)) {
      const got = key === 'lengthJson' ? JSON.stringify(JSON.parse(page[key])) : page[key];
      if (got !== expected[key])
        return `row ${i} ${key}: page ${JSON.stringify(page[key])}, tool ${JSON.stringify(expected[key])}`;
    }
  }
  return '';
}

// Where each level of a real demo starts: the blocks whose first messages
// are a print and a server-info, as every real recording's level begins.
function levelStarts(bytes) {
  const starts = [];
  let at = bytes.indexOf(0x0a) + 1;
  while (at + 16 <= bytes.length) {
    const end = at + 16 + bytes.readUInt32LE(at);
    if (end > bytes.length) break;
    if (bytes[at + 16] === 8) {
      const zero = bytes.indexOf(0, at + 17);
      if (zero >= 0 && zero + 1 < end && bytes[zero + 1] === 11) starts.push(at);
    }
    at = end;
  }
  return starts;
}

module.exports = {
  repo, build, webBuild, data, quorlan, demogen,
  check, summary, realDemos, scratchFolder, toolResult, rowDifference, levelStarts,
};
