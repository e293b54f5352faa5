// The Internet account section's rules that need no DOM: which of its three views shows for an
// account status and the lines it reads, the checks a form makes before it sends anything, and
// the unlink question. Imported by the page and by the node tests.
import * as core from './frame_core.js';

const asText = (v) => (v === null || v === undefined ? '' : String(v));

// The account service as its users know it, and its portal.
const ACCOUNT_SERVICE = 'tolvarine.app';
const PORTAL = 'tolvarine.app/account';

// The service allows one new code a minute: the button waits that long whatever happens.
const RESEND_HOLD_MS = 60000;

const HINT = `Clipboard syncing on your local network does not need an account. Sign in only if you want contact-based file transfers or other ${ACCOUNT_SERVICE} services.`;
const DEEP_LINK_NOTE = 'Linking to an account - confirm below.';
const PORTAL_HINT = `Discoverable by email: manage at ${PORTAL} (Profile).`;

// What the section shows for an `account_status` answer. `view` is "linked", "pending" or
// "choice"; every text is bounded, as it comes from outside.
function accountView(status) {
  const s = status && typeof status === 'object' ? status : {};
  const linked = s.linked === true;
  const pending = !linked && s.pending === true;
  const email = linked ? core.boundPeerEmail(s.email) : '';
  const fingerprint = linked ? core.boundPeerText(s.fingerprint, 48) : '';
  const deviceId = linked ? core.boundPeerText(s.deviceId, 80) : '';
  let statusLine = `Not linked to a ${ACCOUNT_SERVICE} account.`;
  if (linked) statusLine = `Linked as ${email}`;
  else if (pending) statusLine = '';
  return {
    view: linked ? 'linked' : pending ? 'pending' : 'choice',
    linked,
    email,
    deviceId,
    fingerprint,
    statusLine,
    showStatusRow: !pending,
    pendingLine: pending ? `Check your email to verify ${core.boundPeerEmail(s.pendingEmail)}.` : '',
  };
}

function unavailableLine(err) {
  const e = core.normalizeError(err);
  return `Account status unavailable. (${e.message || core.FALLBACK_MESSAGE})`;
}

// What a form says before anything is sent: { field, text } of the first empty field, or null.
function createProblem(email, password) {
  if (asText(email).trim() === '') return { field: 'email', text: 'Enter an email address.' };
  if (asText(password) === '') return { field: 'password', text: 'Choose a password.' };
  return null;
}
function signInProblem(email, password) {
  if (asText(email).trim() === '') return { field: 'email', text: 'Enter an email address.' };
  if (asText(password) === '') return { field: 'password', text: 'Enter your password.' };
  return null;
}
function linkProblem(code) {
  return asText(code).trim() === '' ? 'Enter the code from your other device.' : '';
}

// The six digits of a typed code ("483 921" reads as "483921"), or '' when there are not
// exactly six.
function verifyDigits(text) {
  const digits = asText(text).replace(/[^0-9]/g, '');
  return digits.length === 6 ? digits : '';
}

const UNLINK_QUESTION = {
  title: 'Unlink this device?',
  body: [
    'Unlink this device from your Tolvarine account?',
    '',
    'File sends to and from this device stop until you sign in again, and your contacts will no longer see it as one of your devices.',
    '',
    'Your clips, your vault and devices paired over the local network are not affected.',
  ].join('\n'),
  confirmLabel: 'Unlink',
  danger: true,
};
const UNLINK_DECLINED = 'Still linked. Nothing was changed.';

export {
  ACCOUNT_SERVICE,
  PORTAL,
  RESEND_HOLD_MS,
  HINT,
  DEEP_LINK_NOTE,
  PORTAL_HINT,
  accountView,
  unavailableLine,
  createProblem,
  signInProblem,
  linkProblem,
  verifyDigits,
  UNLINK_QUESTION,
  UNLINK_DECLINED,
};
