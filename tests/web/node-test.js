// The WebAssembly build in node, through the page's conversion glue
// (web/convert.js), for what a browser adds nothing to: damaged demos and
// their failure lines, salvaging, several demos in natural name order, a
// reader or an archive sink that fails, and a demo larger than the heap's
// limit. Each result is compared with the command-line tool's.
//   node tests/web/node-test.js
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const support = require('./support');
const { check } = support;
const { quorlanConvert, quorlanNaturalCompare, quorlanOrderPieces } = require(path.join(support.repo, 'web', 'convert.js'));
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
async function convert(sources, salvage = false, sink = null) {
  const core = await createQuorlanCore();
  const pieces = [];
  const progress = [];
  const result = quorlanConvert(core, sources, salvage, {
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
    check(`${name}: warning equals the tool's`, page.warning === tool.stderr,
          `page ${JSON.stringify(page.warning)}, tool ${JSON.stringify(tool.stderr)}`);
  } else {
    const lines = tool.stderr.split('\n');
    const line = lines.pop();
    check(`${name}: failure line equals the tool's`, page.code !== 0 && page.message === line,
          `page ${JSON.stringify(page.message)}, tool ${JSON.stringify(tool.stderr)}`);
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
  const names = ['part10.dem', 'part2.dem', 'Part1.dem', 'part02b.dem', 'part2a.dem', 'run.dem'];
  check('natural order: digit runs compare by value',
        JSON.stringify(names.slice().sort(quorlanNaturalCompare)) ===
        JSON.stringify(['Part1.dem', 'part2.dem', 'part2a.dem', 'part02b.dem', 'part10.dem', 'run.dem']),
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

  // Several demos: taken in natural name order whatever order they come in.
  fs.copyFileSync(path.join(support.data, 'sample15_3levels.dem'), path.join(folder, 'part2.dem'));
  fs.copyFileSync(path.join(support.data, 'rec15_play.dem'), path.join(folder, 'part10.dem'));
  const several = await convert([fileSource(path.join(folder, 'part10.dem')),
                                 fileSource(path.join(folder, 'part2.dem'))]);
  compareWithTool('part10.dem + part2.dem', several,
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

  // A sink that refuses a write fails the conversion as a failed save does.
  const refused = await convert([fileSource(path.join(support.data, 'rec15_play.dem'))], false,
                                () => false);
  check('a failing archive sink fails the conversion', refused.code !== 0 && refused.message !== '',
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
