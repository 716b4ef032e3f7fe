// Mirelune's page: polls the program's events and routes them to the screens.
import { $, setMessage } from './js/dom.js';
import { call, rawCall } from './js/api.js';
import { toast } from './js/toast.js';
import { agreeing, formatIntNl, photoCount } from './js/format.js';
import { appendLog } from './js/log.js';
import { initAuth, onPasswordResetResult, onSignInResult, onSignUpResult, resetAuthScreen, showAuthMode, showSessionEnded } from './js/auth.js';
import { hideProgress, initMain, renderActions, renderMain, setProgress, showOutcome } from './js/main-view.js';
import { initReview, reviewActive, startReview } from './js/review.js';
import { historyHandlers, initHistory } from './js/history-view.js';
import { initDiscard } from './js/review-discard.js';
import { initReviewKeep, offerKeptReview, reviewDiscarded } from './js/review-keep.js';
import { initReviewOptions } from './js/review-options.js';
import { initReviewGrid } from './js/review-grid.js';

const POLL_INTERVAL_MS = 200;
const SLOW_INIT_MS = 8000;
const INIT_FALLBACK_MS = 45000;
const SCREENS = ['loading', 'no-token', 'auth', 'main', 'review', 'history'];

// Those waiting for the events queued so far; see ctx.eventsHandled.
const pollWaiters = [];

const ctx = {
  state: null,
  screen: 'loading',
  analyzing: false,
  moving: false,
  undoing: false,
  undoLine: '',
  lastSkipped: 0,
  lastFailed: 0,
  lastDuplicates: 0,
  lastCauses: [],
  setState(snapshot) {
    if (!snapshot || typeof snapshot !== 'object') return;
    const { needs_login: _ignored, ...state } = snapshot;
    ctx.state = state;
    // The name given at sign-up; the address beside it tells two accounts of one person apart.
    $('account-name').textContent = state.name ?? '';
    $('account-name').hidden = !state.name;
    $('account-email').textContent = state.email ?? '';
    if (ctx.screen === 'main' || ctx.screen === 'review') renderMain();
  },
  notify: toast,
  // Resolves once a poll asked after this call has been handled: by then every event the
  // program queued before the call has reached its handler.
  eventsHandled() {
    return new Promise((resolve) => pollWaiters.push({ resolve, asked: false }));
  },
  // The batch counts as under way from the moment it is asked for: a short batch can end, and
  // its moveComplete arrive, before the confirm call itself is answered.
  beforeConfirm() {
    ctx.moving = true;
    lastSuccess = '';
  },
  confirmRefused() {
    ctx.moving = false;
  },
  afterConfirm() {
    if (ctx.moving) {
      setProgress({ value: 0, total: 0, label: 'Foto\'s verplaatsen...', phase: 'move' });
      showOutcome('');
    }
    showScreen('main', 'analyze-title');
  },
  afterReviewCancel(count) {
    hideProgress();
    showScreen('main', 'analyze-title');
    if (count > 0) reviewDiscarded(count);
  },
  // A review the program kept (over a reload, a new start, or thrown away and brought back).
  openSavedReview(review, message) {
    const summary = review?.summary ?? {};
    ctx.lastSkipped = Number(summary.skipped) || 0;
    ctx.lastFailed = Number(summary.failed) || 0;
    ctx.lastDuplicates = Number(summary.duplicates) || 0;
    ctx.lastCauses = Array.isArray(summary.causes) ? summary.causes : [];
    startReview(null, review.rows);
    showScreen('review', 'review-title');
    setMessage($('review-message'), message, 'info');
  },
};

// focusId: where the keyboard continues on the new screen (a heading, read out first).
function showScreen(name, focusId = null) {
  const changed = ctx.screen !== name;
  ctx.screen = name;
  for (const screen of SCREENS) $(`screen-${screen}`).hidden = screen !== name;
  const signedIn = name === 'main' || name === 'review' || name === 'history';
  $('account').hidden = !signedIn;
  if (signedIn) renderMain();
  if (changed) window.scrollTo(0, 0);
  if (focusId) $(focusId)?.focus({ preventScroll: true });
}

// A review that arrives before the main view is shown (a reload mid-run) waits for it.
let pendingReview = null;

function enterMain(snapshot) {
  ctx.setState(snapshot);
  if (pendingReview) {
    startReview(pendingReview);
    pendingReview = null;
    showScreen('review', 'review-title');
  } else if (ctx.screen === 'auth' && reviewActive()) {
    // Signed in again after the review was left for the sign-in: it is still on this page.
    showScreen('review', 'review-title');
  } else if (ctx.screen !== 'review') {
    showScreen('main', ctx.screen === 'auth' ? 'main-title' : null);
    offerKeptReview();
  }
}

function enterAuth() {
  ctx.state = null;
  ctx.analyzing = false;
  ctx.moving = false;
  resetAuthScreen();
  showScreen('auth');
}

// Browser mode answers "Geweigerd" to a page without the run's key (or with the key of an
// earlier start): tell the person which address to open instead of "connection lost".
function showNoToken() {
  const hasToken = /token=[0-9a-f]{64}/.test(window.location.hash);
  $('no-token-example').textContent = `${window.location.origin}/index.html#token=…`;
  if (hasToken) {
    $('screen-no-token').querySelector('h1').textContent = 'Dit adres hoort bij een eerdere start van Mirelune';
  }
  showScreen('no-token');
}

let lastSuccess = '';
let lastRunError = '';

// Log lines already fetched with get_log may still be queued as events at load.
let seenAtLoad = new Map();
const entryKey = (message, kind) => `${kind}\u0000${message}`;

const handlers = {
  initState(data) {
    initStateSeen = true;
    if (!data || data.needs_login !== false) enterAuth();
    else enterMain(data);
  },
  signInResult(data) {
    const state = onSignInResult(data);
    if (state) enterMain(state);
  },
  signUpResult(data) {
    const state = onSignUpResult(data);
    if (state) enterMain(state);
  },
  passwordResetResult(data) {
    onPasswordResetResult(data);
  },
  // The backend ended the session by itself. What the person was doing stays: the review is
  // kept by the program and on this page, and a run still going ends on its own.
  sessionEnded(data) {
    if (ctx.screen === 'loading' || ctx.screen === 'no-token') return;
    const email = ctx.state?.email ?? '';
    enterAuth();
    showSessionEnded(String(data?.message ?? ''), email);
  },
  progress(data) {
    setProgress(data);
    // After a reload mid-run the page learns from the phase what is under way.
    if (data?.phase === 'analyze') ctx.analyzing = true;
    else if (data?.phase === 'move') ctx.moving = true;
    if (ctx.screen === 'main') renderActions();
  },
  log(data) {
    const message = String(data?.message ?? '');
    const kind = String(data?.kind ?? 'info');
    const key = entryKey(message, kind);
    const pending = seenAtLoad.get(key);
    if (pending) {
      seenAtLoad.set(key, pending - 1);
      return;
    }
    appendLog(message, kind, typeof data?.group === 'string' ? data.group : '');
    // A batch's "Klaar!" line is its outcome only when nothing failed: moveComplete decides.
    if (kind === 'success' && ctx.moving) lastSuccess = message;
    // Likewise an undo's line: the undo's answer says whether everything came back.
    else if (kind === 'success' && ctx.undoing) ctx.undoLine = message;
    else if (kind === 'success') showOutcome(message, 'success');
    // The last error of a run that found nothing says why (the program ends such a run with
    // one line naming the cause).
    if (kind === 'error' && ctx.analyzing) lastRunError = message;
  },
  reviewReady(data) {
    ctx.analyzing = false;
    ctx.lastSkipped = Number(data?.skipped) || 0;
    ctx.lastFailed = Number(data?.failed) || 0;
    ctx.lastDuplicates = Number(data?.duplicates) || 0;
    ctx.lastCauses = Array.isArray(data?.causes) ? data.causes : [];
    lastRunError = '';
    if (!ctx.state || (ctx.screen !== 'main' && ctx.screen !== 'review')) {
      pendingReview = data?.results ?? [];
      return;
    }
    startReview(data?.results);
    showScreen('review', 'review-title');
  },
  analyzeError(data) {
    ctx.analyzing = false;
    hideProgress();
    const message = String(data?.message ?? '');
    const skipped = Number(data?.skipped) || 0;
    const duplicates = Number(data?.duplicates) || 0;
    if (message === 'Geannuleerd') showOutcome(message, 'info');
    else if (lastRunError) showOutcome(lastRunError, 'error');
    else if (skipped || duplicates) showOutcome(passedOverText(skipped, duplicates), 'info');
    else showOutcome(message, 'warning');
    lastRunError = '';
    renderActions();
  },
  moveComplete(data) {
    ctx.moving = false;
    // The outcome below says what became of the batch; a bar left at "483/483 verplaatst" (or
    // at its start, for a batch that could not begin) would say otherwise.
    hideProgress();
    ctx.setState(data);
    const failed = Number(data?.stat_failed) || 0;
    const moved = Number(data?.stat_processed) || 0;
    if (failed > 0) {
      showOutcome(`${formatIntNl(moved)} verplaatst, ${formatIntNl(failed)} mislukt. De redenen staan in het logboek.`, 'warning');
    } else if (lastSuccess) {
      showOutcome(lastSuccess, 'success');
    }
    lastSuccess = '';
    if (ctx.screen === 'main' || ctx.screen === 'review') showScreen('main');
  },
  ...historyHandlers,
};

// Why a run that found photos had none to analyse.
function passedOverText(skipped, duplicates) {
  const were = (n) => agreeing(n, 'was', 'waren');
  const parts = [];
  if (skipped) parts.push(`${photoCount(skipped)} ${were(skipped)} al verwerkt`);
  if (duplicates) parts.push(`${photoCount(duplicates)} ${were(duplicates)} dubbel`);
  let text = `Geen nieuwe foto's om te analyseren: ${parts.join(' en ')}.`;
  if (skipped) text += ' Zet "Verwerkte foto\'s opnieuw analyseren" aan om ze toch te analyseren.';
  return text;
}

function handleEvent(record) {
  const handler = handlers[record?.event];
  if (!handler) return;
  try {
    handler(record.data);
  } catch (error) {
    console.error(error);
    toast(`Een melding van het programma kon niet worden verwerkt (${record.event}).`, 'error');
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let initStateSeen = false;

async function pollLoop() {
  let failures = 0;
  let first = true;
  for (;;) {
    const started = performance.now();
    for (const waiter of pollWaiters) waiter.asked = true;
    try {
      const records = await rawCall('poll_events', window.mirelune && window.mirelune.page);
      if (failures) $('banner').hidden = true;
      failures = 0;
      for (const record of Array.isArray(records) ? records : []) handleEvent(record);
      for (let i = pollWaiters.length - 1; i >= 0; i -= 1) {
        if (pollWaiters[i].asked) pollWaiters.splice(i, 1)[0].resolve();
      }
      if (first) {
        seenAtLoad = new Map();
        first = false;
      }
    } catch (error) {
      failures += 1;
      if (first && error?.message === 'Geweigerd') {
        showNoToken();
        return;
      }
      if (failures >= 2) {
        $('banner').textContent = 'De verbinding met Mirelune is verbroken. Er wordt opnieuw verbinding gezocht…';
        $('banner').hidden = false;
      }
    }
    const wait = failures ? Math.min(3000, POLL_INTERVAL_MS * 2 ** failures) : POLL_INTERVAL_MS;
    await sleep(Math.max(0, wait - (performance.now() - started)));
  }
}

async function loadLog() {
  try {
    const entries = await rawCall('get_log');
    for (const entry of Array.isArray(entries) ? entries : []) {
      if (!Array.isArray(entry)) continue;
      const [message, kind, group] = entry;
      appendLog(message, kind, typeof group === 'string' ? group : '');
      const key = entryKey(String(message), String(kind));
      seenAtLoad.set(key, (seenAtLoad.get(key) ?? 0) + 1);
    }
  } catch (error) {
    // A refused page learns why from its first poll.
    if (error?.message !== 'Geweigerd') toast('Het activiteitenlogboek kon niet worden geladen.', 'error');
  }
}

// The program sends the start-up state after every load. Restoring a sign-in can take as long
// as the account calls' time-out, so only ask for it ourselves well after that (a second
// restore at the same time would spend the same single-use refresh token).
async function initFallback() {
  await sleep(SLOW_INIT_MS);
  if (initStateSeen || ctx.screen === 'no-token') return;
  $('loading-text').textContent = 'Het programma reageert traag. Nog even geduld…';
  await sleep(INIT_FALLBACK_MS - SLOW_INIT_MS);
  if (initStateSeen || ctx.screen === 'no-token') return;
  const answer = await call('get_init_state');
  if (answer.ok && !initStateSeen) handlers.initState(answer.value);
}

$('sign-out').addEventListener('click', async () => {
  $('sign-out').disabled = true;
  const answer = await call('sign_out');
  $('sign-out').disabled = false;
  if (answer.ok) {
    // The review stays with the program: signing in again brings it back.
    enterAuth();
    showAuthMode('sign-in');
  }
});

initAuth();
initMain(ctx);
initReview(ctx);
ctx.showScreen = showScreen;
initHistory(ctx);
initDiscard();
initReviewKeep(ctx);
initReviewOptions(ctx);
initReviewGrid(ctx);
await loadLog();
pollLoop();
initFallback();
