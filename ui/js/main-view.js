// The main view, drawn from the state snapshot.
import { h, $, middleCut, setMessage } from './dom.js';
import { call } from './api.js';
import { agreeing, baseName, counted, formatIntNl, isOn, photoCount } from './format.js';

const OPTIONS = [
  ['add_exif_date', 'Datum vóór de naam', 'Zet de opnamedatum (EXIF) vóór de nieuwe bestandsnaam.'],
  ['create_subfolders', 'Submappen per maand', 'Plaatst foto\'s in een map jaar-maand binnen de categorie.'],
  ['detect_duplicates', 'Dubbele foto\'s overslaan', 'Slaat een foto over die gelijk is aan een eerdere uit dezelfde analyse.'],
  ['show_thumbnails', 'Voorbeelden tonen', 'Toont kleine voorbeelden bij het controleren.'],
  ['allow_reprocessing', 'Verwerkte foto\'s opnieuw analyseren', 'Negeert de lijst met foto\'s die al zijn verwerkt.'],
  ['heic_photos', 'HEIC-foto\'s meenemen', 'Neemt ook .heic- en .heif-foto\'s van telefoons mee. Ze worden verplaatst zoals ze zijn.'],
  ['tiff_photos', 'TIFF-foto\'s meenemen', 'Neemt ook .tif- en .tiff-bestanden mee.'],
  ['capture_date', 'Moment van opname als datum', 'Gebruikt voor de datum en de maandmappen het moment waarop de foto is genomen, niet dat van de laatste bewerking.'],
];

let ctx;

// The list rows are drawn anew from every snapshot; each control carries a data-focus key so
// that focus returns to the same control (or its stand-in) after the redraw.
let focusKey = null;
document.addEventListener('focusin', (event) => {
  focusKey = event.target.closest?.('[data-focus]')?.dataset.focus ?? null;
});

function restoreFocus() {
  const active = document.activeElement;
  // A dialog takes the focus of a control that went away inside it.
  if (!focusKey || (active && active !== document.body && active.tagName !== 'DIALOG' && active.isConnected)) return;
  // Anywhere in the page: the options card also serves the review screen (review-options.js).
  const target = document.querySelector(`[data-focus="${CSS.escape(focusKey)}"]`) ?? $(focusKey);
  if (target && !target.closest('[hidden]')) target.focus();
}

// Where focus goes when the control under it disappears with a redraw.
function focusAfterRemoval(list, key, fallback) {
  const keys = [...$(list).querySelectorAll('[data-focus$=":remove"]')].map((el) => el.dataset.focus);
  const at = keys.indexOf(key);
  focusKey = keys[at + 1] ?? keys[at - 1] ?? fallback;
}

// Other screens follow a changed setting (the review re-names its rows for the date option).
function settingSaved(key) {
  document.dispatchEvent(new CustomEvent('mirelune:setting', { detail: { key } }));
}

async function openFolder(kind, name = '') {
  await call('open_folder', kind, name);
}

export function initMain(context) {
  ctx = context;
  $('open-destination').addEventListener('click', () => openFolder('destination'));
  // Counts follow what changed on disk while the person was in another window.
  const refreshCounts = () => {
    if (document.visibilityState !== 'visible' || ctx.screen !== 'main' || !ctx.state) return;
    if (ctx.analyzing || ctx.moving || ctx.undoing) return;
    refreshState();
  };
  window.addEventListener('focus', refreshCounts);
  document.addEventListener('visibilitychange', refreshCounts);
  $('add-folder').addEventListener('click', () => withButton($('add-folder'), async () => {
    const answer = await call('add_inbox_folder');
    if (answer.ok) ctx.setState(answer.value);
  }));
  $('category-add').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('category-name');
    const name = input.value.trim();
    if (!name) {
      input.focus();
      return;
    }
    if (ctx.state.categories.includes(name)) {
      input.select();
      ctx.notify(`De categorie "${name}" bestaat al.`, 'info');
      return;
    }
    // A refused name is said in the program's own sentence; it stays in the field to be changed.
    const answer = await call('add_category', name);
    if (answer.ok) {
      input.value = '';
      ctx.setState(answer.value);
    } else {
      input.select();
    }
    input.focus();
  });
  $('choose-output').addEventListener('click', () => withButton($('choose-output'), async () => {
    const answer = await call('select_output_folder');
    if (answer.ok) await refreshState();
    if (answer.ok) settingSaved('output_folder');
  }));
  $('clear-output').addEventListener('click', () => withButton($('clear-output'), async () => {
    const answer = await call('clear_output_folder');
    if (answer.ok) await refreshState();
    if (answer.ok) settingSaved('output_folder');
  }));
  $('clear-processed').addEventListener('click', () => withButton($('clear-processed'), async () => {
    const answer = await call('clear_processed');
    if (answer.ok) ctx.notify('De lijst met verwerkte foto\'s is gewist. Een volgende analyse neemt ze weer mee.', 'success');
  }));
  $('start-analyze').addEventListener('click', startAnalyze);
  $('cancel-analyze').addEventListener('click', async () => {
    $('cancel-analyze').disabled = true;
    const answer = await call('cancel_analyze');
    if (answer.ok) setMessage($('analyze-message'), 'De analyse wordt geannuleerd…', 'info');
    renderActions();
  });
  $('undo').addEventListener('click', async () => {
    ctx.undoing = true;
    ctx.undoLine = '';
    hideProgress();
    showOutcomeActions(false);
    renderActions();
    setMessage($('analyze-message'), 'Bezig met terugzetten…', 'info');
    const answer = await call('undo');
    // The undo's own lines were queued before it answered; take them in before the outcome.
    if (answer.ok) await ctx.eventsHandled();
    ctx.undoing = false;
    if (answer.ok) ctx.setState(answer.value);
    else setMessage($('analyze-message'), '');
    const failed = answer.ok ? Number(answer.value?.stat_undo_failed) || 0 : 0;
    if (answer.ok && answer.value?.has_undo) {
      // The journal is still there: the undo did not start, or stopped before the end.
      showOutcome('Ongedaan maken is niet gelukt. De reden staat in het logboek.', 'error');
    } else if (failed > 0) {
      showOutcome(`Niet alles is teruggezet: ${photoCount(failed)} ${agreeing(failed, 'kon', 'konden')} niet terug. De redenen staan in het logboek.`, 'warning');
    } else if (ctx.undoLine) {
      showOutcome(ctx.undoLine, 'success');
    }
    ctx.undoLine = '';
    renderActions();
    // The button has gone with the journal; the figures say what happened.
    if (!$('undo').hidden) $('undo').focus();
    else $('analyze-title').focus();
  });
}

async function withButton(button, work) {
  button.disabled = true;
  try {
    await work();
  } finally {
    button.disabled = false;
  }
}

async function refreshState() {
  const answer = await call('get_state');
  if (answer.ok) ctx.setState(answer.value);
}

async function startAnalyze() {
  const button = $('start-analyze');
  button.disabled = true;
  setMessage($('analyze-message'), '');
  // Under way from the moment it is asked for: a run over an empty folder can end, and its end
  // reach the page, before the start itself is answered.
  ctx.analyzing = true;
  setProgress({ value: 0, total: 0, label: 'Foto\'s zoeken…' });
  renderActions();
  const answer = await call('start_analyze');
  if (!answer.ok || !answer.value?.started) {
    ctx.analyzing = false;
    hideProgress();
    if (answer.ok && answer.value?.error) setMessage($('analyze-message'), answer.value.error, 'error');
  }
  renderActions();
}

// The time estimate starts from the first event seen of a run (after a reload, mid-run) and
// shows once a few photos have been done since.
const ESTIMATE_AFTER = 3;
let pace = null;

export function estimateText(seconds) {
  if (seconds < 60) return `nog ongeveer ${Math.max(5, Math.ceil(seconds / 5) * 5)} s`;
  const minutes = Math.round(seconds / 60);
  return `nog ongeveer ${counted(minutes, 'minuut', 'minuten')}`;
}

export function setProgress(progress) {
  const value = Number(progress?.value) || 0;
  const total = Number(progress?.total) || 0;
  const phase = String(progress?.phase ?? '');
  const fraction = total > 0 ? Math.min(1, Math.max(0, value / total)) : 0;
  const now = performance.now();
  if (!pace || pace.phase !== phase || pace.total !== total || value < pace.value) {
    pace = { phase, total, value, startValue: value, startedAt: now };
  }
  pace.value = value;
  let label = String(progress?.label ?? '');
  const done = value - pace.startValue;
  if (done >= ESTIMATE_AFTER && value < total) {
    const perPhoto = (now - pace.startedAt) / 1000 / done;
    label += ` · ${estimateText(perPhoto * (total - value))}`;
  }
  $('progress').hidden = false;
  $('progress-fill').style.width = `${(fraction * 100).toFixed(1)}%`;
  $('progress-bar').setAttribute('aria-valuenow', String(value));
  $('progress-bar').setAttribute('aria-valuemax', String(total));
  $('progress-label').textContent = label;
}

export function showOutcomeActions(visible) {
  $('outcome-actions').hidden = !visible;
}

export function hideProgress() {
  $('progress').hidden = true;
  pace = null;
}

export function showOutcome(text, kind) {
  setMessage($('analyze-message'), text, kind);
}

function selectedListed(state) {
  const selected = new Set(state.selected_inbox_folders ?? []);
  return (state.inbox_folders ?? []).filter((folder) => selected.has(folder));
}

export function renderActions() {
  const state = ctx.state;
  if (!state) return;
  const busy = ctx.analyzing || ctx.moving;
  $('start-analyze').disabled = busy || ctx.undoing || selectedListed(state).length === 0;
  $('start-analyze').textContent = ctx.analyzing ? 'Bezig met analyseren…' : 'Analyse starten';
  $('cancel-analyze').disabled = !ctx.analyzing;
  $('undo').hidden = !state.has_undo;
  $('undo').disabled = busy || ctx.undoing;
  // The way to the filed photos stays while the last batch stands, also after a reload.
  showOutcomeActions(Boolean(state.stat_processed) && !state.stat_undone && !busy && !ctx.undoing);
}

export function renderMain() {
  const state = ctx.state;
  if (!state) return;
  renderFolders(state);
  renderCategories(state);
  renderOptions(state);
  renderSummary(state);
  renderActions();
  restoreFocus();
}

function removeButton(label, key, onclick) {
  return h('button', { type: 'button', class: 'icon-btn', title: label, 'aria-label': label, dataset: { focus: key }, onclick }, '×');
}

function renderFolders(state) {
  const list = $('folder-list');
  const selected = new Set(state.selected_inbox_folders ?? []);
  const counts = state.folder_counts ?? {};
  const missing = new Set(state.missing_inbox_folders ?? []);
  const leftOut = state.folder_left_out ?? {};
  list.replaceChildren();
  const folders = state.inbox_folders ?? [];
  if (folders.length === 0) {
    list.append(h('li', { class: 'row-empty', text: 'Nog geen inbox-mappen. Voeg een map toe met foto\'s die je wilt ordenen.' }));
    return;
  }
  for (const folder of folders) {
    const count = Number(counts[folder] ?? 0);
    // A busy mark instead of disabling: a disabled control would lose the keyboard focus.
    let pending = false;
    const checkbox = h('input', {
      type: 'checkbox', checked: selected.has(folder), 'aria-label': `Map selecteren: ${folder}`,
      dataset: { focus: `folder:${folder}:check` },
      onchange: async () => {
        if (pending) return;
        pending = true;
        checkbox.setAttribute('aria-busy', 'true');
        const answer = await call('toggle_inbox_folder', folder, checkbox.checked);
        pending = false;
        checkbox.removeAttribute('aria-busy');
        if (answer.ok) ctx.setState(answer.value);
        else checkbox.checked = !checkbox.checked;
      },
    });
    const removeKey = `folder:${folder}:remove`;
    list.append(h('li', { class: 'row', dataset: { folder } },
      h('label', { class: 'row-check' }, checkbox),
      h('div', { class: 'row-main' },
        h('div', { class: 'row-title', text: baseName(folder) }),
        middleCut(folder, 'row-sub'),
        // Files the count leaves out, and why, in the program's words.
        leftOut[folder] ? h('div', { class: 'row-sub is-wrapping row-note', text: leftOut[folder] }) : null),
      h('div', { class: 'row-actions-end' },
      missing.has(folder)
        ? h('span', { class: 'badge is-missing', text: 'map ontbreekt', title: 'Deze map bestaat niet (meer). Zet hem terug of haal hem uit de lijst.' })
        : h('span', { class: `badge${count ? '' : ' is-zero'}`, text: photoCount(count) }),
      h('button', {
        type: 'button', class: 'btn btn-small btn-ghost', 'aria-label': `Openen: ${baseName(folder)}`,
        title: 'Openen in bestandsbeheer', dataset: { focus: `folder:${folder}:open` },
        onclick: () => openFolder('inbox', folder),
      }, 'Openen'),
      removeButton(`Map uit de lijst halen: ${baseName(folder)} (de foto's blijven staan)`, removeKey, async () => {
        focusAfterRemoval('folder-list', removeKey, 'add-folder');
        const answer = await call('remove_inbox_folder', folder);
        if (answer.ok) ctx.setState(answer.value);
      }))));
  }
}

function locationText(state, category) {
  const custom = state.category_locations?.[category];
  if (typeof custom === 'string' && custom !== '') return custom;
  if (isOn(state.settings?.output_folder)) return 'In de uitvoermap';
  return 'Naast elke inbox-map';
}

function renderCategories(state) {
  const list = $('category-list');
  const counts = state.cat_counts ?? {};
  list.replaceChildren();
  const categories = state.categories ?? [];
  if (categories.length === 0) {
    list.append(h('li', { class: 'row-empty', text: 'Geen categorieën. Voeg er minstens één toe om te kunnen analyseren.' }));
    return;
  }
  for (const category of categories) {
    const count = Number(counts[category] ?? 0);
    const custom = state.category_locations?.[category];
    const location = locationText(state, category);
    const removeKey = `category:${category}:remove`;
    list.append(h('li', { class: 'row', dataset: { category } },
      h('div', { class: 'row-main' },
        h('div', { class: 'row-title', text: category }),
        custom
          ? middleCut(location, 'row-sub')
          : h('div', { class: 'row-sub is-default is-wrapping', text: location })),
      h('div', { class: 'row-actions-end' },
      h('span', { class: `badge${count ? '' : ' is-zero'}`, text: photoCount(count) }),
      // Without photos the folder may not exist yet; the button keeps its place in the column.
      h('button', {
        type: 'button', class: 'btn btn-small btn-ghost', 'aria-label': `Openen: ${category}`,
        title: count ? 'Openen in bestandsbeheer' : 'Nog geen foto\'s in deze categorie',
        disabled: !count, dataset: { focus: `category:${category}:open` },
        onclick: () => openFolder('category', category),
      }, 'Openen'),
      h('button', {
        type: 'button', class: 'btn btn-small btn-ghost', title: `Eigen map kiezen voor ${category}`,
        'aria-label': `Locatie… voor ${category}`, dataset: { focus: `category:${category}:location` },
        onclick: async () => {
          const answer = await call('change_category_location', category);
          if (answer.ok) ctx.setState(answer.value);
        },
      }, 'Locatie…'),
      removeButton(`Categorie ${category} verwijderen`, removeKey, async () => {
        focusAfterRemoval('category-list', removeKey, 'category-name');
        const answer = await call('remove_category', category);
        if (answer.ok) ctx.setState(answer.value);
      }))));
  }
}

function renderOptions(state) {
  const box = $('option-list');
  const settings = state.settings ?? {};
  box.replaceChildren();
  for (const [key, title, hint] of OPTIONS) {
    let pending = false;
    const input = h('input', {
      type: 'checkbox', role: 'switch', checked: isOn(settings[key]), dataset: { setting: key, focus: `option:${key}` },
      onchange: async () => {
        if (pending) return;
        pending = true;
        const value = input.checked;
        const answer = await call('save_setting', key, value);
        pending = false;
        if (answer.ok) {
          // A whole snapshot: an option may change what the folders count (HEIC, TIFF).
          const fresh = await call('get_state');
          if (fresh.ok && fresh.value) ctx.setState(fresh.value);
          else ctx.setState({ ...ctx.state, settings: { ...ctx.state.settings, [key]: value } });
          settingSaved(key);
        } else {
          input.checked = !value;
        }
      },
    });
    box.append(h('label', { class: 'switch' },
      input,
      h('span', { class: 'switch-track', 'aria-hidden': 'true' }),
      h('span', { class: 'switch-text' },
        h('span', { class: 'switch-title', text: title }),
        h('span', { class: 'switch-hint', text: hint }))));
  }
  const output = settings.output_folder;
  const outputBox = $('output-folder');
  if (isOn(output)) {
    outputBox.textContent = String(output);
    outputBox.title = String(output);
    outputBox.classList.remove('muted');
  } else {
    outputBox.textContent = 'Niet ingesteld: de categoriemappen komen naast elke inbox-map.';
    outputBox.title = '';
    outputBox.classList.add('muted');
  }
  $('clear-output').disabled = !isOn(output);
}

function renderSummary(state) {
  const listed = state.inbox_folders ?? [];
  const chosen = selectedListed(state);
  const photos = chosen.reduce((sum, folder) => sum + Number(state.folder_counts?.[folder] ?? 0), 0);
  let text;
  if (listed.length === 0) text = 'Voeg eerst een inbox-map toe.';
  else if (chosen.length === 0) text = 'Selecteer minstens één inbox-map om te beginnen.';
  else text = `${chosen.length} van ${counted(listed.length, 'map', 'mappen')} geselecteerd · ${photoCount(photos)}`;
  $('analyze-summary').textContent = text;
  $('stat-processed').textContent = state.stat_processed ? formatIntNl(state.stat_processed) : '–';
  let processed = 'foto\'s verwerkt';
  if (state.stat_undone) processed += state.stat_undo_failed ? ', daarna deels ongedaan gemaakt' : ', daarna ongedaan gemaakt';
  $('stat-processed-label').textContent = processed;
  // The program leaves a sum of 0 out like "no batch yet"; after a batch it is a real 0 (an
  // offline recogniser spends no tokens).
  let tokens = '–';
  if (state.stat_tokens) tokens = formatIntNl(state.stat_tokens);
  else if (state.stat_processed) tokens = formatIntNl(0);
  $('stat-tokens').textContent = tokens;
}
