// The conversion as the page's worker and the node tests run it: demos read
// slice by slice through a reader of known size, converted by the core's one
// pipeline (QuorlanConvert, web/quorlan_wasm.cpp), the archive handed out
// write by write.

// Compares two demo names in natural order: runs of digits by their value
// ("part2" before "part10"), everything else by character code.
function quorlanNaturalCompare(a, b) {
  const pieces = /(\d+)|(\D+)/g;
  const left = a.match(pieces) || [];
  const right = b.match(pieces) || [];
  for (let i = 0; i < left.length && i < right.length; i++) {
    const x = left[i], y = right[i];
    const xDigits = /^\d/.test(x), yDigits = /^\d/.test(y);
    if (xDigits && yDigits) {
      const xValue = x.replace(/^0+/, ''), yValue = y.replace(/^0+/, '');
      if (xValue.length !== yValue.length) return xValue.length - yValue.length;
      if (xValue !== yValue) return xValue < yValue ? -1 : 1;
      if (x.length !== y.length) return x.length - y.length;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return left.length - right.length;
}

// Converts sources ([{name, size, read(position, length) -> Uint8Array}],
// taken in natural name order) with core, a module made by
// createQuorlanCore. events.write(offset, bytes) gets each piece of the
// archive (bytes are valid only during the call) and returns false to fail
// the save; events.progress(done, total) the bytes read over all demos.
// Returns {code, message, warning, rows}: rows as the tool lists them, each
// with the demo it came from.
function quorlanConvert(core, sources, salvage, events) {
  const demos = sources.slice().sort((a, b) => quorlanNaturalCompare(a.name, b.name));
  const positions = demos.map(() => 0);
  const rows = [];
  let result = null;
  // Reads up to size bytes of demo number demo from position into the
  // heap at buffer: the count, 0 at the end, -1 on failure.
  function readInto(demo, buffer, size, position) {
    const source = demos[demo];
    const length = Math.min(size, source.size - position);
    if (length <= 0) return 0;
    let bytes;
    try {
      bytes = source.read(position, length);
    } catch (error) {
      return -1;
    }
    if (!bytes || bytes.length !== length) return -1;
    core.HEAPU8.set(bytes, buffer);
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
    result(code, message, warning) {
      result = { code, message, warning };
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
  core._QuorlanConvert(demos.length, nameTable, sizeTable, salvage ? 1 : 0);
  names.forEach((place) => core._free(place));
  core._free(nameTable);
  core._free(sizeTable);
  result.rows = rows;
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

if (typeof module !== 'undefined' && module.exports)
  module.exports = { quorlanConvert, quorlanNaturalCompare, quorlanOrderPieces };
