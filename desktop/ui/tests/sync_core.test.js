// The Folder sync tab's decisions, through the script the pages load.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import { signature } from '../frame_core.js';
import * as K from '../sync_core.js';

const job = (name, extra, trigger = 'manual') => ({
  config: { name, enabled: true, source: '/home/u/Docs', destination: '/media/usb/Docs', mode: 'copy', exclude: [], stable_seconds: 10, allow_deletes: false, archive_folder: '.sync_archive', conflicts: 'keep_both', allow_large_deletes: false, ...extra },
  trigger,
  custom_minutes: 10,
});
const run = (extra) => ({ job: 'USB Backup', started_ms: 1700000000000, applied: 4, skipped: 1, renamed: 0, resumed_bytes: 0, error: '', ...extra });

describe('job lines', () => {
  it('names every mode and trigger as its option does, and an unknown one as it is', () => {
    table(
      [
        { name: 'copy', mode: 'copy', trigger: 'manual', out: 'Copy new and changed files, Only when I run it' },
        { name: 'mirror on change', mode: 'mirror', trigger: 'on_change', out: 'Make destination match source, When files change or a USB drive connects' },
        { name: 'move hourly', mode: 'move', trigger: 'hourly', out: 'Move files to destination, Every hour' },
        { name: 'two-way custom', mode: 'two_way', trigger: 'custom_minutes', out: 'Keep both folders synchronized, Custom interval' },
        { name: 'every 15 minutes', mode: 'copy', trigger: 'every_15_minutes', out: 'Copy new and changed files, Every 15 minutes' },
        { name: 'unknown mode and trigger', mode: 'mirror_v2', trigger: 'weekly', out: 'mirror_v2, weekly' },
        { name: 'unknown value cannot turn the line around', mode: 'copy\u202e', trigger: 'daily\n', out: 'copy, daily' },
        { name: 'absent', mode: undefined, trigger: undefined, out: ', ' },
      ],
      (c) => assert.equal(`${K.modeLabel(c.mode)}, ${K.triggerLabel(c.trigger)}`, c.out),
    );
  });

  it('reads as name, both paths and the two labels, outside text kept as text', () => {
    table(
      [
        { name: 'plain', job: job('USB Backup'), out: 'USB Backup: /home/u/Docs -> /media/usb/Docs (Copy new and changed files, Only when I run it)' },
        { name: 'markup in name and path', job: job('<b>x</b>', { source: '/tmp/<img src=x onerror=alert(1)>' }, 'daily'), out: '<b>x</b>: /tmp/<img src=x onerror=alert(1)> -> /media/usb/Docs (Copy new and changed files, Every day)' },
        { name: 'controls and overrides', job: job('Back\u202eup\n', { destination: '/mnt/a\tb' }), out: 'Backup: /home/u/Docs -> /mnt/a b (Copy new and changed files, Only when I run it)' },
        { name: 'no config at all', job: { trigger: 'hourly' }, out: ':  ->  (, Every hour)' },
      ],
      (c) => assert.equal(K.jobLine(K.jobView(c.job)), c.out),
    );
    const parts = K.jobLineParts(K.jobView(job('USB Backup')));
    assert.equal(parts.name, 'USB Backup');
    assert.ok(parts.rest.startsWith(': /home/u/Docs'));
  });

  it('keeps the raw name as the key and skips what is not a job', () => {
    const views = K.jobViews([job('  Spaced  '), null, 'x', [1], job('B')]);
    assert.deepEqual(views.map((v) => v.name), ['  Spaced  ', 'B']);
    assert.deepEqual(K.jobViews(null), []);
    assert.deepEqual(K.jobViews({ jobs: [] }), []);
  });

  it('signs what a row shows and nothing else', () => {
    const sig = (list) => signature(K.jobViews(list));
    const base = sig([job('A')]);
    assert.equal(sig([job('A', { exclude: ['*.bak'], allow_large_deletes: true })]), base, 'settings a row does not show');
    table(
      [
        { name: 'name', list: [job('B')] },
        { name: 'source', list: [job('A', { source: '/other' })] },
        { name: 'destination', list: [job('A', { destination: '/other' })] },
        { name: 'mode', list: [job('A', { mode: 'move' })] },
        { name: 'trigger', list: [job('A', {}, 'daily')] },
        { name: 'a second job', list: [job('A'), job('B')] },
      ],
      (c) => assert.notEqual(sig(c.list), base),
    );
  });
});

describe('run lines', () => {
  it('adds renames, resumed megabytes and the error only when there are any', () => {
    table(
      [
        { name: 'plain', run: run(), out: 'USB Backup: applied 4, skipped 1' },
        { name: 'renamed', run: run({ renamed: 2 }), out: 'USB Backup: applied 4, skipped 1, renamed 2' },
        { name: 'resumed rounds half up', run: run({ resumed_bytes: 2500000 }), out: 'USB Backup: applied 4, skipped 1, resumed 3 MB' },
        { name: 'resumed rounds down', run: run({ resumed_bytes: 2499999 }), out: 'USB Backup: applied 4, skipped 1, resumed 2 MB' },
        { name: 'failed', run: run({ applied: 0, skipped: 0, error: 'the source folder does not exist' }), out: 'USB Backup: applied 0, skipped 0 - ERROR: the source folder does not exist' },
        { name: 'all of it, in order', run: run({ renamed: 1, resumed_bytes: 12000000, error: 'disk full' }), out: 'USB Backup: applied 4, skipped 1, renamed 1, resumed 12 MB - ERROR: disk full' },
        { name: 'garbage counts read as none', run: run({ applied: -3, skipped: '7', renamed: NaN, resumed_bytes: null }), out: 'USB Backup: applied 0, skipped 0' },
        { name: 'markup stays text', run: run({ job: '<i>J</i>', error: '<img src=x>' }), out: '<i>J</i>: applied 4, skipped 1 - ERROR: <img src=x>' },
      ],
      (c) => assert.equal(K.runLine(K.runView(c.run)), c.out),
    );
    const long = K.runLine(K.runView(run({ error: 'e'.repeat(500) })));
    assert.equal(long, `USB Backup: applied 4, skipped 1 - ERROR: ${'e'.repeat(240)}`, 'a back-end error is bounded');
  });

  it('keeps the start time only when it is a moment, and signs every shown field', () => {
    assert.equal(K.runView(run()).startedMs, 1700000000000);
    assert.equal(K.runView(run({ started_ms: 'yesterday' })).startedMs, null);
    const base = signature(K.runViews([run()]));
    for (const change of [{ job: 'B' }, { applied: 5 }, { skipped: 2 }, { renamed: 1 }, { resumed_bytes: 1 }, { error: 'x' }, { started_ms: 1 }]) {
      assert.notEqual(signature(K.runViews([run(change)])), base, JSON.stringify(change));
    }
  });

  it('knows a run the back end stopped for taking most files away', () => {
    const refusal = 'this run would take 12 of the 20 files away from the destination folder; nothing was changed. Allow large deletions for this job to go on';
    table(
      [
        { name: 'the refusal', error: refusal, out: true },
        { name: 'with a full stop', error: `${refusal}.`, out: true },
        { name: 'too long to show whole', error: `${'x'.repeat(300)} ${refusal}`, out: true },
        { name: 'a missing folder', error: 'the source folder lists no files, so nothing was taken from the destination folder (is the source folder missing or unmounted?)', out: false },
        { name: 'the phrase not at the end', error: 'Allow large deletions for this job to go on, then retry: disk full', out: false },
        { name: 'no error', error: '', out: false },
      ],
      (c) => assert.equal(K.largeDeleteRefused(K.runView(run({ error: c.error }))), c.out),
    );
  });
});

describe('the form', () => {
  const form = {
    name: '  USB Backup ',
    source: ' /home/u/Docs ',
    destination: '/media/usb/Docs\t',
    mode: 'two_way',
    trigger: 'custom_minutes',
    conflicts: 'newest_wins',
    minutes: '25',
    allowLargeDeletes: false,
  };

  it('sends the trimmed fields with the fixed settings every job gets', () => {
    assert.deepEqual(K.jobSpec(form), {
      config: {
        name: 'USB Backup',
        enabled: true,
        source: '/home/u/Docs',
        destination: '/media/usb/Docs',
        mode: 'two_way',
        exclude: ['.DS_Store', 'Thumbs.db', '*.tmp', '*.part', '*.crdownload', '~*'],
        stable_seconds: 10,
        allow_deletes: false,
        archive_folder: '.sync_archive',
        conflicts: 'newest_wins',
        allow_large_deletes: false,
      },
      trigger: 'custom_minutes',
      custom_minutes: 25,
    });
    table(
      [
        { name: 'ticked', in: true, out: true },
        { name: 'not ticked', in: false, out: false },
        { name: 'only a real tick counts', in: 'true', out: false },
      ],
      (c) => assert.equal(K.jobSpec({ ...form, allowLargeDeletes: c.in }).config.allow_large_deletes, c.out),
    );
    const a = K.jobSpec(form);
    a.config.exclude.push('mine');
    assert.equal(K.jobSpec(form).config.exclude.length, 6, 'each spec has its own exclude list');
  });

  it('reads the minutes in base 10 and takes 10 for anything not positive', () => {
    table(
      [
        { in: '', out: 10 },
        { in: '0', out: 10 },
        { in: '-5', out: 10 },
        { in: 'abc', out: 10 },
        { in: null, out: 10 },
        { in: '1', out: 1 },
        { in: '010', out: 10 },
        { in: '0x20', out: 10 },
        { in: '7.9', out: 7 },
        { in: ' 90 ', out: 90 },
      ],
      (c) => assert.equal(K.customMinutes(c.in), c.out),
    );
  });

  it('wants both paths, and sends the user to the first one missing', () => {
    table(
      [
        { name: 'both missing', source: '', destination: '', out: { text: 'Source and destination are required.', focus: 'source' } },
        { name: 'blank source', source: '   ', destination: '/b', out: { text: 'Source and destination are required.', focus: 'source' } },
        { name: 'no destination', source: '/a', destination: '', out: { text: 'Source and destination are required.', focus: 'destination' } },
        { name: 'both given, no name needed here', source: '/a', destination: '/b', name: '', out: null },
      ],
      (c) => assert.deepEqual(K.formProblem(K.jobSpec({ ...form, ...c })), c.out),
    );
  });

  it('asks before saving only the modes that reshape a folder', () => {
    const tail = ['Removed files are ARCHIVED to .sync_archive, not destroyed.', 'Save this job?'];
    table(
      [
        { mode: 'copy', lines: null },
        { mode: 'move', lines: null },
        { mode: 'mirror', lines: ['mirror mode changes BOTH the shape of the destination.', ...tail] },
        { mode: 'two_way', lines: ['two_way mode changes BOTH the shape of the destination and source.', ...tail] },
      ],
      (c) => {
        const q = K.saveQuestion(c.mode);
        if (c.lines === null) return assert.equal(q, null);
        assert.equal(q.title, 'Save this sync job?');
        assert.equal(q.confirmLabel, 'Save job');
        assert.deepEqual(q.body.split('\n'), c.lines);
      },
    );
  });

  it('asks before deleting with the bounded name, and says so when a run starts', () => {
    assert.deepEqual(K.deleteQuestion('<b>USB</b>\u202e'), {
      title: 'Delete this sync job?',
      body: "Delete job '<b>USB</b>'? (No files are touched.)",
      confirmLabel: 'Delete',
      danger: true,
    });
    assert.equal(K.syncStartedText('USB Backup'), 'Sync started for USB Backup.');
  });
});

describe('progress of a running job', () => {
  const p = (extra) => ({ job: 'USB Backup', running: true, phase: 'copying', files_done: 12, files_total: 40, bytes_done: 3200000, bytes_total: 10000000, ...extra });

  it('says what the run is doing and how full the bar is', () => {
    table(
      [
        { name: 'scanning', in: p({ phase: 'scanning' }), out: { text: 'Scanning the folders...', fraction: null } },
        { name: 'copying with totals', in: p(), out: { text: 'Syncing: 12 of 40 files, 3.2 of 10.0 MB', fraction: 0.32 } },
        { name: 'bytes lead the bar when both are known', in: p({ files_done: 39, bytes_done: 1000000 }), out: { text: 'Syncing: 39 of 40 files, 1.0 of 10.0 MB', fraction: 0.1 } },
        { name: 'files only', in: p({ bytes_done: 0, bytes_total: 0 }), out: { text: 'Syncing: 12 of 40 files', fraction: 0.3 } },
        { name: 'no totals yet', in: p({ files_total: 0, bytes_total: 0, files_done: 3, bytes_done: 5 }), out: { text: 'Syncing: 3 files', fraction: null } },
        { name: 'nothing counted yet', in: p({ files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0 }), out: { text: 'Syncing...', fraction: null } },
        { name: 'never past the total', in: p({ files_done: 41, bytes_done: 10500000 }), out: { text: 'Syncing: 40 of 40 files, 10.0 of 10.0 MB', fraction: 1 } },
        { name: 'garbage counts', in: p({ files_done: 'x', files_total: -1, bytes_done: null, bytes_total: Infinity }), out: { text: 'Syncing...', fraction: null } },
        { name: 'ended', in: p({ running: false }), out: null },
        { name: 'no job named', in: p({ job: 7 }), out: null },
        { name: 'not a payload', in: 'running', out: null },
      ],
      (c) => assert.deepEqual(K.progressView(c.in, 'en-US'), c.out),
    );
  });
});
