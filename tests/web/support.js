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
// `quorlan list --json` when the split succeeded, with the cells of the
// level table's Total line (null when it has none).
function toolResult(folder, names, extra = []) {
  const archive = path.join(scratchFolder('tool'), 'pak0.pak');
  const split = spawnSync(quorlan, ['split', ...names, '-o', archive, '-q', ...extra],
                          { cwd: folder, encoding: 'utf8' });
  const result = {
    status: split.status,
    // The tool's note on levels kept with FTE's extensions names its
    // --plain option; the page has none to name, and says nothing.
    stderr: split.stderr.split('\n').filter((line) =>
      !line.startsWith("quorlan: levels recorded with FTE's extensions play in vkQuake and FTE"))
      .join('\n').trim(),
    archive: fs.existsSync(archive) ? fs.readFileSync(archive) : null,
    rows: null,
  };
  if (split.status === 0) {
    const list = spawnSync(quorlan, ['list', ...names, '--json', '-q', ...extra],
                           { cwd: folder, encoding: 'utf8' });
    result.rows = JSON.parse(list.stdout);
    const table = spawnSync(quorlan, ['list', ...names, '-q', ...extra],
                            { cwd: folder, encoding: 'utf8' });
    const last = table.stdout.trimEnd().split('\n').pop();
    result.totalLine = last.startsWith('Total ') ? last.split(/ +/) : null;
  }
  fs.rmSync(path.dirname(archive), { recursive: true, force: true });
  return result;
}

// A count and its total as the table shows them ("11/35", "-").
function countText(count, total) {
  if (count === null && total === null) return '-';
  return `${count === null ? '-' : count}/${total === null ? '-' : total}`;
}

// Seconds as the table shows a finish ("1:04.085").
function finishText(ms) {
  const pad = (n, width) => String(n).padStart(width, '0');
  return `${Math.floor(ms / 60000)}:${pad(Math.floor(ms / 1000) % 60, 2)}.${pad(ms % 1000, 3)}`;
}

// The total row's cells ['Total', 'N levels', '', '', finish, kills,
// secrets, ''] as the tool's JSON rows add up: the levels whose finish is
// not null, their finishes, kills and secrets.
function totalOfRows(toolRows) {
  let levels = 0, ms = 0, kills = 0, totalKills = 0, secrets = 0, totalSecrets = 0;
  for (const row of toolRows) {
    if (row.finish === null) continue;
    levels++;
    ms += Math.round(row.finish * 1000);
    kills += row.kills || 0;
    totalKills += row.total_kills || 0;
    secrets += row.secrets || 0;
    totalSecrets += row.total_secrets || 0;
  }
  return ['Total', `${levels} level${levels === 1 ? '' : 's'}`, '', '', finishText(ms),
          `${kills}/${totalKills}`, `${secrets}/${totalSecrets}`, ''];
}

// Compares the total row the page gave (its cells, null when none) with the
// sum of the tool's JSON rows and with the tool's table's Total line; ''
// when they agree, else what differs.
function totalDifference(pageTotal, tool) {
  if (tool.rows.length === 0)
    return pageTotal === null && tool.totalLine === null ? '' : 'a total without levels';
  const sum = totalOfRows(tool.rows);
  if (JSON.stringify(pageTotal) !== JSON.stringify(sum))
    return `page ${JSON.stringify(pageTotal)}, the JSON rows add up to ${JSON.stringify(sum)}`;
  const table = sum.filter((cell) => cell !== '').join(' ').split(' ');
  if (JSON.stringify(tool.totalLine) !== JSON.stringify(table))
    return `the table's Total line ${JSON.stringify(tool.totalLine)}, the JSON rows ${JSON.stringify(table)}`;
  return '';
}

// Compares rows the page gave ({map, demo, time, lengthJson, finishJson,
// kills, secrets, file}, and from the worker's side the counts and player
// in JSON form too) with the tool's JSON rows; '' when they agree, else the
// first difference.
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
      finishJson: JSON.stringify(tool.finish),
      kills: countText(tool.kills, tool.total_kills),
      secrets: countText(tool.secrets, tool.total_secrets),
    };
    if ('file' in tool) expected.file = tool.file;
    if ('killsJson' in page) {
      expected.killsJson = JSON.stringify(tool.kills);
      expected.totalKillsJson = JSON.stringify(tool.total_kills);
      expected.secretsJson = JSON.stringify(tool.secrets);
      expected.totalSecretsJson = JSON.stringify(tool.total_secrets);
      expected.player = tool.player;
    }
    const json = new Set(['lengthJson', 'finishJson', 'killsJson', 'totalKillsJson', 'secretsJson',
                          'totalSecretsJson']);
    for (const key of Object.keys(expected)) {
      const got = json.has(key) ? JSON.stringify(JSON.parse(page[key])) : page[key];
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
  check, summary, realDemos, scratchFolder, toolResult, rowDifference, levelStarts, totalDifference,
};
