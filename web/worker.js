// The page's Web Worker: converts the demos it is sent and posts back the
// progress, then the result with the archive's pieces in order, for the page
// to join into pak0.pak; or, asked for one level alone, that level's demo
// from an archive whose levels all end as the last one does. One worker
// converts once; the page starts a new one for each conversion, and ends it
// to cancel one.

// Writes that run on from one another are gathered up to this size into one
// Blob, which the browser keeps outside the worker's memory.
const kGatheredPiece = 4 << 20;

// Keeps the archive as Blobs, each with its place.
function makeArchiveStore() {
  const pieces = [];
  let offset = 0, length = 0, gathered = [];
  const seal = () => {
    if (length === 0) return;
    pieces.push({ offset, size: length, data: new Blob(gathered) });
    gathered = [];
    length = 0;
  };
  const write = (at, bytes) => {
    if (at !== offset + length || length + bytes.length > kGatheredPiece) seal();
    if (length === 0) offset = at;
    gathered.push(bytes.slice());
    length += bytes.length;
    return true;
  };
  const parts = () => {
    seal();
    return quorlanOrderPieces(pieces);
  };
  return { write, parts };
}

// Posts the bytes read, at most once a tenth of a second until all are read.
function makeProgressPoster() {
  let last = 0;
  return (done, total) => {
    const now = Date.now();
    if (now - last < 100 && done < total) return;
    last = now;
    self.postMessage({ type: 'progress', done, total });
  };
}

// Slices of a File are read this large, and the core's smaller reads served
// from them: each read of a File costs far more than its bytes do (reading a
// 200 MiB demo takes about six times as long in the core's 256 KiB slices).
const kFileSlice = 4 << 20;

// A demo source over a File, read in slices with FileReaderSync.
function fileSource(file) {
  const reader = new FileReaderSync();
  let start = 0;
  let bytes = new Uint8Array(0);
  return {
    name: file.name,
    size: file.size,
    read(position, length) {
      if (position < start || position + length > start + bytes.length) {
        start = position;
        const end = position + Math.max(length, kFileSlice);
        bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(position, end)));
      }
      return bytes.subarray(position - start, position - start + length);
    },
  };
}

// The demo of level index alone, cut from the archive's parts: a Blob, or
// null when the archive holds no such entry.
function levelAlone(parts, index) {
  const archive = new Blob(parts);
  const reader = new FileReaderSync();
  const read = (offset, length) =>
    new Uint8Array(reader.readAsArrayBuffer(archive.slice(offset, offset + length)));
  const entry = quorlanPakEntry(read, archive.size, index);
  return entry ? archive.slice(entry.offset, entry.offset + entry.size) : null;
}

self.onmessage = (event) => {
  const { files, salvage, level } = event.data;
  const alone = level !== undefined && level >= 0;
  createQuorlanCore().then((core) => {
    const archive = makeArchiveStore();
    const result = quorlanConvert(core, files.map(fileSource), { salvage, alone }, {
      write: archive.write,
      progress: makeProgressPoster(),
    });
    result.parts = result.code === 0 ? archive.parts() : null;
    if (alone) {
      result.level = result.parts ? levelAlone(result.parts, level) : null;
      result.parts = null;
    }
    result.type = 'done';
    result.heapBytes = core.HEAPU8.length;
    result.heapUsed = core._QuorlanMemoryTop();
    self.postMessage(result);
  }).catch((error) => {
    self.postMessage({ type: 'crash', message: String(error) });
  });
};
