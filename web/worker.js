// The page's Web Worker: converts the demos it is sent and posts back the
// progress, then the result with the archive as one Blob: a file of the
// origin's private file system where the browser gives the page one (the
// page names the file), written through a sync access handle so that the
// archive lies on disk and not in the page's memory; else pieces kept by the
// browser, as Blobs. Asked for one level alone, it posts that level's demo,
// cut from an archive whose levels all end as the last one does. One worker
// converts once; the page starts a new one for each conversion, ends it to
// cancel one, and removes the file it named when it no longer needs it.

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
  const finish = () => {
    seal();
    const parts = quorlanOrderPieces(pieces);
    return parts ? new Blob(parts) : null;
  };
  return { write, finish, close() {} };
}

// Keeps the archive in file name of the origin's private file system,
// written through a sync access handle; resolves to null where the browser
// gives no such file (a page opened from a file may have no private file
// system). A write that fails (the disk or the origin's quota full) fails
// the save, as a failed write of the tool does.
async function openDiskArchive(name) {
  if (!name || !self.navigator || !navigator.storage || !navigator.storage.getDirectory) return null;
  try {
    const root = await navigator.storage.getDirectory();
    const handle = await root.getFileHandle(name, { create: true });
    if (!handle.createSyncAccessHandle) return null;
    const access = await handle.createSyncAccessHandle();
    access.truncate(0);
    let open = true;
    const close = () => {
      if (open) access.close();
      open = false;
    };
    const write = (at, bytes) => {
      try {
        return access.write(bytes, { at }) === bytes.length;
      } catch (error) {
        return false;
      }
    };
    // The archive as the File the browser reads from the disk. It is not
    // flushed to the disk first: a temporary file read on this machine only
    // needs the system's cache (a flush took 0.1 s of the 500 MiB demo's).
    const finish = () => {
      close();
      return handle.getFile();
    };
    return { write, finish, close };
  } catch (error) {
    return null;
  }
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
// from them: each read of a File costs far more than its bytes do (Chromium
// reads a 500 MiB demo in 1.4 s in 1 MiB slices, 0.94 s in 4 MiB slices,
// 0.74 s in 16 MiB slices and 0.67 s in 32 MiB ones).
const kFileSlice = 16 << 20;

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

// The demo of level index alone, cut from the archive (a Blob): a Blob, or
// null when the archive holds no such entry.
function levelAlone(archive, index) {
  const reader = new FileReaderSync();
  const read = (offset, length) =>
    new Uint8Array(reader.readAsArrayBuffer(archive.slice(offset, offset + length)));
  const entry = quorlanPakEntry(read, archive.size, index);
  return entry ? archive.slice(entry.offset, entry.offset + entry.size) : null;
}

self.onmessage = (event) => {
  const { files, salvage, level, store } = event.data;
  const alone = level !== undefined && level >= 0;
  Promise.all([createQuorlanCore(), openDiskArchive(store)]).then(async ([core, disk]) => {
    const archive = disk || makeArchiveStore();
    const result = quorlanConvert(core, files.map(fileSource), { salvage, alone }, {
      write: archive.write,
      progress: makeProgressPoster(),
    });
    result.storage = disk ? 'disk' : 'memory';
    result.archive = null;
    if (result.code === 0) result.archive = await archive.finish();
    else archive.close();
    if (alone) {
      result.level = result.archive ? levelAlone(result.archive, level) : null;
      result.archive = null;
    }
    result.type = 'done';
    result.heapBytes = core.HEAPU8.length;
    result.heapUsed = core._QuorlanMemoryTop();
    self.postMessage(result);
  }).catch((error) => {
    self.postMessage({ type: 'crash', message: String(error) });
  });
};
