// The page's Web Worker: converts the demos it is sent and posts back the
// progress, the archive piece by piece, and the result. One worker converts
// once; the page starts a new one for each conversion.

// Pieces of the archive are gathered up to this size before they are posted.
const kPostedPiece = 4 << 20;

// Posts the archive in pieces that run on from one write to the next.
function makeArchivePoster() {
  let offset = 0, length = 0, pieces = [];
  const flush = () => {
    if (length === 0) return;
    const bytes = new Uint8Array(length);
    let at = 0;
    for (const piece of pieces) {
      bytes.set(piece, at);
      at += piece.length;
    }
    self.postMessage({ type: 'piece', offset, bytes }, [bytes.buffer]);
    pieces = [];
    length = 0;
  };
  const write = (at, bytes) => {
    if (at !== offset + length || length + bytes.length > kPostedPiece) flush();
    if (length === 0) offset = at;
    pieces.push(bytes.slice());
    length += bytes.length;
    return true;
  };
  return { write, flush };
}

// Posts the bytes read at most once a tenth of a second, and at the end.
function makeProgressPoster() {
  let last = 0;
  return (done, total) => {
    const now = Date.now();
    if (now - last < 100 && done < total) return;
    last = now;
    self.postMessage({ type: 'progress', done, total });
  };
}

// A demo source over a File, read in slices with FileReaderSync.
function fileSource(file) {
  const reader = new FileReaderSync();
  return {
    name: file.name,
    size: file.size,
    read: (position, length) =>
      new Uint8Array(reader.readAsArrayBuffer(file.slice(position, position + length))),
  };
}

self.onmessage = (event) => {
  const { files, salvage } = event.data;
  createQuorlanCore().then((core) => {
    const archive = makeArchivePoster();
    const result = quorlanConvert(core, files.map(fileSource), salvage, {
      write: archive.write,
      progress: makeProgressPoster(),
    });
    archive.flush();
    result.type = 'done';
    result.heapBytes = core.HEAPU8.length;
    self.postMessage(result);
  }).catch((error) => {
    self.postMessage({ type: 'crash', message: String(error) });
  });
};
