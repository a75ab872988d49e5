// The page: takes the demos dropped or chosen, converts them in a Web Worker
// (quorlan-worker.js, started from a Blob URL so that the page works from
// any static host and from a file), shows the progress, the levels and the
// tool's failure or warning line, and offers pak0.pak, joined from the
// pieces of the archive the worker hands back.
(() => {
  const dropArea = document.getElementById('drop');
  const chooser = document.getElementById('chooser');
  const salvage = document.getElementById('salvage');
  const progress = document.getElementById('progress');
  const progressText = document.getElementById('progress-text');
  const failure = document.getElementById('failure');
  const warning = document.getElementById('warning');
  const levels = document.getElementById('levels');
  const download = document.getElementById('download');
  const workerUrl = URL.createObjectURL(
    new Blob(['(' + quorlanWorkerMain.toString() + ')();'], { type: 'text/javascript' }));
  let worker = null;
  let archiveUrl = null;

  // Shows text in element, or hides it when text is empty.
  function showLine(element, text) {
    element.textContent = text;
    element.hidden = !text;
  }

  // Bytes as MiB with one decimal.
  function mebibytes(bytes) {
    return (bytes / 1048576).toFixed(1) + ' MiB';
  }

  // Clears what the last conversion showed.
  function reset() {
    if (worker) worker.terminate();
    worker = null;
    if (archiveUrl) URL.revokeObjectURL(archiveUrl);
    archiveUrl = null;
    showLine(failure, '');
    showLine(warning, '');
    levels.hidden = true;
    levels.tBodies[0].replaceChildren();
    download.hidden = true;
    progress.hidden = true;
    progress.value = 0;
    progressText.textContent = '';
    document.body.dataset.state = 'idle';
  }

  // Fills the level table with the rows of the result, and under them the
  // run's total.
  function showRows(rows, total) {
    const body = levels.tBodies[0];
    for (const row of rows) {
      const line = body.insertRow();
      line.dataset.lengthJson = row.lengthJson;
      line.dataset.finishJson = row.finishJson;
      for (const text of [row.map, row.demo, row.time, row.length, row.finish, row.kills,
                          row.secrets, row.file])
        line.insertCell().textContent = text;
    }
    if (total) {
      const line = body.insertRow();
      line.className = 'total';
      for (const text of ['Total', total.levelsText, '', '', total.finish, total.killsText,
                          total.secretsText, ''])
        line.insertCell().textContent = text;
    }
    levels.hidden = rows.length === 0;
  }

  // Converts the files in a new worker.
  function convert(files) {
    reset();
    if (files.length === 0) return;
    document.body.dataset.state = 'working';
    progress.hidden = false;
    progressText.textContent = 'Reading…';
    worker = new Worker(workerUrl);
    worker.onmessage = (event) => {
      const message = event.data;
      if (message.type === 'progress') {
        progress.max = Math.max(1, message.total);
        progress.value = message.done;
        progressText.textContent = mebibytes(message.done) + ' of ' + mebibytes(message.total);
      } else if (message.type === 'done') {
        worker.terminate();
        worker = null;
        finish(message);
      } else if (message.type === 'crash') {
        worker.terminate();
        worker = null;
        finish({ code: 1, message: 'quorlan: the conversion stopped: ' + message.message,
                 warning: '', rows: [] });
      }
    };
    worker.onerror = (event) => {
      event.preventDefault();
      finish({ code: 1, message: 'quorlan: the conversion stopped: ' + event.message,
               warning: '', rows: [] });
    };
    worker.postMessage({ files: Array.from(files), salvage: salvage.checked });
  }

  // Shows a conversion's result, and the download when it succeeded: the
  // archive joined from its pieces, in order (header, entries, directory).
  function finish(result) {
    progress.hidden = true;
    document.body.dataset.heapBytes = result.heapBytes || 0;
    document.body.dataset.heapUsed = result.heapUsed || 0;
    showLine(warning, result.warning);
    if (result.code === 0 && !result.parts)
      result = { code: 1, message: 'quorlan: the archive came out incomplete', rows: [] };
    const archive = result.code === 0 ? new Blob(result.parts, { type: 'application/octet-stream' }) : null;
    showLine(failure, result.code === 0 ? '' : result.message);
    if (result.code === 0) {
      showRows(result.rows, result.total);
      archiveUrl = URL.createObjectURL(archive);
      download.hidden = false;
      progressText.textContent = 'pak0.pak is ready: ' + mebibytes(archive.size);
    } else {
      progressText.textContent = '';
    }
    document.body.dataset.state = result.code === 0 ? 'done' : 'failed';
  }

  // Saves the archive as pak0.pak.
  function save() {
    if (!archiveUrl) return;
    const link = document.createElement('a');
    link.href = archiveUrl;
    link.download = 'pak0.pak';
    link.click();
  }

  dropArea.addEventListener('click', () => chooser.click());
  chooser.addEventListener('change', () => {
    convert(chooser.files);
    chooser.value = '';
  });
  // A drop anywhere on the page converts, rather than opening the demo as a
  // page; the drop area lights up while demos are dragged over it.
  dropArea.addEventListener('dragenter', () => dropArea.classList.add('over'));
  dropArea.addEventListener('dragleave', () => dropArea.classList.remove('over'));
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    dropArea.classList.remove('over');
    convert(event.dataTransfer.files);
  });
  // Enter toggles the checkbox as Space does.
  salvage.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    salvage.click();
  });
  download.addEventListener('click', save);
  reset();
})();
