// The conversion as the page's worker and the node tests run it: demos read
// slice by slice through a reader of known size, converted by the core's one
// pipeline (QuorlanConvert, web/quorlan_wasm.cpp), the archive handed out
// write by write.

// Converts sources ([{name, size, read(position, length) -> Uint8Array}],
// or readInto(position, target) -> the count read into the Uint8Array
// target, in the order given, as the tool takes its arguments) with core, a module
// made by createQuorlanCore. options.salvage salvages damaged demos;
// options.alone ends every level as the last one does, so that each entry
// plays alone; options.plain writes every level with FTE's extensions in a
// plain protocol, so that every engine plays it. events.write(offset, bytes) gets each piece of the archive
// (bytes are valid only during the call) and returns false to fail the
// save; events.progress(done, total) the bytes read over all demos.
// Returns {code, message, warning, file, hint, rows, total}: hint the way
// out of a failure ('none', 'salvage' or 'force'), rows as the tool lists
// them, each with the demo it came from, whether it carries FTE's
// extensions and whether it was rewritten in a plain protocol (plain,
// plainProtocol), and the run's total (null when there is no level).
function quorlanConvert(core, sources, options, events) {
  const demos = sources.slice();
  const positions = demos.map(() => 0);
  const rows = [];
  let total = null;
  let result = null;
  // Reads up to size bytes of demo number demo from position into the
  // heap at buffer: the count, 0 at the end, -1 on failure.
  // A source that can read into memory it is given (readInto) gets the
  // heap's bytes straight; any other hands its bytes (read) to be copied.
  function readInto(demo, buffer, size, position) {
    const source = demos[demo];
    const length = Math.min(size, source.size - position);
    if (length <= 0) return 0;
    try {
      if (source.readInto) {
        if (source.readInto(position, core.HEAPU8.subarray(buffer, buffer + length)) !== length) return -1;
      } else {
        const bytes = source.read(position, length);
        if (!bytes || bytes.length !== length) return -1;
        core.HEAPU8.set(bytes, buffer);
      }
    } catch (error) {
      return -1;
    }
    return length;
  }
  core.quorlanHost = {
    read(demo, buffer, size) {
      const got = readInto(demo, buffer, size, positions[demo]);
      if (got > 0) positions[demo] += got;
      return got;
    },
    // A level too large for the heap is read again from its place.
    readAt(demo, buffer, size, offset) {
      return readInto(demo, buffer, size, offset);
    },
    write(offset, bytes, size) {
      return events.write(offset, core.HEAPU8.subarray(bytes, bytes + size));
    },
    progress(done, total) {
      events.progress(done, total);
    },
    row(row) {
      rows.push(row);
    },
    total(sum) {
      total = sum;
    },
    result(code, message, warning, file, hint) {
      result = { code, message, warning, file, hint };
    },
  };
  const names = demos.map((demo) => {
    const size = core.lengthBytesUTF8(demo.name) + 1;
    const place = core._malloc(size);
    core.stringToUTF8(demo.name, place, size);
    return place;
  });
  const nameTable = core._malloc(4 * Math.max(1, demos.length));
  const sizeTable = core._malloc(8 * Math.max(1, demos.length));
  names.forEach((place, i) => {
    core.HEAPU32[(nameTable >> 2) + i] = place;
    core.HEAPF64[(sizeTable >> 3) + i] = demos[i].size;
  });
  core._QuorlanConvert(demos.length, nameTable, sizeTable, options.salvage ? 1 : 0,
                       options.alone ? 1 : 0, options.plain ? 1 : 0);
  names.forEach((place) => core._free(place));
  core._free(nameTable);
  core._free(sizeTable);
  result.rows = rows;
  result.total = total;
  return result;
}

// Puts the pieces of an archive ([{offset, size, data}] in the order they
// were written; data a Blob, Buffer or anything else with slice(begin, end))
// in the order of their offsets: the header, the entries, the directory.
// Bytes written again replace the ones written before them, as in a file.
// Returns the data in that order, or null when the pieces leave a gap.
function quorlanOrderPieces(pieces) {
  let kept = [];
  for (const piece of pieces) {
    const end = piece.offset + piece.size;
    const next = [];
    for (const old of kept) {
      const oldEnd = old.offset + old.size;
      if (oldEnd <= piece.offset || old.offset >= end) {
        next.push(old);
        continue;
      }
      if (old.offset < piece.offset)
        next.push({ offset: old.offset, size: piece.offset - old.offset,
                    data: old.data.slice(0, piece.offset - old.offset) });
      if (oldEnd > end)
        next.push({ offset: end, size: oldEnd - end, data: old.data.slice(end - old.offset, old.size) });
    }
    next.push(piece);
    kept = next;
  }
  kept.sort((a, b) => a.offset - b.offset);
  let end = 0;
  for (const piece of kept) {
    if (piece.offset !== end) return null;
    end += piece.size;
  }
  return kept.map((piece) => piece.data);
}

// Where entry index of a pack archive lies, read through read(offset,
// length) -> Uint8Array: {name, offset, size}, or null when the archive has
// no such entry or is not whole.
function quorlanPakEntry(read, archiveSize, index) {
  if (archiveSize < 12) return null;
  const header = read(0, 12);
  const word = (bytes, at) => (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24) >>> 0;
  if (String.fromCharCode(header[0], header[1], header[2], header[3]) !== 'PACK') return null;
  const directory = word(header, 4), length = word(header, 8);
  const at = directory + 64 * index;
  if (index < 0 || 64 * (index + 1) > length || at + 64 > archiveSize) return null;
  const entry = read(at, 64);
  let name = '';
  for (let i = 0; i < 56 && entry[i]; i++) name += String.fromCharCode(entry[i]);
  const offset = word(entry, 56), size = word(entry, 60);
  if (offset + size > archiveSize) return null;
  return { name, offset, size };
}

if (typeof module !== 'undefined' && module.exports)
  module.exports = { quorlanConvert, quorlanOrderPieces, quorlanPakEntry };
