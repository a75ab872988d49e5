// The WebAssembly build in node, through the page's conversion glue
// (web/convert.js), for what a browser adds nothing to: damaged demos, their
// failure lines and hints, salvaging, several demos in the order given, the
// levels' FTE flags, the every-engine option (--plain) and its drop
// lines, every level alone, a reader or an archive sink that
// fails, and a demo larger than the heap's limit. Each result is compared
// with the command-line tool's.
//   node tests/web/node-test.js
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const support = require('./support');
const { check } = support;
const { quorlanConvert, quorlanOrderPieces, quorlanPakEntry } = require(path.join(support.repo, 'web', 'convert.js'));
const { quorlanNaturalCompare, quorlanSizeText } = require(path.join(support.repo, 'web', 'quorlan-page.js'));
const createQuorlanCore = require(path.join(support.webBuild, 'quorlan-core.js'));

// A demo source over a file, read slice by slice as the worker reads a File.
function fileSource(file, name = path.basename(file)) {
  const fd = fs.openSync(file, 'r');
  return {
    name,
    size: fs.fstatSync(fd).size,
    read(position, length) {
      const bytes = Buffer.alloc(length);
      const got = fs.readSync(fd, bytes, 0, length, position);
      return bytes.subarray(0, got);
    },
  };
}

// Converts sources in a fresh module, as each conversion of the page runs
// in a fresh worker: the result, the archive the sink got (assembled by
// offset) and the heap's size at the end.
async function convert(sources, salvage = false, sink = null, alone = false, plain = false) {
  const core = await createQuorlanCore();
  const pieces = [];
  const progress = [];
  const result = quorlanConvert(core, sources, { salvage, alone, plain }, {
    write: sink || ((offset, bytes) => {
      pieces.push({ offset, size: bytes.length, data: Buffer.from(bytes) });
      return true;
    }),
    progress: (done, total) => progress.push([done, total]),
  });
  result.progress = progress;
  const parts = quorlanOrderPieces(pieces);
  result.archive = result.code === 0 && parts ? Buffer.concat(parts) : null;
  result.heapBytes = core.HEAPU8.length;
  return result;
}

// Checks a conversion against the tool's: the same archive and rows on
// success, the same failure line (the tool's last) otherwise, the same
// warning (the tool's other lines).
function compareWithTool(name, page, tool) {
  if (tool.status === 0) {
    check(`${name}: archive equals the tool's`, page.code === 0 && page.archive &&
          tool.archive && page.archive.equals(tool.archive),
          page.code === 0 ? 'archives differ' : page.message);
    check(`${name}: rows equal the tool's`, support.rowDifference(page.rows, tool.rows) === '',
          support.rowDifference(page.rows, tool.rows));
    const total = page.total && ['Total', page.total.levelsText, '', '', page.total.finish,
                                 page.total.killsText, page.total.secretsText, ''];
    check(`${name}: the total is the rows' sum and the table's`,
          support.totalDifference(total, tool) === '', support.totalDifference(total, tool));
    if (page.total) {
      const numbers = page.rows.filter((row) => row.finishJson !== 'null');
      const sum = (key) => numbers.reduce((n, row) => n + (JSON.parse(row[key]) || 0), 0);
      check(`${name}: the total's numbers are the rows' sums`,
            page.total.levels === numbers.length && page.total.kills === sum('killsJson') &&
            page.total.totalKills === sum('totalKillsJson') && page.total.secrets === sum('secretsJson') &&
            page.total.totalSecrets === sum('totalSecretsJson'),
            JSON.stringify(page.total));
    }
    check(`${name}: warning equals the tool's`, page.warning === tool.stderr,
          `page ${JSON.stringify(page.warning)}, tool ${JSON.stringify(tool.stderr)}`);
  } else {
    const lines = tool.stderr.split('\n');
    const line = lines.pop();
    check(`${name}: failure line equals the tool's`, page.code !== 0 && page.message === line,
          `page ${JSON.stringify(page.message)}, tool ${JSON.stringify(tool.stderr)}`);
    const hint = line.endsWith('(--salvage converts the levels before it)') ? 'salvage' : 'none';
    check(`${name}: the hint is ${hint}, as the line's end says`, page.hint === hint, page.hint);
    check(`${name}: warning equals the tool's`, page.warning === lines.join('\n'),
          `page ${JSON.stringify(page.warning)}, tool ${JSON.stringify(lines.join('\n'))}`);
  }
}

// Writes a copy of a real demo damaged by edit into folder as name.
function damagedCopy(folder, name, source, edit) {
  const bytes = Buffer.from(fs.readFileSync(path.join(support.data, source)));
  const damaged = edit(bytes);
  fs.writeFileSync(path.join(folder, name), damaged);
  return name;
}

// The offset of the block header at index n (after the CD-track line).
function blockOffset(bytes, n) {
  let at = bytes.indexOf(0x0a) + 1;
  for (let i = 0; i < n; i++) at += 16 + bytes.readUInt32LE(at);
  return at;
}

async function main() {
  const folder = support.scratchFolder('node');

  // Natural name order.
  const names = ['part10.dem', 'part2.dem', 'Part1.dem', 'part02b.dem', 'part2a.dem', 'run.dem', 'run2.dem', 'run-1.dem'];
  check('natural order: digit runs compare by value, other characters one by one',
        JSON.stringify(names.slice().sort(quorlanNaturalCompare)) ===
        JSON.stringify(['Part1.dem', 'part2.dem', 'part2a.dem', 'part02b.dem', 'part10.dem', 'run-1.dem', 'run.dem', 'run2.dem']),
        names.slice().sort(quorlanNaturalCompare).join(' '));

  // Joining the archive's pieces: bytes written again replace the ones
  // before them; a gap is refused.
  const piece = (offset, text) => ({ offset, size: text.length, data: text });
  for (const [name, pieces, expected] of [
    ['in order', [piece(0, 'ab'), piece(2, 'cd')], 'abcd'],
    ['entries, then directory, then header', [piece(3, 'de'), piece(5, 'f'), piece(0, 'abc')], 'abcdef'],
    ['header written again at the end', [piece(0, '___d'), piece(4, 'e'), piece(0, 'abc')], 'abcde'],
    ['a piece written again inside one', [piece(0, 'a__d'), piece(1, 'bc')], 'abcd'],
    ['a piece written again over two', [piece(0, 'a_'), piece(2, '_d'), piece(1, 'bc')], 'abcd'],
    ['a gap', [piece(0, 'ab'), piece(3, 'd')], null],
  ]) {
    const joined = quorlanOrderPieces(pieces);
    check(`joining pieces: ${name}`, (joined && joined.join('')) === expected, JSON.stringify(joined));
  }

  // Damaged demos: each gives the tool's failure line, and with salvage the
  // tool's archive and warning.
  const damaged = [
    ['truncated.dem', 'rec15_play.dem', (b) => b.subarray(0, 100000)],
    ['bad-length.dem', 'sample666_3levels.dem', (b) => {
      b.writeUInt32LE(0x7fffffff, blockOffset(b, 150));
      return b;
    }],
    ['bad-message.dem', 'sample15_3levels.dem', (b) => {
      b[blockOffset(b, 250) + 16] = 0x7f;  // no message has this code
      return b;
    }],
    ['not-a-demo.dem', 'sample15_3levels.dem', (b) => Buffer.from('hello, world\n')],
    ['empty.dem', 'sample15_3levels.dem', (b) => Buffer.alloc(0)],
  ];
  for (const [name, source, edit] of damaged) {
    damagedCopy(folder, name, source, edit);
    compareWithTool(name, await convert([fileSource(path.join(folder, name))]),
                    support.toolResult(folder, [name]));
    compareWithTool(name + ' salvaged', await convert([fileSource(path.join(folder, name))], true),
                    support.toolResult(folder, [name], ['--salvage']));
  }

  // Several demos: taken in the order given, as the tool takes its
  // arguments.
  fs.copyFileSync(path.join(support.data, 'sample15_3levels.dem'), path.join(folder, 'part2.dem'));
  fs.copyFileSync(path.join(support.data, 'rec15_play.dem'), path.join(folder, 'part10.dem'));
  compareWithTool('part10.dem + part2.dem', await convert([fileSource(path.join(folder, 'part10.dem')),
                                                           fileSource(path.join(folder, 'part2.dem'))]),
                  support.toolResult(folder, ['part10.dem', 'part2.dem']));
  const several = await convert([fileSource(path.join(folder, 'part2.dem')),
                                 fileSource(path.join(folder, 'part10.dem'))]);
  compareWithTool('part2.dem + part10.dem', several,
                  support.toolResult(folder, ['part2.dem', 'part10.dem']));
  // Progress runs over both demos: one total, the bytes read never going
  // back, into the second demo.
  const first = fs.statSync(path.join(folder, 'part2.dem')).size;
  const total = first + fs.statSync(path.join(folder, 'part10.dem')).size;
  const steady = several.progress.every(([done, all], i) =>
    all === total && done <= total && (i === 0 || done >= several.progress[i - 1][0]));
  const reached = Math.max(0, ...several.progress.map(([done]) => done));
  check('progress runs over both demos, with their total', steady && reached > first,
        JSON.stringify(several.progress) + ' of ' + total);

  // Sizes as the page shows them.
  for (const [bytes, text] of [[12, '12 bytes'], [1023, '1023 bytes'], [1024, '1.0 KiB'],
                               [159957, '156.2 KiB'], [1048575, '1024.0 KiB'], [1048576, '1.0 MiB'],
                               [104857600, '100.0 MiB']])
    check(`${bytes} bytes show as ${text}`, quorlanSizeText(bytes) === text, quorlanSizeText(bytes));

  // Each row says whether its level carries FTE's extensions.
  const mixed = await convert([fileSource(path.join(support.data, 'vkq_mixed_5levels.dem')),
                               fileSource(path.join(support.data, 'sample15_3levels.dem'))]);
  check('FTE flags: vkQuake\'s mixed levels, then plain protocol 15',
        JSON.stringify(mixed.rows.map((row) => row.fte)) ===
        JSON.stringify([true, true, true, false, true, false, false, false, false]),
        JSON.stringify(mixed.rows.map((row) => row.fte)));

  // The every-engine option: with it the archive is `split --plain`'s (the
  // drop lines its warning, each row saying it was rewritten when it carried
  // FTE's extensions), without it plain `split`'s; the two differ.
  const fteNames = ['vkq_fte999_4levels.dem', 'vkq_mixed_5levels.dem'];
  const archives = [];
  for (const plain of [false, true]) {
    const name = fteNames.join(' + ') + (plain ? ' --plain' : '');
    const page = await convert(fteNames.map((demo) => fileSource(path.join(support.data, demo))),
                               false, null, false, plain);
    compareWithTool(name, page, support.toolResult(support.data, fteNames, plain ? ['--plain'] : []));
    check(`${name}: rows rewritten exactly where FTE's extensions were`,
          page.rows.length > 0 && page.rows.some((row) => row.fte) &&
            page.rows.every((row) => row.plain === (plain && row.fte) &&
                            (row.plain ? [15, 666, 999].includes(row.plainProtocol) : row.plainProtocol === 0)),
          JSON.stringify(page.rows.map((row) => [row.fte, row.plain, row.plainProtocol])));
    archives.push(page.archive);
  }
  check('the every-engine option changes the archive of FTE levels',
        archives[0] && archives[1] && !archives[0].equals(archives[1]));
  // What the rewrite drops comes as the warning, a line per demo, as the
  // tool's standard error has it.
  const dropNames = ['fte.dem', 'rich.dem'];
  for (const [name, how] of [['fte.dem', ['fte', '0.1']], ['rich.dem', ['protocols', 'FTE2/0x28:999/0x12+x']]]) {
    const made = spawnSync(support.demogen, [how[0], path.join(folder, name), how[1]]);
    check(`demogen made ${name}`, made.status === 0, String(made.stderr));
  }
  const dropped = await convert(dropNames.map((name) => fileSource(path.join(folder, name))),
                                false, null, false, true);
  compareWithTool('generated FTE demos --plain', dropped, support.toolResult(folder, dropNames, ['--plain']));
  check('generated FTE demos --plain: a drop line per demo',
        dropped.warning.split('\n').length === 2 &&
          dropped.warning.split('\n').every((line, i) => line.startsWith(`quorlan: ${dropNames[i]}: --plain dropped `)),
        JSON.stringify(dropped.warning));

  // Every level alone: each entry of the archive made with alone set is the
  // tool's archive of that level cut out of the demo (its CD-track line and
  // its blocks), a chain of one level; the last level's entry is the one
  // the chained archive has.
  // With the every-engine option, the cut level is split with --plain.
  for (const [names, plain] of [[['rec15_play.dem'], false],
                                [['vkq_mixed_5levels.dem', 'sample999_3levels.dem'], false],
                                [['vkq_mixed_5levels.dem'], true]]) {
    const sources = names.map((name) => fileSource(path.join(support.data, name)));
    const alone = await convert(sources, false, null, true, plain);
    const chained = await convert(names.map((name) => fileSource(path.join(support.data, name))),
                                  false, null, false, plain);
    const label = names.join(' + ') + (plain ? ' --plain' : '');
    const cuts = [];
    for (const name of names) {
      const bytes = fs.readFileSync(path.join(support.data, name));
      const line = bytes.subarray(0, bytes.indexOf(0x0a) + 1);
      const starts = support.levelStarts(bytes);
      starts.forEach((start, i) => {
        const cut = `${path.basename(name, '.dem')}-level${i}.dem`;
        fs.writeFileSync(path.join(folder, cut),
                         Buffer.concat([line, bytes.subarray(start, starts[i + 1] || bytes.length)]));
        cuts.push(cut);
      });
    }
    const entry = (archive, i) => {
      const place = quorlanPakEntry((at, length) => archive.subarray(at, at + length), archive.length, i);
      return place && { name: place.name, bytes: archive.subarray(place.offset, place.offset + place.size) };
    };
    check(`${label} alone: one entry per level`,
          alone.code === 0 && alone.rows.length === cuts.length && entry(alone.archive, cuts.length) === null,
          `${alone.rows.length} rows, ${cuts.length} levels cut`);
    cuts.forEach((cut, i) => {
      const tool = support.toolResult(folder, [cut], plain ? ['--plain'] : []);
      const single = tool.archive && entry(tool.archive, 0);
      const mine = entry(alone.archive, i), theirs = entry(chained.archive, i);
      check(`${label} alone: level ${i + 1} (${mine && mine.name}) is the tool's archive of that level cut out`,
            mine && single && mine.bytes.equals(single.bytes) && mine.name === theirs.name,
            `${mine && mine.bytes.length} bytes, the cut's ${single && single.bytes.length}`);
      check(`${label} alone: level ${i + 1} differs from its chained entry only when it hands over`,
            mine.bytes.equals(theirs.bytes) === (i === cuts.length - 1));
    });
  }

  // A sink that refuses a write fails the conversion as a failed save does.
  const refused = await convert([fileSource(path.join(support.data, 'rec15_play.dem'))], false,
                                () => false);
  check('a failing archive sink fails the conversion, naming pak0.pak and the refusal',
        refused.code !== 0 &&
          refused.message === 'quorlan: pak0.pak: cannot write the archive: the sink refused the write',
        JSON.stringify(refused.message));

  // A demo of 96 MiB, more than the heap may ever hold, converts as the
  // tool converts it: the heap keeps about one level, not the demo.
  const big = path.join(folder, 'big.dem');
  const made = spawnSync(support.demogen, ['stitch', big, '96',
                                           path.join(support.data, 'qfm_demo1.dem'),
                                           path.join(support.data, 'qfm_demo3.dem')]);
  check('demogen stitched a 96 MiB demo', made.status === 0, String(made.stderr));
  const bigResult = await convert([fileSource(big)]);
  compareWithTool('96 MiB demo', bigResult, support.toolResult(folder, ['big.dem']));
  check('96 MiB demo: the heap stayed under 64 MiB', bigResult.heapBytes <= 64 << 20,
        `${bigResult.heapBytes} bytes`);

  // One level of 60 MiB, far more than the heap keeps of a level, converts
  // as the tool converts it: it is read again from the file when written.
  const level = path.join(folder, 'level.dem');
  const madeLevel = spawnSync(support.demogen, ['onelevel', level, '60',
                                                path.join(support.data, 'qfm_demo1.dem')]);
  check('demogen made one level of 60 MiB', madeLevel.status === 0, String(madeLevel.stderr));
  const levelResult = await convert([fileSource(level)]);
  compareWithTool('one level of 60 MiB', levelResult, support.toolResult(folder, ['level.dem']));
  check('one level of 60 MiB: the heap stayed under 64 MiB', levelResult.heapBytes <= 64 << 20,
        `${levelResult.heapBytes} bytes`);

  // A reader that fails after its first slice gives a failure line naming
  // the demo, and no archive.
  const failing = fileSource(big);
  const read = failing.read;
  let reads = 0;
  failing.read = (position, length) => {
    if (++reads > 1) throw new Error('the file went away');
    return read(position, length);
  };
  const failed = await convert([failing]);
  check('a failing reader: failure line names the demo',
        failed.code !== 0 && failed.message.startsWith('quorlan: big.dem: ') && !failed.archive,
        JSON.stringify(failed.message));

  fs.rmSync(folder, { recursive: true, force: true });
}

main().catch((error) => check('node test ran to its end', false, String(error && error.stack || error))).finally(support.summary);
