// Sign-in, sign-up and password-reset screens.
import { $, setMessage } from './dom.js';
import { call } from './api.js';

const FORMS = { 'sign-in': 'form-sign-in', 'sign-up': 'form-sign-up', reset: 'form-reset' };
const FOCUS = { 'sign-in': 'sign-in-email', 'sign-up': 'sign-up-name', reset: 'reset-email' };
let mode = 'sign-in';
const pending = { 'sign-in': false, 'sign-up': false, reset: false };

export function showAuthMode(next, { keepMessage = false } = {}) {
  mode = next;
  for (const [key, id] of Object.entries(FORMS)) $(id).hidden = key !== mode;
  if (!keepMessage) setMessage($('auth-message'), '');
  // Carry the typed address over between the forms.
  const email = [$('sign-in-email'), $('sign-up-email'), $('reset-email')].find((i) => i.value)?.value;
  if (email) for (const id of ['sign-in-email', 'sign-up-email', 'reset-email']) if (!$(id).value) $(id).value = email;
  requestAnimationFrame(() => $(FOCUS[mode])?.focus());
}

function setPending(which, busy) {
  pending[which] = busy;
  const button = $(FORMS[which]).querySelector('button[type=submit]');
  button.disabled = busy;
  button.classList.toggle('is-busy', busy);
}

function message(text, kind) {
  setMessage($('auth-message'), text, kind);
}

// Checks the fields the program needs before anything is sent.
function missing(fields) {
  for (const [input, text] of fields) {
    if (!input.value.trim()) {
      message(text, 'error');
      input.focus();
      return true;
    }
  }
  return false;
}

// name@domain.tld: what the account service accepts, told before the round trip.
const EMAIL_FORM = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

function badEmail(input) {
  if (EMAIL_FORM.test(input.value.trim())) return false;
  message('Dit is geen geldig e-mailadres. Gebruik de vorm naam@voorbeeld.nl.', 'error');
  input.focus();
  return true;
}

async function start(which, method, args) {
  setPending(which, true);
  message('Even geduld…', 'info');
  const answer = await call(method, ...args);
  if (!answer.ok) {
    setPending(which, false);
    message('Er kon geen verbinding met het programma worden gemaakt. Probeer het opnieuw.', 'error');
  }
}

export function initAuth() {
  for (const button of document.querySelectorAll('[data-auth-mode]')) {
    button.addEventListener('click', () => showAuthMode(button.dataset.authMode));
  }
  $('form-sign-in').addEventListener('submit', (event) => {
    event.preventDefault();
    if (pending['sign-in']) return;
    const email = $('sign-in-email');
    const password = $('sign-in-password');
    if (missing([[email, 'Vul je e-mailadres in.'], [password, 'Vul je wachtwoord in.']])) return;
    start('sign-in', 'sign_in', [email.value, password.value]);
  });
  $('form-sign-up').addEventListener('submit', (event) => {
    event.preventDefault();
    if (pending['sign-up']) return;
    const email = $('sign-up-email');
    const password = $('sign-up-password');
    if (missing([[email, 'Vul je e-mailadres in.'], [password, 'Kies een wachtwoord.']]) || badEmail(email)) return;
    start('sign-up', 'sign_up', [email.value, password.value, $('sign-up-name').value]);
  });
  $('form-reset').addEventListener('submit', (event) => {
    event.preventDefault();
    if (pending.reset) return;
    const email = $('reset-email');
    if (missing([[email, 'Vul je e-mailadres in.']]) || badEmail(email)) return;
    start('reset', 'request_password_reset', [email.value]);
  });
}

function clearPasswords() {
  $('sign-in-password').value = '';
  $('sign-up-password').value = '';
}

// Result events. Each answers whether the main view should now be shown, with its snapshot.
export function onSignInResult(data) {
  setPending('sign-in', false);
  if (data?.ok) {
    clearPasswords();
    setMessage($('auth-message'), '');
    return data.state ?? null;
  }
  showAuthMode('sign-in', { keepMessage: true });
  message(data?.error || 'Inloggen mislukt.', 'error');
  return null;
}

export function onSignUpResult(data) {
  setPending('sign-up', false);
  if (data?.ok && data.needs_confirmation) {
    clearPasswords();
    showAuthMode('sign-in');
    message('Je account is aangemaakt. Open de bevestigingsmail die we je hebben gestuurd en log daarna hier in.', 'success');
    return null;
  }
  if (data?.ok) {
    clearPasswords();
    setMessage($('auth-message'), '');
    return data.state ?? null;
  }
  showAuthMode('sign-up', { keepMessage: true });
  message(data?.error || 'Registratie mislukt.', 'error');
  return null;
}

export function onPasswordResetResult(data) {
  setPending('reset', false);
  if (data?.ok) {
    message('De herstelmail is verstuurd. Volg de link in de mail om een nieuw wachtwoord te kiezen.', 'success');
  } else {
    message(data?.error || 'De herstelmail kon niet worden verstuurd.', 'error');
  }
}

// Signed out by the backend, not by the person: the address they used is filled in for them.
export function showSessionEnded(text, email) {
  if (email && !$('sign-in-email').value) $('sign-in-email').value = email;
  showAuthMode('sign-in');
  message(text, 'info');
  if (email) requestAnimationFrame(() => $('sign-in-password').focus());
}

export function resetAuthScreen() {
  for (const which of Object.keys(pending)) setPending(which, false);
  clearPasswords();
  showAuthMode('sign-in');
}
