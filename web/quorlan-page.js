// The page: keeps the list of demos dropped or chosen (in natural name order
// at first, then as the user moves them), converts them in a Web Worker
// (quorlan-worker.js, started from a Blob URL so that the page works from
// any static host and from a file), shows the progress, the levels, what to
// do next, and a failure in plain words with its way out, and offers
// pak0.pak, or one level alone. The worker writes the archive into a file of
// the origin's private file system where the browser has one, so that it
// lies on disk and not in the page's memory; the page removes that file
// when it converts again, on Cancel, when it is left, and at its next start
// when an earlier page could not. Where the page is a secure context on the web it also
// offers its manifest and service worker, so that it installs and works
// offline.

// Compares two demo names in natural order: runs of digits by their value
// ("part2" before "part10"), every other character by its code ("cut.dem"
// before "cut2.dem").
function quorlanNaturalCompare(a, b) {
  const pieces = /\d+|\D/g;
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

// A size as people read it: bytes under 1 KiB, KiB with one decimal under
// 1 MiB, MiB with one decimal above.
function quorlanSizeText(bytes) {
  if (bytes < 1024) return bytes + (bytes === 1 ? ' byte' : ' bytes');
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KiB';
  return (bytes / 1048576).toFixed(1) + ' MiB';
}

// The engines the next step names: the program, how people write its name,
// and its console command that changes the game folder.
const quorlanEngines = [
  { program: 'quakespasm', name: 'Quakespasm', gameCommand: 'game' },
  { program: 'ironwail', name: 'Ironwail', gameCommand: 'game' },
  { program: 'vkquake', name: 'vkQuake', gameCommand: 'game' },
  { program: 'joequake', name: 'JoeQuake', gameCommand: 'gamedir' },
];

// The game folder the next step tells people to make.
const quorlanFolder = 'quorlan';

if (typeof module !== 'undefined' && module.exports)
  module.exports = { quorlanNaturalCompare, quorlanSizeText };

if (typeof document !== 'undefined') (() => {
  const element = (id) => document.getElementById(id);
  const dropArea = element('drop');
  const chooser = element('chooser');
  const salvage = element('salvage');
  const plain = element('plain');
  const filesSection = element('files');
  const fileList = element('file-list');
  const working = element('working');
  const progress = element('progress');
  const progressLabel = element('progress-label');
  const percent = element('percent');
  const announce = element('announce');
  const convertButton = element('convert');
  const cancelled = element('cancelled');
  const failure = element('failure');
  const warnings = element('warnings');
  const resultSection = element('result');
  const ready = element('ready');
  const download = element('download');
  const levels = element('levels');
  const workerUrl = URL.createObjectURL(
    new Blob(['(' + quorlanWorkerMain.toString() + ')();'], { type: 'text/javascript' }));

  // The demos, in the order they are converted.
  let files = [];
  // The conversion or level job running: {worker, readers, level, store}
  // (readers the workers that copy the demos into the private file system
  // for it; level -1 for the whole archive; store the name of its folder in
  // the private file system, or null); null when none.
  let job = null;
  // The last whole conversion that succeeded: its files in order, rows, the
  // archive's object URL, the name of its folder in the private file system
  // and whether its FTE levels were written in a plain protocol.
  let converted = null;
  // The last level saved alone: its object URL and its archive's folder.
  let levelUrl = null;
  let levelStore = null;
  // The folders of the private file system this page named and has not yet
  // removed, by name, each with the release of the lock that tells other
  // pages of the site that the folder is in use.
  const stored = new Map();

  // The columns of the level table: a title, the row's field it shows (or
  // how it fills its cell), and when it is shown (always, unless said).
  const columns = [
    { title: 'Map', key: 'map' },
    { title: 'Demo name', key: 'demo' },
    { title: 'Time', key: 'time', numeric: true },
    { title: 'Length', key: 'length', numeric: true },
    { title: 'Finish', key: 'finish', numeric: true },
    { title: 'Kills', key: 'kills', numeric: true },
    { title: 'Secrets', key: 'secrets', numeric: true },
    { title: 'File', key: 'file', long: true, shown: (demos) => demos.length > 1 },
    { title: 'Level alone', fill: levelButton },
  ];

  // Shows text in element, or hides it when text is empty.
  function showLine(target, text) {
    target.textContent = text;
    target.hidden = !text;
  }

  // Sets the page's state, which the tests and the style read.
  function setState(state) {
    document.body.dataset.state = state;
  }

  // Whether the page can keep archives in the origin's private file system:
  // it needs the file system and locks (a page opened from a file may be
  // refused the file system all the same; the worker then keeps the archive
  // as today, in memory).
  const canStore = !!(navigator.storage && navigator.storage.getDirectory && navigator.locks);
  const isStoreName = (name) => /^quorlan-[0-9a-z]+-[0-9a-z]+$/.test(name);
  const lockName = (name) => 'quorlan-file:' + name;

  // A new name for a conversion's folder in the private file system (its
  // archive, and the copies of the demos while it converts), marked as this
  // page's by a lock held until the folder is removed; null where the page
  // cannot keep one there.
  function claimStore() {
    if (!canStore) return null;
    const name = `quorlan-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
    const entry = { release: null, dropped: false };
    stored.set(name, entry);
    navigator.locks.request(lockName(name), () => new Promise((release) => {
      entry.release = release;
      if (entry.dropped) release();
    })).catch(() => {});
    return name;
  }

  // Removes a folder of the private file system this page named, once no
  // worker holds a file of it open any longer (a worker just ended lets go
  // of them a moment later), then lets go of its lock.
  async function dropStore(name) {
    const entry = name && stored.get(name);
    if (!entry) return;
    stored.delete(name);
    try {
      const root = await navigator.storage.getDirectory();
      for (let attempt = 0; attempt < 100; attempt++) {
        try {
          await root.removeEntry(name, { recursive: true });
          break;
        } catch (error) {
          // Not there yet may mean a worker ended while it made the folder:
          // looked for once more a little later.
          if (error.name === 'NotFoundError' && attempt > 0) break;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
    } catch (error) {
      // No private file system here: the worker kept the archive in memory.
    }
    entry.dropped = true;
    if (entry.release) entry.release();
  }

  // Removes the folders earlier pages of the site left in the private file
  // system (a page closed before it could remove its own): each one whose
  // lock no open page holds.
  async function removeStaleStores() {
    if (!canStore) return;
    try {
      const root = await navigator.storage.getDirectory();
      const names = [];
      for await (const name of root.keys()) if (isStoreName(name) && !stored.has(name)) names.push(name);
      for (const name of names) {
        await navigator.locks.request(lockName(name), { ifAvailable: true }, async (lock) => {
          if (lock) await root.removeEntry(name, { recursive: true }).catch(() => {});
        });
      }
    } catch (error) {
      // No private file system here.
    }
    document.body.dataset.staleRemoved = '1';
  }

  // Ends the workers of a job.
  function endWorkers(ended) {
    ended.worker.terminate();
    for (const reader of ended.readers) reader.terminate();
  }

  // Ends the job running, if any, leaving nothing of it.
  function stopJob() {
    if (job) {
      endWorkers(job);
      dropStore(job.store);
    }
    job = null;
    working.hidden = true;
    progress.value = 0;
    percent.textContent = '0 %';
  }

  // Clears what the last conversion showed.
  function clearResult() {
    stopJob();
    if (converted) {
      URL.revokeObjectURL(converted.url);
      dropStore(converted.store);
    }
    converted = null;
    if (levelUrl) URL.revokeObjectURL(levelUrl);
    levelUrl = null;
    dropStore(levelStore);
    levelStore = null;
    failure.hidden = true;
    element('retry').hidden = true;
    element('failure-hint').hidden = true;
    warnings.replaceChildren();
    warnings.hidden = true;
    resultSection.hidden = true;
    levels.tBodies[0].replaceChildren();
    cancelled.hidden = true;
  }

  // A button that moves or removes one demo of the list.
  function fileButton(text, label, disabled, action, index) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'quiet small';
    button.textContent = text;
    button.setAttribute('aria-label', label);
    button.dataset.action = action;
    button.dataset.index = index;
    button.disabled = disabled;
    return button;
  }

  // Shows the list of demos, each with its size and its buttons.
  function showFiles() {
    fileList.replaceChildren();
    files.forEach((file, i) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'file-name';
      name.textContent = file.name;
      name.title = file.name;
      const size = document.createElement('span');
      size.className = 'file-size';
      size.textContent = quorlanSizeText(file.size);
      const buttons = document.createElement('span');
      buttons.className = 'file-buttons';
      buttons.append(
        fileButton('↑ Up', `Move ${file.name} up`, i === 0, 'up', i),
        fileButton('↓ Down', `Move ${file.name} down`, i === files.length - 1, 'down', i),
        fileButton('Remove', `Remove ${file.name}`, false, 'remove', i));
      item.append(name, size, buttons);
      fileList.append(item);
    });
    filesSection.hidden = files.length === 0;
  }

  // Shows the list as it now is and converts it, or clears the page when it
  // is empty.
  function listChanged() {
    showFiles();
    if (files.length > 0) {
      convert();
    } else {
      clearResult();
      announce.textContent = '';
      setState('idle');
    }
  }

  // Adds demos to the end of the list, in natural name order among
  // themselves.
  function addFiles(added) {
    const sorted = Array.from(added).sort((a, b) => quorlanNaturalCompare(a.name, b.name));
    if (sorted.length === 0) return;
    files = files.concat(sorted);
    listChanged();
  }

  // Moves, or removes, the demo a list button belongs to; the focus stays
  // on the same kind of button of the demo moved.
  function fileAction(button) {
    const index = Number(button.dataset.index);
    const action = button.dataset.action;
    let focusAt = index;
    if (action === 'up' && index > 0) {
      [files[index - 1], files[index]] = [files[index], files[index - 1]];
      focusAt = index - 1;
    } else if (action === 'down' && index + 1 < files.length) {
      [files[index + 1], files[index]] = [files[index], files[index + 1]];
      focusAt = index + 1;
    } else if (action === 'remove') {
      files.splice(index, 1);
      focusAt = Math.min(index, files.length - 1);
    } else {
      return;
    }
    listChanged();
    const buttons = Array.from(fileList.querySelectorAll(`button[data-index="${focusAt}"]`));
    const same = buttons.find((b) => b.dataset.action === action && !b.disabled);
    const other = buttons.find((b) => !b.disabled);
    if (same || other) (same || other).focus();
    else element('drop').focus();
  }

  // Starts a worker on the list: the whole archive, or level alone when
  // level is 0 or more, its FTE levels in a plain protocol when toPlain is
  // set. onDone gets the worker's result and the name of the
  // archive's file in the private file system (or null), which it keeps or
  // removes.
  function startJob(level, toPlain, label, onDone) {
    stopJob();
    const worker = new Worker(workerUrl);
    const store = claimStore();
    // With a folder in the private file system, workers of the same script
    // copy the demos there for the conversion, several slices at once, each
    // over a channel of its own to the conversion's worker.
    const readers = [];
    const ports = [];
    const readerCount = store ? Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1)) : 0;
    for (let i = 0; i < readerCount; i++) {
      const channel = new MessageChannel();
      const reader = new Worker(workerUrl);
      reader.postMessage({ reader: true }, [channel.port1]);
      readers.push(reader);
      ports.push(channel.port2);
    }
    job = { worker, readers, level, store };
    progressLabel.textContent = label;
    working.hidden = false;
    worker.onmessage = (event) => {
      const message = event.data;
      if (!job || job.worker !== worker) return;
      if (message.type === 'progress') {
        const share = message.total > 0 ? Math.min(1, message.done / message.total) : 0;
        progress.value = Math.floor(share * 100);
        percent.textContent = Math.floor(share * 100) + ' %';
      } else {
        progress.value = 100;
        percent.textContent = '100 %';
        endWorkers(job);
        job = null;
        working.hidden = true;
        onDone(message.type === 'done' ? message :
          { code: 1, message: 'quorlan: the conversion stopped: ' + message.message, warning: '',
            file: '', hint: 'none', rows: [] }, store);
      }
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (!job || job.worker !== worker) return;
      endWorkers(job);
      job = null;
      working.hidden = true;
      onDone({ code: 1, message: 'quorlan: the conversion stopped: ' + event.message, warning: '',
               file: '', hint: 'none', rows: [] }, store);
    };
    worker.postMessage({ files: files.slice(), salvage: salvage.checked, plain: toPlain, level, store, readers: ports }, ports);
  }

  // Converts the list in a new worker.
  function convert() {
    clearResult();
    setState('working');
    const count = files.length;
    announce.textContent = count === 1 ? 'Converting ' + files[0].name + '…' :
      'Converting ' + count + ' demos…';
    const toPlain = plain.checked;
    startJob(-1, toPlain, 'Converting', (result, store) => finish(result, store, toPlain));
  }

  // The demos of the list that gave no level.
  function demosWithoutLevels(rows) {
    const named = new Set(rows.map((row) => row.file));
    return files.filter((file) => !named.has(file.name)).map((file) => file.name);
  }

  // Shows a failure: what happened in plain words, the tool's line, and the
  // way out its hint names.
  function showFailure(words, line, hint) {
    element('failure-words').textContent = words;
    showLine(element('failure-line'), line);
    const canSalvage = hint === 'salvage' && !salvage.checked;
    element('failure-hint').hidden = !canSalvage;
    element('retry').hidden = !canSalvage;
    failure.hidden = false;
  }

  // The plain words for a failure the core reported.
  function failureWords(result) {
    if (result.hint === 'salvage')
      return `${result.file} is damaged: it breaks off after one or more whole levels.`;
    if (result.file) return `${result.file} could not be converted.`;
    return 'The conversion failed.';
  }

  // Shows a conversion's result: the failure, or the archive with the next
  // step and the level table (toPlain: its FTE levels were asked for in a
  // plain protocol). A demo that gave no level fails the run as the tool
  // fails such a demo.
  function finish(result, store, toPlain) {
    document.body.dataset.heapBytes = result.heapBytes || 0;
    document.body.dataset.heapUsed = result.heapUsed || 0;
    document.body.dataset.storage = result.storage || '';
    const lines = result.warning ? result.warning.split('\n') : [];
    for (const line of lines) {
      const item = document.createElement('li');
      item.textContent = line;
      warnings.append(item);
    }
    warnings.hidden = lines.length === 0;
    let failed = result.code !== 0;
    if (!failed && !result.archive) {
      failed = true;
      result = { ...result, code: 1, message: 'quorlan: the archive came out incomplete', file: '', hint: 'none' };
    }
    const empty = failed ? [] : demosWithoutLevels(result.rows);
    if (failed) {
      showFailure(failureWords(result), result.message, result.hint);
    } else if (empty.length > 0) {
      failed = true;
      showFailure(`No level found in ${empty.join(', ')}: a demo must hold at least one level ` +
                  '(a recording stopped before its level loaded holds none), so there is ' +
                  'nothing to download.', '', 'none');
    }
    if (failed) {
      dropStore(store);
      announce.textContent = '';
      setState('failed');
      return;
    }
    const archive = result.archive;
    converted = { files: files.slice(), rows: result.rows, url: URL.createObjectURL(archive), store,
                  plain: toPlain };
    element('storage-note').hidden = result.storage !== 'memory';
    const count = result.rows.length;
    ready.textContent = `pak0.pak is ready: ${count} ${count === 1 ? 'level' : 'levels'}, ` +
      quorlanSizeText(archive.size);
    showNextStep(result.rows);
    showRows(result.rows, result.total);
    resultSection.hidden = false;
    announce.textContent = ready.textContent;
    setState('done');
  }

  // A command line with a button that copies it.
  function commandLine(text, label) {
    const item = document.createElement('li');
    const code = document.createElement('code');
    code.textContent = text;
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'quiet small copy';
    copy.textContent = 'Copy';
    copy.setAttribute('aria-label', 'Copy ' + label);
    copy.dataset.copy = text;
    item.append(code, copy);
    return item;
  }

  // Fills in the next step: the engines' command lines and console commands
  // with the first demo's name; only vkQuake's, with the way to the others,
  // when a level of the archive still carries FTE's extensions (a level
  // rewritten in a plain protocol plays in every engine).
  function showNextStep(rows) {
    const first = rows[0].demo;
    const fte = rows.some((row) => row.fte && !row.plain);
    const engines = fte ? quorlanEngines.filter((e) => e.program === 'vkquake') : quorlanEngines;
    const commands = element('engine-commands');
    commands.replaceChildren(...engines.map((engine) =>
      commandLine(`${engine.program} -game ${quorlanFolder} +playdemo ${first}`,
                  `the ${engine.name} command line`)));
    element('fte-note').hidden = !fte;
    const consoles = element('console-commands');
    consoles.replaceChildren();
    const byCommand = new Map();
    for (const engine of engines) {
      if (!byCommand.has(engine.gameCommand)) byCommand.set(engine.gameCommand, []);
      byCommand.get(engine.gameCommand).push(engine.name);
    }
    for (const [command, names] of byCommand) {
      const item = document.createElement('li');
      item.className = 'console';
      const who = document.createElement('span');
      who.className = 'engines';
      who.textContent = names.join(', ') + ':';
      const steps = document.createElement('ul');
      steps.className = 'commands';
      steps.append(commandLine(`${command} ${quorlanFolder}`, `${names.join(', ')}: ${command} ${quorlanFolder}`),
                   commandLine(`playdemo ${first}`, `${names.join(', ')}: playdemo ${first}`));
      item.append(who, steps);
      consoles.append(item);
    }
  }

  // The cell of a row that offers its level alone.
  function levelButton(cell, row, index) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'quiet small level';
    button.textContent = row.demo + '.dem';
    button.setAttribute('aria-label', `Download ${row.demo} alone (${row.demo}.dem)`);
    button.dataset.level = index;
    cell.append(button);
  }

  // The total row's text in a column: the run's total under the stats, the
  // word Total under the map, nothing elsewhere.
  function totalText(column, total) {
    const texts = { map: 'Total', demo: total.levelsText, finish: total.finish,
                    kills: total.killsText, secrets: total.secretsText };
    return texts[column.key] || '';
  }

  // Fills the level table from the column list, and under the rows the
  // run's total.
  function showRows(rows, total) {
    const shown = columns.filter((column) => !column.shown || column.shown(files));
    const head = levels.tHead.rows[0];
    head.replaceChildren(...shown.map((column) => {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = column.title;
      return th;
    }));
    const body = levels.tBodies[0];
    rows.forEach((row, index) => {
      const line = body.insertRow();
      line.dataset.lengthJson = row.lengthJson;
      line.dataset.finishJson = row.finishJson;
      line.dataset.fte = row.fte ? '1' : '0';
      for (const column of shown) {
        const cell = line.insertCell();
        if (column.key) cell.dataset.column = column.key;
        if (column.numeric) cell.className = 'numeric';
        if (column.fill) {
          column.fill(cell, row, index);
        } else if (column.long) {
          // Cut short with an ellipsis where it must be; the whole text on
          // hover, and in the list of demos above.
          cell.className = 'long';
          const text = document.createElement('span');
          text.textContent = row[column.key];
          text.title = row[column.key];
          cell.append(text);
        } else {
          cell.textContent = row[column.key];
        }
      }
    });
    if (total) {
      const line = body.insertRow();
      line.className = 'total';
      for (const column of shown) {
        const cell = line.insertCell();
        if (column.key) cell.dataset.column = column.key;
        if (column.numeric) cell.className = 'numeric';
        cell.textContent = totalText(column, total);
      }
    }
  }

  // Saves a Blob's URL under a file name.
  function saveAs(url, name) {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.click();
  }

  // Makes level index alone (the archive's entry ending as a last level
  // does) and saves it as NAME.dem.
  function saveLevel(index) {
    if (!converted || job) return;
    const row = converted.rows[index];
    document.body.dataset.level = 'working';
    startJob(index, converted.plain, 'Preparing ' + row.demo + '.dem', (result, store) => {
      if (result.code !== 0 || !result.level) {
        dropStore(store);
        document.body.dataset.level = 'failed';
        showFailure(`${row.demo}.dem could not be made.`, result.message || '', 'none');
        return;
      }
      // The level stays in its archive's file until the next level or
      // conversion, so that the download can read it meanwhile.
      if (levelUrl) URL.revokeObjectURL(levelUrl);
      dropStore(levelStore);
      levelStore = store;
      levelUrl = URL.createObjectURL(result.level);
      saveAs(levelUrl, row.demo + '.dem');
      document.body.dataset.level = 'done';
    });
  }

  // Copies a command line, by the clipboard interface where the page may
  // use it, else through a selected text field.
  function copyText(button) {
    const text = button.dataset.copy;
    const copied = () => {
      button.textContent = 'Copied';
      setTimeout(() => { button.textContent = 'Copy'; }, 2000);
    };
    const fallback = () => {
      const field = document.createElement('textarea');
      field.value = text;
      field.setAttribute('readonly', '');
      field.className = 'offscreen';
      document.body.append(field);
      field.select();
      const ok = document.execCommand('copy');
      field.remove();
      button.focus();
      if (ok) copied();
    };
    if (navigator.clipboard && window.isSecureContext)
      navigator.clipboard.writeText(text).then(copied, fallback);
    else
      fallback();
  }

  // Cancels the job running: a conversion leaves nothing behind; a level
  // being made leaves the archive as it was.
  function cancel() {
    if (!job) return;
    const whole = job.level < 0;
    stopJob();
    if (whole) {
      clearResult();
      cancelled.hidden = files.length === 0;
      announce.textContent = 'Cancelled.';
      setState('idle');
    } else {
      document.body.dataset.level = 'cancelled';
    }
  }

  dropArea.addEventListener('click', () => chooser.click());
  chooser.addEventListener('change', () => {
    addFiles(chooser.files);
    chooser.value = '';
  });
  // A drop of files anywhere on the page adds them, rather than opening a
  // demo as a page; anything else dropped (text, a link) is ignored. The drop
  // area lights up while files are dragged over the page, counted over
  // every element entered and left, so that it holds over its children.
  let dragDepth = 0;
  const carriesFiles = (event) =>
    event.dataTransfer && Array.from(event.dataTransfer.types || []).includes('Files');
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    dragDepth++;
    dropArea.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) dropArea.classList.remove('over');
  });
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    dragDepth = 0;
    dropArea.classList.remove('over');
    const dropped = event.dataTransfer ? Array.from(event.dataTransfer.files) : [];
    if (dropped.length > 0) addFiles(dropped);
  });
  // Enter toggles a checkbox as Space does.
  for (const box of [salvage, plain]) {
    box.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      box.click();
    });
  }
  // Ticking the salvage box after a failure, or during a conversion,
  // converts again with it.
  salvage.addEventListener('change', () => {
    const state = document.body.dataset.state;
    if (files.length > 0 && (state === 'failed' || state === 'working')) convert();
  });
  // The every-engine box changes every download: ticking or unticking it
  // after a conversion, or during one, converts again with it.
  plain.addEventListener('change', () => {
    const state = document.body.dataset.state;
    if (files.length > 0 && (state === 'done' || state === 'failed' || state === 'working')) convert();
  });
  element('retry').addEventListener('click', () => {
    salvage.checked = true;
    convert();
    salvage.focus();
  });
  element('clear').addEventListener('click', () => {
    files = [];
    listChanged();
    dropArea.focus();
  });
  fileList.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (button) fileAction(button);
  });
  element('cancel').addEventListener('click', () => {
    cancel();
    (cancelled.hidden ? dropArea : convertButton).focus();
  });
  convertButton.addEventListener('click', () => {
    if (files.length > 0) convert();
  });
  download.addEventListener('click', () => {
    if (converted) saveAs(converted.url, 'pak0.pak');
  });
  resultSection.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (!button) return;
    if (button.dataset.copy !== undefined) copyText(button);
    else if (button.dataset.level !== undefined) saveLevel(Number(button.dataset.level));
  });
  // Leaving the page removes its files from the private file system, as far
  // as the browser lets a page finish work while it goes; what is left is
  // removed at the next start. A page brought back from the browser's
  // history converts its list again.
  window.addEventListener('pagehide', () => clearResult());
  window.addEventListener('pageshow', (event) => {
    if (event.persisted && files.length > 0) convert();
  });
  setState('idle');
  removeStaleStores();

  // Installing and working offline need a secure context on the web (https,
  // or http on this machine): only there are the manifest and the service
  // worker offered. From a file, or plain http to another host, the page
  // works as it does without them, asking for neither.
  const onTheWeb = location.protocol === 'https:' || location.protocol === 'http:';
  if (window.isSecureContext && onTheWeb && 'serviceWorker' in navigator) {
    const manifest = document.createElement('link');
    manifest.rel = 'manifest';
    manifest.href = 'manifest.webmanifest';
    document.head.append(manifest);
    navigator.serviceWorker.register('quorlan-sw.js').catch(() => {});
  }
})();
