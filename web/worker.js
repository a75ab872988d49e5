// The page's Web Worker: converts the demos it is sent and posts back the
// progress, then the result with the archive as one Blob: a file of the
// origin's private file system where the browser gives the page one (in a
// folder the page names), written through a sync access handle so that the
// archive lies on disk and not in the page's memory, the demos read from
// copies there that reader workers (this script too) make several slices
// at once; else pieces kept by the browser, as Blobs, the demos read
// straight from their Files. Asked for one level alone, it posts that level's demo,
// cut from an archive whose levels all end as the last one does. One worker
// converts once; the page starts a new one for each conversion, ends it to
// cancel one, and removes the folder it named when it no longer needs it.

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

// The folder of the origin's private file system that the page named for
// this conversion (the page removes it when it no longer needs it), or null
// where the browser gives the page no such file system (a page opened from a
// file may have none) or too little room in it for the archive.
async function openFolder(name, files) {
  if (!name || !self.navigator || !navigator.storage || !navigator.storage.getDirectory) return null;
  try {
    const { quota, usage } = await navigator.storage.estimate();
    const total = files.reduce((sum, file) => sum + file.size, 0);
    if (quota - usage < total + (64 << 20)) return null;
    const root = await navigator.storage.getDirectory();
    return await root.getDirectoryHandle(name, { create: true });
  } catch (error) {
    return null;
  }
}

// Keeps the archive in the file pak0.pak of folder, written through a sync
// access handle; resolves to null where the browser gives no such handle. A
// write that fails (the disk or the origin's quota full) fails the save, as
// a failed write of the tool does.
async function openDiskArchive(folder) {
  try {
    const handle = await folder.getFileHandle('pak0.pak', { create: true });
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

// The demos are copied into the private file system slice by slice, this
// large, by reader workers, each slice by one of them, several at once: one
// reader takes 0.7 s to read a 500 MiB demo out of a File in Chromium,
// about 2.5 times the whole conversion's time in the tool, two take half of
// that, four a quarter, while the conversion reads the copy with no cost to
// speak of, straight into the core's memory, as soon as each slice is there.
const kCopySlice = 8 << 20;

// A sync access handle on file name of folder that other workers may hold
// on the same file at the same time.
async function sharedAccess(folder, name) {
  const handle = await folder.getFileHandle(name, { create: true });
  return handle.createSyncAccessHandle({ mode: 'readwrite-unsafe' });
}

// Copies the slices of files that fall to reader (of readers) into
// folder's demo-INDEX.dem, and after each slice writes how many it has
// copied into the file "copied" at 8 * reader (a Float64; -1 once a read or
// a write failed). Says over port when it holds its files, or that it failed.
async function copyDemos({ files, folder, reader, readers }, port) {
  const count = new Float64Array(1);
  let copied = null;
  const copies = [];
  try {
    copied = await sharedAccess(folder, 'copied');
    for (let i = 0; i < files.length; i++) copies.push(await sharedAccess(folder, `demo-${i}.dem`));
    port.postMessage({ ready: true });
    // Each slice is read into the same memory, which the stream hands back
    // after each read (reading each slice into memory of its own grew the
    // page's process by as much as 400 MiB on the 500 MiB demo, memory the
    // browser frees only now and then).
    let memory = new ArrayBuffer(kCopySlice);
    let slice = 0;
    for (let i = 0; i < files.length; i++) {
      for (let at = 0; at < files[i].size; at += kCopySlice, slice++) {
        if (slice % readers !== reader) continue;
        const length = Math.min(kCopySlice, files[i].size - at);
        const stream = files[i].slice(at, at + length).stream().getReader({ mode: 'byob' });
        let filled = 0;
        while (filled < length) {
          const { done, value } = await stream.read(new Uint8Array(memory, filled, length - filled));
          if (done) throw new Error('the file ended early');
          memory = value.buffer;
          filled += value.length;
        }
        stream.releaseLock();
        const bytes = new Uint8Array(memory, 0, length);
        if (copies[i].write(bytes, { at }) !== bytes.length) throw new Error('a short write');
        count[0]++;
        copied.write(count, { at: 8 * reader });
      }
    }
  } catch (error) {
    count[0] = -1;
    if (copied) copied.write(count, { at: 8 * reader });
    port.postMessage({ ready: false });
  }
  for (const access of [copied, ...copies]) if (access) access.close();
}

// Sources over copies of the demos that reader workers, each at the other
// end of one of ports, make in folder (see kCopySlice), each read waiting
// until its slices are copied: {sources, close()}, or null where the browser
// gives no handles that several workers may hold on one file, or no reader
// starts, or too little room for the copies beside the archive. A read
// fails when a reader fails, or when no slice came for 30 s.
async function openDemoCopies(folder, files, ports) {
  const readers = ports.length;
  if (readers === 0) return null;
  const opened = [];
  try {
    const { quota, usage } = await navigator.storage.estimate();
    const total = files.reduce((sum, file) => sum + file.size, 0);
    if (quota - usage < 2 * total + (64 << 20)) return null;
    const copied = await sharedAccess(folder, 'copied');
    opened.push(copied);
    // A second handle on the same file: refused where the mode is not known.
    opened.push(await sharedAccess(folder, 'copied'));
    copied.truncate(0);
    copied.truncate(8 * readers);
    const copies = [];
    for (let i = 0; i < files.length; i++) {
      copies.push(await sharedAccess(folder, `demo-${i}.dem`));
      opened.push(copies[i]);
      copies[i].truncate(0);
    }
    const first = [];
    let slices = 0;
    for (const file of files) {
      first.push(slices);
      slices += Math.ceil(file.size / kCopySlice);
    }
    const counts = new Float64Array(readers);
    const countBytes = new Uint8Array(counts.buffer);
    // Waits until global slice number slice is copied; false when it never will be.
    const copiedSlice = (slice) => {
      const reader = slice % readers, needed = Math.floor(slice / readers) + 1;
      let seen = counts[reader], since = performance.now();
      while (counts[reader] < needed) {
        copied.read(countBytes, { at: 0 });
        if (counts[reader] < 0) return false;
        if (counts[reader] !== seen) {
          seen = counts[reader];
          since = performance.now();
        } else if (performance.now() - since > 30000) {
          return false;
        }
      }
      return true;
    };
    // Each reader says when it holds its files, or that it failed.
    const started = ports.map((port, reader) => new Promise((resolve) => {
      port.onmessage = (event) => resolve(event.data.ready);
      port.postMessage({ files, folder, reader, readers });
    }));
    if (!(await Promise.all(started)).every((ready) => ready)) throw new Error('a reader did not start');
    const sources = files.map((file, index) => ({
      name: file.name,
      size: file.size,
      readInto(position, target) {
        const last = first[index] + Math.floor((position + target.length - 1) / kCopySlice);
        for (let slice = first[index] + Math.floor(position / kCopySlice); slice <= last; slice++)
          if (!copiedSlice(slice)) return -1;
        return copies[index].read(target, { at: position });
      },
    }));
    // Lets go of the copies and removes them (the page ends the readers).
    const close = async () => {
      for (const access of opened) access.close();
      for (let i = 0; i < files.length; i++) await folder.removeEntry(`demo-${i}.dem`).catch(() => {});
      await folder.removeEntry('copied').catch(() => {});
    };
    return { sources, close };
  } catch (error) {
    for (const access of opened) access.close();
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
  if (event.data.reader) {
    const port = event.ports[0];
    port.onmessage = (message) => copyDemos(message.data, port);
    return;
  }
  const { files, salvage, plain, level, store, readers } = event.data;
  const alone = level !== undefined && level >= 0;
  const opening = openFolder(store, files).then(async (folder) => {
    const disk = folder && await openDiskArchive(folder);
    const copies = disk && await openDemoCopies(folder, files, readers || []);
    return { disk, copies };
  });
  Promise.all([createQuorlanCore(), opening]).then(async ([core, { disk, copies }]) => {
    const archive = disk || makeArchiveStore();
    const result = quorlanConvert(core, copies ? copies.sources : files.map(fileSource), { salvage, alone, plain }, {
      write: archive.write,
      progress: makeProgressPoster(),
    });
    if (copies) await copies.close();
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
