// The Folder sync tab in a real WebKitGTK page, with the native side played by the stand-in
// bridge: the Settings switch that shows the tab, the job and run lines with outside text kept
// as text, saving with and without the question, Sync now, Delete, and a running job's progress.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingTools, suitePage } from './webkit_page.js';

const missing = missingTools();
const RUNNING = {
  running: true,
  paused: false,
  app_version: '0.21.40',
  sync_ok: true,
  sync_mode: 'lan_only',
  peers_connected: 1,
  other_devices_seen: true,
  last_sync_ms: 1,
};
const HOSTILE = '<img src=x onerror="window.__pwned=1">Evil';
const NOW = Date.now();
const job = (name, extra, trigger = 'manual') => ({
  config: { name, enabled: true, source: '/home/u/Docs', destination: '/media/usb/Docs', mode: 'copy', exclude: [], stable_seconds: 10, allow_deletes: false, archive_folder: '.sync_archive', conflicts: 'keep_both', allow_large_deletes: false, ...extra },
  trigger,
  custom_minutes: 10,
});
const run = (jobName, extra) => ({ job: jobName, started_ms: NOW - 60000, applied: 3, skipped: 0, renamed: 0, resumed_bytes: 0, error: '', ...extra });
const REFUSAL = 'this run would take 12 of the 20 files away from the destination folder; nothing was changed. Allow large deletions for this job to go on';

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('folder sync tab in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  const shot = page.shot;

  // A running device on the Folder sync tab, its lists read once with `answers` scripted.
  async function openSync(answers) {
    await page.open();
    await page.run(
      async (st, ans) => {
        localStorage.clear();
        Object.assign(window.__backend.answers, ans);
        window.__backend.status = st;
        await TvrFrame.refresh();
        Tvr.setShowFolderSync(true);
        Tvr.gotoTab('sync');
        await TvrSync.refreshLists();
      },
      RUNNING,
      answers || {},
    );
  }

  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const pageErrors = () => page.run(() => window.__backend.pageErrors);
  const click = (selector) => page.run((s) => document.querySelector(s).click(), selector);
  const dialog = () =>
    page.run(() => ({
      shown: document.getElementById('confirm-overlay').classList.contains('show'),
      title: document.getElementById('confirm-title').textContent,
      body: Array.from(document.querySelectorAll('#confirm-body p')).map((p) => p.textContent),
      ok: document.getElementById('confirm-ok').textContent,
      danger: document.getElementById('confirm-ok').classList.contains('danger'),
    }));
  const dialogShown = () => page.waitFor(() => document.getElementById('confirm-overlay').classList.contains('show'), 'the question');
  const statusText = () => page.run(() => document.getElementById('status-text').textContent);
  const jobRows = () =>
    page.run(() =>
      Array.from(document.querySelectorAll('#sync-jobs > li')).map((li) => {
        const bar = li.querySelector('.sync-progress progress');
        return {
          line: (li.querySelector('.sync-line') || li).textContent,
          buttons: Array.from(li.querySelectorAll('.sync-actions button')).map((b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}`),
          progress: li.querySelector('.sync-progress-text') ? li.querySelector('.sync-progress-text').textContent : null,
          bar: bar ? bar.getAttribute('value') : null,
        };
      }),
    );
  const jobButton = (index, act) => `#sync-jobs > li:nth-child(${index + 1}) [data-act="${act}"]`;
  const fill = (fields) =>
    page.run((f) => {
      for (const [id, value] of Object.entries(f)) {
        const el = document.getElementById(id);
        if (el.type === 'checkbox') el.checked = value;
        else el.value = value;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }
    }, fields);
  const form = () =>
    page.run(() => ({
      name: document.getElementById('sync-name').value,
      source: document.getElementById('sync-source').value,
      destination: document.getElementById('sync-destination').value,
      mode: document.getElementById('sync-mode').value,
    }));

  describe('the Settings switch', () => {
    it('shows the tab only while it is on, remembers it, and lands on Clipboard when the tab goes', async () => {
      await page.open();
      await page.run(() => localStorage.clear());
      await page.open();
      await page.run(async (st) => {
        window.__backend.status = st;
        await TvrFrame.refresh();
        Tvr.selectTab('settings');
        document.getElementById('advanced-section').open = true;
      }, RUNNING);
      const view = () =>
        page.run(() => {
          const box = document.getElementById('show-folder-sync');
          return {
            label: box.closest('label').textContent.trim(),
            hint: document.getElementById(box.getAttribute('aria-describedby')).textContent,
            checked: box.checked,
            tab: !document.getElementById('tabbtn-sync').hidden,
            stored: localStorage.getItem('showFolderSync'),
          };
        });
      const hint = 'Folder sync is separate from clipboard syncing. Use it for backups, USB drives, or keeping two folders aligned.';
      assert.deepEqual(await view(), { label: 'Show the Folder sync tab', hint, checked: false, tab: false, stored: null });
      await shot('settings-folder-sync-switch', 'advanced-section');

      await click('#show-folder-sync');
      assert.deepEqual(await view(), { label: 'Show the Folder sync tab', hint, checked: true, tab: true, stored: '1' });

      await page.open();
      await page.run(async (st) => {
        window.__backend.status = st;
        await TvrFrame.refresh();
      }, RUNNING);
      assert.deepEqual(await view(), { label: 'Show the Folder sync tab', hint, checked: true, tab: true, stored: '1' }, 'the choice survives a restart');

      // Turned off elsewhere (another window of the page) while the tab is shown.
      const after = await page.run(() => {
        Tvr.gotoTab('sync');
        const shown = Tvr.activeTab();
        localStorage.setItem('showFolderSync', '0');
        window.dispatchEvent(new StorageEvent('storage', { key: 'showFolderSync' }));
        return {
          shown,
          active: Tvr.activeTab(),
          tab: !document.getElementById('tabbtn-sync').hidden,
          panel: !document.getElementById('tab-sync').hidden,
          checked: document.getElementById('show-folder-sync').checked,
        };
      });
      assert.deepEqual(after, { shown: 'sync', active: 'clip', tab: false, panel: false, checked: false });
      assert.deepEqual(await pageErrors(), []);
    });
  });

  describe('the lists', () => {
    it('reads each job and run as its line, outside text as text, and says when there are none', async () => {
      await openSync();
      const empty = await page.run(() => [document.getElementById('sync-jobs').textContent, document.getElementById('sync-runs').textContent]);
      assert.deepEqual(empty, ['No sync jobs yet. Add one below.', 'No runs yet.']);

      await page.run(
        (jobs, runs) => {
          window.__backend.answers.sync_jobs_list = { value: jobs };
          window.__backend.answers.sync_runs_recent = { value: runs };
          window.__backend.tick(5000);
        },
        [job('USB Backup', {}, 'daily'), job(HOSTILE, { source: '/tmp/<b>src</b>', mode: 'mirror_v2' }, 'weekly')],
        [
          run('USB Backup', { renamed: 2, resumed_bytes: 2500000 }),
          run(HOSTILE, { applied: 0, error: '<img src=y onerror="window.__pwned=2">disk full', started_ms: NOW - 86400000 * 3 }),
          run('USB Backup', { applied: 0, error: REFUSAL }),
        ],
      );
      await page.waitFor(() => document.querySelectorAll('#sync-runs > li').length === 3, 'the runs of the 5 s poll');
      assert.deepEqual(await jobRows(), [
        { line: 'USB Backup: /home/u/Docs -> /media/usb/Docs (Copy new and changed files, Every day)', buttons: ['Sync now', 'Delete'], progress: null, bar: null },
        { line: `${HOSTILE}: /tmp/<b>src</b> -> /media/usb/Docs (mirror_v2, weekly)`, buttons: ['Sync now', 'Delete'], progress: null, bar: null },
      ]);
      const runs = await page.run(() =>
        Array.from(document.querySelectorAll('#sync-runs > li')).map((li) => ({
          line: li.querySelector('.sync-line').textContent,
          time: li.querySelector('.sync-time').textContent,
          failed: li.classList.contains('failed'),
          hint: li.querySelector('.sync-run-hint') ? li.querySelector('.sync-run-hint').textContent : null,
        })),
      );
      const times = await page.run((a, b) => [Tvr.timeText(a), Tvr.timeText(b)], NOW - 60000, NOW - 86400000 * 3);
      assert.deepEqual(runs, [
        { line: 'USB Backup: applied 3, skipped 0, renamed 2, resumed 3 MB', time: times[0], failed: false, hint: null },
        { line: `${HOSTILE}: applied 0, skipped 0 - ERROR: <img src=y onerror="window.__pwned=2">disk full`, time: times[1], failed: true, hint: null },
        {
          line: `USB Backup: applied 0, skipped 0 - ERROR: ${REFUSAL}`,
          time: times[0],
          failed: true,
          hint: 'If those files really should go, save this job again with "Allow this job to remove more than half of a folder\'s files" ticked.',
        },
      ]);
      assert.ok(times[0].startsWith('Today '), times[0]);
      const injected = await page.run(() => ({ images: document.querySelectorAll('#tab-sync img, #tab-sync b').length, pwned: window.__pwned === undefined ? null : window.__pwned }));
      assert.deepEqual(injected, { images: 0, pwned: null });
      await shot('sync-tab');
      await shot('sync-tab-runs', 'sync-runs-title');

      // Polls that find nothing new leave the tab alone, and focus with it.
      const seen = await page.run(async () => {
        document.querySelector('#sync-jobs [data-act="delete"]').focus();
        const changes = [];
        const obs = new MutationObserver((list) => changes.push(...list.map((m) => `${m.type} ${m.target.nodeName}`)));
        obs.observe(document.getElementById('tab-sync'), { subtree: true, childList: true, attributes: true, characterData: true });
        await TvrSync.refreshLists();
        await TvrSync.refreshLists();
        obs.disconnect();
        return { changes, focus: document.activeElement.getAttribute('aria-label') };
      });
      assert.deepEqual(seen, { changes: [], focus: 'Delete USB Backup' });

      // A changed list is rebuilt, and the button with focus is focused again in its new row.
      const rebuilt = await page.run(async (jobs) => {
        window.__backend.answers.sync_jobs_list = { value: jobs };
        await TvrSync.refreshLists();
        return { rows: document.querySelectorAll('#sync-jobs > li').length, focus: document.activeElement.getAttribute('aria-label') };
      }, [job('Alpha'), job('USB Backup', {}, 'daily')]);
      assert.deepEqual(rebuilt, { rows: 2, focus: 'Delete USB Backup' });
      assert.deepEqual(await pageErrors(), []);
    });

    it('shows a failed read on the error display', async () => {
      await openSync({ sync_jobs_list: { reject: { kind: 'storage', message: 'The folder sync jobs could not be read.', retryable: false } } });
      const got = await page.run(() => ({ card: document.getElementById('error-card').hidden ? '' : document.getElementById('error-msg').textContent }));
      assert.deepEqual(got, { card: 'The folder sync jobs could not be read.' });
    });
  });

  describe('saving', () => {
    const SPEC = {
      config: {
        name: 'Docs mirror',
        enabled: true,
        source: '/home/u/Docs',
        destination: '/media/usb/Docs',
        mode: 'mirror',
        exclude: ['.DS_Store', 'Thumbs.db', '*.tmp', '*.part', '*.crdownload', '~*'],
        stable_seconds: 10,
        allow_deletes: false,
        archive_folder: '.sync_archive',
        conflicts: 'newest_wins',
        allow_large_deletes: true,
      },
      trigger: 'custom_minutes',
      custom_minutes: 10,
    };

    it('asks before saving a mirror job, keeps the form on a refusal, and saves copy without asking', async () => {
      await openSync({ pick_folder_path: [{ value: '/home/u/Docs' }, { value: null }] });
      const card = await page.run(() => ({
        title: document.getElementById('sync-card-title').textContent,
        placeholders: ['sync-name', 'sync-source', 'sync-destination'].map((id) => document.getElementById(id).placeholder),
        browse: Array.from(document.querySelectorAll('#sync-card button[title]')).map((b) => `${b.textContent} (${b.title})`),
        selects: ['sync-mode', 'sync-trigger', 'sync-conflicts'].map((id) => Array.from(document.getElementById(id).options).map((o) => `${o.value}=${o.textContent}`)),
        minutesShown: !document.getElementById('sync-minutes-row').hidden,
        minutes: document.getElementById('sync-minutes').value,
        largeDeletes: document.getElementById('sync-large-deletes').checked,
        save: document.getElementById('sync-save').textContent,
      }));
      assert.deepEqual(card, {
        title: 'Add or change a folder task',
        placeholders: ['Job name (e.g. USB Backup)', 'Source path (e.g. /Volumes/USB/Docs)', 'Destination path'],
        browse: ['Browse... (Choose a folder)', 'Browse... (Choose a folder)'],
        selects: [
          ['copy=Copy new and changed files', 'mirror=Make destination match source', 'move=Move files to destination', 'two_way=Keep both folders synchronized'],
          [
            'manual=Only when I run it',
            'on_change=When files change or a USB drive connects',
            'every_5_minutes=Every 5 minutes',
            'every_15_minutes=Every 15 minutes',
            'every_30_minutes=Every 30 minutes',
            'hourly=Every hour',
            'daily=Every day',
            'custom_minutes=Custom interval',
          ],
          ['keep_both=If both changed: keep both', 'newest_wins=If both changed: keep newest', 'source_wins=If both changed: keep source', 'destination_wins=If both changed: keep destination'],
        ],
        minutesShown: false,
        minutes: '10',
        largeDeletes: false,
        save: 'Save folder task',
      });

      // Browse fills the field with the chosen folder; a cancelled choice leaves it alone.
      await click('#sync-source-browse');
      await page.waitFor(() => document.getElementById('sync-source').value === '/home/u/Docs', 'the chosen folder');
      await click('#sync-source-browse');
      await page.waitFor((n) => window.__backend.calls.filter((c) => c.cmd === 'pick_folder_path').length === n, 'the second choice', 5000, 2);
      assert.equal((await form()).source, '/home/u/Docs');

      await fill({ 'sync-name': '  Docs mirror ', 'sync-destination': ' /media/usb/Docs', 'sync-mode': 'mirror', 'sync-trigger': 'custom_minutes', 'sync-conflicts': 'newest_wins', 'sync-minutes': '', 'sync-large-deletes': true });
      assert.equal(await page.run(() => !document.getElementById('sync-minutes-row').hidden), true, 'the minutes row comes with Custom interval');
      const typed = await form();

      await click('#sync-save');
      await dialogShown();
      assert.deepEqual(await dialog(), {
        shown: true,
        title: 'Save this sync job?',
        body: ['mirror mode changes BOTH the shape of the destination.', 'Removed files are ARCHIVED to .sync_archive, not destroyed.', 'Save this job?'],
        ok: 'Save job',
        danger: false,
      });
      await shot('sync-mirror-question');
      await click('#confirm-cancel');
      await page.waitFor(() => document.getElementById('status-text').textContent !== '', 'the refusal sentence');
      assert.equal(await statusText(), 'Job not saved. Your settings are still here.');
      assert.deepEqual(await form(), typed, 'the form is kept');
      assert.deepEqual(await calls('sync_job_upsert'), []);

      const reads = (await calls('sync_jobs_list')).length;
      await click('#sync-save');
      await dialogShown();
      await click('#confirm-ok');
      await page.waitFor((n) => window.__backend.calls.filter((c) => c.cmd === 'sync_jobs_list').length > n, 'the lists read again', 5000, reads);
      assert.deepEqual(await calls('sync_job_upsert'), [{ spec: SPEC }]);
      await shot('sync-form', 'sync-card');
      assert.deepEqual(await form(), typed, 'a saved form is not cleared');

      await fill({ 'sync-mode': 'copy', 'sync-trigger': 'hourly' });
      assert.equal(await page.run(() => document.getElementById('sync-minutes-row').hidden), true);
      await click('#sync-save');
      await page.waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'sync_job_upsert').length === 2, 'the copy job sent');
      assert.equal((await dialog()).shown, false, 'copy saves without a question');
      assert.deepEqual((await calls('sync_job_upsert'))[1].spec.config.mode, 'copy');
      assert.deepEqual((await calls('sync_job_upsert'))[1].spec.trigger, 'hourly');
      assert.deepEqual(await pageErrors(), []);
    });

    it('names the missing path and focuses it, and shows a refusal with the form kept', async () => {
      await openSync({ sync_job_upsert: { reject: { kind: 'validation', message: 'The source folder does not exist.', retryable: false } } });
      const attempt = (fields) =>
        page.run((f) => {
          for (const [id, value] of Object.entries(f)) document.getElementById(id).value = value;
          document.getElementById('sync-save').click();
          return { danger: document.getElementById('sync-danger').textContent, focus: document.activeElement.id };
        }, fields);
      assert.deepEqual(await attempt({ 'sync-name': 'A', 'sync-source': '  ', 'sync-destination': '' }), { danger: 'Source and destination are required.', focus: 'sync-source' });
      assert.deepEqual(await attempt({ 'sync-source': '/gone', 'sync-destination': '' }), { danger: 'Source and destination are required.', focus: 'sync-destination' });
      assert.deepEqual(await calls('sync_job_upsert'), []);

      const sent = await attempt({ 'sync-destination': '/media/usb' });
      assert.equal(sent.danger, '', 'the danger line is cleared once both are there');
      await page.waitFor(() => !document.getElementById('error-card').hidden, 'the refusal on the error display');
      const got = await page.run(() => ({ msg: document.getElementById('error-msg').textContent, enabled: !document.getElementById('sync-save').disabled }));
      assert.deepEqual(got, { msg: 'The source folder does not exist.', enabled: true });
      assert.deepEqual(await form(), { name: 'A', source: '/gone', destination: '/media/usb', mode: 'copy' });
    });
  });

  describe('the job buttons', () => {
    it('holds Sync now while the run starts and says so, and shows a failure', async () => {
      await openSync({
        sync_jobs_list: { value: [job('USB Backup'), job('Photos')] },
        sync_job_run: [{ value: null, delayMs: 400 }, { reject: { kind: 'validation', message: 'The destination folder is missing. Connect the drive.', retryable: false } }],
      });
      await click(jobButton(0, 'run'));
      await page.waitFor(() => document.querySelector('#sync-jobs [data-act="run"]').disabled, 'the held button');
      const held = await jobRows();
      assert.deepEqual(held.map((r) => r.buttons), [['Syncing... (disabled)', 'Delete'], ['Sync now', 'Delete']]);
      await page.waitFor(() => document.getElementById('status-text').textContent === 'Sync started for USB Backup.', 'the passing sentence');
      assert.deepEqual((await jobRows())[0].buttons, ['Sync now', 'Delete']);

      await click(jobButton(1, 'run'));
      await page.waitFor(() => !document.getElementById('error-card').hidden, 'the failure');
      assert.equal(await page.run(() => document.getElementById('error-msg').textContent), 'The destination folder is missing. Connect the drive.');
      assert.deepEqual((await jobRows())[1].buttons, ['Sync now', 'Delete']);
      assert.deepEqual(await calls('sync_job_run'), [{ name: 'USB Backup' }, { name: 'Photos' }]);
    });

    it('deletes a job only after its question, by its exact name', async () => {
      const name = ' Photos <2024> ';
      await openSync({ sync_jobs_list: [{ value: [job('USB Backup'), job(name)] }, { value: [job('USB Backup')] }] });
      await click(jobButton(1, 'delete'));
      await dialogShown();
      assert.deepEqual(await dialog(), { shown: true, title: 'Delete this sync job?', body: ["Delete job 'Photos <2024>'? (No files are touched.)"], ok: 'Delete', danger: true });
      await click('#confirm-cancel');
      assert.deepEqual(await calls('sync_job_delete'), []);

      await click(jobButton(1, 'delete'));
      await dialogShown();
      await click('#confirm-ok');
      await page.waitFor(() => document.querySelectorAll('#sync-jobs > li').length === 1, 'the list without the job');
      assert.deepEqual(await calls('sync_job_delete'), [{ name }]);
      assert.equal((await jobRows())[0].line.startsWith('USB Backup:'), true);
      assert.deepEqual(await pageErrors(), []);
    });
  });

  describe('progress', () => {
    it('shows a running job\'s progress under its row through a rebuild, and clears it when the run ends', async () => {
      await openSync({ sync_jobs_list: { value: [job('USB Backup'), job('Photos')] } });
      const emit = (payload) => page.run((p) => window.__tolvarine.__emit('sync-job-progress', JSON.stringify(p)), payload);
      const progress = { job: 'USB Backup', running: true, phase: 'scanning', files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0 };

      await emit(progress);
      assert.deepEqual((await jobRows()).map((r) => [r.progress, r.bar]), [['Scanning the folders...', null], [null, null]]);

      await emit({ ...progress, phase: 'copying', files_done: 12, files_total: 40, bytes_done: 3200000, bytes_total: 10000000 });
      assert.deepEqual((await jobRows()).map((r) => [r.progress, r.bar]), [['Syncing: 12 of 40 files, 3.2 of 10.0 MB', '0.32'], [null, null]]);
      await shot('sync-progress');

      await page.run(async (jobs) => {
        window.__backend.answers.sync_jobs_list = { value: jobs };
        await TvrSync.refreshLists();
      }, [job('Archive'), job('USB Backup'), job('Photos')]);
      assert.deepEqual((await jobRows()).map((r) => r.progress), [null, 'Syncing: 12 of 40 files, 3.2 of 10.0 MB', null], 'a rebuilt list keeps the line');

      const reads = (await calls('sync_runs_recent')).length;
      await page.run((r) => {
        window.__backend.answers.sync_runs_recent = { value: [r] };
      }, run('USB Backup', { applied: 40 }));
      await emit({ ...progress, running: false });
      assert.deepEqual((await jobRows()).map((r) => r.progress), [null, null, null]);
      await page.waitFor(() => document.querySelector('#sync-runs .sync-line') !== null, 'the finished run listed at once');
      assert.equal(await page.run(() => document.querySelector('#sync-runs .sync-line').textContent), 'USB Backup: applied 40, skipped 0');
      assert.equal((await calls('sync_runs_recent')).length, reads + 1, 'read on the event, not on a tick');
      assert.deepEqual(await pageErrors(), []);
    });
  });
});
