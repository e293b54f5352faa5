// The Internet account section's rules, through the same script the page loads.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as A from '../account_core.js';

describe('the account views', () => {
  it('shows one view for each state, with bounded texts', () => {
    table(
      [
        { name: 'not read yet', status: null, view: 'choice', line: 'Not linked to a tolvarine.app account.', row: true },
        { name: 'not linked', status: { linked: false, email: null, fingerprint: 'ab12 cd34 ef56 7890' }, view: 'choice', line: 'Not linked to a tolvarine.app account.', row: true, fingerprint: '' },
        {
          name: 'linked',
          status: { linked: true, email: 'ann@example.org', deviceId: 'dev_1', fingerprint: 'ab12 cd34 ef56 7890', pending: false },
          view: 'linked',
          line: 'Linked as ann@example.org',
          row: true,
          fingerprint: 'ab12 cd34 ef56 7890',
        },
        // A linked device with a sign-up still pending is linked first of all.
        { name: 'linked and pending', status: { linked: true, email: 'a@x.org', pending: true, pendingEmail: 'b@x.org' }, view: 'linked', line: 'Linked as a@x.org', row: true },
        { name: 'pending', status: { linked: false, pending: true, pendingEmail: 'new@x.org' }, view: 'pending', line: '', row: false, pendingLine: 'Check your email to verify new@x.org.' },
        { name: 'an e-mail too long to show whole', status: { linked: true, email: `${'a'.repeat(90)}@x.org` }, view: 'linked', lineLength: 'Linked as '.length + 80 },
        { name: 'markup stays text', status: { linked: true, email: '<b>x</b>\u202e@x.org' }, view: 'linked', line: 'Linked as <b>x</b>@x.org' },
      ],
      (c) => {
        const v = A.accountView(c.status);
        assert.equal(v.view, c.view);
        if (c.line !== undefined) assert.equal(v.statusLine, c.line);
        if (c.lineLength !== undefined) assert.equal(Array.from(v.statusLine).length, c.lineLength);
        if (c.row !== undefined) assert.equal(v.showStatusRow, c.row);
        if (c.fingerprint !== undefined) assert.equal(v.fingerprint, c.fingerprint);
        if (c.pendingLine !== undefined) assert.equal(v.pendingLine, c.pendingLine);
      },
    );
  });

  it('says why the state is unknown', () => {
    assert.equal(A.unavailableLine({ kind: 'internal', message: 'the keychain is locked', detail: '', retryable: false, context: 'account_status' }), 'Account status unavailable. (the keychain is locked)');
    assert.equal(A.unavailableLine('Command account_status not found'), 'Account status unavailable. (Command account_status not found)');
  });
});

describe('the forms', () => {
  it('names the first empty field before anything is sent', () => {
    assert.deepEqual(A.createProblem(' ', 'x'), { field: 'email', text: 'Enter an email address.' });
    assert.deepEqual(A.createProblem('a@x.org', ''), { field: 'password', text: 'Choose a password.' });
    assert.equal(A.createProblem('a@x.org', ' '), null);
    assert.deepEqual(A.signInProblem('a@x.org', ''), { field: 'password', text: 'Enter your password.' });
    assert.equal(A.linkProblem(' \t'), 'Enter the code from your other device.');
    assert.equal(A.linkProblem(' AB12 '), '');
  });

  it('takes a code of exactly six digits, whatever else was typed', () => {
    table(
      [
        { name: 'spaced as the e-mail shows it', text: '483 921', out: '483921' },
        { name: 'bare', text: '483921', out: '483921' },
        { name: 'five', text: '48392', out: '' },
        { name: 'seven', text: '4839211', out: '' },
        { name: 'letters around', text: 'a4-8-3-9-2-1b', out: '483921' },
        { name: 'none', text: '', out: '' },
      ],
      (c) => assert.equal(A.verifyDigits(c.text), c.out),
    );
  });
});
